/*
 * Opens a WRF output file and serves its variables. open looks at the first bytes to choose a
 * classic NetCDF or an HDF5 backend, then fixes the grid sizes, time count, DX and DY that later
 * checks and the lake correction use. Each read first checks the variable's named dimensions
 * against that grid, and grid reads also check its exact shape. The read is then counted in reads_
 * and handed to the backend. Base fields forward to functions in base, and the lake correction
 * marks small water bodies from LU_INDEX and refills T2 or Q2 over them from the nearest cells
 * outside.
 */
#include "core/io/wrf_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "core/format.hpp"
#include "core/met/base_fields.hpp"
#include "core/options.hpp"
#include "core/simd/convert.hpp"

namespace wrf {

namespace {

// The first up-to-8 bytes of the file, from a single read.
Result<std::vector<std::uint8_t>> probe_magic(const std::string& path) {
    // A single read may return fewer than 8 bytes for a short file; the caller checks the length
    // it needs. errno is saved before close, which may change it.
    WRF_TRY(int fd, open_regular(path));
    std::uint8_t buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int e = errno;
    ::close(fd);
    if (n < 0) return WrfError::netcdf(os_error_text(e));
    return std::vector<std::uint8_t>(buf, buf + n);
}

constexpr std::uint8_t kHdf5Magic[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};

// Turns a read that returned fewer values than the grid needs into a dim_mismatch error instead of
// an index past the end.
Status need_size(const std::vector<double>& v, std::size_t n, const char* var) {
    if (v.size() < n)
        return WrfError::dim_mismatch(std::string(var) + " has " + std::to_string(v.size()) +
                                      " values, expected at least " + std::to_string(n));
    return {};
}

}  // namespace

Result<std::unique_ptr<WrfFile>> WrfFile::open(const std::string& path) {
    WRF_TRY(auto magic, probe_magic(path));
    std::unique_ptr<FileBackend> backend;
    // A classic file starts with these three letters and a version byte, hence at least 4 bytes.
    // HDF5 needs all 8 signature bytes, the same ones read_superblock checks.
    if (magic.size() >= 4 && std::memcmp(magic.data(), "CDF", 3) == 0) {
        WRF_TRY(auto f, ClassicNetcdfFile::open(path));
        backend = std::make_unique<FileBackend>(std::move(f));
    } else if (magic.size() == 8 && std::memcmp(magic.data(), kHdf5Magic, 8) == 0) {
        WRF_TRY(auto f, Hdf5File::open(path));
        backend = std::make_unique<FileBackend>(std::move(f));
    } else {
        return WrfError::netcdf("unsupported WRF file format for " + path +
                                " (built-in reader handles classic NetCDF and NetCDF-4/HDF5)");
    }

    std::unique_ptr<WrfFile> f(new WrfFile());
    f->path_ = path;
    f->backend_ = std::move(backend);
    const FileBackend& b = *f->backend_;

    // The grid: the dimensions the file declares, else the shape of T. A file cut down to
    // a few variables (no T) still has its dimensions.
    std::vector<std::size_t> ts;
    auto tshape = b.dataset_shape("T");
    if (tshape.ok()) {
        if (tshape->size() < 4)
            return WrfError::dim_mismatch("T has " + std::to_string(tshape->size()) +
                                          "-D shape, expected 4-D [Time, nz, ny, nx]");
        ts = std::move(*tshape);
    } else if (tshape.error().kind != ErrKind::VarNotFound) {
        return std::move(tshape).error();
    } else if (!b.dim_len("west_east") || !b.dim_len("south_north")) {
        return WrfError::var_not_found("Cannot determine grid dimensions: variable 'T' not found");
    }
    // A declared dimension wins, then T's axis, then 0: T of shape [1, 50, 200, 300] with no
    // dimensions gives nx 300, ny 200 and nz 50.
    auto dim = [&](const char* name, std::size_t fallback) { return b.dim_len(name).value_or(fallback); };
    f->nx_ = dim("west_east", ts.empty() ? 0 : ts[3]);
    f->ny_ = dim("south_north", ts.empty() ? 0 : ts[2]);
    f->nz_ = dim("bottom_top", ts.empty() ? 0 : ts[1]);
    // A staggered length comes from its dimension, else the same axis of U, V or PH, else one more
    // than the unstaggered length, so nx 300 alone gives 301.
    auto stag = [&](const char* dim_name, const char* var, std::size_t axis, std::size_t fallback) {
        if (auto d = b.dim_len(dim_name)) return *d;
        auto s = b.dataset_shape(var);
        return (s.ok() && s->size() >= 4) ? (*s)[axis] : fallback;
    };
    f->nx_stag_ = stag("west_east_stag", "U", 3, f->nx_ + 1);
    f->ny_stag_ = stag("south_north_stag", "V", 2, f->ny_ + 1);
    f->nz_stag_ = stag("bottom_top_stag", "PH", 1, f->nz_ + 1);
    // One time per time string; without Times, the leading axis of T.
    auto times = b.dataset_shape("Times");
    // Times of shape [24, 19] gives 24 times, whatever T's leading axis says.
    if (times.ok() && times->size() == 2)
        f->nt_ = (*times)[0];
    else
        f->nt_ = ts.empty() ? 1 : ts[0];
    // DX and DY default to 1000 when the global attribute cannot be read. lake_mask divides their
    // product by 1e6 to get a cell area in km².
    auto dx = f->backend_->global_attr_f64("DX");
    f->dx_ = dx.ok() ? *dx : 1000.0;
    auto dy = f->backend_->global_attr_f64("DY");
    f->dy_ = dy.ok() ? *dy : 1000.0;
    return f;
}

Result<std::vector<std::string>> WrfFile::times() const {
    WRF_TRY(auto shape, backend_->dataset_shape("Times"));
    WRF_TRY(auto bytes, backend_->read_u8("Times"));
    if (shape.size() != 2) return WrfError::dim_mismatch("Times variable has unexpected shape");
    const std::size_t n = shape[0], len = shape[1];
    std::vector<std::string> out;
    // Stops early when fewer bytes came back than the shape promises. Each string is len bytes
    // with trailing NULs removed: [3, 19] gives three strings of up to 19 characters.
    for (std::size_t i = 0; i < n && (i + 1) * len <= bytes.size(); ++i) {
        std::string s(reinterpret_cast<const char*>(bytes.data() + i * len), len);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        out.push_back(std::move(s));
    }
    return out;
}

Status WrfFile::check_grid(const std::string& name) const {
    auto names = backend_->dimension_names(name);
    if (!names.ok()) return {};  // the read reports a missing variable
    // A variable without dimension names has nothing to compare.
    if (names->empty()) return {};
    WRF_TRY(auto shape, backend_->dataset_shape(name));
    const struct {
        const char* dim;
        std::size_t len;
    } grid[] = {{"west_east", nx_},     {"west_east_stag", nx_stag_}, {"south_north", ny_},
                {"south_north_stag", ny_stag_}, {"bottom_top", nz_},  {"bottom_top_stag", nz_stag_}};
    // Only axes named after one of the six grid dimensions are checked, so Time and any other axis
    // pass. The shorter of names and shape bounds the loop.
    for (std::size_t k = 0; k < names->size() && k < shape.size(); ++k)
        for (const auto& g : grid)
            if ((*names)[k] == g.dim && shape[k] != g.len)
                return WrfError::dim_mismatch("variable '" + name + "' has " + std::to_string(shape[k]) + " values along " +
                                              g.dim + ", the grid has " + std::to_string(g.len));
    return {};
}

Status WrfFile::check_shape(const std::string& name, const std::vector<std::size_t>& want) const {
    WRF_TRY(auto shape, backend_->dataset_shape(name));
    WRF_TRY(bool sliced, backend_->is_time_sliced(name));
    // The leading time axis is dropped for time-sliced variables: T2 of [4, 200, 300] compares
    // [200, 300] with want.
    if (sliced && !shape.empty()) shape.erase(shape.begin());
    if (shape != want)
        return WrfError::dim_mismatch(name + " has shape " + fmt_shape(shape) + ", expected " + fmt_shape(want));
    return {};
}

Result<std::vector<double>> WrfFile::read_var(const std::string& name, std::size_t t) const {
    WRF_CHECK(check_grid(name));
    // reads_ only counts, so relaxed ordering is enough. A read refused by the check is not
    // counted.
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f64_slice(name, t);
}

Result<std::vector<double>> WrfFile::read_var_columns(const std::string& name, std::size_t t,
                                                      const std::vector<std::size_t>& cols) const {
    WRF_CHECK(check_grid(name));
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f64_columns(name, t, cols);
}

Result<FieldFloats> WrfFile::read_var_f32(const std::string& name, std::size_t t) const {
    WRF_CHECK(check_grid(name));
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f32_slice(name, t);
}

Result<std::vector<double>> WrfFile::read_grid(const char* name, std::size_t t, const std::vector<std::size_t>& want) const {
    WRF_CHECK(check_grid(name));
    // Unlike read_var, the shape must also equal want exactly.
    WRF_CHECK(check_shape(name, want));
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f64_slice(name, t);
}

Result<FieldFloats> WrfFile::read_grid_f32(const char* name, std::size_t t, const std::vector<std::size_t>& want) const {
    WRF_CHECK(check_grid(name));
    WRF_CHECK(check_shape(name, want));
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f32_slice(name, t);
}

void F32Slab::release() noexcept {
    // The slab covers n_ floats of 4 bytes each. map_ is cleared, so a second release does
    // nothing.
    if (map_) map_->done_with(off_, static_cast<std::uint64_t>(n_) * 4);
    map_ = nullptr;
}

void F32Slab::get(std::size_t i0, std::size_t n, float* out) const {
    // i0 counts floats, so the bytes start at off_ + 4 * i0; be_f32_to_f32 converts the stored
    // big-endian floats into out.
    simd::be_f32_to_f32(map_->data() + off_ + static_cast<std::uint64_t>(i0) * 4, out, n);
}

std::optional<F32Slab> WrfFile::grid_f32_slab(const char* name, std::size_t t,
                                              const std::vector<std::size_t>& want) const {
    const ClassicNetcdfFile* c = backend_->classic();
    // Gives nullopt rather than an error for a non-classic file, a failed check or a variable
    // float_slab cannot serve, so the caller can take another read path. A read is counted only
    // when a slab is returned.
    if (!c || !check_grid_var(name, want).ok()) return std::nullopt;
    const auto s = c->float_slab(name, t);
    if (!s) return std::nullopt;
    reads_.fetch_add(1, std::memory_order_relaxed);
    return std::optional<F32Slab>(std::in_place, c->map(), s->off, static_cast<std::size_t>(s->n));
}

Status WrfFile::check_grid_var(const char* name, const std::vector<std::size_t>& want) const {
    WRF_CHECK(check_grid(name));
    return check_shape(name, want);
}

Status WrfFile::read_grid_rows(const char* name, std::size_t t, const std::vector<std::size_t>& want,
                               std::size_t j0, std::size_t rows, double* out) const {
    WRF_CHECK(check_grid_var(name, want));
    reads_.fetch_add(1, std::memory_order_relaxed);
    return backend_->read_f64_rows(name, t, j0, rows, out);
}

std::vector<double> WrfFile::hand_over(Field field) const {
    // The vector is moved out only when handing over is on, the store dropped its entry and this
    // is the last reference; otherwise it is copied. forget runs only when handing_over_ is set,
    // and use_count is read after it, once the store's reference is gone.
    if (!handing_over_ || !store_.forget(field) || field.use_count() != 1) return *field;
    // Made by the store as a non-const vector, held by nobody else now.
    return std::move(const_cast<std::vector<double>&>(*field));
}

// ---- base fields ----

#define WRF_BASE_FIELD(name) \
    Result<Field> WrfFile::name(std::size_t t) const { return base::name(*this, t); }
// Each line defines the member of that name as a call to the base function of the same name on
// this file.
WRF_BASE_FIELD(full_pressure)
WRF_BASE_FIELD(pressure_hpa)
WRF_BASE_FIELD(full_geopotential)
WRF_BASE_FIELD(height_msl)
WRF_BASE_FIELD(height_agl)
WRF_BASE_FIELD(full_theta)
WRF_BASE_FIELD(temperature)
WRF_BASE_FIELD(temperature_c)
WRF_BASE_FIELD(u_destag)
WRF_BASE_FIELD(v_destag)
WRF_BASE_FIELD(w_destag)
WRF_BASE_FIELD(t2)
WRF_BASE_FIELD(q2)
WRF_BASE_FIELD(u10)
WRF_BASE_FIELD(v10)
WRF_BASE_FIELD(psfc)
WRF_BASE_FIELD(xlat)
WRF_BASE_FIELD(xlong)
WRF_BASE_FIELD(terrain)
WRF_BASE_FIELD(cosalpha)
WRF_BASE_FIELD(sinalpha)
WRF_BASE_FIELD(qvapor)
#undef WRF_BASE_FIELD

// ---- lake correction ----

Result<std::vector<std::uint8_t>> WrfFile::lake_mask(std::size_t t, double area_km2) const {
    // The key holds the time and the area as text, so each pair has its own mask. It is cached as
    // 0.0 and 1.0 doubles and turned back into bytes with > 0.5.
    const FieldKey key = FieldKey::with_options("lake_mask", {std::to_string(t), fmt_f64(area_km2)});
    const std::size_t n = ny_ * nx_;
    if (Field hit = cached_field(key)) {
        std::vector<std::uint8_t> m(hit->size());
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = (*hit)[i] > 0.5 ? 1 : 0;
        return m;
    }
    WRF_TRY(auto lu, read_grid("LU_INDEX", t, {ny_, nx_}));
    WRF_CHECK(need_size(lu, n, "LU_INDEX"));
    std::vector<std::uint8_t> water(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double v = lu[i];
        if (std::isnan(v)) continue;
        std::int32_t c;
        // Values outside the int32 range are clamped before the cast, since converting an
        // out-of-range double is undefined behaviour. NaN cells are never water.
        if (v >= 2147483647.0) c = std::numeric_limits<std::int32_t>::max();
        else if (v <= -2147483648.0) c = std::numeric_limits<std::int32_t>::min();
        else c = static_cast<std::int32_t>(v);
        // Land-use categories 16, 17 and 21 count as water.
        water[i] = (c == 16 || c == 17 || c == 21) ? 1 : 0;
    }
    // Label 8-connected water components, flood-filling each from its first column.
    std::vector<std::uint32_t> label(n, 0);
    // comp_size[0] is a placeholder, so a label indexes comp_size directly and 0 can mean
    // unlabelled.
    std::vector<std::size_t> comp_size{0};
    std::vector<std::size_t> stack;
    for (std::size_t s = 0; s < n; ++s) {
        if (!water[s] || label[s]) continue;
        const std::uint32_t id = static_cast<std::uint32_t>(comp_size.size());
        std::size_t count = 0;
        // Cells are labelled when pushed, so each is pushed and counted once. The explicit stack
        // avoids deep recursion on large lakes.
        label[s] = id;
        stack.push_back(s);
        while (!stack.empty()) {
            std::size_t c = stack.back();
            stack.pop_back();
            ++count;
            // Cells are row-major over ny by nx: j is the row, i the column.
            const std::size_t j = c / nx_, i = c % nx_;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    if (!dj && !di) continue;
                    const std::int64_t jj = static_cast<std::int64_t>(j) + dj, ii = static_cast<std::int64_t>(i) + di;
                    if (jj < 0 || ii < 0 || jj >= static_cast<std::int64_t>(ny_) || ii >= static_cast<std::int64_t>(nx_))
                        continue;
                    const std::size_t nb = static_cast<std::size_t>(jj) * nx_ + static_cast<std::size_t>(ii);
                    if (water[nb] && !label[nb]) {
                        label[nb] = id;
                        stack.push_back(nb);
                    }
                }
        }
        comp_size.push_back(count);
    }
    const double cell_km2 = dx_ * dy_ / 1000000.0;
    // Example: DX = DY = 3000 gives 9 km² cells. An area of 100 km² gives q 11.1 and threshold 11,
    // so water bodies of up to 10 cells are masked and those of 11 or more are kept. A zero,
    // negative or NaN q masks nothing, and a q too large for uint64 gets its maximum.
    const double q = area_km2 / cell_km2;
    std::uint64_t threshold;
    if (!(q > 0)) threshold = 0;
    else if (q >= 18446744073709551615.0) threshold = std::numeric_limits<std::uint64_t>::max();
    else threshold = static_cast<std::uint64_t>(q);
    std::vector<std::uint8_t> mask(n, 0);
    std::vector<double> as_f64(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (water[i] && comp_size[label[i]] < threshold) {
            mask[i] = 1;
            as_f64[i] = 1.0;
        }
    // The cache gets the double form; the caller gets the byte mask.
    store_cached_field(key, std::move(as_f64));
    return mask;
}

// Fills every cell with mask 1 from the unmasked cells nearest to it, leaving other cells as they
// are; ny and nx give the row-major layout of both inputs.
std::vector<double> interpolate_masked_2d(const std::vector<double>& field, const std::vector<std::uint8_t>& mask,
                                          std::size_t ny, std::size_t nx) {
    std::vector<double> out = field;
    const std::size_t n = ny * nx;
    // Inputs shorter than the grid, or no masked cell, give an unchanged copy.
    if (field.size() < n || mask.size() < n) return out;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= mask[i] == 1;
    if (!any) return out;
    constexpr std::int32_t kFar = std::numeric_limits<std::int32_t>::max();
    std::vector<std::int32_t> dist(n, kFar);
    std::vector<std::size_t> queue;
    queue.reserve(n);
    // A breadth-first search from all mask-0 cells with 8-neighbour steps makes dist the Chebyshev
    // distance to the nearest unmasked cell. Each cell is enqueued once, when first reached.
    for (std::size_t i = 0; i < n; ++i)
        if (mask[i] == 0) {
            dist[i] = 0;
            queue.push_back(i);
        }
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::size_t c = queue[q];
        const std::int64_t j = static_cast<std::int64_t>(c / nx), i = static_cast<std::int64_t>(c % nx);
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                const std::int64_t jj = j + dj, ii = i + di;
                if ((!dj && !di) || jj < 0 || ii < 0 || jj >= static_cast<std::int64_t>(ny) ||
                    ii >= static_cast<std::int64_t>(nx))
                    continue;
                const std::size_t nb = static_cast<std::size_t>(jj * static_cast<std::int64_t>(nx) + ii);
                if (dist[nb] == kFar) {
                    dist[nb] = dist[c] + 1;
                    queue.push_back(nb);
                }
            }
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (mask[c] != 1) continue;
        const std::int32_t L = dist[c];
        // Cells no unmasked cell can reach, as when the whole grid is masked, keep their value.
        if (L < 1 || L == kFar) continue;
        const std::int64_t j = static_cast<std::int64_t>(c / nx), i = static_cast<std::int64_t>(c % nx);
        double wsum = 0, vsum = 0;
        // Visits the square ring at Chebyshev distance exactly L and weights each unmasked cell by
        // one over its Euclidean distance. For L = 1, a side neighbour of 10 and a corner
        // neighbour of 20 weigh 1 and 0.707, giving (10 + 14.14) / 1.707 ≈ 14.14.
        for (std::int64_t dr = -L; dr <= L; ++dr)
            for (std::int64_t dc = -L; dc <= L; ++dc) {
                if (std::max(std::abs(dr), std::abs(dc)) != L) continue;
                const std::int64_t jj = j + dr, ii = i + dc;
                if (jj < 0 || ii < 0 || jj >= static_cast<std::int64_t>(ny) || ii >= static_cast<std::int64_t>(nx))
                    continue;
                const std::size_t s = static_cast<std::size_t>(jj * static_cast<std::int64_t>(nx) + ii);
                // Only mask-0 cells are sources, and values come from field, so cells already
                // filled in out never feed their neighbours.
                if (mask[s] != 0) continue;
                const double w = 1.0 / std::sqrt(static_cast<double>(dr * dr + dc * dc));
                wsum += w;
                vsum += w * field[s];
            }
        if (wsum > 0) out[c] = vsum / wsum;
    }
    return out;
}

Result<std::vector<double>> WrfFile::lake_corrected(const char* var, std::size_t t, double area_km2) const {
    WRF_TRY(auto f, read_grid(var, t, {ny_, nx_}));
    // A zero, negative or NaN area returns the field as read.
    if (!(area_km2 > 0)) return f;
    WRF_TRY(auto mask, lake_mask(t, area_km2));
    return interpolate_masked_2d(f, mask, ny_, nx_);
}

Result<std::vector<double>> WrfFile::t2_lake_corrected(std::size_t t, double area_km2) const {
    return lake_corrected("T2", t, area_km2);
}
Result<std::vector<double>> WrfFile::q2_lake_corrected(std::size_t t, double area_km2) const {
    return lake_corrected("Q2", t, area_km2);
}

Result<std::vector<double>> WrfFile::t2_for_opts(std::size_t t, const ComputeOpts& opts) const {
    // A set, positive lake_interp selects the corrected field; otherwise the base T2 field is
    // copied out of the shared Field.
    if (opts.lake_interp && *opts.lake_interp > 0) return t2_lake_corrected(t, *opts.lake_interp);
    WRF_TRY(auto f, t2(t));
    return *f;
}
Result<std::vector<double>> WrfFile::q2_for_opts(std::size_t t, const ComputeOpts& opts) const {
    if (opts.lake_interp && *opts.lake_interp > 0) return q2_lake_corrected(t, *opts.lake_interp);
    WRF_TRY(auto f, q2(t));
    return *f;
}

}  // namespace wrf
