/*
 * Computes parcel diagnostics for every grid column at one time: packed CAPE, CIN, LCL and LFC
 * stacks, equilibrium-level heights, a CAPE per model level, the effective inflow layer and the
 * most-unstable parcel's mixing ratio. The CAPE rows take model levels from open_levels, which
 * prefers BandSource (per-worker bands read from the raw variables) and otherwise uses LevelSource
 * (the whole grid). for_each_column then runs each column's work under OpenMP with one scratch
 * state per worker. Named-parcel stacks, the effective-layer grid and the mixing ratio are kept in
 * the file's cache when cache_holds allows. Keys include the options that change the result.
 */
#include "core/diag/cape.hpp"
#include "core/diag/ingredients.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <omp.h>

#include "core/diag/basic.hpp"
#include "core/format.hpp"
#include "core/constants.hpp"
#include "core/met/base_fields.hpp"
#include "core/met/inflow_lift.hpp"
#include "core/met/parcel.hpp"
#include "core/met/thermo.hpp"
#include "core/parallel.hpp"
#include "core/simd/moist_lift.hpp"
#include "core/text.hpp"

namespace wrf {

namespace {

using diag::cache_holds;
using diag::need;

using Vec = std::vector<double>;
using met::thermo::ParcelKind;
using met::thermo::ParcelStart;

// Fill value for effective-layer and mixing-ratio outputs, and for heights when the raw-pointer
// fill_levels gets no height field.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMl = met::thermo::kMixedLayerDepth;
constexpr double kMu = met::thermo::kMostUnstableDepth;
// A level joins the effective inflow layer only if its lifted parcel has at least this CAPE and a
// CIN no more negative than kEffCinMin.
constexpr double kEffCapeMin = 100.0;  // J/kg
constexpr double kEffCinMin = -250.0;  // J/kg

using Span = std::span<const double>;

// With use_cache the vector goes into the file's cache and the cache's shared field is returned;
// otherwise it is wrapped in a new shared vector that nothing else holds.
Field keep(const WrfFile& f, bool use_cache, const std::string& key, Vec v) {
    if (use_cache) return f.store_cached_field(key, std::move(v));
    return std::make_shared<const Vec>(std::move(v));
}
Field keep(const WrfFile& f, bool use_cache, const FieldKey& key, Vec v) { return keep(f, use_cache, key.text, std::move(v)); }

// Dewpoint in degC from pressure in hPa and mixing ratio, through the vapor pressure.
double dewpoint_c(double p_hpa, double q) { return dewpoint_from_vapor_pressure(vapor_pressure(p_hpa, q)); }

// A dewpoint above the temperature is the temperature; NaN keeps its value.
double capped(double td, double t) { return td > t ? t : td; }

// Converts the surface values to the units the parcel code expects. For example, 101325 Pa and 300
// K give 1013.25 hPa and 26.85 degC, and the dewpoint is capped at that temperature.
ParcelStart surface_point(double psfc_pa, double t2_k, double q2) {
    const double p = psfc_pa / 100.0;
    const double t = t2_k - 273.15;
    return {p, t, capped(dewpoint_c(p, q2), t)};
}

ParcelKind kind_of(std::string_view normalized) { return met::thermo::parcel_kind_from_text(normalized); }

// Model fields of one time: pressure hPa, temperature degC, QVAPOR, height AGL.
Status need_n(std::size_t got, std::size_t n, const char* name) {
    // Only a shortfall is an error; a field with more than n values passes, and the first n are
    // used.
    if (got < n)
        return WrfError::dim_mismatch(std::string(name) + " holds " + std::to_string(got) + " values, expected " +
                                      std::to_string(n));
    return {};
}

// The stored fields' arithmetic, shared by both level sources so every route gives the same
// doubles: temperature (degC) from perturbation theta and full pressure (Pa), and height AGL from
// the geopotential (PH + PHB) below and above a mass level.
double temp_c_of(double t_pert, double pa) {
    const double th = t_pert + constants::kTheta0;
    // Temperature is theta times (p / kP1000Pa)^kappa; at p equal to kP1000Pa the factor is 1 and
    // tk equals th.
    const double tk = th * std::pow(pa / constants::kP1000Pa, constants::kKappaWrfPython);
    return tk - constants::kZeroCelsius;
}
// A mass level's height is the mean of the staggered geopotentials just below and above it,
// divided by gravity, minus the terrain height.
double z_agl_of(double lo, double hi, double ter) { return 0.5 * (lo + hi) / constants::kGravityWrf - ter; }

// Raw pointers for the column loops, plus the Field handles that keep those pointers' data alive.
// z and keep_z are null when the height was not asked for.
struct Levels {
    const double* p;
    const double* t;
    const double* q;
    const double* z;
    Field keep_p, keep_t, keep_q, keep_z;
};

// Takes whole-grid fields from the file and checks that each holds at least nz * ny * nx values.
// Heights are skipped when with_height is false.
Result<Levels> read_levels(const WrfFile& f, std::size_t t, bool with_height = true) {
    const std::size_t n = f.nz() * f.ny() * f.nx();
    WRF_TRY(auto p, f.pressure_hpa(t));
    WRF_TRY(auto tc, f.temperature_c(t));
    WRF_TRY(auto q, f.qvapor(t));
    WRF_CHECK(need(p, n, "pressure"));
    WRF_CHECK(need(tc, n, "temperature"));
    WRF_CHECK(need(q, n, "QVAPOR"));
    Field z;
    if (with_height) {
        WRF_TRY(auto zz, f.height_agl(t));
        WRF_CHECK(need(zz, n, "height AGL"));
        z = std::move(zz);
    }
    return Levels{p->data(), tc->data(), q->data(), z ? z->data() : nullptr, p, tc, q, z};
}

// The model levels of one time for the column loops, formed level by level as a column is
// filled: from the store's fields when another row already made them, else from the raw
// variables read once in the file's precision, with the arithmetic the stored fields use (so
// both give the same doubles). The stack never makes a full-size double field of its own.
class LevelSource {
public:
    // Prefers a stored field for each quantity and reads raw variables only for what is missing.
    // It checks every size here, so the accessors below can index without further checks.
    static Result<LevelSource> open(const WrfFile& f, std::size_t t) {
        LevelSource s;
        const std::size_t n = f.nz() * f.ny() * f.nx();
        s.plane_ = f.ny() * f.nx();
        auto stored = [&](const char* name) { return f.cached_field(cache_key(name, t)); };
        // An already filled slot is left alone, so P and PB are read once even when both pressure
        // and temperature need them.
        auto raw = [&](std::optional<base::Raw>& slot, const char* name, bool staggered) -> Status {
            if (slot) return {};
            // Staggered variables (PH, PHB) have nz_stag levels; all others have nz.
            const std::vector<std::size_t> want{staggered ? f.nz_stag() : f.nz(), f.ny(), f.nx()};
            WRF_TRY(auto r, base::Raw::read(f, name, t, want));
            slot = std::move(r);
            return {};
        };
        auto size_of = [](const std::optional<base::Raw>& r) { return r ? r->size() : std::size_t{0}; };
        // Read in the order the step-by-step fields read them, so a broken file reports the same.
        s.p_hpa_ = stored("pressure_hpa");
        if (!s.p_hpa_) {
            WRF_CHECK(raw(s.P_, "P", false));
            WRF_CHECK(raw(s.PB_, "PB", false));
        }
        s.t_c_ = stored("temp_c");
        if (!s.t_c_) {
            WRF_CHECK(raw(s.T_, "T", false));
            WRF_CHECK(raw(s.P_, "P", false));
            WRF_CHECK(raw(s.PB_, "PB", false));
        }
        s.q_ = stored("qvapor");
        if (!s.q_) WRF_CHECK(raw(s.QV_, "QVAPOR", false));
        // Computed pressure needs both P and PB, so the usable count is the smaller of the two.
        const std::size_t pb = std::min(size_of(s.P_), size_of(s.PB_));
        WRF_CHECK(need_n(s.p_hpa_ ? s.p_hpa_->size() : pb, n, "pressure"));
        WRF_CHECK(need_n(s.t_c_ ? s.t_c_->size() : std::min(size_of(s.T_), pb), n, "temperature"));
        WRF_CHECK(need_n(s.q_ ? s.q_->size() : size_of(s.QV_), n, "QVAPOR"));
        s.z_ = stored("height_agl");
        if (!s.z_) {
            WRF_CHECK(raw(s.PH_, "PH", true));
            WRF_CHECK(raw(s.PHB_, "PHB", true));
            const std::size_t nzs = f.nz_stag(), have = std::min(size_of(s.PH_), size_of(s.PHB_));
            // Every staggered level is needed, because each mass level uses the geopotential
            // planes k and k + 1.
            if (have < nzs * s.plane_)
                return WrfError::dim_mismatch("PH + PHB has " + std::to_string(have) + " values, expected at least " +
                                              std::to_string(nzs * s.plane_));
            WRF_TRY(auto ter, f.terrain(t));
            // A zero-sized plane is rejected here, because z_agl takes i % plane_.
            if (s.plane_ == 0 || ter->size() < s.plane_)
                return WrfError::dim_mismatch("HGT has " + std::to_string(ter->size()) + " values, expected " +
                                              std::to_string(s.plane_));
            s.ter_ = std::move(ter);
            // The staggered fields give (nzs - 1) mass-level heights per column. For example, nzs
            // = 41 and a plane of 100 give 4000 values, which covers nz = 40.
            WRF_CHECK(need_n(nzs == 0 ? 0 : (nzs - 1) * s.plane_, n, "height AGL"));
        } else {
            WRF_CHECK(need_n(s.z_->size(), n, "height AGL"));
        }
        return s;
    }

    // Pressure (hPa), temperature (degC), QVAPOR and height AGL at mass point i.
    double p_hpa(std::size_t i) const { return p_hpa_ ? (*p_hpa_)[i] : pa(i) / constants::kPaPerHpa; }
    // Without a stored field, temperature comes from perturbation theta and the full pressure P +
    // PB, using the same arithmetic BandSource uses.
    double t_c(std::size_t i) const { return t_c_ ? (*t_c_)[i] : temp_c_of(T_->at(i), pa(i)); }
    double q(std::size_t i) const { return q_ ? (*q_)[i] : QV_->at(i); }
    double z_agl(std::size_t i) const {
        if (z_) return (*z_)[i];
        // i + plane_ is the same column one staggered level up, and i % plane_ picks that column's
        // terrain height.
        return z_agl_of(PH_->at(i) + PHB_->at(i), PH_->at(i + plane_) + PHB_->at(i + plane_), (*ter_)[i % plane_]);
    }

private:
    double pa(std::size_t i) const { return P_->at(i) + PB_->at(i); }

    // Stored fields and raw variables are exclusive per quantity: a raw slot is filled only when
    // its stored field was absent at open.
    std::size_t plane_ = 0;
    Field p_hpa_, t_c_, q_, z_, ter_;
    std::optional<base::Raw> P_, PB_, T_, QV_, PH_, PHB_;
};

// Levels of a band of columns, value (k, c) at k * stride + c; also the whole grid's stored
// fields with stride ncol.
struct LevelView {
    // Non-owning pointers; they are valid only while the buffers or fields they point into live.
    const double *pv, *tv, *qv, *zv;
    double p_hpa(std::size_t i) const { return pv[i]; }
    double t_c(std::size_t i) const { return tv[i]; }
    double q(std::size_t i) const { return qv[i]; }
    double z_agl(std::size_t i) const { return zv[i]; }
};

// The model levels of one time a band of rows at a time: each worker reads the raw variables
// of its band (rows of every level), forms pressure, temperature, QVAPOR and height AGL for
// the band with LevelSource's arithmetic (the same doubles), and lifts the band's columns. A
// request then holds a band per worker instead of one time's raw inputs.
class BandSource {
public:
    // Per-worker buffers: the band's levels and two raw variables.
    struct Buffers {
        // p, t, q and z hold nz levels of the band, while a and b are sized for the larger of nz
        // and nz_stag so they can hold a staggered raw variable.
        Vec p, t, q, z, a, b;
        explicit Buffers(std::size_t level_vals, std::size_t stag_vals)
            : p(level_vals), t(level_vals), q(level_vals), z(level_vals), a(stag_vals), b(stag_vals) {}
        LevelView view() const { return {p.data(), t.data(), q.data(), z.data()}; }
    };

    // Nothing when the levels are better taken whole: every one of them is stored already, the
    // grid has too few bands, or the storage holds many rows in one piece.
    static Result<std::optional<BandSource>> open(const WrfFile& f, std::size_t t) {
        // Keeps only the file pointer, the sizes and the stored fields. Raw data is read per band
        // in load.
        BandSource s;
        s.f_ = &f;
        s.t_ = t;
        s.nz_ = f.nz();
        s.nzs_ = f.nz_stag();
        s.ny_ = f.ny();
        s.nx_ = f.nx();
        const std::size_t plane = s.ny_ * s.nx_, n = s.nz_ * plane;
        auto stored = [&](const char* name) { return f.cached_field(cache_key(name, t)); };
        std::vector<const char*> raw;
        // Each name is checked once and recorded in raw, which later lists the variables that load
        // will read.
        auto check = [&](const char* name, bool staggered) -> Status {
            for (const char* r : raw)
                if (std::string_view(r) == name) return {};
            WRF_CHECK(f.check_grid_var(name, {staggered ? s.nzs_ : s.nz_, s.ny_, s.nx_}));
            raw.push_back(name);
            return {};
        };
        // The checks and their order of LevelSource::open, without reading.
        s.p_hpa_ = stored("pressure_hpa");
        if (!s.p_hpa_) {
            WRF_CHECK(check("P", false));
            WRF_CHECK(check("PB", false));
        }
        s.t_c_ = stored("temp_c");
        if (!s.t_c_) {
            WRF_CHECK(check("T", false));
            WRF_CHECK(check("P", false));
            WRF_CHECK(check("PB", false));
        }
        s.q_ = stored("qvapor");
        if (!s.q_) WRF_CHECK(check("QVAPOR", false));
        // Stored fields must already cover the grid, because load copies slices from them at
        // full-grid offsets.
        if (s.p_hpa_) WRF_CHECK(need_n(s.p_hpa_->size(), n, "pressure"));
        if (s.t_c_) WRF_CHECK(need_n(s.t_c_->size(), n, "temperature"));
        if (s.q_) WRF_CHECK(need_n(s.q_->size(), n, "QVAPOR"));
        s.z_ = stored("height_agl");
        if (!s.z_) {
            WRF_CHECK(check("PH", true));
            WRF_CHECK(check("PHB", true));
            WRF_TRY(auto ter, f.terrain(t));
            if (plane == 0 || ter->size() < plane)
                return WrfError::dim_mismatch("HGT has " + std::to_string(ter->size()) + " values, expected " +
                                              std::to_string(plane));
            s.ter_ = std::move(ter);
            WRF_CHECK(need_n(s.nzs_ == 0 ? 0 : (s.nzs_ - 1) * plane, n, "height AGL"));
        } else {
            WRF_CHECK(need_n(s.z_->size(), n, "height AGL"));
        }
        // Bands are pointless when every level field is already stored, or when the grid is empty.
        if (raw.empty() || s.nz_ == 0 || plane == 0) return std::optional<BandSource>{};
        std::size_t block = 1;
        for (const char* r : raw) {
            auto sliced = f.backend().is_time_sliced(r);
            // A failed query counts as not time-sliced and falls back to the whole-grid source.
            if (!sliced.ok() || !*sliced) return std::optional<BandSource>{};
            block = std::max(block, f.row_block(r));
        }
        // About 512 KiB of one variable per band (smaller bands cost a read per level each), a
        // multiple of the stored pieces' rows, and several bands per worker so that they share
        // the grid evenly.
        const std::size_t workers = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
        // Worked example: nz = 50, nz_stag = 51 and nx = 400 give a row of 163200 bytes, so 512
        // KiB holds 3 rows. With ny = 300 and 8 workers, ny / 32 = 9 keeps 3, and a row block of 4
        // rounds that up to 4 rows, giving 75 bands.
        const std::size_t row_bytes = std::max(s.nz_, s.nzs_) * s.nx_ * sizeof(double);
        std::size_t rows = std::max<std::size_t>(1, (std::size_t{512} << 10) / row_bytes);
        rows = std::min(rows, std::max<std::size_t>(1, s.ny_ / (4 * workers)));
        rows = (rows + block - 1) / block * block;
        // Only when the stored pieces force a row block above 1 does having fewer than two bands
        // per worker fall back to the whole grid.
        if (block > 1 && (s.ny_ + rows - 1) / rows < 2 * workers) return std::optional<BandSource>{};
        s.rows_ = rows;
        return std::optional<BandSource>{std::move(s)};
    }

    std::size_t bands() const { return (ny_ + rows_ - 1) / rows_; }
    std::size_t first_row(std::size_t band) const { return band * rows_; }
    // The last band may be shorter; for example, ny = 10 and rows_ = 4 give bands of 4, 4 and 2
    // rows.
    std::size_t rows(std::size_t band) const { return std::min(rows_, ny_ - band * rows_); }
    // Buffers are sized for a full band, so one set serves every band a worker loads.
    Buffers buffers() const { return Buffers(nz_ * rows_ * nx_, std::max(nz_, nzs_) * rows_ * nx_); }

    // The levels of a band into buf, value (k, c) at k * (rows * nx) + c.
    Status load(std::size_t band, Buffers& buf) const {
        namespace c = constants;
        // bc is the band's column count; from is the offset of its first column within one level
        // plane of the full grid.
        const std::size_t j0 = first_row(band), nr = rows(band), bc = nr * nx_, ncol = ny_ * nx_;
        const std::size_t n = nz_ * bc, from = j0 * nx_;
        const WrfFile& f = *f_;
        const std::vector<std::size_t> mass{nz_, ny_, nx_}, stag{nzs_, ny_, nx_};
        // Stored fields have stride ncol per level; each level's slice of bc values is copied into
        // the band's stride-bc layout.
        auto copy_stored = [&](const Field& src, Vec& dst) {
            for (std::size_t k = 0; k < nz_; ++k)
                std::copy_n(src->data() + k * ncol + from, bc, dst.data() + k * bc);
        };
        double* a = buf.a.data();
        double* b = buf.b.data();
        // Full pressure (Pa) into a when a field needs it.
        if (!p_hpa_ || !t_c_) {
            WRF_CHECK(f.read_grid_rows("P", t_, mass, j0, nr, a));
            WRF_CHECK(f.read_grid_rows("PB", t_, mass, j0, nr, b));
            for (std::size_t i = 0; i < n; ++i) a[i] = a[i] + b[i];
        }
        if (p_hpa_) {
            copy_stored(p_hpa_, buf.p);
        } else {
            for (std::size_t i = 0; i < n; ++i) buf.p[i] = a[i] / c::kPaPerHpa;
        }
        if (t_c_) {
            copy_stored(t_c_, buf.t);
        } else {
            // T goes into b, overwriting PB; that is safe because a already holds P + PB.
            WRF_CHECK(f.read_grid_rows("T", t_, mass, j0, nr, b));
            for (std::size_t i = 0; i < n; ++i) buf.t[i] = temp_c_of(b[i], a[i]);
        }
        if (q_) {
            copy_stored(q_, buf.q);
        } else {
            WRF_CHECK(f.read_grid_rows("QVAPOR", t_, mass, j0, nr, buf.q.data()));
        }
        if (z_) {
            copy_stored(z_, buf.z);
        } else {
            // PH now overwrites the pressure in a, which is why pressure and temperature are
            // formed before this point.
            WRF_CHECK(f.read_grid_rows("PH", t_, stag, j0, nr, a));
            WRF_CHECK(f.read_grid_rows("PHB", t_, stag, j0, nr, b));
            const double* ter = ter_->data() + from;
            for (std::size_t k = 0; k < nz_; ++k)
                for (std::size_t cc = 0; cc < bc; ++cc) {
                    const std::size_t i = k * bc + cc;
                    // In the band layout, a[i + bc] is the same column one staggered level up.
                    buf.z[i] = z_agl_of(a[i] + b[i], a[i + bc] + b[i + bc], ter[cc]);
                }
        }
        return {};
    }

private:
    const WrfFile* f_ = nullptr;
    // rows_ starts at 1, so bands() never divides by zero before open sets it.
    std::size_t t_ = 0, nz_ = 0, nzs_ = 0, ny_ = 0, nx_ = 0, rows_ = 1;
    Field p_hpa_, t_c_, q_, z_, ter_;
};

// Where the column loops take the model levels from: by bands, else the whole grid.
struct ColumnLevels {
    std::optional<BandSource> band;
    std::optional<LevelSource> whole;
};

// An error from BandSource::open ends the request; the whole-grid source is opened only when the
// band source declines.
Result<ColumnLevels> open_levels(const WrfFile& f, std::size_t t) {
    ColumnLevels out;
    WRF_TRY(out.band, BandSource::open(f, t));
    if (!out.band) {
        WRF_TRY(auto lv, LevelSource::open(f, t));
        out.whole.emplace(std::move(lv));
    }
    return out;
}

// fn(state, levels, stride, cl, c) for every column c of the grid, its levels at k * stride + cl
// of `levels`; state is make()'s, one per worker. Whole-grid columns go out `chunk` at a time,
// bands one at a time. A band that cannot be read ends the loop with its error.
template <class Make, class Fn>
Status for_each_column(const ColumnLevels& L, std::size_t ny, std::size_t nx, int chunk, Make make, Fn fn) {
    using State = decltype(make());
    const std::size_t ncol = ny * nx;
    // Exceptions must not leave an OpenMP region, so workers record them in fail and they are
    // rethrown after the region ends.
    ParallelFailure fail;
    if (L.whole) {
        const LevelSource& lv = *L.whole;
        const auto nc = static_cast<std::int64_t>(ncol);
#pragma omp parallel
        {
            std::optional<State> st;
            // If make() throws, st stays empty and this worker skips its iterations; it still
            // reaches the work-sharing loop, as every thread of the team must.
            fail.run([&] { st.emplace(make()); });
#pragma omp for schedule(dynamic, chunk)
            for (std::int64_t ci = 0; ci < nc; ++ci) {
                if (!st || fail.failed()) continue;
                try {
                    const auto c = static_cast<std::size_t>(ci);
                    // For the whole grid the stride is ncol, and the local and global column
                    // indices are the same.
                    fn(*st, lv, ncol, c, c);
                } catch (...) {
                    fail.record();
                }
            }
        }
        fail.rethrow();
        return {};
    }
    const BandSource& bs = *L.band;
    const auto nb = static_cast<std::int64_t>(bs.bands());
    std::mutex mu;
    std::optional<std::pair<std::size_t, WrfError>> err;
    std::atomic<bool> stop{false};
#pragma omp parallel
    {
        std::optional<State> st;
        std::optional<BandSource::Buffers> buf;
        fail.run([&] {
            st.emplace(make());
            buf.emplace(bs.buffers());
        });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t bi = 0; bi < nb; ++bi) {
            if (!st || !buf || fail.failed() || stop.load(std::memory_order_relaxed)) continue;
            try {
                const auto b = static_cast<std::size_t>(bi);
                if (Status s = bs.load(b, *buf); !s.ok()) {
                    std::lock_guard<std::mutex> g(mu);
                    // Of the bands that failed to load, the error of the lowest band index is
                    // kept. Setting stop makes the later iterations skip their work.
                    if (!err || b < err->first) err.emplace(b, std::move(s).error());
                    stop = true;
                    continue;
                }
                const LevelView v = buf->view();
                // Columns in a band run from cl = 0 to bc - 1, and from + cl maps each one back to
                // its grid column.
                const std::size_t bc = bs.rows(b) * nx, from = bs.first_row(b) * nx;
                for (std::size_t cl = 0; cl < bc; ++cl) fn(*st, v, bc, cl, from + cl);
            } catch (...) {
                fail.record();
            }
        }
    }
    // A recorded exception takes precedence over a band load error.
    fail.rethrow();
    if (err) return std::move(err->second);
    return {};
}

// Surface pressure (Pa), 2-m temperature (K) and mixing ratio (kg/kg).
struct Surface {
    // psfc stays a shared field; t2 and q2 are the vectors returned for the lake option.
    Field psfc;
    Vec t2, q2;
};

// lake_interp is passed through a ComputeOpts, because t2_for_opts and q2_for_opts take their
// option from there.
Result<Surface> read_surface(const WrfFile& f, std::size_t t, std::optional<double> lake_interp) {
    const std::size_t ncol = f.ny() * f.nx();
    ComputeOpts lake;
    lake.lake_interp = lake_interp;
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto t2, f.t2_for_opts(t, lake));
    WRF_TRY(auto q2, f.q2_for_opts(t, lake));
    WRF_CHECK(need(ps, ncol, "PSFC"));
    WRF_CHECK(need(t2, ncol, "T2"));
    WRF_CHECK(need(q2, ncol, "Q2"));
    return Surface{std::move(ps), std::move(t2), std::move(q2)};
}

// Per-worker column buffers, sized once per parallel region.
struct Scratch {
    // e holds vapor pressures for one fill and is indexed from 0, so it must have at least nz
    // entries.
    Vec p, t, td, z, e;
    explicit Scratch(std::size_t n) : p(n), t(n), td(n), z(n), e(n) {}
    Span sp(std::size_t from, std::size_t n) const { return {p.data() + from, n}; }
    Span st(std::size_t from, std::size_t n) const { return {t.data() + from, n}; }
    Span std_(std::size_t from, std::size_t n) const { return {td.data() + from, n}; }
    Span sz(std::size_t from, std::size_t n) const { return {z.data() + from, n}; }
};

// Column c of the model levels into s from index `at` on; dewpoints from
// the mixing ratio, optionally capped at the temperature.
void fill_levels(const double* P, const double* T, const double* Q, const double* Z, std::size_t nz,
                 std::size_t ncol, std::size_t c, Scratch& s, std::size_t at, bool cap) {
    // Values at (k, c) sit at k * ncol + c, and land at index at + k of the scratch buffers.
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t i = k * ncol + c;
        const double p = P[i];
        const double t = T[i];
        const double td = dewpoint_c(p, Q[i]);
        s.p[at + k] = p;
        s.t[at + k] = t;
        s.td[at + k] = cap ? capped(td, t) : td;
        // A null Z gives NaN heights, for callers that never read them.
        s.z[at + k] = Z ? Z[i] : kNaN;
    }
}

// The same from a level source or view, value (k, c) at k * stride + c.
template <class Levels>
void fill_levels(const Levels& L, std::size_t nz, std::size_t stride, std::size_t c, Scratch& s, std::size_t at) {
    // dewpoint_c's arithmetic with its logarithms on vector lanes (to a few ulps).
    for (std::size_t k = 0; k < nz; ++k) {
        // Unlike the raw-pointer overload, this one never caps the dewpoint at the temperature.
        const std::size_t i = k * stride + c;
        const double p = L.p_hpa(i);
        s.p[at + k] = p;
        s.t[at + k] = L.t_c(i);
        // The floor of 0.001 keeps the logarithm finite when the mixing ratio is zero or negative.
        s.e[k] = std::max(vapor_pressure(p, L.q(i)), 0.001);
        s.z[at + k] = L.z_agl(i);
    }
    simd::log_lanes(s.e.data(), s.td.data() + at, nz);
    for (std::size_t k = 0; k < nz; ++k) s.td[at + k] = dewpoint_from_log_vapor_pressure(s.td[at + k]);
}

// The stack of one parcel kind, packed [cape, cin, lcl, lfc], each column formed from the
// model levels as it is lifted. Without a height limit a column stored top-down is reversed
// first (as the met grid driver does); with one, every column is lifted as stored.
Result<Vec> cape_stack(const ColumnLevels& L, const double* psfc, const double* t2, const double* q2, std::size_t nz,
                       std::size_t ny, std::size_t nx, ParcelKind kind, std::optional<double> top_m) {
    // Every column starts at 0, and a column the loop never writes keeps those zeros.
    const std::size_t ncol = ny * nx;
    // With fewer than two levels nothing can be lifted, so the whole stack is zeros.
    if (nz < 2 || ncol == 0) return Vec(4 * ncol, 0.0);
    Vec out(4 * ncol, 0.0);
    const bool use_top = top_m.has_value();
    const double top = top_m.value_or(0.0);
    WRF_CHECK(for_each_column(
        L, ny, nx, 16, [&] { return Scratch(nz); },
        [&](Scratch& s, const auto& lv, std::size_t stride, std::size_t cl, std::size_t c) {
            fill_levels(lv, nz, stride, cl, s, 0);
            // A column whose last level has a higher pressure than its first is stored top-down,
            // and all four buffers are reversed together so the levels stay aligned.
            if (!use_top && s.p[nz - 1] > s.p[0]) {
                std::reverse(s.p.begin(), s.p.end());
                std::reverse(s.t.begin(), s.t.end());
                std::reverse(s.td.begin(), s.td.end());
                std::reverse(s.z.begin(), s.z.end());
            }
            const ParcelStart sp = surface_point(psfc[c], t2[c], q2[c]);
            const auto r =
                met::thermo::cape_cin_core(s.p, s.t, s.td, s.z, kind, sp.p, sp.t, sp.td, kMl, kMu, top, use_top);
            // Packed layout: with ncol = 100, column 7's CAPE is at 7, its CIN at 107, its LCL at
            // 207 and its LFC at 307.
            out[c] = r.cape;
            out[ncol + c] = r.cin;
            out[2 * ncol + c] = r.lcl_height;
            out[3 * ncol + c] = r.lfc_height;
        }));
    return out;
}

// Writes the exact bit pattern, so keys never merge two values that print alike; for example,
// 3000.0 becomes 40a7700000000000.
std::string hex_bits(double v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buf;
}

Vec copy_grid(std::span<const double> g) { return Vec(g.begin(), g.end()); }

// Custom parcel: all three values, finite, in hPa and degC. The core reads
// a start above 2000 as Pa and above 150 as K, so such values would silently
// rescale the model levels.
Status check_custom_parcel(const ComputeOpts& o) {
    // With no custom value given, this check passes and the named-parcel path is used.
    const bool any = o.parcel_pressure || o.parcel_temperature || o.parcel_dewpoint;
    if (!any) return {};
    std::string missing;
    auto note = [&](bool present, const char* name) {
        if (present) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    note(o.parcel_pressure.has_value(), "parcel_pressure");
    note(o.parcel_temperature.has_value(), "parcel_temperature");
    note(o.parcel_dewpoint.has_value(), "parcel_dewpoint");
    if (!missing.empty())
        return WrfError::invalid_param(
            "a custom parcel needs parcel_pressure, parcel_temperature and parcel_dewpoint together; missing: " +
            missing);
    if (o.parcel_type)
        return WrfError::invalid_param(
            "parcel_type cannot be combined with a custom parcel (parcel_pressure, parcel_temperature, "
            "parcel_dewpoint)");
    if (o.lake_interp)
        return WrfError::invalid_param("lake_interp does not apply to a custom parcel (it starts at parcel_pressure, "
                                       "not at the 2-m values)");
    // Bounds of air anywhere in a model column; outside them the parcel is not air.
    const double pp = *o.parcel_pressure, pt = *o.parcel_temperature, pd = *o.parcel_dewpoint;
    // These comparisons are false for NaN, so non-finite values are rejected along with values out
    // of range.
    if (!(pp >= 1.0 && pp <= 2000.0))
        return WrfError::invalid_param("parcel_pressure must be finite and in [1, 2000] hPa, got " + fmt_f64(pp));
    if (!(pt >= -150.0 && pt <= 150.0))
        return WrfError::invalid_param("parcel_temperature must be finite and in [-150, 150] degC, got " +
                                       fmt_f64(pt));
    if (!(pd >= -150.0 && pd <= 150.0))
        return WrfError::invalid_param("parcel_dewpoint must be finite and in [-150, 150] degC, got " + fmt_f64(pd));
    return {};
}

// Results are not cached, since no key here covers the three custom values.
Result<CapeStack> custom_parcel_stack(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto lv, open_levels(f, t));
    const double pp = *o.parcel_pressure, pt = *o.parcel_temperature, pd = *o.parcel_dewpoint;
    const bool use_top = o.top_m.has_value();
    const double top = o.top_m.value_or(0.0);
    Vec out(4 * ncol, 0.0);
    WRF_CHECK(for_each_column(
        lv, f.ny(), f.nx(), 32, [&] { return Scratch(nz); },
        [&](Scratch& s, const auto& L, std::size_t stride, std::size_t cl, std::size_t c) {
            std::size_t m = 0;
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t i = k * stride + cl;
                const double p = L.p_hpa(i);
                // Keeps only the levels at or above the parcel's start (pressure at most pp); NaN
                // pressures fail the test and are dropped.
                if (!(p <= pp)) continue;
                s.p[m] = p;
                s.t[m] = L.t_c(i);
                s.td[m] = dewpoint_c(p, L.q(i));
                s.z[m] = L.z_agl(i);
                ++m;
            }
            // With fewer than two kept levels, the column's four values stay 0.
            if (m < 2) return;
            const auto r = met::thermo::cape_cin_core(s.sp(0, m), s.st(0, m), s.std_(0, m), s.sz(0, m),
                                                      ParcelKind::Surface, pp, pt, pd, kMl, kMu, top, use_top);
            out[c] = r.cape;
            out[ncol + c] = r.cin;
            out[2 * ncol + c] = r.lcl_height;
            out[3 * ncol + c] = r.lfc_height;
        }));
    return CapeStack{std::make_shared<const Vec>(std::move(out)), ncol};
}

// which selects the slice of the packed stack: 0 is CAPE, 1 CIN, 2 LCL and 3 LFC.
Result<Vec> stack_grid(const WrfFile& f, std::size_t t, std::string_view kind, const ComputeOpts& o,
                       std::size_t which) {
    WRF_TRY(auto s, compute_cape_fields(f, t, kind, o.top_m, o.lake_interp));
    return copy_grid(s.grid(which));
}

// "{row} does not accept: a, b" for the given options among those a row
// cannot honour.
Status reject_given(const char* row, const ComputeOpts& o, bool parcel_type, bool top_m, bool lake_interp) {
    // The three custom-parcel values are always rejected; the flags decide whether parcel_type,
    // top_m and lake_interp are rejected too.
    std::string given;
    auto add = [&](bool check, bool present, const char* name) {
        if (!check || !present) return;
        if (!given.empty()) given += ", ";
        given += name;
    };
    add(parcel_type, o.parcel_type.has_value(), "parcel_type");
    add(top_m, o.top_m.has_value(), "top_m");
    add(lake_interp, o.lake_interp.has_value(), "lake_interp");
    add(true, o.parcel_pressure.has_value(), "parcel_pressure");
    add(true, o.parcel_temperature.has_value(), "parcel_temperature");
    add(true, o.parcel_dewpoint.has_value(), "parcel_dewpoint");
    if (given.empty()) return {};
    return WrfError::invalid_param(std::string(row) + " does not accept: " + given);
}

std::string kind_or(const ComputeOpts& o, const char* dflt) {
    return o.parcel_type ? *o.parcel_type : std::string(dflt);
}

}  // namespace

// Text that yields no token becomes "sb", so callers that must reject unknown kinds check the
// token first, as compute_el does.
std::string normalize_parcel_kind(std::string_view text) {
    std::string k = parcel_kind_token(text);
    return k.empty() ? "sb" : k;
}

std::string cape_top_key_part(std::optional<double> top_m) { return top_m ? hex_bits(*top_m) : "full"; }

// A missing lake value and a non-positive one share the key "none".
std::string lake_key_part(std::optional<double> lake_interp) {
    return (lake_interp && *lake_interp > 0.0) ? hex_bits(*lake_interp) : "none";
}

// Concatenates the four grids in the order the stack uses: CAPE, CIN, LCL, then LFC.
std::vector<double> pack_cape_stack(std::span<const double> cape, std::span<const double> cin,
                                    std::span<const double> lcl, std::span<const double> lfc) {
    Vec out;
    out.reserve(cape.size() + cin.size() + lcl.size() + lfc.size());
    out.insert(out.end(), cape.begin(), cape.end());
    out.insert(out.end(), cin.begin(), cin.end());
    out.insert(out.end(), lcl.begin(), lcl.end());
    out.insert(out.end(), lfc.begin(), lfc.end());
    return out;
}

Result<CapeStack> compute_cape_fields(const WrfFile& f, std::size_t t, std::string_view kind,
                                      std::optional<double> top_m, std::optional<double> lake_interp) {
    // The check comes before key building, since a NaN or infinite top would produce a key for a
    // meaningless result.
    if (top_m && !std::isfinite(*top_m))
        return WrfError::invalid_param("top_m must be finite, got " + fmt_f64(*top_m));
    const std::size_t ncol = f.ny() * f.nx();
    const std::string k = parcel_kind_token(kind);
    if (k.empty()) return parcel_type_error(kind);
    // The key covers everything that changes the stack: the parcel kind, the exact top bits and
    // the lake option.
    const FieldKey key = FieldKey::with_options("cape_stack", {k, cape_top_key_part(top_m), lake_key_part(lake_interp)});
    const bool use_cache = cache_holds(f, t);
    if (use_cache) {
        // A cached entry of the wrong length is ignored and the stack is recomputed.
        if (Field hit = f.cached_field(key); hit && hit->size() == 4 * ncol) return CapeStack{hit, ncol};
    }
    WRF_TRY(auto lv, open_levels(f, t));
    WRF_TRY(auto sf, read_surface(f, t, lake_interp));
    WRF_TRY(Vec v, cape_stack(lv, sf.psfc->data(), sf.t2.data(), sf.q2.data(), f.nz(), f.ny(), f.nx(), kind_of(k),
                              top_m));
    return CapeStack{keep(f, use_cache, key, std::move(v)), ncol};
}

Result<CapeStack> resolve_cape_fields(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The custom path skips compute_cape_fields, so it repeats the top_m finiteness check here.
    WRF_CHECK(check_custom_parcel(o));
    if (o.parcel_pressure) {
        if (o.top_m && !std::isfinite(*o.top_m))
            return WrfError::invalid_param("top_m must be finite, got " + fmt_f64(*o.top_m));
        return custom_parcel_stack(f, t, o);
    }
    return compute_cape_fields(f, t, kind_or(o, "sb"), o.top_m, o.lake_interp);
}

Result<std::vector<double>> compute_limited_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o,
                                                 std::string_view kind, double limit_m) {
    // limit_m is passed as the top, so any top_m in the options is not used.
    WRF_TRY(auto s, compute_cape_fields(f, t, kind, limit_m, o.lake_interp));
    return copy_grid(s.cape());
}

// ---- Registry rows ----

Result<Vec> compute_sbcape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "sb", o, 0); }
// These rows take slice 0 (CAPE) or 1 (CIN) of the cached full-height stack for a fixed parcel
// kind.
Result<Vec> compute_sbcin(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "sb", o, 1); }
Result<Vec> compute_mlcape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "ml", o, 0); }
Result<Vec> compute_mlcin(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "ml", o, 1); }
Result<Vec> compute_mucape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "mu", o, 0); }
Result<Vec> compute_mucin(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stack_grid(f, t, "mu", o, 1); }

// The 3 km and 6 km rows use the stack cached under a top of 3000 or 6000 m.
Result<Vec> compute_sb3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "sb", 3000.0);
}
Result<Vec> compute_ml3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "ml", 3000.0);
}
Result<Vec> compute_mu3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "mu", 3000.0);
}
Result<Vec> compute_sb6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "sb", 6000.0);
}
Result<Vec> compute_ml6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "ml", 6000.0);
}
Result<Vec> compute_mu6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "mu", 6000.0);
}

// LCL and LFC are slices 2 and 3 of the stack, with the surface parcel as the default.
Result<Vec> compute_lcl(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_grid(f, t, kind_or(o, "sb"), o, 2);
}
Result<Vec> compute_lfc(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_grid(f, t, kind_or(o, "sb"), o, 3);
}

// Returns all four packed grids (4 * ncol values), with the mixed-layer parcel as the default.
Result<Vec> compute_cape2d(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto s, compute_cape_fields(f, t, kind_or(o, "ml"), o.top_m, o.lake_interp));
    return Vec(s.data->begin(), s.data->end());
}

// A custom parcel is used when one is given; otherwise a named parcel, surface by default.
Result<Vec> compute_cape_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto s, resolve_cape_fields(f, t, o));
    return copy_grid(s.cape());
}

Result<Vec> compute_cin_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto s, resolve_cape_fields(f, t, o));
    return copy_grid(s.cin());
}

Result<Vec> compute_el(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The EL parcel starts from the unmodified 2-m values and is never limited.
    WRF_CHECK(reject_given("el", o, false, true, true));
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto lv, open_levels(f, t));
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto t2, f.t2(t));
    WRF_TRY(auto q2, f.q2(t));
    WRF_CHECK(need(ps, ncol, "PSFC"));
    WRF_CHECK(need(t2, ncol, "T2"));
    WRF_CHECK(need(q2, ncol, "Q2"));
    const std::string kind_text = kind_or(o, "sb");
    // The token is checked before normalizing, so unknown text is reported instead of silently
    // becoming "sb".
    if (parcel_kind_token(kind_text).empty()) return parcel_type_error(kind_text);
    const ParcelKind kind = kind_of(normalize_parcel_kind(kind_text));
    Vec out(ncol, 0.0);
    // aug: the surface point, then the model levels; par: the levels above the parcel start.
    struct Work {
        Scratch aug, par;
    };
    WRF_CHECK(for_each_column(
        lv, f.ny(), f.nx(), 32, [&] { return Work{Scratch(nz + 1), Scratch(nz)}; },
        [&](Work& w, const auto& L, std::size_t stride, std::size_t cl, std::size_t c) {
            Scratch& aug = w.aug;
            Scratch& par = w.par;
            const ParcelStart sp = surface_point((*ps)[c], (*t2)[c], (*q2)[c]);
            aug.p[0] = sp.p;
            aug.t[0] = sp.t;
            aug.td[0] = sp.td;
            // The surface point sits at height 0, ahead of the model levels, so mixed-layer and
            // most-unstable searches can start from the ground.
            aug.z[0] = 0.0;
            fill_levels(L, nz, stride, cl, aug, 1);
            ParcelStart start = sp;
            if (kind == ParcelKind::MixedLayer) {
                start = met::thermo::get_mixed_layer_parcel(aug.p, aug.t, aug.td, kMl);
            } else if (kind == ParcelKind::MostUnstable) {
                start = met::thermo::get_most_unstable_parcel(aug.p, aug.t, aug.td, kMu);
            }
            std::size_t m = 0;
            // Only levels with pressure strictly below the start are passed on, so the parcel is
            // lifted from its start upward.
            for (std::size_t k = 1; k <= nz; ++k) {
                if (!(aug.p[k] < start.p)) continue;
                par.p[m] = aug.p[k];
                par.t[m] = aug.t[k];
                par.td[m] = aug.td[k];
                ++m;
            }
            // A column with no level above the start keeps an EL height of 0.
            if (m + 1 < 2) return;
            const auto r = met::thermo::el(start, par.sp(0, m), par.st(0, m), par.std_(0, m));
            // The height is interpolated over the model levels only (index 1 onward), and only for
            // a found EL with a positive pressure.
            if (r.found && r.p > 0.0) out[c] = met::thermo::get_height_at_pres(aug.sp(1, nz), aug.sz(1, nz), r.p);
        }));
    return out;
}

Result<Vec> compute_cape3d(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // Every option is rejected, because each level is its own surface-type parcel lifted to full
    // height.
    WRF_CHECK(reject_given("cape3d", o, true, true, true));
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto lv, open_levels(f, t));
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto t2, f.t2(t));
    (void)ps;
    (void)t2;
    Vec out(nz * ncol, 0.0);
    WRF_CHECK(for_each_column(
        lv, f.ny(), f.nx(), 8, [&] { return Scratch(nz); },
        [&](Scratch& s, const auto& L, std::size_t stride, std::size_t cl, std::size_t c) {
            fill_levels(L, nz, stride, cl, s, 0);
            // Each level k starts a parcel lifted through levels k to nz - 1. k + 2 <= nz leaves
            // at least two levels, so the top level keeps 0; for example, nz = 40 fills k = 0 to
            // 38.
            for (std::size_t k = 0; k + 2 <= nz; ++k) {
                const std::size_t m = nz - k;
                const auto r = met::thermo::cape_cin_core(s.sp(k, m), s.st(k, m), s.std_(k, m), s.sz(k, m),
                                                          ParcelKind::Surface, s.p[k], s.t[k], s.td[k], kMl, kMu, 0.0,
                                                          false);
                out[k * ncol + c] = r.cape;
            }
        }));
    return out;
}

// ---- Effective inflow layer ----

std::optional<EffectiveLayerGrid> EffectiveLayerGrid::from_stacked(Field data, std::size_t ncol) {
    // Only a vector of exactly kValues values per column is accepted.
    if (!data || data->size() != kValues * ncol) return std::nullopt;
    return EffectiveLayerGrid(std::move(data), ncol);
}

std::optional<EffectiveLayer> EffectiveLayerGrid::layer(std::size_t column) const {
    if (column >= ncol_) return std::nullopt;
    const double* v = data_->data() + kValues * column;
    // A NaN or negative base index means the column has no layer.
    if (!std::isfinite(v[0]) || v[0] < 0.0) return std::nullopt;
    EffectiveLayer out{static_cast<std::size_t>(v[0]), v[1], v[2], v[3], std::nullopt};
    // v[4] flags whether an EL was found; without it, el_height stays empty.
    if (v[4] != 0.0) out.el_height = v[5];
    return out;
}

Result<EffectiveLayerGrid> effective_inflow_layer_grid(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    // The key includes the time index as well as the lake option.
    const FieldKey key =
        FieldKey::with_options("effective_layer_stack", {std::to_string(t), lake_key_part(o.lake_interp)});
    const bool use_cache = cache_holds(f, t);
    if (use_cache) {
        if (auto g = EffectiveLayerGrid::from_stacked(f.cached_field(key), ncol)) return *std::move(g);
    }
    // Whole-grid fields are read here; this path does not use bands.
    WRF_TRY(auto lv, read_levels(f, t));
    WRF_TRY(auto sf, read_surface(f, t, o.lake_interp));
    // Index 0 is the surface point and indices 1 to nz are the model levels.
    const std::size_t n = nz + 1;
    // NaN fill makes columns without a layer report none through layer().
    Vec out(EffectiveLayerGrid::kValues * ncol, kNaN);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<Scratch> s_slot;
        fail.run([&] { s_slot.emplace(n); });
        std::optional<met::inflow::ColumnLifts> lifts_slot;
        fail.run([&] { lifts_slot.emplace(); });
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || !lifts_slot || fail.failed()) continue;
            try {
                Scratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                const ParcelStart sp = surface_point((*sf.psfc)[c], sf.t2[c], sf.q2[c]);
                s.p[0] = sp.p;
                s.t[0] = sp.t;
                s.td[0] = sp.td;
                s.z[0] = 0.0;
                fill_levels(lv.p, lv.t, lv.q, lv.z, nz, ncol, c, s, 1, true);
                // n < 2 only when nz is 0, which leaves the column NaN.
                if (n < 2) continue;
                // Lifts sharing the column's tables where they can stand in for the core; a lift
                // whose CIN is already past the threshold fails and stops there.
                met::inflow::ColumnLifts& lifts = *lifts_slot;
                // prepare reports whether the shared tables can be used for this column; if not,
                // each lift runs the core parcel routine.
                const bool shared = lifts.prepare(s.sp(0, n), s.st(0, n), s.std_(0, n));
                auto lift = [&](std::size_t i) -> met::inflow::LiftResult {
                    if (shared) return lifts.lift(i, kEffCinMin);
                    // A lift from level i runs through the top of the augmented column.
                    const std::size_t m = n - i;
                    const auto r = met::thermo::cape_cin_core(s.sp(i, m), s.st(i, m), s.std_(i, m), s.sz(i, m),
                                                              ParcelKind::Surface, s.p[i], s.t[i], s.td[i], kMl, kMu,
                                                              0.0, false);
                    return {r.cape, r.cin};
                };
                bool found = false;
                std::size_t base = 0, top = 0, best = 0;
                double best_cape = -std::numeric_limits<double>::infinity();
                if (shared) {
                    const met::inflow::LayerSearch l = lifts.search(kEffCapeMin, kEffCinMin);
                    found = l.found;
                    base = l.base;
                    top = l.top;
                    best = l.best;
                    best_cape = l.best_cape;
                }
                // Takes the first run of consecutive passing levels, leaving out the top level.
                // For example, if levels 1 to 3 pass and 0 and 4 fail, base is 1, top is 3, and
                // best is the level of largest CAPE among them.
                for (std::size_t i = 0; !shared && i + 1 < n; ++i) {
                    const auto r = lift(i);
                    const bool ok = r.cape >= kEffCapeMin && r.cin >= kEffCinMin;
                    if (ok) {
                        if (!found) base = i;
                        found = true;
                        top = i;
                        if (r.cape > best_cape) {
                            best_cape = r.cape;
                            best = i;
                        }
                    } else if (found) {
                        break;
                    }
                }
                if (!found) continue;
                double el_height = kNaN;
                bool el_found = false;
                // The EL is sought for a parcel starting at the best level and lifted through the
                // levels above it.
                if (n - best >= 2) {
                    const std::size_t m = n - best - 1;
                    const auto e = met::thermo::el(ParcelStart{s.p[best], s.t[best], s.td[best]}, s.sp(best + 1, m),
                                                   s.st(best + 1, m), s.std_(best + 1, m));
                    if (e.found && e.p > 0.0) {
                        el_found = true;
                        // The height is interpolated over the whole augmented column, including
                        // the surface at 0.
                        el_height = met::thermo::get_height_at_pres(s.sp(0, n), s.sz(0, n), e.p);
                    }
                }
                // Per-column layout: base index, base height, top height, best CAPE, EL flag, then
                // EL height.
                double* v = out.data() + EffectiveLayerGrid::kValues * c;
                v[0] = static_cast<double>(base);
                v[1] = s.z[base];
                v[2] = s.z[top];
                v[3] = best_cape;
                v[4] = el_found ? 1.0 : 0.0;
                v[5] = el_height;
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    Field stored = keep(f, use_cache, key.text, std::move(out));
    return *EffectiveLayerGrid::from_stacked(std::move(stored), ncol);
}

Result<Vec> compute_effective_inflow_layer(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // parcel_type, top_m and the custom parcel values are rejected; lake_interp is allowed.
    WRF_CHECK(reject_given("effective_inflow", o, true, true, false));
    WRF_TRY(auto g, effective_inflow_layer_grid(f, t, o));
    const std::size_t ncol = g.columns();
    // The first ncol values are base heights and the next ncol are top heights; columns without a
    // layer stay 0.
    Vec out(2 * ncol, 0.0);
    for (std::size_t c = 0; c < ncol; ++c) {
        if (auto l = g.layer(c)) {
            out[c] = l->base_height;
            out[ncol + c] = l->top_height;
        }
    }
    return out;
}

// The best CAPE within each column's effective layer, or 0 where there is none.
Result<Vec> compute_effective_inflow_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(reject_given("effective_cape", o, true, true, false));
    WRF_TRY(auto g, effective_inflow_layer_grid(f, t, o));
    const std::size_t ncol = g.columns();
    Vec out(ncol, 0.0);
    for (std::size_t c = 0; c < ncol; ++c) {
        if (auto l = g.layer(c)) out[c] = l->cape;
    }
    return out;
}

Result<Field> mu_parcel_mixing_ratio_field(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    const FieldKey key =
        FieldKey::with_options("mu_parcel_mixing_ratio", {std::to_string(t), lake_key_part(o.lake_interp)});
    const bool use_cache = cache_holds(f, t);
    if (use_cache) {
        // A cached entry must have exactly one value per column.
        if (Field hit = f.cached_field(key); hit && hit->size() == ncol) return hit;
    }
    // Heights are not read, because the most-unstable search here uses only pressure, temperature
    // and dewpoint.
    WRF_TRY(auto lv, read_levels(f, t, false));
    WRF_TRY(auto sf, read_surface(f, t, o.lake_interp));
    Vec out(ncol, kNaN);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<Scratch> s_slot;
        fail.run([&] { s_slot.emplace(nz + 1); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                Scratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                const ParcelStart sp = surface_point((*sf.psfc)[c], sf.t2[c], sf.q2[c]);
                s.p[0] = sp.p;
                s.t[0] = sp.t;
                s.td[0] = sp.td;
                fill_levels(lv.p, lv.t, lv.q, nullptr, nz, ncol, c, s, 1, true);
                // Only the model levels are reversed when they are stored top-down, so the surface
                // point stays at index 0.
                if (nz >= 2 && s.p[nz] > s.p[1]) {
                    std::reverse(s.p.begin() + 1, s.p.end());
                    std::reverse(s.t.begin() + 1, s.t.end());
                    std::reverse(s.td.begin() + 1, s.td.end());
                }
                const ParcelStart mu = met::thermo::get_most_unstable_parcel(s.p, s.t, s.td, kMu);
                // The result is the mixing ratio at the most-unstable parcel's pressure and
                // dewpoint.
                out[c] = met::thermo::mixing_ratio(mu.p, mu.td);
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return keep(f, use_cache, key, std::move(out));
}

}  // namespace wrf
