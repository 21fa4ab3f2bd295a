/*
 * Computes ECAPE and its companion fields (NCAPE, CAPE, CIN, LFC, EL) for one time over every grid
 * column. compute_ecape_fields checks the options, builds a cache key from them and returns a
 * cached stack when one matches. Otherwise it reads the model fields and builds each column from
 * the ground up: a surface level followed by the model levels, with winds rotated to
 * earth-relative. It runs the plumeline solver on each column in parallel and packs the results
 * into six planes of one vector. The per-field entry points at the end each copy one plane, so
 * they share a single solve whenever the cache holds the stack.
 */
#include "core/diag/ecape.hpp"
#include "core/diag/ingredients.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <variant>

#include <omp.h>

#include "core/format.hpp"
#include "ecape/plumeline.hpp"

namespace wrf {

namespace {

using diag::cache_holds;
using diag::need;

using Vec = std::vector<double>;
using plumeline::CapeType;
using plumeline::StormMotionType;

// Tallies uncached stack computations for ecape_fields_computed; relaxed ordering is enough
// because it is only a count.
std::atomic<std::uint64_t> g_computed{0};

// Stored per column as a byte; a column is Insufficient when fewer than two of its levels pass
// push_level.
enum class ColumnStatus : std::uint8_t { Insufficient = 0, SolverError = 1, Valid = 2 };

// Writes the raw bit pattern so that key text tells apart values that decimal formatting could
// merge, for example 0.0 and -0.0.
std::string hex_bits(double v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buf;
}

const char* kCustomParcel =
    "ecape variables do not support custom parcel thermodynamics; use parcel_type=\"sb\", \"ml\", or \"mu\"";

struct Parsed {
    CapeType parcel;
    StormMotionType motion;
};

// Checks run in order: custom parcel fields, storm_motion_method without a storm_motion vector,
// layer bounds, then parsing. The parcel defaults to "sb" and the motion to "right_moving".
// storm_motion_method is accepted when storm_motion is also given.
Result<Parsed> check_ecape_options(const ComputeOpts& o) {
    if (o.parcel_pressure || o.parcel_temperature || o.parcel_dewpoint) return WrfError::invalid_param(kCustomParcel);
    if (o.storm_motion_method && !o.storm_motion)
        return WrfError::invalid_param(
            "ecape variables do not use storm_motion_method; use storm_motion for an explicit vector or "
            "storm_motion_type=\"bunkers_rm\"|\"bunkers_lm\"|\"mean_wind\"");
    if (o.top_m || o.bottom_m || o.depth_m || o.bottom_p || o.top_p)
        return WrfError::invalid_param(
            "ecape variables do not support CAPE/SRH layer-bound options like top_m, bottom_m, depth_m, bottom_p, or "
            "top_p");
    const std::string parcel_text = o.parcel_type.value_or("sb");
    auto parcel = CapeType::parse_normalized(parcel_text);
    if (!parcel.ok())
        return WrfError::invalid_param("unsupported ECAPE parcel_type '" + parcel_text +
                                       "'; expected 'sb', 'ml', or 'mu'");
    if (*parcel == CapeType::UserDefined) return WrfError::invalid_param(kCustomParcel);
    const std::string motion_text = o.storm_motion_type.value_or("right_moving");
    auto motion = StormMotionType::parse_normalized(motion_text);
    if (!motion.ok())
        return WrfError::invalid_param("unsupported ECAPE storm_motion_type '" + motion_text +
                                       "'; expected 'bunkers_rm', 'bunkers_lm', or 'mean_wind'");
    // A non-finite rate would carry NaN through every ascent.
    if (o.entrainment_rate && !std::isfinite(*o.entrainment_rate))
        return WrfError::invalid_param("entrainment_rate must be finite, got " + fmt_f64(*o.entrainment_rate));
    return Parsed{*parcel, *motion};
}

// UserDefined is rejected before this is reached, so the default branch stands for the
// surface-based parcel.
const char* parcel_key(CapeType c) {
    switch (c) {
        case CapeType::MostUnstable: return "mu";
        case CapeType::MixedLayer: return "ml";
        default: return "sb";
    }
}

const char* motion_key(StormMotionType m) {
    switch (m) {
        case StormMotionType::RightMoving: return "bunkers_rm";
        case StormMotionType::LeftMoving: return "bunkers_lm";
        case StormMotionType::MeanWind: return "mean_wind";
        default: return "user_defined";
    }
}

// Returns no key for a per-column storm-motion grid, so those results are never cached. The strict
// flag is part of the key, so a strict request is never served a stored silent result that skipped
// the failure check.
std::optional<std::string> key_for(const ComputeOpts& o, const Parsed& ps) {
    std::string vector = "default";
    if (o.storm_motion) {
        const auto* uni = std::get_if<StormMotionUniform>(&*o.storm_motion);
        if (!uni) return std::nullopt;
        vector = "uniform_" + hex_bits(uni->u) + "_" + hex_bits(uni->v);
    }
    const std::string rate = o.entrainment_rate ? hex_bits(*o.entrainment_rate) : std::string("auto");
    const std::string lake = o.lake_interp ? hex_bits(*o.lake_interp) : std::string("none");
    return FieldKey::with_options("ecape_stack",
                                  {parcel_key(ps.parcel), o.storm_motion ? "user_defined" : motion_key(ps.motion), rate,
                                   o.pseudoadiabatic ? (*o.pseudoadiabatic ? "1" : "0") : "default", lake, vector,
                                   o.ecape_strict.value_or(false) ? "strict" : "silent"})
        .text;
}

// Dewpoint (K) from pressure (Pa) and humidity, never above the temperature.
double dewpoint_k(double p_pa, double q, double t_k) {
    // Negative humidity is treated as dry. e is vapour pressure in hPa, taken from the mixing
    // ratio as p·q/(q+0.622).
    const double qp = std::max(q, 0.0);
    const double e = (p_pa / 100.0) * qp / (qp + 0.622);
    // The 0.001 hPa floor keeps the log finite when q is 0.
    const double l = std::log(std::max(e, 0.001));
    // Inverse Magnus form. For e = 10 hPa, l ≈ 2.303 and td ≈ (560.7 − 440.8)/17.18 ≈ 6.98 °C,
    // which is 280.13 K.
    const double td = (243.5 * l - 440.8) / (19.48 - l) + 273.15;
    return std::min(td, t_k);
}

struct Inputs {
    Field p, t, q, z, psfc, u, v, u10, v10, sina, cosa, lat;
    Vec t2, q2;
};

// The options copy carries only lake_interp, so that alone picks the T2/Q2 source. The need checks
// require nz·ncol values for 3-D fields and ncol for surface fields.
Result<Inputs> read_inputs(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx(), n3 = f.nz() * ncol;
    Inputs in;
    ComputeOpts lake;
    lake.lake_interp = o.lake_interp;
    WRF_TRY(in.p, f.full_pressure(t));
    WRF_TRY(in.t, f.temperature(t));
    WRF_TRY(in.q, f.qvapor(t));
    WRF_TRY(in.z, f.height_agl(t));
    WRF_TRY(in.psfc, f.psfc(t));
    WRF_TRY(in.t2, f.t2_for_opts(t, lake));
    WRF_TRY(in.q2, f.q2_for_opts(t, lake));
    WRF_TRY(in.u, f.u_destag(t));
    WRF_TRY(in.v, f.v_destag(t));
    WRF_TRY(in.u10, f.u10(t));
    WRF_TRY(in.v10, f.v10(t));
    WRF_TRY(in.sina, f.sinalpha(t));
    WRF_TRY(in.cosa, f.cosalpha(t));
    WRF_TRY(in.lat, f.xlat(t));
    WRF_CHECK(need(in.p, n3, "pressure"));
    WRF_CHECK(need(in.t, n3, "temperature"));
    WRF_CHECK(need(in.q, n3, "QVAPOR"));
    WRF_CHECK(need(in.z, n3, "height AGL"));
    WRF_CHECK(need(in.u, n3, "U (destaggered)"));
    WRF_CHECK(need(in.v, n3, "V (destaggered)"));
    WRF_CHECK(need(in.psfc, ncol, "PSFC"));
    WRF_CHECK(need(in.t2, ncol, "T2"));
    WRF_CHECK(need(in.q2, ncol, "Q2"));
    WRF_CHECK(need(in.u10, ncol, "U10"));
    WRF_CHECK(need(in.v10, ncol, "V10"));
    WRF_CHECK(need(in.sina, ncol, "SINALPHA"));
    WRF_CHECK(need(in.cosa, ncol, "COSALPHA"));
    WRF_CHECK(need(in.lat, ncol, "XLAT"));
    return in;
}

// One worker's column and parcel buffers, sized before the parallel loop.
struct ColumnScratch {
    Vec z, p, t, td, u, v;
    std::size_t m = 0;
    plumeline::EcapeWorkspace ws;
    // Sized nz+1 by the caller: one surface level plus nz model levels, which is the most
    // push_level can ever be called in one column.
    explicit ColumnScratch(std::size_t n) : z(n), p(n), t(n), td(n), u(n), v(n), ws(n) {}

    // Accepts a level when all values are finite and it lies above the last one.
    void push_level(double zz, double pp, double tt, double dd, double uu, double vv) {
        if (!std::isfinite(zz) || !std::isfinite(pp) || !std::isfinite(tt) || !std::isfinite(dd) ||
            !std::isfinite(uu) || !std::isfinite(vv))
            return;
        // Pressure must fall strictly and height rise strictly. A model level at or below the
        // previous one, for example at 0 m after the surface level, is dropped and not stored.
        if (m > 0 && !(pp < p[m - 1] && zz > z[m - 1])) return;
        z[m] = zz;
        p[m] = pp;
        t[m] = tt;
        td[m] = dd;
        u[m] = uu;
        v[m] = vv;
        ++m;
    }
};

struct EcapeColumnResult {
    double ecape = 0, ncape = 0, cape = 0, cin = 0, lfc = 0, el = 0;
    ColumnStatus status = ColumnStatus::Insufficient;
};

EcapeColumnResult evaluate_column(const Inputs& in, std::size_t c, std::size_t nz, std::size_t ncol,
                             const plumeline::EcapeParcelOptions& base, const StormMotionGrid* grid,
                             ColumnScratch& s) {
    s.m = 0;
    // Rotates the grid-relative winds to earth-relative; the sine is negated in the southern
    // hemisphere.
    double ca = (*in.cosa)[c], sa = (*in.sina)[c];
    if ((*in.lat)[c] < 0.0) sa = -sa;
    auto east_u = [&](double u, double v) { return u * ca - v * sa; };
    auto east_v = [&](double u, double v) { return v * ca + u * sa; };

    const double ps = (*in.psfc)[c], t2 = in.t2[c];
    const double u10 = (*in.u10)[c], v10 = (*in.v10)[c];
    // The surface level sits at 0 m AGL and is built from PSFC, T2, Q2 and the 10 m wind.
    s.push_level(0.0, ps, t2, dewpoint_k(ps, in.q2[c], t2), east_u(u10, v10), east_v(u10, v10));
    for (std::size_t k = 0; k < nz; ++k) {
        // 3-D fields are level-major: level k of column c is at k·ncol + c.
        const std::size_t i = k * ncol + c;
        const double p = (*in.p)[i], t = (*in.t)[i], u = (*in.u)[i], v = (*in.v)[i];
        s.push_level((*in.z)[i], p, t, dewpoint_k(p, (*in.q)[i], t), east_u(u, v), east_v(u, v));
    }
    EcapeColumnResult r;
    // With fewer than two usable levels the result stays Insufficient with all values 0.
    if (s.m < 2) return r;

    // Copied per column so that one column's storm vector from the grid never carries over to the
    // next column on the same thread.
    plumeline::EcapeParcelOptions o = base;
    if (grid) {
        o.storm_u = grid->u[c];
        o.storm_v = grid->v[c];
    }
    using Sp = std::span<const double>;
    auto res = plumeline::calc_ecape_values(s.ws, Sp(s.z.data(), s.m), Sp(s.p.data(), s.m), Sp(s.t.data(), s.m),
                                            Sp(s.td.data(), s.m), Sp(s.u.data(), s.m), Sp(s.v.data(), s.m), o);
    if (!res.ok()) {
        r.status = ColumnStatus::SolverError;
        return r;
    }
    r.status = ColumnStatus::Valid;
    r.ecape = res->ecape;
    r.ncape = res->ncape;
    r.cape = res->cape;
    r.cin = res->cin;
    // A missing LFC or EL is reported as 0, the same as a failed column.
    r.lfc = res->lfc.value_or(0.0);
    r.el = res->el.value_or(0.0);
    return r;
}

// Only strict mode turns failures into an error; otherwise they remain zero-filled columns.
Status check_ecape_failures(bool strict, std::size_t insufficient, std::size_t solver) {
    const std::size_t failed = insufficient + solver;
    if (!strict || failed == 0) return {};
    return WrfError::compute("ECAPE strict mode found " + std::to_string(failed) + " failed columns (" +
                             std::to_string(insufficient) + " insufficient-column, " + std::to_string(solver) +
                             " solver-error); default mode silently zero-fills these columns");
}

// Computes or fetches the whole stack, then copies plane i (0 to 5 in the order of the out
// layout).
Result<Vec> plane_of(const WrfFile& f, std::size_t t, const ComputeOpts& o, std::size_t i) {
    WRF_TRY(auto s, compute_ecape_fields(f, t, o));
    const auto p = s.plane(i);
    return Vec(p.begin(), p.end());
}

}  // namespace

std::uint64_t ecape_fields_computed() { return g_computed.load(std::memory_order_relaxed); }

std::optional<std::string> ecape_cache_key(const ComputeOpts& o) {
    auto ps = check_ecape_options(o);
    if (!ps.ok()) return std::nullopt;
    return key_for(o, *ps);
}

Result<EcapeFields> compute_ecape_fields(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto ps, check_ecape_options(o));
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    const std::optional<std::string> key = key_for(o, ps);
    // Caching needs both a key and a cache that holds this time. The size check on a hit rejects
    // an entry whose shape does not match kPlanes·ncol.
    const bool use_cache = key && cache_holds(f, t);
    if (use_cache) {
        if (Field hit = f.cached_field(*key); hit && hit->size() == EcapeFields::kPlanes * ncol)
            return EcapeFields{hit, ncol};
    }
    WRF_TRY(auto in, read_inputs(f, t, o));

    plumeline::EcapeParcelOptions base;
    base.cape_type = ps.parcel;
    base.storm_motion_type = ps.motion;
    // These solver settings are fixed and no option changes them.
    base.mixed_layer_depth = 10000.0;
    base.inflow_bottom = 0.0;
    base.inflow_top = 1000.0;
    base.entrainment_rate = o.entrainment_rate;
    base.pseudoadiabatic = o.pseudoadiabatic;
    const StormMotionGrid* grid = nullptr;
    if (o.storm_motion) {
        // An explicit vector overrides the parsed motion type. The grid variant is size-checked
        // here, before any column reads grid->u[c].
        base.storm_motion_type = StormMotionType::UserDefined;
        if (const auto* uni = std::get_if<StormMotionUniform>(&*o.storm_motion)) {
            base.storm_u = uni->u;
            base.storm_v = uni->v;
        } else {
            grid = &std::get<StormMotionGrid>(*o.storm_motion);
            WRF_CHECK(need(grid->u, ncol, "storm_motion u"));
            WRF_CHECK(need(grid->v, ncol, "storm_motion v"));
        }
    }

    // Counted before the columns run, so a run that later fails the strict check is still counted.
    g_computed.fetch_add(1, std::memory_order_relaxed);
    // Zero-filled, so columns that are not Valid read 0 in all six planes.
    Vec out(EcapeFields::kPlanes * ncol, 0.0);
    std::vector<std::uint8_t> status(ncol, 0);
    // Every worker's buffers exist before the loop; a column allocates nothing.
    const int threads = std::max(1, omp_get_max_threads());
    std::vector<ColumnScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) scratch.emplace_back(nz + 1);
    const auto nc = static_cast<std::int64_t>(ncol);
#pragma omp parallel num_threads(threads)
    {
        ColumnScratch& s = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 16)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            const EcapeColumnResult r = evaluate_column(in, c, nz, ncol, base, grid, s);
            // Each column writes only its own slots in status and out, so no locking is needed.
            status[c] = static_cast<std::uint8_t>(r.status);
            if (r.status != ColumnStatus::Valid) continue;
            out[c] = r.ecape;
            out[ncol + c] = r.ncape;
            out[2 * ncol + c] = r.cape;
            out[3 * ncol + c] = r.cin;
            out[4 * ncol + c] = r.lfc;
            out[5 * ncol + c] = r.el;
        }
    }
    std::size_t insufficient = 0, solver = 0;
    for (std::uint8_t st : status) {
        insufficient += st == static_cast<std::uint8_t>(ColumnStatus::Insufficient);
        solver += st == static_cast<std::uint8_t>(ColumnStatus::SolverError);
    }
    // A strict failure returns before storing, so the cache never holds a stack that failed that
    // check.
    WRF_CHECK(check_ecape_failures(o.ecape_strict.value_or(false), insufficient, solver));
    // Returns the pointer held by the cache, so later hits share this same buffer.
    if (use_cache) return EcapeFields{f.store_cached_field(*key, std::move(out)), ncol};
    return EcapeFields{std::make_shared<const Vec>(std::move(out)), ncol};
}

// Plane 0 is ECAPE, 1 NCAPE, 2 CAPE, 3 CIN, 4 LFC and 5 EL.
Result<Vec> compute_ecape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 0); }
Result<Vec> compute_ncape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 1); }
Result<Vec> compute_ecape_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 2); }
Result<Vec> compute_ecape_cin(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 3); }
Result<Vec> compute_ecape_lfc(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 4); }
Result<Vec> compute_ecape_el(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return plane_of(f, t, o, 5); }

}  // namespace wrf
