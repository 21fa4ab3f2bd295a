/*
 * Lists every allocated chunk of an HDF5 chunked dataset as ChunkRecords, whichever index kind the
 * layout names. collect_chunks dispatches on that kind: v1 B-trees go to btree_v1_chunks, and
 * single and implicit indexes are computed directly. Fixed arrays, extensible arrays and v2
 * B-trees are parsed here, each checking signatures, sizes and checksums. Array indexes number
 * chunks linearly over the grid sized by maximum dims, and unlinearise recovers grid coordinates.
 * The implicit, array and v2 B-tree paths end in add_scaled, which turns those coordinates into
 * element offsets and drops chunks that are unallocated or past the current extent.
 */
#include "core/io/hdf5/chunk_index.hpp"

#include "core/io/hdf5/btree_v2.hpp"

namespace wrf::h5 {

namespace {

// Rounds up; e.g. ceil_div(10, 4) = 2 + 1 = 3. b must be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Chunk-grid coordinates of a linear index over a grid of `extent` chunks per dim.
bool unlinearise(std::uint64_t idx, const std::vector<std::uint64_t>& extent, std::vector<std::uint64_t>& out) {
    // The last dimension varies fastest: extent {3, 4} and idx 7 give out {1, 3}. Returns false
    // when an extent is zero or idx is not below the grid's product, which shows as a leftover
    // quotient.
    out.assign(extent.size(), 0);
    for (std::size_t k = extent.size(); k-- > 0;) {
        if (extent[k] == 0) return false;
        out[k] = idx % extent[k];
        idx /= extent[k];
    }
    return idx == 0;
}

// Appends the record for chunk-grid coordinates `scaled` when it lies inside the dataset.
void add_scaled(const ChunkGeometry& g, const std::vector<std::uint64_t>& scaled, std::uint64_t addr,
                std::uint64_t size, std::uint32_t mask, std::vector<ChunkRecord>& out) {
    if (!defined(addr)) return;
    ChunkRecord r;
    r.offset.resize(scaled.size());
    for (std::size_t k = 0; k < scaled.size(); ++k) {
        std::uint64_t o;
        // Chunks whose first element lies at or past the current extent, as array indexes sized by
        // maximum dims can list, or whose offset overflows, are dropped without error.
        if (!mul_ok(scaled[k], g.chunk[k], o) || o >= g.dims[k]) return;
        r.offset[k] = o;
    }
    r.address = addr;
    r.size = size;
    r.filter_mask = mask;
    out.push_back(std::move(r));
}

// Entry decoding shared by the fixed and extensible arrays.
struct Entry {
    std::uint64_t addr;
    std::uint64_t size;
    std::uint32_t mask;
};
// Unfiltered entries are the 8-byte address alone and take the full chunk size; filtered ones add
// a size of entry_size - 12 bytes and a 4-byte filter mask, e.g. entry 15 gives a 3-byte size.
Entry decode_entry(const std::uint8_t* p, unsigned entry_size, bool filtered, std::uint64_t chunk_bytes) {
    Entry e{le64(p), chunk_bytes, 0};
    if (filtered) {
        const unsigned w = entry_size - 12;
        e.size = le_n(p + 8, w);
        e.mask = le32(p + 8 + w);
    }
    return e;
}

std::vector<std::uint64_t> max_grid(const ChunkGeometry& g) {
    std::vector<std::uint64_t> m(g.dims.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
        // Unlimited dims take the current extent; e.g. dims 10, max 20 and chunk 4 give ceil(20 /
        // 4) = 5 grid positions.
        const std::uint64_t d = g.maxdims[k] == kUnlimited ? g.dims[k] : g.maxdims[k];
        m[k] = ceil_div(std::max(d, g.dims[k]), g.chunk[k]);
    }
    return m;
}

Result<std::vector<ChunkRecord>> fixed_array(const FileView& f, std::uint64_t addr, const ChunkGeometry& g) {
    WRF_TRY(const std::uint8_t* p, f.at(addr, 28, "fixed array header"));
    if (std::memcmp(p, "FAHD", 4) != 0) return fail("Expected FAHD at 0x" + hex(addr));
    WRF_CHECK(verify_checksum(f, addr, 24, "fixed array header"));
    const bool filtered = p[5] == 1;
    const unsigned entry = p[6];
    const unsigned page_bits = p[7];
    const std::uint64_t n = le64(p + 8);
    const std::uint64_t dblk = le64(p + 16);
    // Entries are 8 to 20 bytes, and at least 13 when filtered, to hold the address, a size byte
    // and the mask.
    if (entry < (filtered ? 13u : 8u) || entry > 8 + 8 + 4 || page_bits > 32)
        return fail("fixed array at 0x" + hex(addr) + " has entry size " + std::to_string(entry) + " and page bits " +
                    std::to_string(page_bits));
    std::vector<ChunkRecord> out;
    if (!defined(dblk) || n == 0) return out;
    WRF_TRY(const std::uint8_t* d, f.at(dblk, 14, "fixed array data block"));
    if (std::memcmp(d, "FADB", 4) != 0) return fail("Expected FADB at 0x" + hex(dblk));
    const std::uint64_t page_n = std::uint64_t{1} << page_bits;
    // Entries are split into pages of 2^page_bits only when they exceed one page; e.g. 1000
    // entries with page_bits 8 make 4 pages, a 1-byte bitmap and a last page of 232 entries.
    const bool paged = n > page_n;
    const std::uint64_t npages = paged ? ceil_div(n, page_n) : 0;
    const std::uint64_t bitmap = paged ? ceil_div(npages, 8) : 0;
    std::uint64_t bytes;
    // One bound covers both layouts: 14-byte prefix, bitmap, 4-byte checksum, then the entries
    // with a 4-byte checksum per page.
    if (!mul_ok(n, entry, bytes) || !add_ok(bytes, 14 + bitmap + 4 + npages * 4, bytes))
        return fail("fixed array at 0x" + hex(addr) + " is too large");
    WRF_TRY(d, f.at(dblk, bytes, "fixed array data block"));
    // When paged, the block checksum covers only the prefix and bitmap; each page carries its own.
    WRF_CHECK(verify_checksum(f, dblk, paged ? 14 + bitmap : 14 + n * entry, "fixed array data block"));
    const auto grid = max_grid(g);
    std::vector<std::uint64_t> scaled;
    const std::uint64_t prefix = 14 + bitmap + 4;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t* e;
        if (paged) {
            const std::uint64_t pg = i / page_n;
            if (!(d[14 + pg / 8] & (0x80 >> (pg % 8)))) {
                // Jumps to the page's last index so the loop increment lands on the next page's
                // first.
                i = (pg + 1) * page_n - 1;  // page never written
                continue;
            }
            const std::uint64_t page = dblk + prefix + pg * (page_n * entry + 4);
            // Each page's checksum is checked once, on reaching its first entry, over only the
            // entries that page really holds.
            if (i % page_n == 0) {
                const std::uint64_t in_page = std::min(page_n, n - pg * page_n);
                WRF_CHECK(verify_checksum(f, page, in_page * entry, "fixed array data block page"));
            }
            e = f.base + page + (i % page_n) * entry;
        } else {
            e = d + 14 + i * entry;
        }
        const Entry en = decode_entry(e, entry, filtered, g.chunk_bytes);
        // The entry's position in the array is its linear index over the maximum chunk grid.
        if (!defined(en.addr) || !unlinearise(i, grid, scaled)) continue;
        add_scaled(g, scaled, en.addr, en.size, en.mask, out);
    }
    return out;
}

// Reads an extensible array index in order: the header, then the index block with inline entries,
// data block addresses and super block addresses, then the data blocks, reached directly or via
// super blocks and possibly paged. Elements are numbered in that order and decoded by element.
struct EaReader {
    const FileView& f;
    const ChunkGeometry& g;
    std::uint64_t hdr_addr;
    bool filtered = false;
    unsigned entry = 0, max_bits = 0, idx_elmts = 0, min_elmts = 0, min_ptrs = 0, page_bits = 0;
    unsigned arr_off = 0;
    std::uint64_t max_index = 0;
    unsigned unlim = 0;
    std::vector<std::uint64_t> swz_grid;  // max chunk grid with the unlimited dim first
    std::vector<std::uint64_t> scaled, swz;
    std::vector<ChunkRecord> out;

    void element(std::uint64_t idx, const std::uint8_t* e) {
        const Entry en = decode_entry(e, entry, filtered, g.chunk_bytes);
        // swz_grid's first extent is kUndef, so the unlimited coordinate takes whatever quotient
        // is left after the other dims; e.g. dim 0 with 3 grid positions and dim 1 unlimited gives
        // swz_grid {kUndef, 3}, and idx 7 yields swz {2, 1}, so scaled becomes {1, 2}.
        if (!defined(en.addr) || !unlinearise(idx, swz_grid, swz)) return;
        // Undo the swizzle: the unlimited dim's coordinate went first.
        scaled.assign(swz.size(), 0);
        scaled[unlim] = swz[0];
        for (std::size_t k = 0, s = 1; k < swz.size(); ++k)
            if (k != unlim) scaled[k] = swz[s++];
        add_scaled(g, scaled, en.addr, en.size, en.mask, out);
    }

    // A data block of `nelmts` entries starting at element index `first`.
    Status data_block(std::uint64_t addr, std::uint64_t first, std::uint64_t nelmts, const std::uint8_t* page_init) {
        const std::uint64_t page_n = std::uint64_t{1} << page_bits;
        const bool paged = nelmts > page_n;
        // A block starts with 14 fixed bytes and arr_off more; when unpaged, its entries and a
        // 4-byte checksum follow.
        const std::uint64_t prefix = 14 + arr_off;
        WRF_TRY(const std::uint8_t* d, f.at(addr, prefix, "extensible array data block"));
        if (std::memcmp(d, "EADB", 4) != 0) return fail("Expected EADB at 0x" + hex(addr));
        if (!paged) {
            WRF_TRY(d, f.at(addr, prefix + nelmts * entry + 4, "extensible array data block"));
            WRF_CHECK(verify_checksum(f, addr, prefix + nelmts * entry, "extensible array data block"));
            for (std::uint64_t i = 0; i < nelmts; ++i) element(first + i, d + prefix + i * entry);
            return {};
        }
        // nelmts is a power-of-two multiple of min_elmts above page_n here, so it divides into
        // whole pages; the block checksum covers only the prefix, and each page has its own.
        const std::uint64_t npages = nelmts / page_n;
        const std::uint64_t page_bytes = page_n * entry + 4;
        WRF_TRY(d, f.at(addr, prefix + 4 + npages * page_bytes, "extensible array data block"));
        WRF_CHECK(verify_checksum(f, addr, prefix, "extensible array data block"));
        for (std::uint64_t pg = 0; pg < npages; ++pg) {
            // A null bitmap, as passed for data blocks listed in the index block, reads every
            // page.
            if (page_init && !(page_init[pg / 8] & (0x80 >> (pg % 8)))) continue;
            const std::uint8_t* base = d + prefix + 4 + pg * page_bytes;
            WRF_CHECK(verify_checksum(f, static_cast<std::uint64_t>(base - f.base), page_n * entry,
                                      "extensible array data block page"));
            for (std::uint64_t i = 0; i < page_n; ++i) element(first + pg * page_n + i, base + i * entry);
        }
        return {};
    }

    Result<std::vector<ChunkRecord>> run(std::uint64_t addr) {
        WRF_TRY(const std::uint8_t* h, f.at(addr, 72, "extensible array header"));
        if (std::memcmp(h, "EAHD", 4) != 0) return fail("Expected EAHD at 0x" + hex(addr));
        WRF_CHECK(verify_checksum(f, addr, 68, "extensible array header"));
        filtered = h[5] == 1;
        entry = h[6];
        max_bits = h[7];
        idx_elmts = h[8];
        min_elmts = h[9];
        min_ptrs = h[10];
        page_bits = h[11];
        max_index = le64(h + 44);
        const std::uint64_t iblock = le64(h + 60);
        auto pow2 = [](unsigned v) { return v && !(v & (v - 1)); };
        // min_elmts and min_ptrs must be powers of two for the block size sequence below.
        if (entry < (filtered ? 13u : 8u) || entry > 20 || max_bits == 0 || max_bits > 64 || !pow2(min_elmts) ||
            !pow2(min_ptrs) || page_bits > 32 || log2_floor(min_elmts) > max_bits)
            return fail("extensible array at 0x" + hex(addr) + " has invalid parameters");
        arr_off = (max_bits + 7) / 8;
        if (!defined(iblock)) return std::move(out);
        // Swizzled grid: unlimited dim first.
        const auto grid = max_grid(g);
        unlim = 0;
        for (unsigned k = 0; k < g.maxdims.size(); ++k)
            if (g.maxdims[k] == kUnlimited) { unlim = k; break; }
        swz_grid.clear();
        swz_grid.push_back(kUndef);
        for (unsigned k = 0; k < grid.size(); ++k)
            if (k != unlim) swz_grid.push_back(grid[k]);
        // Super block geometry.
        const unsigned nsblks = 1 + max_bits - log2_floor(min_elmts);
        // The first iblk_sblks super blocks keep their data block addresses in the index block
        // itself; min_ptrs 4 gives 4 such super blocks with 1 + 1 + 2 + 2 = 6 = 2 * (4 - 1)
        // addresses.
        const unsigned iblk_sblks = 2 * log2_floor(min_ptrs);
        const std::uint64_t ndblk_addrs = 2ull * (min_ptrs - 1);
        const std::uint64_t nsblk_addrs = nsblks > iblk_sblks ? nsblks - iblk_sblks : 0;
        const std::uint64_t ib_size = 14 + std::uint64_t(idx_elmts) * entry + 8 * (ndblk_addrs + nsblk_addrs) + 4;
        WRF_TRY(const std::uint8_t* ib, f.at(iblock, ib_size, "extensible array index block"));
        if (std::memcmp(ib, "EAIB", 4) != 0) return fail("Expected EAIB at 0x" + hex(iblock));
        WRF_CHECK(verify_checksum(f, iblock, ib_size - 4, "extensible array index block"));
        // Inline index block elements are numbers 0 to idx_elmts - 1; data blocks continue from
        // there.
        for (unsigned i = 0; i < idx_elmts; ++i) element(i, ib + 14 + i * entry);
        const std::uint8_t* dptr = ib + 14 + std::uint64_t(idx_elmts) * entry;
        const std::uint8_t* sptr = dptr + 8 * ndblk_addrs;
        std::uint64_t start = idx_elmts;
        std::uint64_t dblk_seen = 0;
        // Stops once start reaches max_index, so slots past the highest stored element are not
        // read.
        for (unsigned s = 0; s < nsblks && start < max_index; ++s) {
            // Super block s has 2^(s/2) data blocks of 2^((s+1)/2) * min_elmts elements; with
            // min_elmts 16, s = 0 to 3 gives blocks of 16, 32, 32 and 64.
            const std::uint64_t ndblks = std::uint64_t{1} << (s / 2);
            const std::uint64_t dn = (std::uint64_t{1} << ((s + 1) / 2)) * min_elmts;
            if (s < iblk_sblks) {
                for (std::uint64_t d = 0; d < ndblks; ++d, ++dblk_seen) {
                    const std::uint64_t a = dblk_seen < ndblk_addrs ? le64(dptr + 8 * dblk_seen) : kUndef;
                    if (defined(a)) WRF_CHECK(data_block(a, start + d * dn, dn, nullptr));
                }
            } else {
                const std::uint64_t sa = le64(sptr + 8 * (s - iblk_sblks));
                if (defined(sa)) WRF_CHECK(super_block(sa, start, ndblks, dn));
            }
            // start advances even over undefined blocks so that later element numbers stay
            // aligned.
            start += ndblks * dn;
        }
        return std::move(out);
    }

    Status super_block(std::uint64_t addr, std::uint64_t start, std::uint64_t ndblks, std::uint64_t dn) {
        const std::uint64_t page_n = std::uint64_t{1} << page_bits;
        const bool paged = dn > page_n;
        const std::uint64_t bitmap = paged ? ceil_div(dn / page_n, 8) : 0;
        const std::uint64_t prefix = 14 + arr_off;
        std::uint64_t size;
        // Layout: prefix, one page bitmap per data block, their 8-byte addresses, then a checksum.
        if (!mul_ok(ndblks, 8 + bitmap, size) || !add_ok(size, prefix + 4, size))
            return fail("extensible array super block at 0x" + hex(addr) + " is too large");
        WRF_TRY(const std::uint8_t* p, f.at(addr, size, "extensible array super block"));
        if (std::memcmp(p, "EASB", 4) != 0) return fail("Expected EASB at 0x" + hex(addr));
        WRF_CHECK(verify_checksum(f, addr, size - 4, "extensible array super block"));
        const std::uint8_t* bitmaps = p + prefix;
        const std::uint8_t* addrs = bitmaps + ndblks * bitmap;
        for (std::uint64_t d = 0; d < ndblks; ++d) {
            const std::uint64_t a = le64(addrs + 8 * d);
            if (defined(a)) WRF_CHECK(data_block(a, start + d * dn, dn, paged ? bitmaps + d * bitmap : nullptr));
        }
        return {};
    }
};

Result<std::vector<ChunkRecord>> btree_v2_chunks(const FileView& f, std::uint64_t addr, const ChunkGeometry& g) {
    WRF_TRY(auto h, read_btree_v2_header(f, addr));
    const unsigned rank = static_cast<unsigned>(g.dims.size());
    // Type 10 indexes unfiltered chunks and type 11 filtered ones; other types are not chunk
    // indexes.
    const bool filtered = h.type == 11;
    if (h.type != 10 && h.type != 11)
        return fail("v2 B-tree at 0x" + hex(addr) + " has type " + std::to_string(h.type) + ", expected a chunk index");
    // A record is an 8-byte address, then for filtered chunks a 1- to 8-byte size and 4-byte mask,
    // then rank 8-byte grid coordinates; e.g. rank 3 filtered with record size 40 gives fixed 36
    // and a 4-byte size.
    const std::uint64_t fixed = 8 + 8ull * rank + (filtered ? 4 : 0);
    if (h.record_size < fixed + (filtered ? 1 : 0) || (!filtered && h.record_size != fixed) ||
        (filtered && h.record_size - fixed > 8))
        return fail("v2 B-tree at 0x" + hex(addr) + " has record size " + std::to_string(h.record_size));
    const unsigned wsize = static_cast<unsigned>(h.record_size - fixed);
    std::vector<ChunkRecord> out;
    std::vector<std::uint64_t> scaled(rank);
    WRF_CHECK(enumerate_btree_v2(f, h, [&](const std::uint8_t* r) -> Status {
        Cursor c(r, h.record_size);
        const std::uint64_t a = c.u64();
        std::uint64_t size = g.chunk_bytes;
        std::uint32_t mask = 0;
        if (filtered) {
            size = c.u(wsize);
            mask = c.u32();
        }
        for (unsigned k = 0; k < rank; ++k) scaled[k] = c.u64();
        add_scaled(g, scaled, a, size, mask, out);
        return {};
    }));
    return out;
}

}  // namespace

Result<std::vector<ChunkRecord>> collect_chunks(const FileView& f, const Layout& l, const ChunkGeometry& g) {
    std::vector<ChunkRecord> out;
    if (!defined(l.address)) return out;  // storage never allocated
    const unsigned rank = static_cast<unsigned>(g.dims.size());
    switch (l.index) {
        case ChunkIndexType::BTreeV1: {
            WRF_TRY(out, btree_v1_chunks(f, l.address, rank));
            return out;
        }
        case ChunkIndexType::SingleChunk: {
            ChunkRecord r;
            r.offset.assign(rank, 0);
            r.address = l.address;
            // Flag bit 0x02 means the layout itself stores the single chunk's filtered size.
            r.size = (l.flags & 0x02) ? l.single_filtered_size : g.chunk_bytes;
            r.filter_mask = l.single_filter_mask;
            out.push_back(std::move(r));
            return out;
        }
        case ChunkIndexType::Implicit: {
            // Implicit chunks lie back to back in grid order from l.address, so the whole grid
            // must fit in the file; chunk i sits at address + i * chunk_bytes, and those past the
            // current extent are dropped by add_scaled.
            const auto grid = max_grid(g);
            std::uint64_t total = 1, bytes;
            for (auto n : grid)
                if (!mul_ok(total, n, total)) return fail("implicit chunk index grid is too large");
            if (!mul_ok(total, g.chunk_bytes, bytes) || !f.contains(l.address, bytes))
                return fail("implicit chunk index at 0x" + hex(l.address) + " runs past the end of the file");
            std::vector<std::uint64_t> scaled;
            for (std::uint64_t i = 0; i < total; ++i) {
                unlinearise(i, grid, scaled);
                add_scaled(g, scaled, l.address + i * g.chunk_bytes, g.chunk_bytes, 0, out);
            }
            return out;
        }
        case ChunkIndexType::FixedArray: return fixed_array(f, l.address, g);
        case ChunkIndexType::ExtensibleArray: {
            EaReader r{f, g, l.address, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}, {}};
            return r.run(l.address);
        }
        case ChunkIndexType::BTreeV2: return btree_v2_chunks(f, l.address, g);
    }
    // Reached only for an index value outside the listed cases.
    return fail("Unsupported chunk index");
}

}  // namespace wrf::h5
