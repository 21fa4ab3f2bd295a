/*
 * Derives simulated radar reflectivity (per point and as the column maximum), cloud-top
 * temperature and low, mid and high cloud cover from the hydrometeor mixing ratios of one time
 * step. dbz_inputs and cloud_inputs read the fields once. Thermo supplies temperature and pressure
 * either from cached fields or point by point from the raw variables, so the per-point formula
 * refl::dbz_point can run inside parallel loops without full-size intermediates. A hydrometeor
 * variable that cannot be read is held as an empty Hydro and reads as zero through at(). Grids are
 * level-major, index k * ny * nx + j * nx + i.
 */
#include "core/diag/reflectivity.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace wrf {

namespace {

using Vec = std::vector<double>;

constexpr double kRd = constants::kRdWrfPython;
constexpr double kEps = constants::kEpsilon;
constexpr double kFreeze = constants::kZeroCelsius;
// Per-species reflectivity factors used by dbz_point; the wet pair replaces the dry pair above
// freezing when liqskin is set.
constexpr double kRainFactor = 546160414212904.06;
constexpr double kWetSnowFactor = 307128571094994.44;
constexpr double kWetGraupelFactor = 434345390634810.44;
constexpr double kDrySnowFactor = 68796799925278.76;
constexpr double kDryGraupelFactor = 97293367502197.55;
// Fixed intercepts of rain, snow and graupel, used when varint is off; dbz_point only ever uses
// them raised to 0.75.
constexpr double kN0Rain = 8.0e6;
constexpr double kN0Snow = 2.0e7;
constexpr double kN0Graupel = 4.0e6;
// Smallest Z that gets a logarithm; anything at or below it reports kFloorDbz, 10 log10(0.001) =
// -30 dBZ.
constexpr double kZFloor = 0.001;
// Condensate (kg/kg) above which a level counts as cloudy in both cloud diagnostics.
constexpr double kCloudyQ = 1.0e-6;
// Cloud-top temperature (degC) of clear columns when neither TSK nor T2 can be read at the plane's
// size.
constexpr double kDefaultSurfaceC = 40.0;
// Below this many points the OpenMP loops run serially.
constexpr std::int64_t kParallelMin = 50000;

// x^0.75 and x^1.75 through square roots: much cheaper than pow and vectorisable.
inline double pow075(double x) { return std::sqrt(x * std::sqrt(x)); }
// For x = 16, pow075 gives sqrt(16 * 4) = 8 and pow175 gives 16 * 8 = 128.
inline double pow175(double x) { return x * pow075(x); }

// The fixed intercepts are raised once at start-up, so the default path of dbz_point spends no
// square roots on them.
const double kN0Rain075 = pow075(kN0Rain);
const double kN0Snow075 = pow075(kN0Snow);
const double kN0Graupel075 = pow075(kN0Graupel);
const double kFloorDbz = 10.0 * std::log10(kZFloor);

// An optional hydrometeor field; a missing one reads as zero.
struct Hydro {
    // Empty when the variable could not be read; data() is then null, which at() turns into zeros.
    std::optional<Vec> v;
    const double* data() const { return v ? v->data() : nullptr; }
    bool present() const { return v.has_value(); }
};

// A null pointer stands for an absent field, and every index of it reads as 0.
inline double at(const double* p, std::size_t i) { return p ? p[i] : 0.0; }

// Reads a hydrometeor variable; any read failure gives "absent", a wrong size is an error.
Result<Hydro> read_hydro(const WrfFile& f, std::size_t t, const char* name, std::size_t n) {
    auto r = f.read_var(name, t);
    // Any read error is swallowed, so a file without this species still gives reflectivity.
    if (!r.ok()) return Hydro{};
    // A readable field of the wrong size is reported as a mismatch, unlike absence.
    if (r->size() != n)
        return WrfError::dim_mismatch(std::string(name) + " has " + std::to_string(r->size()) + " values, expected " +
                                      std::to_string(n));
    return Hydro{std::move(r).value()};
}

// Only a short field fails; a longer one is accepted and only its first n values are used.
Status need_at_least(const Field& v, std::size_t n, const char* what) {
    if (v->size() < n)
        return WrfError::dim_mismatch(std::string(what) + " has " + std::to_string(v->size()) +
                                      " values, expected at least " + std::to_string(n));
    return {};
}

// Temperature (K) and pressure (Pa) at mass points: the cached fields when this time step
// already has them, else derived point by point from T, P and PB with the accessors' arithmetic,
// which spares the full-size pressure, theta and temperature intermediates.
struct Thermo {
    // The fields are held so that the raw pointers tk and p stay valid for the life of the Thermo.
    Field tk_field, p_field;
    Vec th, pp, pb;
    // Either tk and p (cached path) or T, P and PB (raw path) are set; cached() tells which.
    const double *tk = nullptr, *p = nullptr, *T = nullptr, *P = nullptr, *PB = nullptr;

    bool cached() const { return tk != nullptr; }
    double pressure(std::size_t m) const { return cached() ? p[m] : P[m] + PB[m]; }
    double temperature(std::size_t m) const {
        // Raw path: potential temperature is the perturbation T plus 300 K, scaled by a power of p
        // / 100000 Pa; e.g. T = 0 at p = 100000 Pa gives 300 K.
        return cached() ? tk[m] : (T[m] + 300.0) * std::pow((P[m] + PB[m]) / 100000.0, 0.2857142857);
    }
};

Result<Thermo> thermo(const WrfFile& f, std::size_t t, std::size_t n) {
    Thermo th;
    // The cached path needs both fields; if only one is cached, the raw path is used.
    th.tk_field = f.cached_field(cache_key("temp", t));
    th.p_field = f.cached_field(cache_key("pressure", t));
    if (th.tk_field && th.p_field) {
        WRF_CHECK(need_at_least(th.tk_field, n, "temperature"));
        WRF_CHECK(need_at_least(th.p_field, n, "full pressure"));
        th.tk = th.tk_field->data();
        th.p = th.p_field->data();
        return th;
    }
    // A lone cached field is released rather than held; tk stays null, so cached() is false.
    th.tk_field.reset();
    th.p_field.reset();
    // WRF_TRY returns on the first read error, so these thermodynamic fields are required, unlike
    // the hydrometeors.
    for (auto [name, dst] : {std::pair{"T", &th.th}, std::pair{"P", &th.pp}, std::pair{"PB", &th.pb}}) {
        WRF_TRY(*dst, f.read_var(name, t));
        if (dst->size() < n)
            return WrfError::dim_mismatch(std::string(name) + " has " + std::to_string(dst->size()) +
                                          " values, expected at least " + std::to_string(n));
    }
    th.T = th.th.data();
    th.P = th.pp.data();
    th.PB = th.pb.data();
    return th;
}

// Inputs of the reflectivity of one time step.
struct DbzInputs {
    Thermo th;
    Field qv;
    Hydro qr, qs, qg;
    refl::DbzSwitches sw;

    // Reflectivity of point m in dBZ, the one per-point entry that both dbz loops share.
    double at_point(std::size_t m) const {
        const double r = at(qr.data(), m), s = at(qs.data(), m), g = at(qg.data(), m);
        // No precipitation (after clipping negatives) means Z = 0 whatever the air: skip the
        // temperature. NaN amounts compare unequal and take the full path.
        if (std::max(r, 0.0) == 0.0 && std::max(s, 0.0) == 0.0 && std::max(g, 0.0) == 0.0) return kFloorDbz;
        // qv is indexed without a check because dbz_inputs has already verified its size.
        return refl::dbz_point(th.temperature(m), th.pressure(m), (*qv)[m], r, s, g, sw);
    }
};

Result<DbzInputs> dbz_inputs(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    // Size of one full 3-D mass grid; every input must hold at least this many values.
    const std::size_t n = f.nz() * f.ny() * f.nx();
    DbzInputs in;
    WRF_TRY(in.th, thermo(f, t, n));
    WRF_TRY(in.qv, f.qvapor(t));
    WRF_CHECK(need_at_least(in.qv, n, "QVAPOR"));
    WRF_TRY(in.qr, read_hydro(f, t, "QRAIN", n));
    WRF_TRY(in.qs, read_hydro(f, t, "QSNOW", n));
    WRF_TRY(in.qg, read_hydro(f, t, "QGRAUP", n));
    // Options left unset count as off.
    in.sw.varint = opts.use_varint.value_or(false);
    in.sw.liqskin = opts.use_liqskin.value_or(false);
    // Without a QSNOW field, dbz_point scores rain below freezing as snow.
    in.sw.snow_present = in.qs.present();
    return in;
}

// Condensate fields and the plane size of the cloud diagnostics.
struct CloudInputs {
    Hydro qc, qi;
};

// Absent QCLOUD and QICE are allowed; with both absent, the cloud diagnostics return their
// defaults.
Result<CloudInputs> cloud_inputs(const WrfFile& f, std::size_t t) {
    const std::size_t n = f.nz() * f.ny() * f.nx();
    CloudInputs in;
    WRF_TRY(in.qc, read_hydro(f, t, "QCLOUD", n));
    WRF_TRY(in.qi, read_hydro(f, t, "QICE", n));
    return in;
}

// Cloud water plus ice at index n, with negatives clipped to 0 and absent fields counting as 0.
inline double condensate(const double* qc, const double* qi, std::size_t n) {
    return std::max(at(qc, n), 0.0) + std::max(at(qi, n), 0.0);
}

}  // namespace

namespace refl {

double dbz_point(double t_k, double p_pa, double qv, double qr, double qs, double qg, const DbzSwitches& sw) {
    const double q = std::max(qv, 0.0);
    // Virtual temperature from the clipped vapour, then air density by the gas law; rho turns each
    // mixing ratio into a mass per volume.
    const double tv = t_k * (q + kEps) / (kEps * (q + 1.0));
    const double rho = p_pa / (kRd * tv);

    double rain, snow;
    // Below freezing with no snow field, the rain amount is taken as snow and rain is zeroed;
    // otherwise each species keeps its own amount.
    if (t_k < kFreeze && !sw.snow_present) {
        rain = 0.0;
        snow = std::max(qr, 0.0);
    } else {
        rain = std::max(qr, 0.0);
        snow = std::max(qs, 0.0);
    }
    const double graupel = std::max(qg, 0.0);

    // Wet factors apply only when liqskin is on and the point is above freezing.
    const bool wet = sw.liqskin && t_k > kFreeze;
    const double fs = wet ? kWetSnowFactor : kDrySnowFactor;
    const double fg = wet ? kWetGraupelFactor : kDryGraupelFactor;

    // Intercepts to the power 0.75; the fixed ones are constants.
    double n0r = kN0Rain075, n0s = kN0Snow075, n0g = kN0Graupel075;
    if (sw.varint) {
        const double tc = t_k - kFreeze;
        // Snow's intercept grows as the temperature falls and is capped at 2e8. tc is held at
        // -0.001 or below, so warm points get the 0 degC value; e.g. tc = -10 gives 2e6 *
        // exp(1.2), about 6.6e6.
        n0s = pow075(std::min(2.0e6 * std::exp(-0.12 * std::min(tc, -0.001)), 2.0e8));
        // Graupel's intercept depends on its density-weighted amount, clamped to [1e4, 5e7], and
        // is 5e7 for negligible graupel.
        if (graupel <= 1.0e-15) {
            n0g = pow075(5.0e7);
        } else {
            const double g = 2.38 * std::pow(1256.6370614359173 / (rho * graupel), 0.92);
            n0g = pow075(std::min(std::max(g, 1.0e4), 5.0e7));
        }
        // Rain's intercept falls from 1e10 with no rain towards 5.004e9 - 4.996e9 = 8e6 for heavy
        // rain, and is 5.004e9 at exactly 1e-4 kg/kg.
        n0r = pow075(rain <= 1.0e-15 ? 1.0e10 : 4.996e9 * std::tanh((1.0e-4 - rain) / 2.5e-5) + 5.004e9);
    }

    // A zero amount adds exactly nothing, so its term is skipped; NaN amounts still propagate.
    double z = 0.0;
    // Each term is the species factor times (rho q)^1.75, divided by the intercept raised to 0.75.
    if (rain != 0.0) z += kRainFactor * pow175(rho * rain) / n0r;
    if (snow != 0.0) z += fs * pow175(rho * snow) / n0s;
    if (graupel != 0.0) z += fg * pow175(rho * graupel) / n0g;
    // NaN fails the comparison and takes the floor too.
    return z > kZFloor ? 10.0 * std::log10(z) : kFloorDbz;
}

}  // namespace refl

// Points are independent; guided scheduling balances them because points without precipitation
// return early and cost little.
Result<Vec> compute_dbz(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto in, dbz_inputs(f, t, opts));
    const std::size_t n = f.nz() * f.ny() * f.nx();
    Vec out(n);
    const std::int64_t nn = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(guided) if (nn > kParallelMin)
    for (std::int64_t i = 0; i < nn; ++i) out[i] = in.at_point(static_cast<std::size_t>(i));
    return out;
}

// Column maximum of reflectivity over all levels, one value per horizontal point.
Result<Vec> compute_maxdbz(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto in, dbz_inputs(f, t, opts));
    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), plane = nx * ny;
    // Starts at minus infinity, so the first level always replaces it.
    Vec out(plane, -std::numeric_limits<double>::infinity());
    // Rows in parallel, levels bottom to top inside a row: contiguous reads, same maxima.
    const std::int64_t nrows = static_cast<std::int64_t>(ny);
#pragma omp parallel for schedule(guided) if (static_cast<std::int64_t>(plane * nz) > kParallelMin)
    for (std::int64_t j = 0; j < nrows; ++j) {
        // Each thread owns whole output rows, so no two threads write the same element.
        double* row = out.data() + static_cast<std::size_t>(j) * nx;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t base = k * plane + static_cast<std::size_t>(j) * nx;
            for (std::size_t i = 0; i < nx; ++i) {
                const double d = in.at_point(base + i);
                if (d > row[i]) row[i] = d;
            }
        }
    }
    return out;
}

// Cloud-top temperature (degC): the temperature of the highest level whose condensate exceeds
// kCloudyQ, or the surface temperature for columns without cloud.
Result<Vec> compute_ctt(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), plane = nx * ny;
    // Only the cloud-top level needs a temperature: the cached field when there is one, else
    // the temperature of that one point from T, P and PB.
    Field tc = f.cached_field(cache_key("temp_c", t));
    // Left empty when the cached degC field is used; T below decides which source applies.
    Thermo th;
    if (tc) {
        WRF_CHECK(need_at_least(tc, nz * plane, "temperature"));
    } else {
        WRF_TRY(th, thermo(f, t, nz * plane));
    }
    WRF_TRY(auto cl, cloud_inputs(f, t));

    // Surface fallback order is TSK, then T2, then the constant; a field of the wrong size keeps
    // the constant.
    Vec out(plane, kDefaultSurfaceC);
    auto sfc = f.read_var("TSK", t);
    if (!sfc.ok()) sfc = f.read_var("T2", t);
    if (sfc.ok() && sfc->size() == plane) {
        const Vec& s = *sfc;
        // Values above 150 are taken as kelvin and converted, e.g. 288.15 becomes 15; lower values
        // are kept as degC.
        for (std::size_t c = 0; c < plane; ++c) out[c] = s[c] > 150.0 ? s[c] - 273.15 : s[c];
    }

    const double *T = tc ? tc->data() : nullptr, *qc = cl.qc.data(), *qi = cl.qi.data();
    // With no condensate field at all, every column is clear.
    if (!qc && !qi) return out;
    const std::int64_t ncols = static_cast<std::int64_t>(plane);
#pragma omp parallel for schedule(guided) if (static_cast<std::int64_t>(plane * nz) > kParallelMin)
    for (std::int64_t c = 0; c < ncols; ++c) {
        const std::size_t col = static_cast<std::size_t>(c);
        // Scans from the top level down, so the first cloudy level found is the cloud top.
        for (std::size_t k = nz; k-- > 0;) {
            const std::size_t m = k * plane + col;
            if (condensate(qc, qi, m) > kCloudyQ) {
                // The cached field is already in degC; the raw path gives kelvin, which is
                // converted here.
                out[col] = T ? T[m] : th.temperature(m) - 273.15;
                break;
            }
        }
    }
    return out;
}

// Low, mid and high cloud cover as three consecutive planes of 0 or 100, split by pressure in hPa.
Result<Vec> compute_cloudfrac(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), plane = nx * ny;
    WRF_TRY(auto ph, f.pressure_hpa(t));
    WRF_CHECK(need_at_least(ph, nz * plane, "pressure"));
    WRF_TRY(auto cl, cloud_inputs(f, t));

    // Largest condensate per layer first, then the 0/100 indicator.
    Vec out(3 * plane, 0.0);
    const double *p = ph->data(), *qc = cl.qc.data(), *qi = cl.qi.data();
    if (!qc && !qi) return out;
    const std::int64_t nrows = static_cast<std::int64_t>(ny);
#pragma omp parallel for schedule(guided) if (static_cast<std::int64_t>(plane * nz) > kParallelMin)
    for (std::int64_t j = 0; j < nrows; ++j) {
        const std::size_t r = static_cast<std::size_t>(j) * nx;
        double* low = out.data() + r;
        double* mid = low + plane;
        double* high = mid + plane;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t base = k * plane + r;
            for (std::size_t i = 0; i < nx; ++i) {
                const double pp = p[base + i];
                const double q = condensate(qc, qi, base + i);
                // The bounds are inclusive, so a level at exactly 800 hPa counts for both low and
                // mid, and one at 450 hPa for both mid and high.
                if (pp >= 800.0 && pp <= 1100.0 && q > low[i]) low[i] = q;
                if (pp >= 450.0 && pp <= 800.0 && q > mid[i]) mid[i] = q;
                if (pp >= 0.0 && pp <= 450.0 && q > high[i]) high[i] = q;
            }
        }
        for (double* plane_row : {low, mid, high})
            for (std::size_t i = 0; i < nx; ++i) plane_row[i] = plane_row[i] > kCloudyQ ? 100.0 : 0.0;
    }
    return out;
}

}  // namespace wrf
