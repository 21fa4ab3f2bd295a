/*
 * Builds grid diagnostics from wind columns: storm-relative helicity over a fixed depth or the
 * effective inflow layer, bulk shear, layer-mean wind and Bunkers storm motion. Each row first
 * reads the base fields through read_winds. Inside an OpenMP loop it then rebuilds every column,
 * with the surface entry first, in per-thread WindScratch buffers via fill_wind, and runs a column
 * routine on it. Exceptions inside the loop are recorded with ParallelFailure and rethrown after
 * the parallel region. Storm motion reaches the SRH loops as a Motion, which is either explicit or
 * read from the Bunkers stack. compute_bunkers_columns builds that stack once per time and method
 * and keeps it in the file cache when the cache is active.
 */
#include "core/diag/helicity.hpp"
#include "core/diag/ingredients.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "core/diag/cape.hpp"
#include "core/format.hpp"
#include "core/met/composite.hpp"
#include "core/met/wind.hpp"
#include "core/parallel.hpp"

namespace wrf {

namespace {

using diag::cache_holds;
using diag::need;

using Vec = std::vector<double>;
using Span = std::span<const double>;
namespace mw = met::wind;
namespace mc = met::composite;

// Fills the pressure slots of a scratch column when the pressure fields were not read, so those
// entries are never left stale.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An absent method counts as pressure-weighted, so only an explicit NonPressureWeighted selects
// the npw path.
bool non_pressure_weighted(std::optional<StormMotionMethod> m) {
    return m && *m == StormMotionMethod::NonPressureWeighted;
}

// Base fields of the wind column. Rotation and pressure fields are read
// only when asked for.
struct Winds {
    // Rotation fields (cosa, sina, lat) are filled only when rotate is set, and p and psfc only
    // when pressure is set; the others stay empty and must not be dereferenced.
    Field u, v, z, p, psfc, u10, v10, cosa, sina, lat;
    std::size_t nz = 0, ncol = 0;
    bool rotate = false, pressure = false;
};

// Every read happens before any size check, so a missing variable is reported ahead of a wrong
// size. 3-D fields must hold nz*ncol values and surface fields ncol.
Result<Winds> read_winds(const WrfFile& f, std::size_t t, bool rotate, bool pressure) {
    Winds w;
    w.nz = f.nz();
    w.ncol = f.ny() * f.nx();
    w.rotate = rotate;
    w.pressure = pressure;
    const std::size_t n3 = w.nz * w.ncol;
    WRF_TRY(w.u, f.u_destag(t));
    WRF_TRY(w.v, f.v_destag(t));
    if (rotate) {
        WRF_TRY(w.sina, f.sinalpha(t));
        WRF_TRY(w.cosa, f.cosalpha(t));
    }
    WRF_TRY(w.z, f.height_agl(t));
    if (pressure) {
        WRF_TRY(w.p, f.pressure_hpa(t));
        WRF_TRY(w.psfc, f.psfc(t));
    }
    if (rotate) {
        WRF_TRY(w.lat, f.xlat(t));
    }
    WRF_TRY(w.u10, f.u10(t));
    WRF_TRY(w.v10, f.v10(t));
    WRF_CHECK(need(w.u, n3, "U (destaggered)"));
    WRF_CHECK(need(w.v, n3, "V (destaggered)"));
    WRF_CHECK(need(w.z, n3, "height AGL"));
    WRF_CHECK(need(w.u10, w.ncol, "U10"));
    WRF_CHECK(need(w.v10, w.ncol, "V10"));
    if (rotate) {
        WRF_CHECK(need(w.cosa, w.ncol, "COSALPHA"));
        WRF_CHECK(need(w.sina, w.ncol, "SINALPHA"));
        WRF_CHECK(need(w.lat, w.ncol, "XLAT"));
    }
    if (pressure) {
        WRF_CHECK(need(w.p, n3, "pressure"));
        WRF_CHECK(need(w.psfc, w.ncol, "PSFC"));
    }
    return w;
}

// Per-worker buffers for one surface-augmented column (nz + 1 entries).
struct WindScratch {
    Vec u, v, z, p;
    explicit WindScratch(std::size_t n) : u(n), v(n), z(n), p(n) {}
};

// Column c: the 10-m wind at 0 m, then the model levels; earth-relative
// when the fields were read with rotation.
void fill_wind(const Winds& w, std::size_t c, WindScratch& s) {
    // Without rotation ca = 1 and sa = 0, so put copies the grid-relative components unchanged.
    const std::size_t nz = w.nz, ncol = w.ncol;
    double ca = 1.0, sa = 0.0;
    if (w.rotate) {
        ca = (*w.cosa)[c];
        sa = (*w.sina)[c];  // already signed for the hemisphere
    }
    // Standard rotation to earth-relative winds. For example, with ca = 0 and sa = 1, a grid wind
    // of (u 5, v 0) becomes (0, 5).
    auto put = [&](std::size_t k, double u, double v) {
        if (w.rotate) {
            s.u[k] = u * ca - v * sa;
            s.v[k] = v * ca + u * sa;
        } else {
            s.u[k] = u;
            s.v[k] = v;
        }
    };
    put(0, (*w.u10)[c], (*w.v10)[c]);
    s.z[0] = 0.0;
    // PSFC is divided by 100, which converts Pa to hPa to match the pressure_hpa levels.
    s.p[0] = w.pressure ? (*w.psfc)[c] / 100.0 : kNaN;
    for (std::size_t k = 0; k < nz; ++k) {
        // Fields are level-major: level k of column c sits at k*ncol + c.
        const std::size_t i = k * ncol + c;
        put(k + 1, (*w.u)[i], (*w.v)[i]);
        s.z[k + 1] = (*w.z)[i];
        s.p[k + 1] = w.pressure ? (*w.p)[i] : kNaN;
    }
}

// Storm motion per column.
struct Motion {
    // A non-null u selects per-column values, and v must then be non-null as well. The pointers
    // borrow storage owned elsewhere (the options, a BunkersStack or a local vector), which must
    // outlive every call to at.
    const double* u = nullptr;  // per-column grids, or
    const double* v = nullptr;
    double cu = 0.0, cv = 0.0;  // one motion everywhere
    mw::Wind at(std::size_t c) const { return u ? mw::Wind{u[c], v[c]} : mw::Wind{cu, cv}; }
};

// A uniform motion yields null pointers and constant components. A grid motion must hold exactly
// ncol values in each component, otherwise the result is an invalid_param error.
Result<Motion> explicit_motion(const StormMotion& m, std::size_t ncol) {
    if (const auto* uni = std::get_if<StormMotionUniform>(&m)) return Motion{nullptr, nullptr, uni->u, uni->v};
    const auto& g = std::get<StormMotionGrid>(m);
    if (g.u.size() != ncol || g.v.size() != ncol)
        return WrfError::invalid_param("storm_motion grids must hold " + std::to_string(ncol) +
                                       " values each, got " + std::to_string(g.u.size()) + " and " +
                                       std::to_string(g.v.size()));
    return Motion{g.u.data(), g.v.data(), 0.0, 0.0};
}

// The mover named by a storm_motion_type in every column.
Result<Motion> typed_motion(const BunkersStack& b, const std::string& type) {
    // The returned pointers point into b's shared array, so b must stay alive while the Motion is
    // used.
    if (type == "bunkers_rm") return Motion{b.right_u().data(), b.right_v().data(), 0.0, 0.0};
    if (type == "bunkers_lm") return Motion{b.left_u().data(), b.left_v().data(), 0.0, 0.0};
    if (type == "mean_wind") return Motion{b.mean_u().data(), b.mean_v().data(), 0.0, 0.0};
    // Any other string, including an empty one, is rejected.
    return WrfError::invalid_param("storm_motion_type must be one of 'bunkers_rm', 'bunkers_lm', or 'mean_wind'");
}

// SRH of every column from entry `from(c)` of its wind column up to
// `top(c)` metres, for the motion of the column; 0 where from(c) is none.
template <class Layer>
Vec srh_by_column(const Winds& w, const Motion& m, Layer layer) {
    // n counts the surface-augmented entries; layer(c, from, top) picks the start index within
    // them and the top height.
    const std::size_t n = w.nz + 1, ncol = w.ncol;
    Vec out(ncol, 0.0);
    const auto nc = static_cast<std::int64_t>(ncol);
    // Exceptions must not escape an OpenMP region, so each thread's failure is recorded and
    // rethrown after the region by fail.rethrow.
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<WindScratch> s_slot;
        // If a thread cannot allocate its scratch, s_slot stays empty and that thread skips all of
        // its iterations. The recorded failure is raised afterwards.
        fail.run([&] { s_slot.emplace(n); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                WindScratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                std::size_t from = 0;
                double top = 0.0;
                // Columns the layer rejects, or whose start lies past the last entry, keep their
                // initial 0.
                if (!layer(c, from, top) || from >= n) continue;
                fill_wind(w, c, s);
                const mw::Wind sm = m.at(c);
                // The helicity routine sees only the entries from `from` upward. With from = 0 the
                // 10-m wind at 0 m is the lowest point of the layer.
                const std::size_t len = n - from;
                out[c] = mw::storm_relative_helicity(Span(s.u.data() + from, len), Span(s.v.data() + from, len),
                                                     Span(s.z.data() + from, len), top, sm.u, sm.v)
                             .total;
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

// "{row} ... does not accept: a, b" for the options given among `names`.
Status reject_given(const char* row, const char* why, std::initializer_list<std::pair<bool, const char*>> names,
                    const char* hint) {
    // Only options that were actually given are named, joined with ", " in the order listed.
    std::string given;
    for (const auto& [present, name] : names) {
        if (!present) continue;
        if (!given.empty()) given += ", ";
        given += name;
    }
    // An empty Status means success, so a call where nothing was given passes.
    if (given.empty()) return {};
    std::string msg = std::string(row) + " " + why + " and does not accept: " + given;
    // A null or empty hint adds nothing. Otherwise the result reads, for example, "srh1 has a
    // fixed depth of 1000 m and does not accept: depth_m (use srh with depth_m)".
    if (hint && *hint) msg += std::string(" (") + hint + ")";
    return WrfError::invalid_param(std::move(msg));
}

// Rejects NaN and both infinities.
Status check_finite(const char* name, double v) {
    if (!std::isfinite(v)) return WrfError::invalid_param(std::string(name) + " must be finite, got " + fmt_f64(v));
    return {};
}

// Returns two grids back to back, u then v, each of ncol values. `first` is the u index in the
// stack: 0 for the right mover, 2 for the left mover, 4 for the mean wind.
Result<Vec> bunkers_pair(const WrfFile& f, std::size_t t, const ComputeOpts& o, const char* row, std::size_t first) {
    // These rows derive the motion from the Bunkers stack, so an explicit motion or motion type is
    // an error rather than being ignored.
    WRF_CHECK(reject_given(row, "computes the storm motion itself",
                           {{o.storm_motion.has_value(), "storm_motion"},
                            {o.storm_motion_type.has_value(), "storm_motion_type"}},
                           ""));
    WRF_TRY(auto b, compute_bunkers_columns(f, t, o.storm_motion_method));
    Vec out(2 * b.ncol);
    // b holds the shared array, so both spans remain valid during the copies.
    const auto gu = b.grid(first), gv = b.grid(first + 1);
    std::copy(gu.begin(), gu.end(), out.begin());
    std::copy(gv.begin(), gv.end(), out.begin() + static_cast<std::ptrdiff_t>(b.ncol));
    return out;
}

}  // namespace

std::vector<double> pack_bunkers_stack(std::span<const double> rm_u, std::span<const double> rm_v,
                                       std::span<const double> lm_u, std::span<const double> lm_v,
                                       std::span<const double> mean_u, std::span<const double> mean_v) {
    // The output is the six inputs concatenated in BunkersStack order; reserve assumes all six
    // grids are as long as rm_u.
    Vec out;
    out.reserve(rm_u.size() * 6);
    for (auto g : {rm_u, rm_v, lm_u, lm_v, mean_u, mean_v}) out.insert(out.end(), g.begin(), g.end());
    return out;
}

Result<BunkersStack> compute_bunkers_columns(const WrfFile& f, std::size_t t,
                                             std::optional<StormMotionMethod> method) {
    const bool npw = non_pressure_weighted(method);
    const std::size_t ncol = f.ny() * f.nx();
    // The npw and pw stacks are cached under separate keys, so switching method never returns the
    // other method's values.
    const FieldKey key = FieldKey::with_options("bunkers_stack", {npw ? "npw" : "pw"});
    const bool use_cache = cache_holds(f, t);
    if (use_cache) {
        // A cached entry is used only if it holds exactly 6*ncol values; any other size falls
        // through to a recomputation.
        if (Field hit = f.cached_field(key); hit && hit->size() == 6 * ncol) return BunkersStack{hit, ncol};
    }
    // Both rotation and pressure are needed: the Bunkers routines take the pressure column, and
    // the movers are stored earth-relative.
    WRF_TRY(auto w, read_winds(f, t, true, true));
    Vec out(6 * ncol);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<WindScratch> s_slot;
        fail.run([&] { s_slot.emplace(w.nz + 1); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                WindScratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                fill_wind(w, c, s);
                const mw::BunkersResult b = npw ? mw::bunkers_storm_motion_npw_pressure_resampled(s.u, s.v, s.z, s.p)
                                                : mc::bunkers_pressure_weighted(s.u, s.v, s.z, s.p);
                // Plane i of the stack starts at i*ncol, in the same order as the BunkersStack
                // accessors.
                out[c] = b.right.u;
                out[ncol + c] = b.right.v;
                out[2 * ncol + c] = b.left.u;
                out[3 * ncol + c] = b.left.v;
                out[4 * ncol + c] = b.mean.u;
                out[5 * ncol + c] = b.mean.v;
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    // When the cache is inactive the result is still wrapped in a shared Field, so callers handle
    // both cases alike.
    Field stored = use_cache ? f.store_cached_field(key, std::move(out)) : std::make_shared<const Vec>(std::move(out));
    return BunkersStack{std::move(stored), ncol};
}

Result<std::vector<double>> compute_srh_field(const WrfFile& f, std::size_t t, const std::optional<StormMotion>& motion,
                                              std::optional<StormMotionMethod> method, double depth,
                                              const std::optional<std::string>& motion_type) {
    WRF_TRY(auto w, read_winds(f, t, true, true));
    const std::size_t ncol = w.ncol, n = w.nz + 1;
    // Fixed-depth SRH always starts at the surface entry and runs to `depth` m.
    auto whole_column = [depth](std::size_t, std::size_t& from, double& top) {
        from = 0;
        top = depth;
        return true;
    };
    // Precedence: an explicit motion wins over motion_type, and both win over the hemisphere
    // default.
    if (motion) {
        WRF_TRY(auto m, explicit_motion(*motion, ncol));
        return srh_by_column(w, m, whole_column);
    }
    if (motion_type) {
        WRF_TRY(auto b, compute_bunkers_columns(f, t, method));
        WRF_TRY(auto m, typed_motion(b, *motion_type));
        return srh_by_column(w, m, whole_column);
    }
    // Bunkers by hemisphere: the column driver on surface-augmented grids.
    Vec u(n * ncol), v(n * ncol), z(n * ncol), p(n * ncol);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<WindScratch> s_slot;
        fail.run([&] { s_slot.emplace(n); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                WindScratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                fill_wind(w, c, s);
                for (std::size_t k = 0; k < n; ++k) {
                    u[k * ncol + c] = s.u[k];
                    v[k * ncol + c] = s.v[k];
                    z[k * ncol + c] = s.z[k];
                    p[k * ncol + c] = s.p[k];
                }
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    // lat was filled because read_winds ran with rotate set; it is passed for the hemisphere
    // choice of mover.
    const Span lat(w.lat->data(), ncol);
    if (non_pressure_weighted(method))
        return mc::compute_srh_with_npw_bunkers_and_latitude(u, v, z, depth, p, lat, f.nx(), f.ny(), n);
    return mc::compute_srh_with_pressure_and_latitude(u, v, z, depth, p, lat, f.nx(), f.ny(), n);
}

Result<std::vector<double>> compute_shear_field(const WrfFile& f, std::size_t t, double bottom, double top) {
    WRF_TRY(auto w, read_winds(f, t, false, false));
    const std::size_t nz = w.nz, ncol = w.ncol;
    Vec out(ncol);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<WindScratch> s_slot;
        fail.run([&] { s_slot.emplace(nz + 1); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                WindScratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                fill_wind(w, c, s);
                // If the model levels run downward in height, levels 1..nz are reversed so heights
                // increase upward. The surface entry at index 0 stays in place. For example,
                // heights {0, 900, 500, 100} become {0, 100, 500, 900}.
                if (nz >= 1 && s.z[1] > s.z[nz]) {
                    std::reverse(s.u.begin() + 1, s.u.end());
                    std::reverse(s.v.begin() + 1, s.v.end());
                    std::reverse(s.z.begin() + 1, s.z.end());
                }
                const mw::Wind d = mw::bulk_shear(s.u, s.v, s.z, bottom, top);
                // Reports only the magnitude of the shear vector; direction is not kept, so no
                // rotation is read.
                out[c] = std::hypot(d.u, d.v);
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

// ---- Registry rows ----

Result<Vec> compute_srh(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The default depth is 3000 m. Zero, negative and non-finite depths are rejected before any
    // field is read.
    const double depth = o.depth_m.value_or(3000.0);
    if (!std::isfinite(depth) || depth <= 0.0)
        return WrfError::invalid_param("srh depth_m must be finite and positive, got " + fmt_f64(depth));
    return compute_srh_field(f, t, o.storm_motion, o.storm_motion_method, depth, o.storm_motion_type);
}

Result<Vec> compute_srh1(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The depth is fixed at 1000 m, so a depth_m option is an error rather than being silently
    // ignored.
    WRF_CHECK(reject_given("srh1", "has a fixed depth of 1000 m", {{o.depth_m.has_value(), "depth_m"}},
                           "use srh with depth_m"));
    return compute_srh_field(f, t, o.storm_motion, o.storm_motion_method, 1000.0, o.storm_motion_type);
}

Result<Vec> compute_srh3(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(reject_given("srh3", "has a fixed depth of 3000 m", {{o.depth_m.has_value(), "depth_m"}},
                           "use srh with depth_m"));
    return compute_srh_field(f, t, o.storm_motion, o.storm_motion_method, 3000.0, o.storm_motion_type);
}

Result<Vec> compute_effective_srh(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto w, read_winds(f, t, true, true));
    WRF_TRY(auto tc, f.temperature_c(t));
    WRF_TRY(auto qv, f.qvapor(t));
    WRF_TRY(auto t2, f.t2_for_opts(t, o));
    WRF_TRY(auto q2, f.q2_for_opts(t, o));
    (void)tc;
    (void)qv;
    (void)t2;
    (void)q2;
    // The effective inflow layer is computed per column; the grid read here supplies each column's
    // base index and top height.
    WRF_TRY(auto eff, effective_inflow_layer_grid(f, t, o));
    const std::size_t ncol = w.ncol;
    // Columns with no layer, or whose top is not above its base (NaN included), are rejected and
    // so keep SRH 0. Otherwise the layer runs from the base index up to the top height.
    auto layer_of = [&eff](std::size_t c, std::size_t& from, double& top) {
        const auto l = eff.layer(c);
        if (!l || !(l->top_height > l->base_height)) return false;
        from = l->base_index;
        top = l->top_height;
        return true;
    };
    // The explicit motion is checked first, so the Bunkers stack is computed only when some path
    // needs it.
    if (o.storm_motion) {
        WRF_TRY(auto m, explicit_motion(*o.storm_motion, ncol));
        return srh_by_column(w, m, layer_of);
    }
    WRF_TRY(auto b, compute_bunkers_columns(f, t, o.storm_motion_method));
    if (o.storm_motion_type) {
        WRF_TRY(auto m, typed_motion(b, *o.storm_motion_type));
        return srh_by_column(w, m, layer_of);
    }
    // Right mover north of the equator (and on it), left mover south of it.
    Vec cu(ncol), cv(ncol);
    const double* lat = w.lat->data();
    for (std::size_t c = 0; c < ncol; ++c) {
        // A latitude of exactly 0 is not below zero, so the equator takes the right mover.
        const bool south = lat[c] < 0.0;
        cu[c] = south ? b.left_u()[c] : b.right_u()[c];
        cv[c] = south ? b.left_v()[c] : b.right_v()[c];
    }
    return srh_by_column(w, Motion{cu.data(), cv.data(), 0.0, 0.0}, layer_of);
}

// A layer whose bottom lies at or above its top has no shear and no mean wind.
Status check_layer_order(const char* row, double bottom, double top) {
    // Equal bounds fail, as do bounds given in reverse order. For example, bottom 1000 and top
    // 1000 is rejected.
    if (bottom < top) return {};
    return WrfError::invalid_param(std::string(row) + " needs bottom_m below top_m, got bottom_m " + fmt_f64(bottom) +
                                   " and top_m " + fmt_f64(top));
}

Result<Vec> compute_bulk_shear(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // Defaults give the 0-6000 m layer, and each bound can be overridden independently.
    const double bottom = o.bottom_m.value_or(0.0), top = o.top_m.value_or(6000.0);
    // Finiteness is checked before order, because comparisons with NaN are always false.
    WRF_CHECK(check_finite("bottom_m", bottom));
    WRF_CHECK(check_finite("top_m", top));
    WRF_CHECK(check_layer_order("bulk_shear", bottom, top));
    return compute_shear_field(f, t, bottom, top);
}

Result<Vec> compute_shear_0_1km(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // Both bounds are fixed; giving either one is an error naming the ones given.
    WRF_CHECK(reject_given("shear_0_1km", "has fixed bounds of 0 and 1000 m",
                           {{o.bottom_m.has_value(), "bottom_m"}, {o.top_m.has_value(), "top_m"}},
                           "use bulk_shear with bottom_m and top_m"));
    return compute_shear_field(f, t, 0.0, 1000.0);
}

Result<Vec> compute_shear_0_6km(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(reject_given("shear_0_6km", "has fixed bounds of 0 and 6000 m",
                           {{o.bottom_m.has_value(), "bottom_m"}, {o.top_m.has_value(), "top_m"}},
                           "use bulk_shear with bottom_m and top_m"));
    return compute_shear_field(f, t, 0.0, 6000.0);
}

Result<Vec> compute_mean_wind(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const double bottom = o.bottom_m.value_or(0.0), top = o.top_m.value_or(6000.0);
    WRF_CHECK(check_finite("bottom_m", bottom));
    WRF_CHECK(check_finite("top_m", top));
    WRF_CHECK(check_layer_order("mean_wind", bottom, top));
    // Rotation is read so that the mean wind is earth-relative. Pressure is not read because the
    // mean is taken over height only.
    WRF_TRY(auto w, read_winds(f, t, true, false));
    const std::size_t ncol = w.ncol;
    // Output is u for every column followed by v for every column.
    Vec out(2 * ncol);
    const auto nc = static_cast<std::int64_t>(ncol);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<WindScratch> s_slot;
        fail.run([&] { s_slot.emplace(w.nz + 1); });
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            if (!s_slot || fail.failed()) continue;
            try {
                WindScratch& s = *s_slot;
                const auto c = static_cast<std::size_t>(ci);
                fill_wind(w, c, s);
                const mw::Wind m = mw::mean_wind(s.u, s.v, s.z, bottom, top);
                out[c] = m.u;
                out[ncol + c] = m.v;
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

Result<Vec> compute_mean_wind_0_6km(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // Index 4 selects the stack's 0-6 km mean-wind planes, not the configurable layer mean of
    // compute_mean_wind.
    return bunkers_pair(f, t, o, "mean_wind_0_6km", 4);
}

Result<Vec> compute_bunkers_rm(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return bunkers_pair(f, t, o, "bunkers_rm", 0);
}

Result<Vec> compute_bunkers_lm(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return bunkers_pair(f, t, o, "bunkers_lm", 2);
}

}  // namespace wrf
