// WrfFile: one open WRF history file, its grid, and the per-time field store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/field_store.hpp"
#include "core/io/backend.hpp"

namespace wrf {

struct ComputeOpts;
class MappedFile;

// One time of a float variable of a classic file, read range by range straight from the
// file's pages: a pass over it holds no single-precision copy of the whole slab. The pages
// leave the process when it goes.
class F32Slab {
public:
    F32Slab(const MappedFile& map, std::uint64_t off, std::size_t n) : map_(&map), off_(off), n_(n) {}
    F32Slab(F32Slab&& o) noexcept : map_(std::exchange(o.map_, nullptr)), off_(o.off_), n_(o.n_) {}
    F32Slab& operator=(F32Slab&& o) noexcept {
        if (this != &o) {
            release();
            map_ = std::exchange(o.map_, nullptr);
            off_ = o.off_;
            n_ = o.n_;
        }
        return *this;
    }
    F32Slab(const F32Slab&) = delete;
    ~F32Slab() { release(); }
    std::size_t size() const { return n_; }
    // Values [i0, i0 + n): bit for bit those read_var_f32 gives there.
    void get(std::size_t i0, std::size_t n, float* out) const;

private:
    void release() noexcept;

    const MappedFile* map_;
    std::uint64_t off_;
    std::size_t n_;
};

class WrfFile {
public:
    static Result<std::unique_ptr<WrfFile>> open(const std::string& path);

    const std::string& path() const { return path_; }
    std::size_t nx() const { return nx_; }
    std::size_t ny() const { return ny_; }
    std::size_t nz() const { return nz_; }
    std::size_t nt() const { return nt_; }
    std::size_t nx_stag() const { return nx_stag_; }
    std::size_t ny_stag() const { return ny_stag_; }
    std::size_t nz_stag() const { return nz_stag_; }
    double dx() const { return dx_; }
    double dy() const { return dy_; }
    const FileBackend& backend() const { return *backend_; }

    Result<std::vector<std::string>> times() const;
    Result<std::vector<double>> read_var(const std::string& name, std::size_t t) const;
    // The same values narrowed to single precision, without a double copy.
    Result<FieldFloats> read_var_f32(const std::string& name, std::size_t t) const;
    // read_var_f32 of a grid variable whose shape without its time axis must be `want`.
    Result<FieldFloats> read_grid_f32(const char* name, std::size_t t, const std::vector<std::size_t>& want) const;
    // read_grid_f32 as an F32Slab, when the file is classic and stores the variable as
    // unpacked floats; empty otherwise (read_grid_f32 serves then and reports any fault).
    std::optional<F32Slab> grid_f32_slab(const char* name, std::size_t t, const std::vector<std::size_t>& want) const;
    // The same in double precision: a base-field ingredient, its shape checked before any
    // buffer is sized for it.
    Result<std::vector<double>> read_grid(const char* name, std::size_t t, const std::vector<std::size_t>& want) const;
    // Vertical columns of a [Time, nz, ny, nx] variable at horizontal points j * nx + i of its
    // own grid, point after point; the values read_var gives there, without reading the rest.
    Result<std::vector<double>> read_var_columns(const std::string& name, std::size_t t,
                                                 const std::vector<std::size_t>& cols) const;
    // The checks read_grid makes before it reads.
    Status check_grid_var(const char* name, const std::vector<std::size_t>& want) const;
    // Rows [j0, j0 + rows) of one time of a grid variable of shape `want` (levels, ny, nx) without
    // its time axis, level after level: out[(k * rows + r) * nx + i], the values read_grid gives
    // there. out holds want[0] * rows * nx values (rows * nx for a 2-D variable).
    Status read_grid_rows(const char* name, std::size_t t, const std::vector<std::size_t>& want, std::size_t j0,
                          std::size_t rows, double* out) const;
    // Rows along y of one stored piece of the variable: reading by rows in multiples of it
    // decodes each piece once.
    std::size_t row_block(const char* name) const { return backend_->row_block(name); }
    bool has_var(const std::string& name) const { return backend_->has_dataset(name); }
    bool fits_f32(const std::string& name) const { return backend_->fits_f32(name); }
    Result<double> global_attr_f64(const std::string& name) const { return backend_->global_attr_f64(name); }
    Result<std::vector<std::size_t>> dataset_shape(const std::string& name) const {
        return backend_->dataset_shape(name);
    }

    // Number of raw variable reads issued so far (observability for tests and benchmarks).
    std::uint64_t reads_issued() const { return reads_.load(std::memory_order_relaxed); }

    // Held for a whole request from Python: the cache keeps one time at a time, so requests
    // on one file from several threads run one after another.
    std::mutex& request_lock() const { return request_mu_; }

    // ---- Field store (one time at a time, within a memory budget) ----
    void prepare_cache_for_time(std::size_t t) const { store_.prepare_for_time(t); }
    Field cached_field(const std::string& key) const { return store_.find(key); }
    Field cached_field(const FieldKey& key) const { return store_.find(key.text); }
    Field store_cached_field(const std::string& key, std::vector<double> values) const {
        return store_.put(key, std::move(values));
    }
    Field store_cached_field(const FieldKey& key, std::vector<double> values) const {
        return store_.put(key.text, std::move(values));
    }
    std::optional<std::size_t> cache_time() const { return store_.time(); }
    // Lets the stored fields go; fields handed out live on with their holders.
    void release_cache() const { store_.clear(); }
    FieldStore& field_store() const { return store_; }

    // While a stack of all times is built, the store is emptied after every time: a row that
    // hands back a stored field as it is takes it out of the store instead of copying it, so
    // the field is not held twice beside the stack.
    void set_handing_over(bool on) const { handing_over_ = on; }
    std::vector<double> hand_over(Field field) const;

    // ---- Base fields (stored per time; src/core/met/base_fields.cpp) ----
    Result<Field> full_pressure(std::size_t t) const;      // Pa
    Result<Field> pressure_hpa(std::size_t t) const;       // hPa
    Result<Field> full_geopotential(std::size_t t) const;  // m2/s2, mass levels
    Result<Field> height_msl(std::size_t t) const;         // m
    Result<Field> height_agl(std::size_t t) const;         // m
    Result<Field> full_theta(std::size_t t) const;         // K
    Result<Field> temperature(std::size_t t) const;        // K
    Result<Field> temperature_c(std::size_t t) const;      // degC
    Result<Field> u_destag(std::size_t t) const;
    Result<Field> v_destag(std::size_t t) const;
    Result<Field> w_destag(std::size_t t) const;
    Result<Field> t2(std::size_t t) const;
    Result<Field> q2(std::size_t t) const;
    Result<Field> u10(std::size_t t) const;
    Result<Field> v10(std::size_t t) const;
    Result<Field> psfc(std::size_t t) const;
    Result<Field> xlat(std::size_t t) const;
    Result<Field> xlong(std::size_t t) const;
    Result<Field> terrain(std::size_t t) const;
    Result<Field> cosalpha(std::size_t t) const;
    Result<Field> sinalpha(std::size_t t) const;
    Result<Field> qvapor(std::size_t t) const;

    // ---- Lake correction of the 2-m fields ----
    Result<std::vector<double>> t2_for_opts(std::size_t t, const ComputeOpts& opts) const;
    Result<std::vector<double>> q2_for_opts(std::size_t t, const ComputeOpts& opts) const;
    Result<std::vector<double>> t2_lake_corrected(std::size_t t, double area_km2) const;
    Result<std::vector<double>> q2_lake_corrected(std::size_t t, double area_km2) const;
    Result<std::vector<std::uint8_t>> lake_mask(std::size_t t, double area_km2) const;

    // Generic cached accessor: look up prefix_t, else compute and store.
    template <class F>
    Result<Field> cached(const char* prefix, std::size_t t, F&& compute) const;

private:
    WrfFile() = default;
    // Variables whose dimensions carry grid names must have the grid's sizes along them.
    Status check_grid(const std::string& name) const;
    // The variable's shape without its time axis must be `want`.
    Status check_shape(const std::string& name, const std::vector<std::size_t>& want) const;
    Result<std::vector<double>> lake_corrected(const char* var, std::size_t t, double area_km2) const;

    std::string path_;
    std::unique_ptr<FileBackend> backend_;
    std::size_t nx_ = 0, ny_ = 0, nz_ = 0, nt_ = 0;
    std::size_t nx_stag_ = 0, ny_stag_ = 0, nz_stag_ = 0;
    double dx_ = 1000.0, dy_ = 1000.0;

    mutable std::atomic<std::uint64_t> reads_{0};
    mutable std::mutex request_mu_;
    mutable FieldStore store_;
    mutable bool handing_over_ = false;
};

// The key of a field of one time (FieldKey::at_time).
inline FieldKey cache_key(const char* prefix, std::size_t t) { return FieldKey::at_time(prefix, t); }

template <class F>
Result<Field> WrfFile::cached(const char* prefix, std::size_t t, F&& compute) const {
    const FieldKey key = cache_key(prefix, t);
    if (Field hit = cached_field(key)) return hit;
    Result<std::vector<double>> r = compute();
    if (!r.ok()) return std::move(r).error();
    return store_cached_field(key, std::move(r).value());
}

// Replaces masked columns by inverse-distance weights on the nearest ring of sources.
std::vector<double> interpolate_masked_2d(const std::vector<double>& field, const std::vector<std::uint8_t>& mask,
                                          std::size_t ny, std::size_t nx);

}  // namespace wrf
