/*
 * Implements Hdf5File, which reads datasets and global attributes of an HDF5 file through a
 * FileView over a memory map or an owned byte vector. index() runs once at open: it reads the
 * superblock and root group, records the root's hard links by name and by address, and records its
 * attributes, so names holds root-level datasets only. Dataset descriptions and chunk lists are
 * built on first use and cached under cache_mu. Reads turn a request into a Selection (whole
 * dataset, one time, rows or columns), hand it with a Sink to read_selection, and then apply any
 * packing. A dataset counts as time-sliced when its first dimension is the one Times runs along.
 */
#include "core/io/hdf5/hdf5_file.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/format.hpp"
#include "core/memory.hpp"
#include "core/io/hdf5/chunk_index.hpp"
#include "core/io/hdf5/dataset.hpp"
#include "core/io/hdf5/group.hpp"
#include "core/io/hdf5/object_header.hpp"
#include "core/io/hdf5/superblock.hpp"
#include "core/io/mapped_file.hpp"

namespace wrf {

using namespace h5;

// Either map or bytes owns the memory that f points into, so f is assigned only after that owner
// has been moved into place.
struct Hdf5File::Impl {
    MappedFile map;
    std::vector<std::uint8_t> bytes;  // used instead of map by from_bytes
    FileView f;
    // names maps a root link name to its object header address. A repeated name keeps its last
    // address, while by_address keeps the first name seen for an address; name_at uses it to name
    // dimension scales.
    std::unordered_map<std::string, std::uint64_t> names;
    std::unordered_map<std::uint64_t, std::string> by_address;
    std::unordered_map<std::string, Attribute> attrs;
    std::string time_dim;  // dimension name of the time axis of Times, when known

    // info and chunks are filled separately, so an entry may have one without the other.
    struct Entry {
        std::shared_ptr<const DatasetInfo> info;
        std::shared_ptr<const std::vector<ChunkRecord>> chunks;
    };
    mutable std::mutex cache_mu;
    mutable std::unordered_map<std::string, Entry> cache;

    // Largest output one read may allocate: what the file could plausibly
    // decompress to, with room for small files of fill values.
    std::uint64_t read_cap() const {
        std::uint64_t c;
        // The cap is 1100 times the file size, saturating on overflow, with a floor of 256 MiB. A
        // 10 MB file gets 11 GB; a 100 KB file's 110 MB is raised to 256 MiB.
        if (!mul_ok(f.size, 1100, c)) c = kUndef;
        return std::max<std::uint64_t>(c, std::uint64_t{256} << 20);
    }

    Status index() {
        WRF_TRY(Superblock sb, read_superblock(f));
        WRF_TRY(ObjectHeader root, read_object_header(f, sb.root));
        // The superblock's cached symbol table is passed only when it has one.
        WRF_TRY(auto links, read_group_links(f, root, sb.has_scratch ? &sb.scratch : nullptr));
        for (auto& l : links) {
            by_address.emplace(l.address, l.name);
            names[l.name] = l.address;
        }
        WRF_TRY(auto as, read_attributes(f, root));
        for (auto& a : as) attrs[a.name] = std::move(a);
        // Without a record or "time" dimension, the time axis is the one Times runs along.
        if (auto it = names.find("Times"); it != names.end()) {
            auto d = describe_dataset(f, it->second, [this](std::uint64_t a) { return name_at(a); });
            if (d.ok() && d->dims.size() == 2 && !d->dim_names.empty()) time_dim = d->dim_names[0];
        }
        return {};
    }

    // The returned pointer stays valid because by_address is not modified after index().
    const std::string* name_at(std::uint64_t a) const {
        auto j = by_address.find(a);
        return j == by_address.end() ? nullptr : &j->second;
    }

    Result<std::shared_ptr<const DatasetInfo>> describe(const std::string& name) const {
        {
            std::lock_guard<std::mutex> g(cache_mu);
            auto it = cache.find(name);
            // The description is built outside the lock. Two threads may both build it, and the
            // later store replaces the earlier one.
            if (it != cache.end() && it->second.info) return it->second.info;
        }
        auto it = names.find(name);
        if (it == names.end()) return WrfError::var_not_found(name);
        WRF_CHECK(map.check_intact());
        auto d = describe_dataset(f, it->second, [this](std::uint64_t a) { return name_at(a); });
        if (!d.ok()) return fail("dataset '" + name + "': " + d.error().msg);
        // Datasets of rank two or more whose first dimension has the time axis name are marked for
        // one-time reads.
        if (!time_dim.empty() && d->dims.size() >= 2 && !d->dim_names.empty() && d->dim_names[0] == time_dim)
            d->time_sliced = true;
        auto info = std::make_shared<const DatasetInfo>(std::move(*d));
        std::lock_guard<std::mutex> g(cache_mu);
        cache[name].info = info;
        return info;
    }

    Result<std::shared_ptr<const std::vector<ChunkRecord>>> chunks(const std::string& name,
                                                                   const DatasetInfo& info) const {
        {
            std::lock_guard<std::mutex> g(cache_mu);
            auto it = cache.find(name);
            if (it != cache.end() && it->second.chunks) return it->second.chunks;
        }
        ChunkGeometry geo;
        geo.dims = info.dims;
        geo.maxdims = info.maxdims;
        geo.chunk = info.layout.chunk;
        geo.chunk_bytes = info.type.size;
        // Chunk bytes are the element size times the product of the chunk dimensions: 4-byte
        // floats in chunks {1, 10, 100, 100} give 400000.
        for (auto c : geo.chunk) geo.chunk_bytes *= c;
        geo.filtered = !info.filters.empty();
        auto got = collect_chunks(f, info.layout, geo);
        if (!got.ok()) return fail("dataset '" + name + "': " + got.error().msg);
        std::vector<ChunkRecord> recs = std::move(*got);
        // Records must name whole chunks inside the dataset, once each.
        for (const auto& r : recs) {
            if (r.offset.size() != info.dims.size())
                return fail("dataset '" + name + "': chunk record of the wrong rank");
            // Each offset must lie inside the dataset and on the chunk grid; with chunk 100,
            // offset 250 is rejected.
            for (std::size_t k = 0; k < r.offset.size(); ++k)
                if (r.offset[k] >= info.dims[k] || r.offset[k] % geo.chunk[k] != 0)
                    return fail("dataset '" + name + "': chunk record at offset " + std::to_string(r.offset[k]) +
                                " on axis " + std::to_string(k) + " does not fit the dataset");
        }
        // Offsets are compared as vectors, lexicographically. Once sorted, records with equal
        // offsets sit next to each other, and unique keeps one of each.
        std::sort(recs.begin(), recs.end(), [](const ChunkRecord& a, const ChunkRecord& b) { return a.offset < b.offset; });
        recs.erase(std::unique(recs.begin(), recs.end(),
                               [](const ChunkRecord& a, const ChunkRecord& b) { return a.offset == b.offset; }),
                   recs.end());
        auto shared = std::make_shared<const std::vector<ChunkRecord>>(std::move(recs));
        std::lock_guard<std::mutex> g(cache_mu);
        cache[name].chunks = shared;
        return shared;
    }

    // Reads sel of the dataset into f64, f32 or raw bytes.
    template <class T, class Vec = std::vector<T>>
    Result<Vec> read(const std::string& name, const DatasetInfo& info, const Selection& sel) const {
        // Double and float reads take one converted value per element, while raw reads keep
        // type.size bytes per element. The byte total is checked against read_cap() before
        // anything is allocated; one million doubles need 8000000 bytes.
        constexpr bool values = std::is_same_v<T, double> || std::is_same_v<T, float>;
        const std::uint64_t n = sel.elements();
        const std::uint64_t per = values ? sizeof(T) : info.type.size;
        std::uint64_t bytes;
        if (!mul_ok(n, per, bytes) || bytes > read_cap())
            return fail("dataset '" + name + "': " + std::to_string(n) + " elements exceed what this file can hold");
        WRF_CHECK(map.check_intact());
        std::shared_ptr<const std::vector<ChunkRecord>> recs;
        if (info.layout.cls == LayoutClass::Chunked) {
            WRF_TRY(recs, chunks(name, info));
        }
        Vec out;
        // len counts values for converted reads and bytes for raw reads.
        const auto len = static_cast<std::size_t>(n * (values ? 1 : info.type.size));
        // Doubles are zeroed as the vector grows: that pass over the memory is left to the
        // read, which overlaps it with inflating chunks. The others have nothing to zero.
        // A dropped result's memory needs no zeros: the values go straight in.
        constexpr bool doubles = std::is_same_v<Vec, std::vector<double>>;
        bool grow_in_read = false;
        // When take_unset_doubles returns false, the vector is only reserved here, and
        // read_selection resizes it through size_out.
        if constexpr (doubles) grow_in_read = !take_unset_doubles(len, out);
        try {
            if (grow_in_read)
                out.reserve(len);
            else if (out.size() != len)
                out.resize(len);
        } catch (const std::bad_alloc&) {
            return fail("dataset '" + name + "': cannot allocate " + std::to_string(bytes) + " bytes");
        }
        Sink sink;
        if constexpr (std::is_same_v<T, double>)
            sink.f64 = out.data();
        else if constexpr (std::is_same_v<T, float>)
            sink.f32 = out.data();
        else
            sink.raw = out.data();
        std::function<void()> size_out;
        if constexpr (doubles)
            if (grow_in_read) size_out = [&out, len] { out.resize(len); };
        auto st = read_selection(f, info, recs.get(), sel, sink, size_out);
        if (!st.ok()) return fail("dataset '" + name + "': " + st.error().msg);
        return out;
    }

    static Selection whole(const DatasetInfo& info) {
        Selection s;
        s.start.assign(info.dims.size(), 0);
        s.count = info.dims;
        return s;
    }

    // Numbers as T; character data as one value per byte.
    template <class T, class Vec>
    Result<Vec> read_numeric(const std::string& name, const DatasetInfo& info, const Selection& sel) const {
        // Character data is read as raw bytes, and each byte becomes one value.
        if (info.type.cls == TypeClass::String) {
            WRF_TRY(auto raw, read<std::uint8_t>(name, info, sel));
            return Vec(raw.begin(), raw.end());
        }
        if (!info.type.numeric()) return fail("dataset '" + name + "' does not hold numbers");
        // Packed values are unpacked in double precision and narrowed to T only afterwards, so
        // float reads lose precision once, at the end.
        if (info.packing.active()) {
            // Unpacked in double precision; the single-precision read narrows afterwards.
            WRF_TRY(auto d, read<double>(name, info, sel));
            info.packing.apply(d.data(), d.size());
            if constexpr (std::is_same_v<Vec, std::vector<double>>) {
                return d;
            } else {
                Vec out(d.size());
                for (std::size_t i = 0; i < d.size(); ++i) out[i] = static_cast<T>(d[i]);
                return out;
            }
        }
        return read<T, Vec>(name, info, sel);
    }

    // One time of the dataset, or all of it when it has no time axis.
    static Result<Selection> slice(const DatasetInfo& info, std::size_t time) {
        Selection sel = whole(info);
        if (info.time_sliced) {
            // When the dataset is not time-sliced, time is ignored and the whole dataset is
            // selected.
            if (time >= info.dims[0]) {
                std::vector<std::size_t> shape(info.dims.begin(), info.dims.end());
                return WrfError::netcdf("time_index " + std::to_string(time) + " out of range for shape " +
                                        fmt_shape(shape));
            }
            sel.start[0] = time;
            sel.count[0] = 1;
        }
        return sel;
    }
};

Hdf5File::~Hdf5File() = default;

Result<std::unique_ptr<Hdf5File>> Hdf5File::open(const std::string& path) {
    WRF_TRY(MappedFile m, MappedFile::open(path));
    std::unique_ptr<Hdf5File> file(new Hdf5File());
    file->impl_ = std::make_unique<Impl>();
    file->impl_->map = std::move(m);
    // The view is built from the map that impl_ now holds, not from the moved-from local.
    file->impl_->f = FileView{file->impl_->map.data(), file->impl_->map.size()};
    WRF_CHECK(file->impl_->index());
    return file;
}

Result<std::unique_ptr<Hdf5File>> Hdf5File::from_bytes(std::vector<std::uint8_t> bytes) {
    std::unique_ptr<Hdf5File> file(new Hdf5File());
    file->impl_ = std::make_unique<Impl>();
    file->impl_->bytes = std::move(bytes);
    // Moving the vector into impl_ keeps its buffer, so the view's pointer stays valid.
    file->impl_->f = FileView{file->impl_->bytes.data(), file->impl_->bytes.size()};
    WRF_CHECK(file->impl_->index());
    return file;
}

bool Hdf5File::has_dataset(const std::string& name) const { return impl_->names.count(name) != 0; }

std::vector<std::string> Hdf5File::dataset_names() const {
    std::vector<std::string> out;
    // Names come out in the unordered map's order, which is not sorted.
    for (const auto& [k, v] : impl_->names) out.push_back(k);
    return out;
}

Result<std::vector<std::size_t>> Hdf5File::dataset_shape(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    return std::vector<std::size_t>(info->dims.begin(), info->dims.end());
}

Result<std::vector<std::string>> Hdf5File::dimension_names(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    return info->dim_names;
}

std::optional<std::size_t> Hdf5File::dim_len(const std::string& name) const {
    // A NetCDF-4 dimension is a one-dimensional dataset of its name (a dimension scale).
    auto info = impl_->describe(name);
    if (!info.ok() || (*info)->dims.size() != 1) return std::nullopt;
    return static_cast<std::size_t>((*info)->dims[0]);
}

Result<bool> Hdf5File::is_time_sliced(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    return info->time_sliced;
}

Result<std::string> Hdf5File::storage_kind(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    const Layout& l = info->layout;
    if (l.cls == LayoutClass::Contiguous) return std::string("contiguous");
    if (l.cls == LayoutClass::Compact) return std::string("compact");
    switch (l.index) {
        case ChunkIndexType::BTreeV1: return std::string("btree1");
        case ChunkIndexType::SingleChunk: return std::string("single");
        case ChunkIndexType::Implicit: return std::string("implicit");
        case ChunkIndexType::FixedArray: return std::string("farray");
        case ChunkIndexType::ExtensibleArray: return std::string("earray");
        case ChunkIndexType::BTreeV2: return std::string("btree2");
    }
    return std::string("unknown");
}

Result<std::vector<double>> Hdf5File::read_f64(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    return impl_->read_numeric<double, std::vector<double>>(name, *info, Impl::whole(*info));
}

Result<std::vector<double>> Hdf5File::read_f64_slice(const std::string& name, std::size_t time) const {
    WRF_TRY(auto info, impl_->describe(name));
    WRF_TRY(const Selection sel, Impl::slice(*info, time));
    return impl_->read_numeric<double, std::vector<double>>(name, *info, sel);
}

Result<bool> Hdf5File::fits_f32(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    // Unpacked values (stored * scale + offset) are doubles, whatever is stored.
    if (info->packing.scaled) return false;
    const ElemType& e = info->type;
    if (e.cls == TypeClass::Float) return e.size <= 4;
    return (e.cls == TypeClass::Int || e.cls == TypeClass::UInt) && e.size <= 2;
}

Result<std::vector<double>> Hdf5File::read_f64_columns(const std::string& name, std::size_t time,
                                                       const std::vector<std::size_t>& cols) const {
    // cols are flattened horizontal indices j * nx + i. The result holds nz values per column,
    // column after column.
    WRF_TRY(auto info, impl_->describe(name));
    const auto& d = info->dims;
    if (!info->time_sliced || d.size() != 4) {
        std::vector<std::size_t> shape(d.begin(), d.end());
        return WrfError::dim_mismatch("variable `" + name + "` has shape " + fmt_shape(shape) +
                                      ", expected [Time, nz, ny, nx]");
    }
    WRF_TRY(Selection sel, Impl::slice(*info, time));
    const std::uint64_t nz = d[1], ny = d[2], nx = d[3];
    std::vector<double> out(cols.size() * nz);
    // An empty column list gives an empty result.
    if (cols.empty()) return out;
    std::uint64_t j0 = UINT64_MAX, j1 = 0, i0 = UINT64_MAX, i1 = 0;
    for (std::size_t c : cols) {
        if (c >= ny * nx) {
            std::vector<std::size_t> shape(d.begin(), d.end());
            return WrfError::dim_mismatch("column " + std::to_string(c) + " out of range for variable `" + name +
                                          "` shape " + fmt_shape(shape));
        }
        j0 = std::min<std::uint64_t>(j0, c / nx), j1 = std::max<std::uint64_t>(j1, c / nx);
        i0 = std::min<std::uint64_t>(i0, c % nx), i1 = std::max<std::uint64_t>(i1, c % nx);
    }
    // One read of the points' bounding block when it is small, else one read per column.
    const std::uint64_t bh = j1 - j0 + 1, bw = i1 - i0 + 1;
    // Block reads are used when the bounding box is small. Columns at (10,10), (12,15) and (11,20)
    // give a 3 by 11 box of 33 points, which is within max(64, 24), so one read covers them.
    if (bh * bw <= std::max<std::uint64_t>(64, 8 * cols.size())) {
        sel.start[2] = j0, sel.count[2] = bh, sel.start[3] = i0, sel.count[3] = bw;
        auto block = impl_->read_numeric<double, std::vector<double>>(name, *info, sel);
        if (!block.ok()) return std::move(block).error();
        for (std::size_t p = 0; p < cols.size(); ++p) {
            // After slicing, the block has a time count of 1, so level k of a point sits at k * bh
            // * bw plus its offset in the box.
            const std::uint64_t off = (cols[p] / nx - j0) * bw + (cols[p] % nx - i0);
            for (std::uint64_t k = 0; k < nz; ++k) out[p * nz + k] = (*block)[k * bh * bw + off];
        }
        return out;
    }
    for (std::size_t p = 0; p < cols.size(); ++p) {
        sel.start[2] = cols[p] / nx, sel.count[2] = 1, sel.start[3] = cols[p] % nx, sel.count[3] = 1;
        auto col = impl_->read_numeric<double, std::vector<double>>(name, *info, sel);
        if (!col.ok()) return std::move(col).error();
        std::copy(col->begin(), col->end(), out.begin() + static_cast<std::ptrdiff_t>(p * nz));
    }
    return out;
}

// Reads rows j0 to j0 + rows - 1 of the second-to-last axis at one time straight into out, which
// must hold sel.elements() doubles.
Status Hdf5File::read_f64_rows(const std::string& name, std::size_t time, std::size_t j0, std::size_t rows,
                               double* out) const {
    WRF_TRY(auto info, impl_->describe(name));
    const auto& d = info->dims;
    const std::size_t rank = d.size();
    if (!info->time_sliced || rank < 3) {
        std::vector<std::size_t> shape(d.begin(), d.end());
        return WrfError::dim_mismatch("variable `" + name + "` has shape " + fmt_shape(shape) +
                                      ", expected [Time, ..., ny, nx]");
    }
    WRF_TRY(Selection sel, Impl::slice(*info, time));
    // The test subtracts rather than adds, so j0 + rows cannot overflow.
    if (j0 > d[rank - 2] || rows > d[rank - 2] - j0) {
        std::vector<std::size_t> shape(d.begin(), d.end());
        return WrfError::dim_mismatch("rows " + std::to_string(j0) + " to " + std::to_string(j0 + rows) +
                                      " out of range for variable `" + name + "` shape " + fmt_shape(shape));
    }
    // Character data is rejected here, unlike in read_numeric, because values go straight into the
    // caller's buffer.
    if (!info->type.numeric() || info->type.cls == TypeClass::String)
        return fail("dataset '" + name + "' does not hold numbers");
    sel.start[rank - 2] = j0;
    sel.count[rank - 2] = rows;
    if (sel.elements() == 0) return {};
    WRF_CHECK(impl_->map.check_intact());
    std::shared_ptr<const std::vector<ChunkRecord>> recs;
    if (info->layout.cls == LayoutClass::Chunked) {
        WRF_TRY(recs, impl_->chunks(name, *info));
    }
    Sink sink;
    sink.f64 = out;
    auto st = read_selection(impl_->f, *info, recs.get(), sel, sink);
    if (!st.ok()) return fail("dataset '" + name + "': " + st.error().msg);
    // Packing is applied in place on the caller's buffer after the raw conversion.
    if (info->packing.active()) info->packing.apply(out, static_cast<std::size_t>(sel.elements()));
    return {};
}

Result<std::size_t> Hdf5File::row_block(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    const auto& l = info->layout;
    // Returns the chunk length along the row axis; unchunked data or a chunk rank that differs
    // from the data's gives 1.
    if (l.cls != LayoutClass::Chunked || info->dims.size() < 2 || l.chunk.size() != info->dims.size())
        return std::size_t{1};
    // max guards against a zero chunk length.
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, l.chunk[l.chunk.size() - 2]));
}

Result<FieldFloats> Hdf5File::read_f32_slice(const std::string& name, std::size_t time) const {
    WRF_TRY(auto info, impl_->describe(name));
    WRF_TRY(const Selection sel, Impl::slice(*info, time));
    return impl_->read_numeric<float, FieldFloats>(name, *info, sel);
}

Result<std::vector<std::uint8_t>> Hdf5File::read_u8(const std::string& name) const {
    WRF_TRY(auto info, impl_->describe(name));
    // Variable-length and reference data are refused; any other type is returned as its stored
    // bytes.
    if (info->type.cls == TypeClass::VarLen || info->type.cls == TypeClass::Reference)
        return fail("dataset '" + name + "' does not hold bytes");
    return impl_->read<std::uint8_t>(name, *info, Impl::whole(*info));
}

Result<double> Hdf5File::global_attr_f64(const std::string& name) const {
    auto it = impl_->attrs.find(name);
    if (it == impl_->attrs.end()) return WrfError::attr_not_found(name);
    const Attribute& a = it->second;
    WRF_CHECK(impl_->map.check_intact());
    // The attribute must hold at least one element of a numeric, non-text type, and its data must
    // be long enough for one element.
    if (!a.type || a.type->cls == TypeClass::String || !a.type->numeric() || a.space.count() == 0 ||
        a.size < a.type->size)
        return WrfError::attr_type("'" + name + "' is not numeric");
    double v = 0;
    // Only the first element is converted.
    convert_to_f64(*a.type, a.data, 1, &v);
    return v;
}

}  // namespace wrf
