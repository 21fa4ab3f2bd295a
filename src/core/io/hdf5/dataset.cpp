/*
 * Turns a dataset's object header into a DatasetInfo and copies a box of its elements into a
 * caller's buffer. describe_dataset gathers the dataspace, datatype, layout, filters, fill value
 * and attributes, and refuses chunk shapes that could not be decoded. read_selection takes that
 * description, the dataset's chunk list for chunked layouts and a Selection. Every layout ends in
 * copy_block, which walks the overlap of one stored block with the selection and hands each
 * contiguous run to put for conversion. Chunked reads may run on an OpenMP team that decodes
 * chunks in parallel while one thread runs the caller's prepare step.
 */
#include "core/io/hdf5/dataset.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/io/hdf5/chunk_index.hpp"
#include "core/io/hdf5/filters.hpp"
#include "core/io/hdf5/group.hpp"
#include "core/io/hdf5/heaps.hpp"
#include "core/io/hdf5/object_header.hpp"
#include "core/io/read_team.hpp"
#include "core/parallel.hpp"
#include "core/simd/convert.hpp"

namespace wrf::h5 {

// Compares without regard to case: OR-ing 0x20 lowers 'T', 'I', 'M' and 'E', so "TIME" and "Time"
// match, and only those letters and their lower-case forms reach the four targets.
bool is_time_name(const std::string& s) {
    if (s.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if ((s[i] | 0x20) != "time"[i]) return false;
    return true;
}

namespace {

// Dimension names from a DIMENSION_LIST attribute: one variable-length list
// of object references per dimension, kept in the global heap.
std::vector<std::string> dimension_names(const FileView& f, const Attribute& a, std::size_t rank,
                                         const std::function<const std::string*(std::uint64_t)>& name_of) {
    // Each element must be a variable-length sequence of 8-byte references; any other shape yields
    // no names rather than an error.
    if (!a.type || a.type->cls != TypeClass::VarLen || a.type->base.empty() ||
        a.type->base[0].cls != TypeClass::Reference || a.type->base[0].size != 8)
        return {};
    // Each of the rank elements takes 16 bytes: a 4-byte sequence length, an 8-byte global heap
    // collection address and a 4-byte object index, and the attribute must hold all of them.
    if (a.space.count() != rank || a.size < rank * 16) return {};
    std::vector<std::string> names;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::uint8_t* e = a.data + 16 * k;
        // An empty sequence means that dimension has no scale, and then no dimension gets a name.
        if (le32(e) < 1) return {};
        auto obj = read_global_heap_object(f, le64(e + 4), le32(e + 12));
        if (!obj.ok() || obj->size < 8) return {};
        // Only the first reference of each sequence is used; its object address goes through
        // name_of, and one unresolved address drops every name.
        const std::string* n = name_of(le64(obj->data));
        if (!n) return {};
        names.push_back(*n);
    }
    return names;
}

}  // namespace

Result<DatasetInfo> describe_dataset(const FileView& f, std::uint64_t addr,
                                     const std::function<const std::string*(std::uint64_t)>& name_of) {
    WRF_TRY(ObjectHeader oh, read_object_header(f, addr));
    DatasetInfo d;
    bool have_space = false, have_type = false, have_layout = false, have_new_fill = false;
    // A later message of the same kind overwrites an earlier one, except that an old-style fill
    // message never replaces a new-style one.
    for (const Message& m : oh.messages) {
        switch (m.type) {
            case msg::kDataspace: {
                if (m.shared()) return fail("Shared dataspace messages are not supported");
                WRF_TRY(Dataspace s, parse_dataspace(m.data, m.size));
                if (s.overflow) return fail("Dataspace element count overflows");
                // A null dataspace becomes one dimension of length 0, so its element count is
                // zero.
                d.dims = s.null ? std::vector<std::uint64_t>{0} : s.dims;
                d.maxdims = s.maxdims.empty() ? d.dims : s.maxdims;
                have_space = true;
                break;
            }
            case msg::kDatatype: {
                if (m.shared()) return fail("Committed (shared) datatypes are not supported");
                WRF_TRY(d.type, parse_datatype(m.data, m.size));
                have_type = true;
                break;
            }
            case msg::kLayout: {
                WRF_TRY(d.layout, parse_layout(m.data, m.size));
                have_layout = true;
                break;
            }
            case msg::kFilters: {
                if (m.shared()) return fail("Shared filter pipeline messages are not supported");
                WRF_TRY(d.filters, parse_filters(m.data, m.size));
                break;
            }
            case msg::kFill:
            case msg::kFillOld: {
                // Shared fill messages are skipped rather than failing the dataset, which leaves
                // zeros or another fill message in place.
                if (m.shared()) break;
                // The new-style fill message wins in either order: an old one after it is skipped
                // here, and one before it is overwritten.
                if (m.type == msg::kFillOld && have_new_fill) break;
                WRF_TRY(auto fill, parse_fill(m));
                if (m.type == msg::kFill) have_new_fill = true;
                d.fill = fill ? std::move(*fill) : std::vector<std::uint8_t>{};
                break;
            }
            default: break;
        }
    }
    if (!have_type) return fail("No datatype message in dataset object header");
    if (!have_layout) return fail("No layout message in dataset object header");
    if (!have_space) return fail("No dataspace message in dataset object header");
    // fill_all copies exactly one element of fill, so a fill of any other size falls back to
    // zeros.
    if (d.fill.size() != d.type.size) d.fill.clear();
    const std::size_t rank = d.dims.size();
    if (d.layout.cls == LayoutClass::Chunked) {
        if (d.layout.chunk.size() != rank)
            return fail("Chunked layout has " + std::to_string(d.layout.chunk.size()) + " chunk dimensions for a rank-" +
                        std::to_string(rank) + " dataset");
        // HDF5 refuses chunks longer than a fixed dimension; a longer one here is damage,
        // and would size every decode buffer after it.
        for (std::size_t k = 0; k < rank; ++k)
            if (d.maxdims[k] != kUnlimited && d.layout.chunk[k] > std::max<std::uint64_t>(d.maxdims[k], 1))
                return fail("Chunk dimension " + std::to_string(k) + " of " + std::to_string(d.layout.chunk[k]) +
                            " exceeds the dataset's dimension of " + std::to_string(d.maxdims[k]));
        // Example: 4-byte floats in 1 x 100 x 200 chunks give 80000 bytes; an overflowing product
        // is marked kUndef and reported as overflowing below.
        std::uint64_t bytes = d.type.size;
        for (auto c : d.layout.chunk)
            if (!mul_ok(bytes, c, bytes)) bytes = kUndef;
        // A chunk of exactly 4 GiB is still accepted; anything larger is refused.
        if (bytes > (std::uint64_t{1} << 32))
            return fail("Chunk of " + (bytes == kUndef ? std::string("overflowing") : std::to_string(bytes)) +
                        " bytes exceeds the 4 GiB chunk limit");
        // Chunk sizes and copies are computed from the datatype size, so a layout that states a
        // different element size is refused.
        if (d.layout.chunk_elem_size != d.type.size)
            return fail("Chunked layout element size " + std::to_string(d.layout.chunk_elem_size) +
                        " differs from the datatype size " + std::to_string(d.type.size));
    }
    WRF_TRY(auto attrs, read_attributes(f, oh));
    for (const Attribute& a : attrs) {
        if (a.name == "DIMENSION_LIST") d.dim_names = dimension_names(f, a, rank, name_of);
        if (Packing::wanted(a.name) && a.type && a.type->numeric() && a.type->cls != TypeClass::String &&
            a.type->size > 0) {
            // Takes no more values than both the dataspace claims and the stored bytes hold, and
            // at most 64 of them.
            const std::uint64_t n = std::min<std::uint64_t>(a.space.count(), a.size / a.type->size);
            std::vector<double> vals(static_cast<std::size_t>(std::min<std::uint64_t>(n, 64)));
            convert_to_f64(*a.type, a.data, vals.size(), vals.data());
            d.packing.take(a.name, vals);
        }
    }
    // A scalar or rank-1 dataset is never time-sliced; with no dimension names the leading axis is
    // taken as time; otherwise it must be unlimited or named "time".
    if (rank < 2)
        d.time_sliced = false;
    else if (d.dim_names.empty())
        d.time_sliced = true;
    else
        d.time_sliced = d.maxdims[0] == kUnlimited || is_time_name(d.dim_names[0]);
    return d;
}

namespace {

// Copies the part of a block (chunk, or the whole dataset) that falls in
// the selection. `run(dst_index, src_ptr, n)` moves n contiguous elements.
template <class Run>
void copy_block(const std::uint8_t* src, std::size_t esize, const std::vector<std::uint64_t>& off,
                const std::vector<std::uint64_t>& bdims, const Selection& sel, Run&& run) {
    // Requires r of 1 to 33, with off, sel.start and sel.count of r entries each. lo and hi bound
    // the overlap of block and selection in dataset coordinates, per dimension; an empty overlap
    // in any dimension copies nothing.
    const std::size_t r = bdims.size();
    std::uint64_t lo[33] = {}, hi[33] = {}, bstride[33] = {}, sstride[33] = {};
    for (std::size_t k = 0; k < r; ++k) {
        lo[k] = std::max(off[k], sel.start[k]);
        hi[k] = std::min(off[k] + bdims[k], sel.start[k] + sel.count[k]);
        if (lo[k] >= hi[k]) return;
    }
    // Row-major strides in elements: bstride within the block, sstride within the selection-shaped
    // output.
    bstride[r - 1] = sstride[r - 1] = 1;
    for (std::size_t k = r - 1; k-- > 0;) {
        bstride[k] = bstride[k + 1] * bdims[k + 1];
        sstride[k] = sstride[k + 1] * sel.count[k + 1];
    }
    // The innermost dimension goes as one run of len elements per position of the outer indices.
    const std::uint64_t len = hi[r - 1] - lo[r - 1];
    std::uint64_t idx[33] = {};
    for (std::size_t k = 0; k < r; ++k) idx[k] = lo[k];
    // Example: block at {0,10} of size {4,10}, selection start {1,12} count {2,5}: lo {1,12}, hi
    // {3,17}, len 5; runs go from block element 12 to output 0, then from 22 to output 5, and the
    // odometer then wraps and returns.
    for (;;) {
        std::uint64_t s = 0, d = 0;
        for (std::size_t k = 0; k < r; ++k) {
            s += (idx[k] - off[k]) * bstride[k];
            d += (idx[k] - sel.start[k]) * sstride[k];
        }
        run(d, src + s * esize, len);
        std::size_t k = r - 1;
        // Odometer over the outer dimensions: bumps the deepest one, resetting and carrying
        // leftward; a carry out of dimension 0, or rank 1, ends the walk.
        for (;;) {
            if (k == 0) return;
            --k;
            if (++idx[k] < hi[k]) break;
            idx[k] = lo[k];
        }
    }
}

// dst counts output elements; the first non-null sink pointer chooses between f64, f32 and a raw
// byte copy.
void put(const DatasetInfo& info, Sink sink, std::uint64_t dst, const std::uint8_t* src, std::uint64_t n) {
    if (sink.f64)
        convert_to_f64(info.type, src, n, sink.f64 + dst);
    else if (sink.f32)
        convert_to_f32(info.type, src, n, sink.f32 + dst);
    else
        std::memcpy(sink.raw + dst * info.type.size, src, n * info.type.size);
}

// With no fill value every non-null target is zeroed; otherwise the one fill element is converted
// once and repeated into the first non-null target only.
void fill_all(const DatasetInfo& info, Sink sink, std::uint64_t n) {
    const std::size_t es = info.type.size;
    if (info.fill.empty()) {
        if (sink.f64) std::fill(sink.f64, sink.f64 + n, 0.0);
        if (sink.f32) std::fill(sink.f32, sink.f32 + n, 0.0f);
        if (sink.raw) std::memset(sink.raw, 0, n * es);
        return;
    }
    if (sink.f64) {
        double v = 0;
        convert_to_f64(info.type, info.fill.data(), 1, &v);
        std::fill(sink.f64, sink.f64 + n, v);
    } else if (sink.f32) {
        float v = 0;
        convert_to_f32(info.type, info.fill.data(), 1, &v);
        std::fill(sink.f32, sink.f32 + n, v);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) std::memcpy(sink.raw + i * es, info.fill.data(), es);
    }
}

// Indexes the per-thread decode buffers; without OpenMP the team is one thread, index 0.
std::size_t thread_id() {
#ifdef _OPENMP
    return static_cast<std::size_t>(omp_get_thread_num());
#else
    return 0;
#endif
}

// Reads one stored chunk into the sink, once `ready` (when given) is set; a failure is left
// in err.
void read_chunk(const FileView& f, const DatasetInfo& info, const ChunkRecord& r, const Selection& s, Sink sink,
                std::uint64_t chunk_bytes, ChunkBuffers* bufs, const std::atomic<bool>* ready,
                std::optional<WrfError>& err) {
    // all has one bit per filter, capped at 32; a set bit in filter_mask marks that filter as
    // skipped for this chunk. Example: two filters give all = 3, so a mask of 3 means the chunk is
    // stored unfiltered; with no filters all is 0 and no chunk counts as filtered.
    const std::uint32_t all = info.filters.size() >= 32 ? ~0u : ((1u << info.filters.size()) - 1);
    const bool filtered = bufs && (r.filter_mask & all) != all;
    // An unfiltered chunk is read at the full chunk size, not its recorded size.
    const std::uint64_t stored = filtered ? r.size : chunk_bytes;
    auto raw = f.at(r.address, stored, "chunk");
    if (!raw.ok()) {
        err = raw.error();
        return;
    }
    const std::uint8_t* data = *raw;
    // Little-endian floats to doubles (WRF's NetCDF-4 case) undo the shuffle as they widen.
    const ElemType& t = info.type;
    // fuse lets decode_chunk leave a final 4-byte shuffle undone, so the widening below reorders
    // the bytes in the same pass.
    const bool fuse = sink.f64 && t.cls == TypeClass::Float && t.size == 4 && !t.big_endian;
    std::size_t shuffled = 0;
    if (filtered) {
        auto dec = decode_chunk(info.filters, r.filter_mask, *raw, stored, chunk_bytes, r.address, *bufs,
                                fuse ? &shuffled : nullptr);
        if (!dec.ok()) {
            err = dec.error();
            return;
        }
        data = dec->data;
    }
    // Decoding writes nothing to the sink, so it runs before this wait; only the copy into the
    // sink waits for prepare.
    if (ready)
        wait_until([ready] { return ready->load(std::memory_order_acquire); });
    if (shuffled) {
        // A shuffled chunk is four byte planes of one byte per element, so plane is the chunk's
        // element count and (p - data) / 4 the element where the run starts.
        const std::size_t plane = static_cast<std::size_t>(chunk_bytes / 4);
        copy_block(data, 4, r.offset, info.layout.chunk, s, [&](std::uint64_t d, const std::uint8_t* p, std::uint64_t k) {
            simd::le_shuffled_f32_to_f64(data, plane, static_cast<std::size_t>(p - data) / 4, sink.f64 + d,
                                         static_cast<std::size_t>(k));
        });
        return;
    }
    copy_block(data, info.type.size, r.offset, info.layout.chunk, s,
               [&](std::uint64_t d, const std::uint8_t* p, std::uint64_t k) { put(info, sink, d, p, k); });
}

}  // namespace

Status read_selection(const FileView& f, const DatasetInfo& info, const std::vector<ChunkRecord>* chunks,
                      const Selection& sel, Sink sink, const std::function<void()>& prepare) {
    const std::size_t es = info.type.size;
    const std::size_t rank = info.dims.size();
    const std::uint64_t n = sel.elements();
    // An empty selection still runs prepare, so the caller's memory is set up even when nothing is
    // read.
    if (n == 0) {
        if (prepare) prepare();
        return {};
    }
    // A scalar reads as a one-element 1-D dataset.
    Selection s = sel;
    std::vector<std::uint64_t> dims = info.dims;
    if (rank == 0) {
        s.start = {0};
        s.count = {1};
        dims = {1};
    }
    std::uint64_t total = 1;
    // total is the element count of the whole dataset, which contiguous or compact storage must
    // cover in full.
    for (auto d : dims) total *= d;
    const Layout& l = info.layout;
    if (l.cls == LayoutClass::Contiguous || l.cls == LayoutClass::Compact) {
        if (prepare) prepare();
        // Storage that was never allocated reads as the fill value.
        if (l.cls == LayoutClass::Contiguous && !defined(l.address)) {
            fill_all(info, sink, n);  // never written
            return {};
        }
        const std::uint64_t need = total * es;
        const std::uint8_t* src;
        if (l.cls == LayoutClass::Compact) {
            if (l.compact_size < need)
                return fail("compact dataset holds " + std::to_string(l.compact_size) + " bytes, needs " +
                            std::to_string(need));
            src = l.compact;
        } else {
            if (l.size < need)
                return fail("contiguous storage at 0x" + hex(l.address) + " holds " + std::to_string(l.size) +
                            " bytes, needs " + std::to_string(need));
            WRF_TRY(src, f.at(l.address, need, "contiguous dataset storage"));
        }
        // Contiguous or compact storage is one block placed at the origin.
        std::vector<std::uint64_t> zero(dims.size(), 0);
        copy_block(src, es, zero, dims, s, [&](std::uint64_t d, const std::uint8_t* p, std::uint64_t k) {
            put(info, sink, d, p, k);
        });
        return {};
    }
    // Chunked.
    std::uint64_t chunk_elems = 1;
    for (auto c : l.chunk) chunk_elems *= c;
    const std::uint64_t chunk_bytes = chunk_elems * es;
    std::vector<const ChunkRecord*> hit;
    // A chunk is hit when its box overlaps the selection in every dimension.
    for (const ChunkRecord& r : *chunks) {
        bool in = true;
        for (std::size_t k = 0; k < rank && in; ++k)
            in = r.offset[k] < s.start[k] + s.count[k] && r.offset[k] + l.chunk[k] > s.start[k];
        if (in) hit.push_back(&r);
    }
    // Fill first unless the stored chunks cover the selection.
    std::uint64_t cells = 1;
    // cells counts the chunk grid positions the selection touches, and fewer hits than that means
    // some are unallocated and must read as fill. Example: chunk 10, start 5, count 20 spans
    // 5..24, so cells = 24/10 - 5/10 + 1 = 3.
    for (std::size_t k = 0; k < rank; ++k)
        cells *= (s.start[k] + s.count[k] - 1) / l.chunk[k] - s.start[k] / l.chunk[k] + 1;
    const bool any_filter = !info.filters.empty();
    const std::int64_t nh = static_cast<std::int64_t>(hit.size());
    // One thread per hit chunk, at most read_team_size.
    const int team = nh > 1 ? static_cast<int>(std::min<std::int64_t>(read_team_size(), nh)) : 1;
    // With a team, the output is sized (its first touch, a pass over all of it) on one thread
    // while the others inflate their first chunks; values wait for it.
    std::atomic<bool> sized{!prepare};
    // prepare runs here, before the region, when the fill writes the whole output first, when one
    // thread does all the work, or when no filter leaves decoding to overlap; sized then lets
    // every chunk write at once.
    if (hit.size() < cells || team == 1 || !any_filter) {
        if (prepare) prepare();
        sized = true;
    }
    if (hit.size() < cells) fill_all(info, sink, n);
    std::vector<std::optional<WrfError>> errors(hit.size());
    std::atomic<bool> failed{false};
    // Decode buffers live for this read only, one per thread: kept across reads they would
    // hold a few chunks' worth of memory per thread for the life of the process.
    std::vector<ChunkBuffers> buffers(any_filter ? static_cast<std::size_t>(team) : 0);
    // An exception must not leave the parallel region: it is kept and rethrown after it.
    ParallelFailure thrown;
    // ready is non-null only when prepare still has to run inside the region.
    const std::atomic<bool>* ready = sized ? nullptr : &sized;
#pragma omp parallel num_threads(team) if (team > 1)
    {
        // Thread 0 runs prepare and publishes it with a release store that pairs with read_chunk's
        // acquire load, then joins the loop.
        if (ready && thread_id() == 0) {
            thrown.run(prepare);
            sized.store(true, std::memory_order_release);
        }
#pragma omp for schedule(dynamic, 1) nowait
        // Chunks are handed out one at a time, so the thread busy with prepare simply takes fewer;
        // nowait drops the barrier at the loop's end.
        for (std::int64_t i = 0; i < nh; ++i) {
            // After any failure the remaining chunks are skipped rather than read.
            if (failed.load(std::memory_order_relaxed) || thrown.failed()) continue;
            try {
                read_chunk(f, info, *hit[i], s, sink, chunk_bytes, any_filter ? &buffers[thread_id()] : nullptr,
                           ready, errors[i]);
            } catch (...) {
                thrown.record();
            }
            if (errors[i]) failed = true;
        }
    }
    thrown.rethrow();
    // Errors are returned in hit order, so the first failing chunk by position wins, not the first
    // to fail in time.
    for (auto& e : errors)
        if (e) return std::move(*e);
    return {};
}

}  // namespace wrf::h5
