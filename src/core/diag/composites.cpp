/*
 * Computes severe-weather composite indices on the grid from ingredient grids: CAPE stacks, SRH,
 * bulk shear, lapse rates, mean winds, DCAPE, ECAPE and the effective inflow layer. Each registry
 * row fetches its ingredients, checks their lengths with need, then applies a one-column formula
 * from the composites namespace to every column. The 0-6 km shear and the effective bulk wind
 * difference go through the file's per-time cache, so several rows at one time compute them once.
 * Rows that need whole wind profiles read the 3-D fields once with read_profiles and build each
 * column in per-thread WorkerBuffers that are sized before the OpenMP region starts.
 */
#include "core/diag/composites.hpp"
#include "core/diag/ingredients.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include <omp.h>

#include "core/diag/cape.hpp"
#include "core/diag/ecape.hpp"
#include "core/diag/helicity.hpp"
#include "core/diag/indices.hpp"
#include "core/met/composite.hpp"

namespace wrf {

namespace {

using diag::cache_holds;
using diag::need;

using Vec = std::vector<double>;
using Span = std::span<const double>;
using composites::Wind;
namespace mc = met::composite;

// Marks undefined results: short mean-wind pairs, pressure that was not read, and empty
// interpolation input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKnot = 0.514444;  // m/s per knot

// max(x, 0) and min(x, c) whose comparison falls to the constant for NaN.
double pos(double x) { return x > 0.0 ? x : 0.0; }
// In tts this caps ML3CAPE at 150, and an undefined ML3CAPE is taken as 150 rather than NaN.
double at_most(double x, double c) { return x < c ? x : c; }

// ---- Ingredients ----

// 0-6 km bulk shear (m/s), kept for the other composites of this time.
Result<Field> shr6_field(const WrfFile& f, std::size_t t) {
    // Keyed only by name and time because the call reads no options; the layer runs from 0 to 6000
    // m.
    return f.cached("composite_shr6", t, [&] { return compute_shear_field(f, t, 0.0, 6000.0); });
}

// 0-1 km SRH for the options' storm motion. depth_m belongs to other rows and is not read.
Result<Vec> srh1_field(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // 1000.0 is the SRH layer depth in metres; the storm motion, its method and its type are
    // passed through from the options.
    return compute_srh_field(f, t, o.storm_motion, o.storm_motion_method, 1000.0, o.storm_motion_type);
}

// Speeds of a (u grid, v grid) pair: n undefined values when it is short.
Vec vector_speed(const Vec& pair, std::size_t n) {
    // The pair holds n u values followed by n v values. A short pair gives all-NaN speeds instead
    // of an error; wndg, dcp and mmp test for finite inputs and turn those columns into 0.
    Vec out(n, kNaN);
    if (pair.size() < 2 * n) return out;
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(pair[i] * pair[i] + pair[n + i] * pair[n + i]);
    return out;
}

// Mean wind speed between two heights through the mean_wind row.
Result<Vec> mean_wind_speed(const WrfFile& f, std::size_t t, const ComputeOpts& o, double bottom, double top) {
    // A copy, so the fixed layer bounds replace the caller's bottom_m and top_m for this
    // ingredient only.
    ComputeOpts c = o;
    c.bottom_m = bottom;
    c.top_m = top;
    WRF_TRY(auto pair, compute_mean_wind(f, t, c));
    return vector_speed(pair, f.ny() * f.nx());
}

// Lapse rate over [bottom, top] m AGL; used for 0-3 km (WNDG, ESP) and 3-8 km (MMP).
Result<Vec> lapse_between(const WrfFile& f, std::size_t t, const ComputeOpts& o, double bottom, double top) {
    ComputeOpts c = o;
    c.bottom_m = bottom;
    c.top_m = top;
    return compute_lapse_rate(f, t, c);
}

// Model winds, heights and (on request) pressures of one time.
struct Profiles {
    // Threads share these read-only. p and psfc stay empty unless pressure was asked for, and
    // fill_profile tests them before reading.
    Field u, v, z, u10, v10, p, psfc;
    std::size_t nz = 0, ncol = 0;
};

// The size checks are what make fill_profile's index k*ncol + c stay inside the nz*ncol
// level-major arrays.
Result<Profiles> read_profiles(const WrfFile& f, std::size_t t, bool pressure) {
    Profiles w;
    w.nz = f.nz();
    w.ncol = f.ny() * f.nx();
    const std::size_t n3 = w.nz * w.ncol;
    WRF_TRY(w.u, f.u_destag(t));
    WRF_TRY(w.v, f.v_destag(t));
    WRF_TRY(w.z, f.height_agl(t));
    WRF_TRY(w.u10, f.u10(t));
    WRF_TRY(w.v10, f.v10(t));
    WRF_CHECK(need(w.u, n3, "U (destaggered)"));
    WRF_CHECK(need(w.v, n3, "V (destaggered)"));
    WRF_CHECK(need(w.z, n3, "height AGL"));
    WRF_CHECK(need(w.u10, w.ncol, "U10"));
    WRF_CHECK(need(w.v10, w.ncol, "V10"));
    // Only BRI asks for pressure, since only its layer means weight by pressure thickness.
    if (pressure) {
        WRF_TRY(w.p, f.pressure_hpa(t));
        WRF_TRY(w.psfc, f.psfc(t));
        WRF_CHECK(need(w.p, n3, "pressure"));
        WRF_CHECK(need(w.psfc, w.ncol, "PSFC"));
    }
    return w;
}

// Column buffers of every worker, allocated before a parallel region (run
// with workers() threads): the region allocates nothing and cannot throw.
class WorkerBuffers {
public:
    // Worker w owns four consecutive arrays of n values (u, v, z, p). Example: n = 51 with 8
    // threads allocates 4*51*8 = 1632 doubles. workers_ is at least 1.
    explicit WorkerBuffers(std::size_t n)
        : n_(n), workers_(std::max(omp_get_max_threads(), 1)), data_(4 * n * static_cast<std::size_t>(workers_)) {}
    int workers() const { return workers_; }
    std::span<double> array(std::size_t which) {
        // The slot comes from the thread number, so the region must run no more than workers()
        // threads; that is why both parallel regions set num_threads(bufs.workers()).
        const auto w = static_cast<std::size_t>(omp_get_thread_num());
        return {data_.data() + (4 * w + which) * n_, n_};
    }

private:
    std::size_t n_;
    int workers_;
    Vec data_;
};

// One worker's view of a wind column.
struct ColumnBuf {
    std::span<double> u, v, z, p;
    // Constructed inside the parallel region so each thread binds to its own slot.
    explicit ColumnBuf(WorkerBuffers& b) : u(b.array(0)), v(b.array(1)), z(b.array(2)), p(b.array(3)) {}
};

// Grid-relative column c: the 10-m wind at 0 m, then the model levels;
// pressure (hPa) from PSFC up when it was read.
void fill_profile(const Profiles& w, std::size_t c, ColumnBuf& b) {
    // The column has nz+1 levels: index 0 is the 10-m wind placed at 0 m, index k+1 is model level
    // k. PSFC is in Pa and is divided by 100 to match the hPa level pressures.
    b.u[0] = (*w.u10)[c];
    b.v[0] = (*w.v10)[c];
    b.z[0] = 0.0;
    b.p[0] = w.psfc ? (*w.psfc)[c] / 100.0 : kNaN;
    for (std::size_t k = 0; k < w.nz; ++k) {
        const std::size_t i = k * w.ncol + c;
        b.u[k + 1] = (*w.u)[i];
        b.v[k + 1] = (*w.v)[i];
        b.z[k + 1] = (*w.z)[i];
        b.p[k + 1] = w.p ? (*w.p)[i] : kNaN;
    }
}

// One value per column from its grid-relative profile, in parallel.
template <class Fn>
Result<Vec> per_profile(const WrfFile& f, std::size_t t, bool pressure, Fn fn) {
    // Each column writes only its own out slot, so the threads need no locking; fn is called
    // concurrently and must only read shared data.
    WRF_TRY(auto w, read_profiles(f, t, pressure));
    Vec out(w.ncol, 0.0);
    const auto nc = static_cast<std::int64_t>(w.ncol);
    // nz+1 leaves room for the surface level ahead of the model levels.
    WorkerBuffers bufs(w.nz + 1);
#pragma omp parallel num_threads(bufs.workers())
    {
        ColumnBuf b(bufs);
#pragma omp for schedule(static)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            fill_profile(w, c, b);
            out[c] = fn(c, b);
        }
    }
    return out;
}

Result<Field> ebwd_field(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The lake part keeps results for different lake_interp settings apart; the time goes to
    // cached separately.
    const std::string key = "composite_ebwd_" + lake_key_part(o.lake_interp);
    return f.cached(key.c_str(), t, [&]() -> Result<Vec> {
        WRF_TRY(auto eff, effective_inflow_layer_grid(f, t, o));
        // Wind difference between the effective-layer base and the point halfway from base to EL.
        // Example: base 0 m, EL 10000 m gives mid 5000 m and the shear magnitude from 0 m to 5000
        // m. A column with no layer, no EL, or an EL that is not above the base (NaN included)
        // gets 0.
        return per_profile(f, t, false, [&eff](std::size_t c, const ColumnBuf& b) {
            const auto l = eff.layer(c);
            if (!l || !l->el_height) return 0.0;
            const double base = l->base_height, el = *l->el_height;
            if (!(el > base)) return 0.0;
            const double mid = base + (el - base) / 2.0;
            // Catches the case where base and mid come out equal in floating point, so the two
            // interpolated winds would be taken at one height.
            if (base >= mid) return 0.0;
            const Wind lo = composites::interp_wind_at_height(b.u, b.v, b.z, base);
            const Wind hi = composites::interp_wind_at_height(b.u, b.v, b.z, mid);
            return std::hypot(hi.u - lo.u, hi.v - lo.v);
        });
    });
}

// MLCAPE, MLCIN, ML LCL (no height limit), ML3CAPE, SBCIN (caller's top_m),
// SRH1 and SHR6.
struct Tornadic {
    // ml and ml3 differ only in the 3000 m height limit; sb is read only for its CIN.
    CapeStack ml, ml3, sb;
    Vec srh1;
    Field shr6;
};

// sb takes the caller's top_m while both ML stacks ignore it. The SRH and shear lengths are
// checked here; the CAPE stacks come from compute_cape_fields.
Result<Tornadic> tornadic_components(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto ml, compute_cape_fields(f, t, "ml", std::nullopt, o.lake_interp));
    WRF_TRY(auto ml3, compute_cape_fields(f, t, "ml", 3000.0, o.lake_interp));
    WRF_TRY(auto sb, compute_cape_fields(f, t, "sb", o.top_m, o.lake_interp));
    WRF_TRY(auto srh1, srh1_field(f, t, o));
    WRF_TRY(auto shr6, shr6_field(f, t));
    const std::size_t ncol = f.ny() * f.nx();
    WRF_CHECK(need(srh1, ncol, "SRH"));
    WRF_CHECK(need(shr6, ncol, "shear"));
    return Tornadic{std::move(ml), std::move(ml3), std::move(sb), std::move(srh1), std::move(shr6)};
}

// fn receives MLCAPE, MLCIN, ML LCL, ML3CAPE, SBCIN, SRH1 and SHR6 in that order, which is the
// parameter order of tehi and tts.
template <class Fn>
Result<Vec> tornadic(const WrfFile& f, std::size_t t, const ComputeOpts& o, Fn fn) {
    WRF_TRY(auto k, tornadic_components(f, t, o));
    const std::size_t ncol = f.ny() * f.nx();
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c)
        out[c] = fn(k.ml.cape()[c], k.ml.cin()[c], k.ml.lcl()[c], k.ml3.cape()[c], k.sb.cin()[c], k.srh1[c],
                    (*k.shr6)[c]);
    return out;
}

// Surface CAPE and LCL come with no height limit whatever top_m says; SRH uses the options' storm
// motion.
Result<Vec> stp_fixed_grid(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto sb, compute_cape_fields(f, t, "sb", std::nullopt, o.lake_interp));
    WRF_TRY(auto srh1, srh1_field(f, t, o));
    WRF_TRY(auto shr6, shr6_field(f, t));
    const std::size_t ncol = f.ny() * f.nx();
    WRF_CHECK(need(srh1, ncol, "SRH"));
    WRF_CHECK(need(shr6, ncol, "shear"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c)
        out[c] = composites::stp_fixed(sb.cape()[c], sb.lcl()[c], srh1[c], (*shr6)[c]);
    return out;
}

// ebwd_field reads the same effective-layer grid, so the second request here comes out of the
// per-time cache.
Result<Vec> stp_effective_grid(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto ml, compute_cape_fields(f, t, "ml", std::nullopt, o.lake_interp));
    WRF_TRY(auto esrh, compute_effective_srh(f, t, o));
    WRF_TRY(auto ebwd, ebwd_field(f, t, o));
    WRF_TRY(auto eff, effective_inflow_layer_grid(f, t, o));
    const std::size_t ncol = f.ny() * f.nx();
    WRF_CHECK(need(esrh, ncol, "effective SRH"));
    WRF_CHECK(need(ebwd, ncol, "EBWD"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c) {
        // base_index counts levels in the surface-augmented column, so 0 means the layer starts at
        // the ground; elevated layers and columns without a layer give 0.
        const auto l = eff.layer(c);
        // Only a surface-based inflow layer can feed a tornado.
        out[c] = (l && l->base_index == 0)
                     ? composites::stp_effective(ml.cape()[c], ml.lcl()[c], ml.cin()[c], esrh[c], (*ebwd)[c])
                     : 0.0;
    }
    return out;
}

}  // namespace

// ---- One column ----

namespace composites {

double shear_term(double s) {
    if (s < 12.5) return 0.0;
    if (s >= 30.0) return 1.5;
    return s / 20.0;
}

// From 2000 m up gives 0, at or below 1000 m gives 1, and in between it falls linearly; e.g. 1500
// m gives 0.5. NaN stays NaN.
double lcl_term(double h) {
    if (h >= 2000.0) return 0.0;
    if (h <= 1000.0) return 1.0;
    return (2000.0 - h) / 1000.0;
}

// Example: SBCAPE 3000 (2), LCL 1000 m (1), SRH 300 (2), shear 25 (1.25) gives 5.0. Negative CAPE
// or SRH zero the product through pos, but a NaN from lcl_term or shear_term carries into the
// result.
double stp_fixed(double sbcape, double sblcl, double srh1, double shr6) {
    return pos(sbcape / 1500.0) * lcl_term(sblcl) * pos(srh1 / 150.0) * shear_term(shr6);
}

// CIN term: -50 gives 1, -125 gives 0.5, -200 or below gives 0. The isnan test keeps an undefined
// CIN undefined; the clamp alone would turn NaN into 0.
double stp_effective(double mlcape, double mllcl, double mlcin, double esrh, double ebwd) {
    const double x = (mlcin + 200.0) / 150.0;
    const double cin = std::isnan(x) ? x : std::min(1.0, std::max(0.0, x));
    return pos(mlcape / 1500.0) * lcl_term(mllcl) * pos(esrh / 150.0) * shear_term(ebwd) * cin;
}

// Shear term: below 10 gives 0, above 20 gives 1, else ebwd/20 (15 gives 0.75). CIN term: above
// -40 gives 1, else -40/MUCIN (-80 gives 0.5). Example: MUCAPE 2000, ESRH 100, EBWD 25, MUCIN -20
// gives 2*2*1*1 = 4.
double scp(double mucape, double mucin, double esrh, double ebwd) {
    const double s = ebwd < 10.0 ? 0.0 : (ebwd > 20.0 ? 1.0 : ebwd / 20.0);
    // An undefined MUCIN would otherwise make the term 4000.
    const double k = (!std::isfinite(mucin) || mucin > -40.0) ? 1.0 : -40.0 / std::min(mucin, -0.01);
    return pos(mucape / 1000.0) * pos(esrh / 50.0) * s * k;
}

namespace {
// Zeroes a negative value, an ML LCL above 1700 m, MLCIN below -100 or SBCIN below -200; NaN
// inputs fail every test and pass the value through.
double tornadic_gate(double v, double mlcin, double mllcl, double sbcin) {
    if (v < 0.0 || mllcl > 1700.0 || mlcin < -100.0 || sbcin < -200.0) return 0.0;
    return v;
}
}  // namespace

// Factor is 1 when MLCAPE exceeds 1500, else 1.5 when ML3CAPE exceeds 300, else ML3CAPE/200.
// Example: MLCAPE 2000, SRH1 200, shear 20 gives 1 * 2.5 * 1.0 = 2.5 before the gate.
double tehi(double mlcape, double mlcin, double mllcl, double ml3cape, double sbcin, double srh1, double shr6) {
    const double e = mlcape > 1500.0 ? 1.0 : (ml3cape > 300.0 ? 1.5 : ml3cape / 200.0);
    return tornadic_gate(e * (mlcape * srh1 / 160000.0) * shear_term(shr6), mlcin, mllcl, sbcin);
}

// Factor is 1 below MLCAPE 2000, 1.5 above 3000, else MLCAPE/2000. Example: MLCAPE 1000, ML3CAPE
// 200 (capped to 150), SRH1 260, shear 20 gives 150*260/6500 = 6.
double tts(double mlcape, double mlcin, double mllcl, double ml3cape, double sbcin, double srh1, double shr6) {
    const double k = mlcape < 2000.0 ? 1.0 : (mlcape > 3000.0 ? 1.5 : mlcape / 2000.0);
    return tornadic_gate(k * (at_most(ml3cape, 150.0) * srh1 / 6500.0) * shear_term(shr6), mlcin, mllcl, sbcin);
}

// Piecewise terms: CIN 0 at -200, 1 from -50; ML3CAPE 2 from 100, else /50; lapse 0 to 4.5, 2 from
// 8.5, else (lr-4.5)/2 (6.5 gives 1); LCL 1 to 750 m, 0 from 1750 m; shear 0 to 20, 1.5 from 45,
// else /30. A NaN input that passes these tests stays NaN.
double vtp_mod(double mlcape, double mlcin, double mllcl, double ml3cape, double esrh, double ebwd, double lr75) {
    const double cin = mlcin <= -200.0 ? 0.0 : (mlcin >= -50.0 ? 1.0 : (mlcin + 200.0) / 150.0);
    const double cape3 = ml3cape >= 100.0 ? 2.0 : ml3cape / 50.0;
    const double lapse = lr75 <= 4.5 ? 0.0 : (lr75 >= 8.5 ? 2.0 : (lr75 - 4.5) * 0.5);
    const double lcl = mllcl >= 1750.0 ? 0.0 : (mllcl <= 750.0 ? 1.0 : (1750.0 - mllcl) / 750.0);
    const double shear = ebwd <= 20.0 ? 0.0 : (ebwd >= 45.0 ? 1.5 : ebwd / 30.0);
    return cin * cape3 * lapse * lcl * shear * mlcape / 1700.0 * esrh / 250.0;
}

// Any non-finite input, a negative freezing level, or a non-positive lapse rate or CAPE gives 0.
// Example: MUCAPE 2600, MR 12, LR 7, T500 -15, shear 20 gives 2600*12*7*15*20/42000000 = 1.56,
// with no reduction since CAPE, lapse and freezing level are above their thresholds.
double ship(double mucape, double mr, double lr75, double t500, double shr6, double frz) {
    for (double x : {mucape, mr, lr75, t500, shr6, frz})
        if (!std::isfinite(x)) return 0.0;
    if (frz < 0.0 || lr75 <= 0.0 || mucape <= 0.0) return 0.0;
    double v = mucape * std::clamp(mr, 11.0, 13.6) * lr75 * (-std::min(t500, -5.5)) * std::clamp(shr6, 7.0, 27.0) /
               42000000.0;
    if (mucape < 1300.0) v *= mucape / 1300.0;
    if (lr75 < 5.8) v *= lr75 / 5.8;
    if (frz < 2400.0) v *= frz / 2400.0;
    if (!std::isfinite(v)) return 0.0;
    return std::max(v, 0.0);
}

// Example: shear 10 gives d = 50 and SBCAPE 1500 gives 30. A shear under about 0.45 (d at most
// 0.1) or a NaN shear gives 0.
double bri(double sbcape, double shear) {
    const double d = 0.5 * shear * shear;
    return d > 0.1 ? sbcape / d : 0.0;
}

// Shear and mean wind are converted from m/s to knots; each term is 1 at DCAPE 980, MUCAPE 2000,
// shear 20 kt and mean wind 16 kt (0.0625 = 1/16).
double dcp(double dcape, double mucape, double shr6, double mw6) {
    for (double x : {dcape, mucape, shr6, mw6})
        if (!std::isfinite(x)) return 0.0;
    return pos(dcape / 980.0) * pos(mucape / 2000.0) * pos((shr6 / kKnot) / 20.0) * pos((mw6 / kKnot) * 0.0625);
}

// Example: ML3CAPE 100 and lapse 8 give 2*1 = 2; MLCAPE under 250 or lapse under 7 gives 0.
double esp(double ml3cape, double mlcape, double lr03) {
    for (double x : {ml3cape, mlcape, lr03})
        if (!std::isfinite(x)) return 0.0;
    if (mlcape < 250.0 || lr03 < 7.0) return 0.0;
    return (ml3cape / 50.0) * (lr03 - 7.0);
}

// CIN term: MLCIN floored at -50, so 0 gives 1.25 and -50 or below gives 0. Example: MLCAPE 2000,
// lapse 9, mean wind 15, MLCIN -10 gives 1*1*1*1 = 1.
double wndg(double mlcape, double mlcin, double lr03, double mw) {
    for (double x : {mlcape, mlcin, lr03, mw})
        if (!std::isfinite(x)) return 0.0;
    const double lapse = lr03 < 7.0 ? 0.0 : lr03 / 9.0;
    return (mlcape / 2000.0) * lapse * (mw / 15.0) * ((std::max(mlcin, -50.0) + 50.0) / 40.0);
}

// Logistic curve 1/(1+e^x). Example: shear 30, lapse 7, MUCAPE 2000, mean 20 gives x = -1.131 and
// about 0.76.
double mmp(double mucape, double shear, double lapse, double mean) {
    for (double x : {mucape, shear, lapse, mean})
        if (!std::isfinite(x)) return 0.0;
    if (mucape < 100.0) return 0.0;
    double x = 13.0;
    x += -0.0459 * shear;
    x += -1.16 * lapse;
    x += -0.000617 * mucape;
    x += -0.17 * mean;
    return 1.0 / (1.0 + std::exp(x));
}

// Linear between the first pair of levels with z[i] <= h < z[i+1]; e.g. z 0 and 500 with u 10 and
// 20 gives 15 at h = 250. At or below the bottom it returns the first level, otherwise (above the
// top, exactly at it, or NaN h) the last.
Wind interp_wind_at_height(Span u, Span v, Span z, double h) {
    const std::size_t n = std::min({u.size(), v.size(), z.size()});
    if (n == 0) return {kNaN, kNaN};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (z[i] <= h && h < z[i + 1]) {
            const double w = (h - z[i]) / (z[i + 1] - z[i]);
            return {u[i] + (u[i + 1] - u[i]) * w, v[i] + (v[i + 1] - v[i]) * w};
        }
    }
    if (z[0] >= h) return {u[0], v[0]};
    return {u[n - 1], v[n - 1]};
}

// Same bracketing and end cases as interp_wind_at_height, for one scalar.
double interp_scalar_at_height(Span z, Span f, double h) {
    const std::size_t n = std::min(z.size(), f.size());
    if (n == 0) return kNaN;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (z[i] <= h && h < z[i + 1]) return f[i] + (f[i + 1] - f[i]) * (h - z[i]) / (z[i + 1] - z[i]);
    }
    if (z[0] >= h) return f[0];
    return f[n - 1];
}

// Trapezoids between the value at 0 m, each level strictly inside (0, top), and the value at top,
// each weighted by its pressure thickness. Example: 1000-950 hPa with mean u 10 and 950-900 hPa
// with mean u 20 gives 15. With no positive total weight (e.g. pressures all NaN) the wind at 0 m
// is returned.
Wind pressure_weighted_layer_mean(Span u, Span v, Span z, Span p, double top) {
    const std::size_t n = std::min({u.size(), v.size(), z.size(), p.size()});
    const Wind bottom = interp_wind_at_height(u, v, z, 0.0);
    double pu = bottom.u, pv = bottom.v, pp = interp_scalar_at_height(z, p, 0.0);
    double su = 0.0, sv = 0.0, se = 0.0;
    auto step = [&](double cu, double cv, double cp) {
        const double e = std::fabs(pp - cp);
        su += 0.5 * (pu + cu) * e;
        sv += 0.5 * (pv + cv) * e;
        se += e;
        pu = cu;
        pv = cv;
        pp = cp;
    };
    for (std::size_t i = 0; i < n; ++i)
        if (z[i] > 0.0 && z[i] < top) step(u[i], v[i], p[i]);
    const Wind w = interp_wind_at_height(u, v, z, top);
    step(w.u, w.v, interp_scalar_at_height(z, p, top));
    if (!(se > 0.0)) return bottom;
    return {su / se, sv / se};
}

// Largest wind difference between any level in 0-1000 m and any level in 6000-10000 m, both
// inclusive; NaN when no pair exists, e.g. a column that ends below 6000 m.
double max_bulk_shear(Span u, Span v, Span z) {
    const std::size_t n = std::min({u.size(), v.size(), z.size()});
    double best = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(z[i] >= 0.0 && z[i] <= 1000.0)) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (!(z[j] >= 6000.0 && z[j] <= 10000.0)) continue;
            const double s = std::hypot(u[j] - u[i], v[j] - v[i]);
            if (std::isnan(best) || s > best) best = s;
        }
    }
    return best;
}

// Angle in degrees between storm motion minus surface wind and 500-m wind minus surface wind; e.g.
// (1,0) and (0,1) give 90. The clamp keeps rounding from pushing the cosine past 1, and a
// near-zero vector gives 0.
double critical_angle(Wind storm, Wind surface, Wind at_500m) {
    const double au = storm.u - surface.u, av = storm.v - surface.v;
    const double bu = at_500m.u - surface.u, bv = at_500m.v - surface.v;
    const double na = std::hypot(au, av), nb = std::hypot(bu, bv);
    if (na < 1e-10 || nb < 1e-10) return 0.0;
    return std::acos(std::clamp((au * bu + av * bv) / (na * nb), -1.0, 1.0)) * 57.29577951308232;
}

}  // namespace composites

// ---- Registry rows ----

Result<Vec> compute_stp(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return stp_fixed_grid(f, t, o); }

Result<Vec> compute_stp_effective(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stp_effective_grid(f, t, o);
}

// Only the exact text "effective" selects the effective form; any other value or none gives the
// fixed form.
Result<Vec> compute_stp_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    if (o.layer_type && *o.layer_type == "effective") return stp_effective_grid(f, t, o);
    return stp_fixed_grid(f, t, o);
}

// Most-unstable stack with no height limit; the parallel loop writes disjoint out slots and only
// reads the ingredients.
Result<Vec> compute_scp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto mu, compute_cape_fields(f, t, "mu", std::nullopt, o.lake_interp));
    WRF_TRY(auto esrh, compute_effective_srh(f, t, o));
    WRF_TRY(auto ebwd, ebwd_field(f, t, o));
    const std::size_t ncol = f.ny() * f.nx();
    WRF_CHECK(need(esrh, ncol, "effective SRH"));
    WRF_CHECK(need(ebwd, ncol, "EBWD"));
    Vec out(ncol);
    const auto nc = static_cast<std::int64_t>(ncol);
#pragma omp parallel for schedule(static)
    for (std::int64_t ci = 0; ci < nc; ++ci) {
        const auto c = static_cast<std::size_t>(ci);
        out[c] = composites::scp(mu.cape()[c], mu.cin()[c], esrh[c], (*ebwd)[c]);
    }
    return out;
}

// The SRH depth defaults to 1000 m but the caller may set another.
Result<Vec> compute_ehi(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto sb, compute_cape_fields(f, t, "sb", std::nullopt, o.lake_interp));
    ComputeOpts c = o;
    c.depth_m = o.depth_m.value_or(1000.0);
    WRF_TRY(auto srh, compute_srh(f, t, c));
    return mc::compute_ehi(sb.cape(), srh);
}

// The ECAPE ingredient takes the parcel and storm-motion options but no layer
// bounds and no storm_motion_method (its storm motion is a named mover or an
// explicit vector): those options belong to the SRH ingredient.
static ComputeOpts ecape_ingredient_opts(const ComputeOpts& o, const char* parcel) {
    // The default parcel applies only when the caller gave none.
    ComputeOpts c = o;
    if (!c.parcel_type) c.parcel_type = parcel;
    c.depth_m.reset();
    c.storm_motion_method.reset();
    c.top_m.reset();
    c.bottom_m.reset();
    c.bottom_p.reset();
    c.top_p.reset();
    return c;
}

// SRH gets the caller's full options, storm_motion_method included, which the ECAPE ingredient
// does not.
Result<Vec> compute_ecape_ehi(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto e, compute_ecape_fields(f, t, ecape_ingredient_opts(o, "sb")));
    ComputeOpts c = o;
    c.depth_m = o.depth_m.value_or(1000.0);
    WRF_TRY(auto srh, compute_srh(f, t, c));
    return mc::compute_ehi(e.ecape(), srh);
}

Result<Vec> compute_ecape_scp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto e, compute_ecape_fields(f, t, ecape_ingredient_opts(o, "mu")));
    WRF_TRY(auto esrh, compute_effective_srh(f, t, o));
    WRF_TRY(auto ebwd, ebwd_field(f, t, o));
    return mc::compute_scp(e.ecape(), esrh, *ebwd);
}

Result<Vec> compute_tehi(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return tornadic(f, t, o, composites::tehi);
}

Result<Vec> compute_tts(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return tornadic(f, t, o, composites::tts);
}

Result<Vec> compute_vtp_mod(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto ml, compute_cape_fields(f, t, "ml", std::nullopt, o.lake_interp));
    WRF_TRY(auto ml3, compute_cape_fields(f, t, "ml", 3000.0, o.lake_interp));
    WRF_TRY(auto esrh, compute_effective_srh(f, t, o));
    WRF_TRY(auto ebwd, ebwd_field(f, t, o));
    WRF_TRY(auto lr75, compute_lapse_rate_700_500(f, t, o));
    const std::size_t ncol = f.ny() * f.nx();
    WRF_CHECK(need(esrh, ncol, "effective SRH"));
    WRF_CHECK(need(ebwd, ncol, "EBWD"));
    WRF_CHECK(need(lr75, ncol, "lapse rate"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c)
        out[c] = composites::vtp_mod(ml.cape()[c], ml.cin()[c], ml.lcl()[c], ml3.cape()[c], esrh[c], (*ebwd)[c],
                                     lr75[c]);
    return out;
}

// Copies the cached grid so the caller owns its result and the cache entry stays unchanged.
Result<Vec> compute_effective_bulk_wind_difference(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto e, ebwd_field(f, t, o));
    return Vec(*e);
}

Result<Vec> compute_critical_angle(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto w, read_profiles(f, t, false));
    WRF_TRY(auto sina, f.sinalpha(t));
    WRF_TRY(auto cosa, f.cosalpha(t));
    WRF_TRY(auto lat, f.xlat(t));
    WRF_CHECK(need(sina, ncol, "SINALPHA"));
    WRF_CHECK(need(cosa, ncol, "COSALPHA"));
    WRF_CHECK(need(lat, ncol, "XLAT"));
    // Storm motion per column: the explicit one, the named mover, or the
    // Bunkers mover of the column's hemisphere.
    const double *mu = nullptr, *mv = nullptr;
    // hu, hv and b live at function scope because mu and mv may point into them during the
    // parallel loop below; cu and cv are used only when mu stays null.
    double cu = 0.0, cv = 0.0;
    Vec hu, hv;
    BunkersStack b;
    if (o.storm_motion) {
        if (const auto* uni = std::get_if<StormMotionUniform>(&*o.storm_motion)) {
            cu = uni->u;
            cv = uni->v;
        } else {
            const auto& g = std::get<StormMotionGrid>(*o.storm_motion);
            if (g.u.size() != ncol || g.v.size() != ncol)
                return WrfError::invalid_param("storm_motion grids must hold " + std::to_string(ncol) +
                                               " values each, got " + std::to_string(g.u.size()) + " and " +
                                               std::to_string(g.v.size()));
            mu = g.u.data();
            mv = g.v.data();
        }
    } else {
        // With no explicit storm motion, a named type picks a Bunkers grid pair: 0/1 right mover,
        // 2/3 left mover, 4/5 mean wind.
        WRF_TRY(b, compute_bunkers_columns(f, t, o.storm_motion_method));
        const std::string type = o.storm_motion_type.value_or("");
        if (type == "bunkers_rm" || type == "bunkers_lm" || type == "mean_wind") {
            const std::size_t g = type == "bunkers_rm" ? 0 : (type == "bunkers_lm" ? 2 : 4);
            mu = b.grid(g).data();
            mv = b.grid(g + 1).data();
        } else {
            // No type or an unknown one: the right mover where latitude is zero or above, the left
            // mover where it is negative.
            hu.resize(ncol);
            hv.resize(ncol);
            for (std::size_t c = 0; c < ncol; ++c) {
                const bool south = (*lat)[c] < 0.0;
                hu[c] = south ? b.left_u()[c] : b.right_u()[c];
                hv[c] = south ? b.left_v()[c] : b.right_v()[c];
            }
            mu = hu.data();
            mv = hv.data();
        }
    }
    Vec out(ncol, 0.0);
    const auto nc = static_cast<std::int64_t>(ncol);
    WorkerBuffers bufs(nz + 1);
#pragma omp parallel num_threads(bufs.workers())
    {
        ColumnBuf col(bufs);
#pragma omp for schedule(static)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            fill_profile(w, c, col);
            const double ca = (*cosa)[c];
            // The sine's sign is flipped in the southern hemisphere before each level's wind is
            // rotated by the map angle.
            const double sa = (*lat)[c] < 0.0 ? -(*sina)[c] : (*sina)[c];
            // k runs to nz inclusive because the column holds nz+1 levels with the surface first.
            for (std::size_t k = 0; k <= nz; ++k) {
                const double u = col.u[k], v = col.v[k];
                col.u[k] = u * ca - v * sa;
                col.v[k] = v * ca + u * sa;
            }
            // mu is null only for a uniform storm motion.
            const Wind storm = mu ? Wind{mu[c], mv[c]} : Wind{cu, cv};
            const Wind w500 = composites::interp_wind_at_height(col.u, col.v, col.z, 500.0);
            out[c] = composites::critical_angle(storm, Wind{col.u[0], col.v[0]}, w500);
        }
    }
    return out;
}

Result<Vec> compute_ship(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto mu, compute_cape_fields(f, t, "mu", std::nullopt, o.lake_interp));
    WRF_TRY(auto mr, mu_parcel_mixing_ratio_field(f, t, o));
    WRF_TRY(auto lr75, compute_lapse_rate_700_500(f, t, o));
    WRF_TRY(auto tc, f.temperature_c(t));
    WRF_TRY(auto p, f.pressure_hpa(t));
    WRF_CHECK(need(tc, nz * ncol, "temperature"));
    WRF_CHECK(need(p, nz * ncol, "pressure"));
    // Temperature on the 500 hPa surface from the level temperature and pressure grids.
    const Vec t500 = mc::interp_to_pressure_level(*tc, *p, 500.0, f.nx(), f.ny(), nz);
    WRF_TRY(auto shr6, shr6_field(f, t));
    WRF_TRY(auto frz, compute_freezing_level(f, t, o));
    WRF_CHECK(need(mr, ncol, "mixing ratio"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c)
        out[c] = composites::ship(mu.cape()[c], (*mr)[c], lr75[c], t500[c], (*shr6)[c], frz[c]);
    return out;
}

Result<Vec> compute_bri(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto sb, compute_cape_fields(f, t, "sb", std::nullopt, o.lake_interp));
    const Span cape = sb.cape();
    // The span is captured by value; it points into sb, which outlives the per_profile call.
    return per_profile(f, t, true, [cape](std::size_t c, const ColumnBuf& b) {
        // Shear is the difference of the 0-6000 m and 0-500 m pressure-weighted mean winds, so
        // pressure is read (true).
        const Wind deep = composites::pressure_weighted_layer_mean(b.u, b.v, b.z, b.p, 6000.0);
        const Wind low = composites::pressure_weighted_layer_mean(b.u, b.v, b.z, b.p, 500.0);
        return composites::bri(cape[c], std::hypot(deep.u - low.u, deep.v - low.v));
    });
}

Result<Vec> compute_dcp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    WRF_TRY(auto dcape, dcape_field(f, t, o));
    WRF_TRY(auto mu, compute_cape_fields(f, t, "mu", o.top_m, o.lake_interp));
    WRF_TRY(auto shr6, shr6_field(f, t));
    // The 0-6 km mean wind is the Bunkers mean: it takes the method, never a storm motion.
    ComputeOpts mw_opts = o;
    mw_opts.storm_motion.reset();
    mw_opts.storm_motion_type.reset();
    WRF_TRY(auto mw_pair, compute_mean_wind_0_6km(f, t, mw_opts));
    const Vec mw6 = vector_speed(mw_pair, ncol);
    WRF_CHECK(need(dcape, ncol, "DCAPE"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c) out[c] = composites::dcp((*dcape)[c], mu.cape()[c], (*shr6)[c], mw6[c]);
    return out;
}

Result<Vec> compute_wndg(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    // ML stack with the caller's top_m; mean wind speed over 1000-3500 m and lapse rate over 0-3
    // km.
    WRF_TRY(auto ml, compute_cape_fields(f, t, "ml", o.top_m, o.lake_interp));
    WRF_TRY(auto lr03, lapse_between(f, t, o, 0.0, 3000.0));
    WRF_TRY(auto mw, mean_wind_speed(f, t, o, 1000.0, 3500.0));
    WRF_CHECK(need(lr03, ncol, "lapse rate"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c) out[c] = composites::wndg(ml.cape()[c], ml.cin()[c], lr03[c], mw[c]);
    return out;
}

Result<Vec> compute_esp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    // ML3CAPE is fixed to 3000 m while the MLCAPE gate uses the caller's top_m.
    WRF_TRY(auto ml3, compute_cape_fields(f, t, "ml", 3000.0, o.lake_interp));
    WRF_TRY(auto ml, compute_cape_fields(f, t, "ml", o.top_m, o.lake_interp));
    WRF_TRY(auto lr03, lapse_between(f, t, o, 0.0, 3000.0));
    WRF_CHECK(need(lr03, ncol, "lapse rate"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c) out[c] = composites::esp(ml3.cape()[c], ml.cape()[c], lr03[c]);
    return out;
}

Result<Vec> compute_mmp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    WRF_TRY(auto mu, compute_cape_fields(f, t, "mu", o.top_m, o.lake_interp));
    // Per-column maximum of the low-to-deep level wind differences, from unrotated model winds.
    WRF_TRY(auto shear, per_profile(f, t, false, [](std::size_t, const ColumnBuf& b) {
                return composites::max_bulk_shear(b.u, b.v, b.z);
            }));
    WRF_TRY(auto lapse, lapse_between(f, t, o, 3000.0, 8000.0));
    WRF_TRY(auto mean, mean_wind_speed(f, t, o, 3000.0, 12000.0));
    WRF_CHECK(need(lapse, ncol, "lapse rate"));
    Vec out(ncol);
    for (std::size_t c = 0; c < ncol; ++c) out[c] = composites::mmp(mu.cape()[c], shear[c], lapse[c], mean[c]);
    return out;
}

}  // namespace wrf
