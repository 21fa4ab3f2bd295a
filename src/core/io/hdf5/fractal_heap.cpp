/*
 * Finds the bytes of an object stored in an HDF5 fractal heap, given its heap ID. open() reads the
 * fixed header, checks its checksum, validates the doubling table and derives the widths of the ID
 * fields and the block size of every row. object() then branches on the ID type. Managed IDs walk
 * from the root through indirect blocks (in_indirect) down to a direct block (in_direct). Huge IDs
 * are resolved from the ID itself or through a v2 B-tree, and tiny IDs carry their bytes inline.
 * Returned spans point into the FileView whose address f_ keeps, so that view must outlive the
 * heap. Verified direct blocks are recorded in a mutex-guarded set that every copy of the heap
 * shares through verified_.
 */
#include "core/io/hdf5/fractal_heap.hpp"

#include "core/io/hdf5/btree_v2.hpp"

namespace wrf::h5 {

namespace {
// v & (v - 1) clears the lowest set bit, so only nonzero powers of two give true: 8 & 7 == 0, but
// 12 & 11 == 8.
bool pow2(std::uint64_t v) { return v && !(v & (v - 1)); }
}  // namespace

Result<FractalHeap> FractalHeap::open(const FileView& f, std::uint64_t addr) {
    // The 146-byte window covers the fixed fields through root_rows_ at 140, plus a 4-byte
    // checksum right after them when there is no filter info; verify_checksum below bounds the
    // longer filtered header itself.
    WRF_TRY(const std::uint8_t* p, f.at(addr, 146, "fractal heap header"));
    if (std::memcmp(p, "FRHP", 4) != 0) return fail("Expected FRHP at 0x" + hex(addr));
    FractalHeap h;
    h.f_ = &f;
    h.addr_ = addr;
    h.id_len_ = le16(p + 5);
    h.filter_len_ = le16(p + 7);
    h.flags_ = p[9];
    h.max_man_size_ = le32(p + 10);
    // The fixed offsets give 8-byte fields at 22, 112, 120 and 132, so this layout assumes 8-byte
    // file addresses and lengths.
    h.huge_btree_ = le64(p + 22);
    h.width_ = le16(p + 110);
    h.start_block_ = le64(p + 112);
    h.max_direct_ = le64(p + 120);
    h.max_heap_bits_ = le16(p + 128);
    h.root_ = le64(p + 132);
    h.root_rows_ = le16(p + 140);
    // Checksummed length: 142 bytes of fixed fields, plus 12 bytes and the filter pipeline when
    // filter info is present, e.g. filter_len_ 20 gives 174.
    const std::uint64_t hdr = 142 + (h.filter_len_ ? 12u + h.filter_len_ : 0u);
    WRF_CHECK(verify_checksum(f, addr, hdr, "fractal heap header"));
    const std::string where = "fractal heap at 0x" + hex(addr) + ": ";
    // The shifts and log2_floor arithmetic below only hold for power-of-two sizes with the largest
    // direct block no smaller than the starting one.
    if (!pow2(h.width_) || !pow2(h.start_block_) || !pow2(h.max_direct_) || h.max_direct_ < h.start_block_)
        return fail(where + "invalid doubling table (width " + std::to_string(h.width_) + ", start block " +
                    std::to_string(h.start_block_) + ", max direct block " + std::to_string(h.max_direct_) + ")");
    // Capping the bit count at 64 keeps off_size_ at 8 bytes or fewer, which is what le_n can
    // read.
    if (h.max_heap_bits_ == 0 || h.max_heap_bits_ > 64)
        return fail(where + "invalid maximum heap size " + std::to_string(h.max_heap_bits_));
    if (h.id_len_ == 0) return fail(where + "heap ID length 0");
    // Heap offsets take the bit count rounded up to whole bytes: 32 bits give 4, 33 give 5.
    h.off_size_ = (h.max_heap_bits_ + 7u) / 8u;
    // Length field width: the smaller of the bytes needed for the largest direct block and for the
    // largest managed object. Example: max_direct_ 65536 gives (16 + 7) / 8 = 2, max_man_size_
    // 4096 gives 12 / 8 + 1 = 2, so 2.
    h.len_size_ = std::min((log2_floor(h.max_direct_) + 7u) / 8u, enc_size(h.max_man_size_));
    // Rows 0 and 1 both hold start-sized blocks and each later row doubles, hence the +2. Example:
    // start 4096 and max 65536 give 16 - 12 + 2 = 6 direct rows (4096, 4096, 8192, 16384, 32768,
    // 65536).
    h.max_direct_rows_ = log2_floor(h.max_direct_) - log2_floor(h.start_block_) + 2;
    const unsigned rows = h.max_heap_bits_;
    // Row r holds blocks of start_block_ << max(r - 1, 0). The loop stops before a shift would
    // push a size past 64 bits, so row_size_ may end up shorter than max_heap_bits_.
    for (unsigned r = 0; r < rows; ++r) {
        const unsigned shift = r == 0 ? 0 : r - 1;
        if (shift + log2_floor(h.start_block_) >= 64) break;
        h.row_size_.push_back(h.start_block_ << shift);
    }
    // in_indirect indexes row_size_ by row, so the root may not claim more rows than the table
    // has.
    if (h.root_rows_ > h.row_size_.size())
        return fail(where + "root indirect block has " + std::to_string(h.root_rows_) + " rows");
    return h;
}

Result<Span> FractalHeap::object(const std::uint8_t* id, std::size_t id_len) const {
    if (id_len == 0) return fail("Empty heap ID");
    // Bits 4 and 5 of the first byte give the ID type: 0 managed, 1 huge, 2 tiny. Type 3 falls
    // through to the error at the end.
    const unsigned type = (id[0] >> 4) & 3;
    if (type == 0) {
        // A managed ID is one flag byte, then the offset, then the length; with off_size_ 4 and
        // len_size_ 2 it needs 7 bytes.
        if (1 + off_size_ + len_size_ > id_len) return fail("Heap ID too short for managed object");
        const std::uint64_t off = le_n(id + 1, off_size_);
        const std::uint64_t len = le_n(id + 1 + off_size_, len_size_);
        if (len == 0) return fail("Zero-length heap ID");
        return managed(off, len);
    }
    if (type == 1) return huge(id, id_len);
    if (type == 2) {
        // Tiny lengths are stored minus one. Heaps with IDs longer than 18 bytes keep 12 bits of
        // length across the low nibble of byte 0 and all of byte 1, for example nibble 0x2 and
        // byte 0x10 give 0x210 + 1 = 529 bytes starting at id + 2. Shorter IDs keep only the
        // nibble, e.g. 0x3 gives 4 bytes at id + 1.
        const bool extended = id_len_ > 18;
        if (!extended) {
            const std::size_t len = (id[0] & 0x0F) + 1u;
            if (1 + len > id_len) return fail("Tiny heap object overruns its ID");
            return Span{id + 1, len};
        }
        if (id_len < 2) return fail("Tiny heap object overruns its ID");
        const std::size_t len = (((id[0] & 0x0Fu) << 8) | id[1]) + 1u;
        if (2 + len > id_len) return fail("Tiny heap object overruns its ID");
        return Span{id + 2, len};
    }
    return fail("Non-managed heap ID type " + std::to_string(type));
}

Result<Span> FractalHeap::managed(std::uint64_t off, std::uint64_t len) const {
    // Managed objects are read only from unfiltered heaps. A root with zero rows is itself a
    // direct block of start_block_ bytes, so the heap offset is also the offset inside that block.
    if (filter_len_ != 0) return fail("fractal heap at 0x" + hex(addr_) + ": filtered heap blocks are not supported");
    if (!defined(root_)) return fail("fractal heap at 0x" + hex(addr_) + " has no root block");
    if (root_rows_ == 0) return in_direct(root_, start_block_, off, len);
    return in_indirect(root_, root_rows_, off, len, 0);
}

Result<Span> FractalHeap::in_direct(std::uint64_t block, std::uint64_t block_size, std::uint64_t rel,
                                    std::uint64_t len) const {
    WRF_TRY(const std::uint8_t* p, f_->at(block, 5, "fractal heap direct block"));
    if (std::memcmp(p, "FHDB", 4) != 0) return fail("Expected FHDB at 0x" + hex(block));
    // The header is signature (4), version (1), heap header address (8) and block offset
    // (off_size_), plus a 4-byte checksum when flag bit 2 is set: 21 bytes with off_size_ 4 and
    // checksums on.
    const std::uint64_t header = 5 + 8 + off_size_ + ((flags_ & 2) ? 4 : 0);
    // The object must start after the header and end inside the block; the end test subtracts
    // rather than adds so that rel + len cannot overflow.
    if (rel < header || rel > block_size || len > block_size - rel)
        return fail("heap object at offset " + std::to_string(rel) + " (" + std::to_string(len) +
                    " bytes) lies outside its direct block at 0x" + hex(block));
    // The checksum is the header's last field, so it sits at header - 4.
    if (flags_ & 2) WRF_CHECK(verify_direct(block, block_size, header - 4));
    WRF_TRY(const std::uint8_t* obj, f_->at(block + rel, len, "fractal heap object"));
    return Span{obj, len};
}

Status FractalHeap::verify_direct(std::uint64_t block, std::uint64_t block_size, std::uint64_t sum_at) const {
    {
        // The lock is held only for the lookup and the insert, not while hashing. Two threads may
        // therefore hash the same block, and the second insert leaves the set unchanged.
        std::lock_guard<std::mutex> g(verified_->mu);
        if (verified_->blocks.count(block)) return {};
    }
    WRF_TRY(const std::uint8_t* p, f_->at(block, block_size, "fractal heap direct block"));
    if (sum_at + 4 > block_size) return fail("fractal heap direct block at 0x" + hex(block) + " is too small");
    // The sum covers the whole block with its own field read as zeros.
    const std::uint32_t stored = le32(p + sum_at);
    std::uint32_t zero = 0;
    // The view is const, and the sum is computed with its own field zeroed, so a copy is hashed
    // instead.
    std::vector<std::uint8_t> copy(p, p + block_size);
    std::memcpy(copy.data() + sum_at, &zero, 4);
    if (lookup3(copy.data(), copy.size()) != stored)
        return fail("metadata checksum mismatch in the fractal heap direct block at 0x" + hex(block));
    // Only a matching block is recorded, so a mismatch is checked again on every later access.
    std::lock_guard<std::mutex> g(verified_->mu);
    verified_->blocks.insert(block);
    return {};
}

Result<Span> FractalHeap::in_indirect(std::uint64_t block, unsigned nrows, std::uint64_t rel, std::uint64_t len,
                                      int depth) const {
    // The depth limit stops a cycle of indirect blocks from recursing without end.
    if (depth > 64) return fail("fractal heap indirect blocks nest too deeply");
    const std::uint64_t header = 5 + 8 + off_size_;
    const unsigned direct_rows = std::min<unsigned>(nrows, max_direct_rows_);
    const unsigned indirect_rows = nrows > max_direct_rows_ ? nrows - max_direct_rows_ : 0;
    // Each entry is one 8-byte child address. Example: nrows 8, max_direct_rows_ 6 and width 4
    // give 6 direct and 2 indirect rows, so 32 entries and 256 bytes after the header.
    const std::uint64_t entries = (std::uint64_t(direct_rows) + indirect_rows) * width_;
    WRF_TRY(const std::uint8_t* p, f_->at(block, header + entries * 8, "fractal heap indirect block"));
    if (std::memcmp(p, "FHIB", 4) == 0) {
        // The checksum covers the header and all entries and is stored right after them.
        WRF_CHECK(verify_checksum(*f_, block, header + entries * 8, "fractal heap indirect block"));
    } else if (std::memcmp(p, "FHDB", 4) == 0) {
        // When a direct block signature is found here, the lookup reads it as a start_block_-sized
        // direct block.
        return in_direct(block, start_block_, rel, len);
    } else {
        return fail("Expected FHIB at 0x" + hex(block));
    }
    // Each row spans width_ blocks of its size, one after another. Example: start 4096 and width 4
    // give row 0 over 0..16383, row 1 over 16384..32767 and row 2 (8192-byte blocks) from 32768.
    // So rel 40000 lands in row 2, column 7232 / 8192 = 0, at offset 7232 inside that child.
    std::uint64_t row_off = 0;
    for (unsigned r = 0; r < nrows && r < row_size_.size(); ++r) {
        const std::uint64_t span = row_size_[r] * width_;
        if (rel >= row_off && rel - row_off < span) {
            const std::uint64_t col = (rel - row_off) / row_size_[r];
            const std::uint64_t inner = rel - row_off - col * row_size_[r];
            if (r < max_direct_rows_) {
                const std::uint64_t child = le64(p + header + (std::uint64_t(r) * width_ + col) * 8);
                // An undefined address marks an unallocated block; the lookup stops and fails.
                if (!defined(child)) break;
                return in_direct(child, row_size_[r], inner, len);
            }
            // Indirect entries come after all direct entries, row by row.
            const std::uint64_t idx = std::uint64_t(direct_rows) * width_ + (r - max_direct_rows_) * width_ + col;
            const std::uint64_t child = le64(p + header + idx * 8);
            if (!defined(child)) break;
            // A child indirect block in row r has r - log2(width_) rows; with width 4, row 8 gives
            // a 6-row child. Requiring fewer rows than the parent keeps the recursion shrinking.
            const unsigned child_rows = r - log2_floor(width_);
            if (child_rows >= nrows) return fail("fractal heap indirect block at 0x" + hex(block) + " is malformed");
            return in_indirect(child, child_rows, inner, len, depth + 1);
        }
        row_off += span;
    }
    return fail("Heap offset " + std::to_string(rel) + " not found in indirect block at 0x" + hex(block));
}

Result<Span> FractalHeap::huge(const std::uint8_t* id, std::size_t id_len) const {
    if (filter_len_ != 0) return fail("fractal heap at 0x" + hex(addr_) + ": filtered huge objects are not supported");
    // IDs of 17 bytes or more hold an 8-byte address and an 8-byte length right after the flag
    // byte.
    if (id_len_ >= 1 + 16) {  // the ID holds the object's address and length
        if (id_len < 17) return fail("Heap ID too short for huge object");
        const std::uint64_t a = le64(id + 1), n = le64(id + 9);
        WRF_TRY(const std::uint8_t* obj, f_->at(a, n, "huge heap object"));
        return Span{obj, n};
    }
    // Shorter IDs hold a key of up to 8 bytes, which is matched against the B-tree records. Each
    // record holds the address at bytes 0-7, the length at 8-15 and the key at 16-23, hence the
    // 24-byte minimum.
    const unsigned w = std::min<unsigned>(id_len_ - 1, 8);
    if (id_len < 1 + w) return fail("Heap ID too short for huge object");
    const std::uint64_t key = le_n(id + 1, w);
    WRF_TRY(auto bt, read_btree_v2_header(*f_, huge_btree_));
    if (bt.record_size < 24) return fail("huge object B-tree records too small");
    Span found;
    bool ok = false;
    // All records are enumerated and only the first match is used. If that match's range leaves
    // the file, its error stops the enumeration.
    WRF_CHECK(enumerate_btree_v2(*f_, bt, [&](const std::uint8_t* r) -> Status {
        if (!ok && le64(r + 16) == key) {
            auto obj = f_->at(le64(r), le64(r + 8), "huge heap object");
            if (!obj.ok()) return obj.error();
            found = Span{*obj, le64(r + 8)};
            ok = true;
        }
        return {};
    }));
    if (!ok) return fail("huge heap object " + std::to_string(key) + " not found");
    return found;
}

}  // namespace wrf::h5
