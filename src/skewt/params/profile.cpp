// Sounding profile construction and interpolation.
#include "skewt/params/profile.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/format.hpp"

namespace wrf::skewt {

namespace {

constexpr double kNaN = NAN;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Maps both non-finite values and the -9999 missing marker to NaN; the 1e-10 tolerance makes the
// marker test an exact match in practice.
double qc(double x) {
    if (!std::isfinite(x) || std::abs(x + 9999.0) < 1e-10) return kNaN;
    return x;
}

// An empty input yields n NaNs, so an absent optional array such as wind or omega becomes all
// missing. Otherwise `in` must hold at least n entries, which make checks before calling.
std::vector<double> qc_or_nan(const std::vector<double>& in, std::size_t n) {
    std::vector<double> out(n, kNaN);
    if (in.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) out[i] = qc(in[i]);
    return out;
}

// Rebuilds a so that out[i] = a[order[i]]; order must be a permutation of a's indices, and it is
// applied to every parallel array with the same order so that levels stay aligned.
void permute(std::vector<double>& a, const std::vector<std::size_t>& order) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[i] = a[order[i]];
    a.swap(out);
}

}  // namespace

StationInfo StationInfo::unknown() { return {{}, {}, kNaN, kNaN, kNaN}; }

std::string ProfileError::display() const {
    switch (kind) {
    case Kind::InvalidLength: return "invalid array length: " + text;
    case Kind::PressuresTooLow: return "all pressure values are below 100 hPa";
    case Kind::NoTemperature: return "no valid temperature data found";
    case Kind::ParseError: return "parse error: " + text;
    case Kind::PressureOutOfRange: return "pressure value " + text + " hPa is outside (0, 1200] hPa";
    }
    return text;
}

// Saturation vapour pressure in hPa from a temperature in C; at 0 C the exponent is 0 and the
// result is 6.112.
double vappres(double t) { return 6.112 * std::exp(17.67 * t / (t + 243.5)); }

// Mixing ratio in g/kg from the dewpoint's vapour pressure. For example, p = 1000 and td = 0 give
// e = 6.112 and 1000 * 0.62197 * 6.112 / 993.888 ≈ 3.825 g/kg.
double mixratio(double p, double td) {
    if (!std::isfinite(p) || p <= 0.0 || !std::isfinite(td)) return kNaN;
    const double e = vappres(td);
    return 1000.0 * 0.62197 * e / (p - e);
}

// Potential temperature in K, using the same kappa as the parcel library's kKappa.
double theta_k(double p, double t) {
    if (!std::isfinite(p) || p <= 0.0 || !std::isfinite(t)) return kNaN;
    return (t + 273.15) * std::pow(1000.0 / p, 0.28571426);
}

namespace {

// thetae_bolton given lr1000 = ln(1000 / p): the power becomes an exponential,
// and the wet-bulb search shares the log among its evaluations.
double thetae_bolton_ln(double p, double lr1000, double t, double td) {
    // p <= 0 is rejected because lr1000 and the p - e denominator would be meaningless there.
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || p <= 0.0) return kNaN;
    const double e = vappres(td);
    if (!(e > 0.0)) return kNaN;
    const double w = 1000.0 * 0.62197 * e / (p - e);
    const double tk = t + 273.15;
    const double dk = td + 273.15;
    // Saturated (the wet-bulb search): log(1) is 0, no need to compute it.
    const double lr = tk == dk ? 0.0 : std::log(tk / dk);
    // tl is the parcel's lifting-condensation temperature in K, computed from the dewpoint and the
    // log ratio of temperature to dewpoint.
    const double tl = 1.0 / (1.0 / (dk - 56.0) + lr / 800.0) + 56.0;
    // Multiplying the exponent by lr1000 gives (1000/p)^(0.2854 (1 - 0.00028 w)) without a pow
    // call.
    return tk * std::exp(0.2854 * (1.0 - 0.00028 * w) * lr1000) *
           std::exp((3.376 / tl - 0.00254) * w * (1.0 + 0.00081 * w));
}

}  // namespace

double thetae_bolton(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || p <= 0.0) return kNaN;
    return thetae_bolton_ln(p, std::log(1000.0 / p), t, td);
}

namespace {

// wetbulb given lr1000 = ln(1000 / p) and target = thetae_bolton(p, t, td).
double wetbulb_ln(double p, double lr1000, double t, double td, double target) {
    // Finds by bisection the temperature m at which a saturated parcel at p (t = td = m) has the
    // target theta-e. The result is the midpoint once the bracket is narrower than 0.005 C, or
    // after 50 halvings.
    if (!std::isfinite(p) || !std::isfinite(t) || p <= 0.0 || !std::isfinite(td)) return kNaN;
    if (std::isnan(target)) return kNaN;
    // The starting bracket reaches 1 C beyond both t and td on either side, so its width is always
    // at least 2 C.
    double hi = std::max(t, td) + 1.0;
    double lo = std::min(t, td) - 1.0;
    auto f = [p, lr1000](double m) { return thetae_bolton_ln(p, lr1000, m, m); };
    // The bisection's answer follows from the sign of f(mid) - target at each
    // midpoint. Where every f on [lo, hi] is finite (no temperature near
    // -217 C, vapour pressure well below p) f rises by at least ~0.5 K per K,
    // so a midpoint more than kSep away from a point already evaluated on the
    // other side of the root has a known sign: only the midpoints near the
    // root, found first by a secant search, need f. Same answer, fewer f.
    constexpr double kSep = 1e-7;
    // a is the largest evaluated point found below the target, and b is the smallest evaluated
    // point at or above it.
    bool have_a = false, have_b = false;  // f(a) < target <= f(b), evaluated
    double a = 0.0, b = 0.0;
    // The shortcut is used only where the comment above guarantees finite, steadily rising f: the
    // bracket stays above -200 C and the vapour pressure at hi is under half of p.
    const bool fast = lo > -200.0 && vappres(hi) < 0.5 * p;
    // Each finite evaluation tightens a or b. A non-finite f returns false, which stops the secant
    // steps.
    auto eval = [&](double m, double& fm) {
        fm = f(m);
        if (!std::isfinite(fm)) return false;
        if (fm < target) {
            if (!have_a || m > a) a = m;
            have_a = true;
        } else {
            if (!have_b || m < b) b = m;
            have_b = true;
        }
        return true;
    };
    if (fast) {
        // The secant search starts one third of the way from t toward td; for example, t = 20 and
        // td = 11 give x0 = 17, and x1 is 0.01 C above it. Both are clamped to the bracket.
        double x0 = std::clamp(t - (t - td) / 3.0, lo, hi), f0;
        double x1 = std::clamp(x0 + 0.01, lo, hi), f1;
        bool ok = eval(x0, f0) && eval(x1, f1);
        // At most 8 secant steps are taken; the loop stops on a flat slope or a step under 1e-10.
        for (int k = 0; ok && k < 8; ++k) {
            if (f1 == f0) break;
            const double x2 = std::clamp(x1 - (f1 - target) * (x1 - x0) / (f1 - f0), lo, hi);
            if (!(std::abs(x2 - x1) > 1e-10)) break;
            x0 = x1;
            f0 = f1;
            x1 = x2;
            ok = eval(x1, f1);
        }
        // Both sides within a few kSep of the root.
        if (ok && have_a && !(have_b && b - a < kSep)) ok = eval(std::min(a + kSep, hi), f1);
        if (ok && have_b && !(have_a && b - a < 3.0 * kSep)) ok = eval(std::max(b - kSep, lo), f1);
        // Any failed evaluation clears both a and b, so the bisection then evaluates f at every
        // midpoint.
        if (!ok) have_a = have_b = false;
    }
    for (int i = 0; i < 50 && hi - lo >= 0.005; ++i) {
        const double mid = 0.5 * (lo + hi);
        bool below;
        // A midpoint at least kSep below a point known to lie under the target must also lie under
        // it.
        if (fast && have_a && mid <= a - kSep) {
            below = true;
        } else if (fast && have_b && mid >= b + kSep) {
            below = false;
        } else {
            const double ts = f(mid);
            // A non-finite theta-e at a needed midpoint makes the whole wet-bulb result NaN.
            if (!std::isfinite(ts)) return kNaN;
            below = ts < target;
        }
        if (below)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

double wetbulb(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || p <= 0.0 || !std::isfinite(td)) return kNaN;
    // ln(1000/p) is computed once and shared by the target theta-e and every evaluation in the
    // search.
    const double lr1000 = std::log(1000.0 / p);
    return wetbulb_ln(p, lr1000, t, td, thetae_bolton_ln(p, lr1000, t, td));
}

// Converts components to meteorological direction (where the wind comes from) and speed. For
// example, u = 0 and v = -10 give atan2 = 180, plus 180 is 360, which wraps to 0, a north wind.
// Near-zero speed returns 0 and 0.
DirSpd comp2vec(double u, double v) {
    if (!std::isfinite(u) || !std::isfinite(v)) return {kNaN, kNaN};
    const double spd = std::sqrt(u * u + v * v);
    if (spd < 1e-10) return {0.0, 0.0};
    double dir = std::atan2(u, v) * kRadToDeg + 180.0;
    if (dir >= 360.0) dir -= 360.0;
    if (dir < 0.0) dir += 360.0;
    return {dir, spd};
}

// Expects pressures descending with index. The value is linear in ln p between consecutive levels
// where both pressure and value are finite, and NaN outside them. For example, 20 at 1000 hPa and
// 10 at 850 hPa give about 15.20 at 925 hPa.
double interp_by_pressure(const std::vector<double>& pres, const std::vector<double>& values, double p) {
    if (!std::isfinite(p) || p <= 0.0) return kNaN;
    // Between the nearest levels where both the pressure and the value are
    // defined: a missing level is stepped over, as a radiosonde's would be.
    const std::size_t n = std::min(pres.size(), values.size());
    bool have = false;
    double p0 = 0.0, v0 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p1 = pres[i], v1 = values[i];
        if (!std::isfinite(p1) || !std::isfinite(v1)) continue;
        if (have && p0 >= p && p >= p1) {
            const double l0 = std::log(p0), l1 = std::log(p1);
            // Two levels at the same pressure return the earlier level's value, which avoids a
            // division by zero.
            if (std::abs(l0 - l1) < 1e-10) return v0;
            return (v0 - v1) * (std::log(p) - l1) / (l0 - l1) + v1;
        }
        // An exact match is checked separately only at the first valid level; any later exact
        // match falls inside the inclusive bracket above.
        if (!have && p1 == p) return v1;
        have = true;
        p0 = p1;
        v0 = v1;
    }
    return kNaN;
}

PresBracket bracket_sorted(const std::vector<double>& pres, double p) {
    if (!std::isfinite(p) || p <= 0.0) return {p, kNaN, 0, false};
    // Undefined pressures sit at the end and compare false, like lower ones.
    const auto k = std::partition_point(pres.begin(), pres.end(), [p](double x) { return x > p; }) - pres.begin();
    return {p, std::log(p), static_cast<std::size_t>(k), true};
}

// A linear scan forward from k0, for callers that step toward lower pressures. The result is
// correct only when every pressure before k0 is greater than p.
PresBracket bracket_sorted_from(const std::vector<double>& pres, double p, std::size_t k0) {
    if (!std::isfinite(p) || p <= 0.0) return {p, kNaN, 0, false};
    std::size_t k = std::min(k0, pres.size());
    while (k < pres.size() && pres[k] > p) ++k;
    return {p, std::log(p), k, true};
}

double interp_at(const PresBracket& b, const std::vector<double>& pres, const std::vector<double>& ln_pres,
                 const std::vector<double>& values) {
    if (!b.ok) return kNaN;
    const std::size_t n = std::min({pres.size(), ln_pres.size(), values.size()});
    const std::size_t k = std::min(b.k, n);
    // A level at exactly p with a defined value is returned directly; duplicated pressures are
    // tried in order.
    for (std::size_t i = k; i < n && pres[i] == b.p; ++i)
        if (std::isfinite(values[i])) return values[i];
    std::size_t lo = k;
    while (lo > 0 && !std::isfinite(values[lo - 1])) --lo;
    if (lo == 0) return kNaN;
    --lo;
    std::size_t hi = k;
    while (hi < n && std::isfinite(pres[hi]) && !std::isfinite(values[hi])) ++hi;
    if (hi == n || !std::isfinite(pres[hi])) return kNaN;
    const double v0 = values[lo], v1 = values[hi], l0 = ln_pres[lo], l1 = ln_pres[hi];
    if (std::abs(l0 - l1) < 1e-10) return v0;
    return (v0 - v1) * (b.lnp - l1) / (l0 - l1) + v1;
}

double interp_sorted(const std::vector<double>& pres, const std::vector<double>& ln_pres,
                     const std::vector<double>& values, double p) {
    return interp_at(bracket_sorted(pres, p), pres, ln_pres, values);
}

// Validates lengths, applies qc, checks the pressure range, pairs winds, sorts levels by
// descending pressure, finds the temperature range, then fills every derived array level by level.
ProfileResult Profile::make(const std::vector<double>& pres_in, const std::vector<double>& hght_in,
                            const std::vector<double>& tmpc_in, const std::vector<double>& dwpc_in,
                            const std::vector<double>& wdir_in, const std::vector<double>& wspd_in,
                            const std::vector<double>& omeg_in, StationInfo station) {
    const std::size_t n = pres_in.size();
    if (n < 2) return ProfileError::invalid_length("pressure array must have at least 2 levels");
    if (hght_in.size() != n || tmpc_in.size() != n || dwpc_in.size() != n)
        return ProfileError::invalid_length("pres, hght, tmpc, and dwpc arrays must all have the same length");
    // Wind and omega arrays may be empty; they then become all NaN through qc_or_nan.
    if ((!wdir_in.empty() && wdir_in.size() != n) || (!wspd_in.empty() && wspd_in.size() != n))
        return ProfileError::invalid_length("wdir and wspd arrays must match pres length");
    if (!omeg_in.empty() && omeg_in.size() != n)
        return ProfileError::invalid_length("omeg array must match pres length");

    Profile p;
    p.pres = qc_or_nan(pres_in, n);
    // Fill values such as 9.97e36 are finite: left in, they would make every
    // 1-hPa sampling loop of the library run practically forever.
    for (double x : p.pres)
        if (std::isfinite(x) && !(x > 0.0 && x <= kMaxProfilePressure))
            return ProfileError{ProfileError::Kind::PressureOutOfRange, fmt_f64(x)};
    p.hght = qc_or_nan(hght_in, n);
    p.tmpc = qc_or_nan(tmpc_in, n);
    p.dwpc = qc_or_nan(dwpc_in, n);
    p.wdir = qc_or_nan(wdir_in, n);
    p.wspd = qc_or_nan(wspd_in, n);
    p.omeg = qc_or_nan(omeg_in, n);
    // A level keeps its wind only when both direction and speed are defined.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(p.wdir[i]) || std::isnan(p.wspd[i])) p.wdir[i] = p.wspd[i] = kNaN;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Undefined pressures sort last with key -infinity. The stable sort keeps the input order
    // among equal pressures and among missing ones.
    auto key = [&](std::size_t i) { return std::isnan(p.pres[i]) ? -INFINITY : p.pres[i]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    for (auto* a : {&p.pres, &p.hght, &p.tmpc, &p.dwpc, &p.wdir, &p.wspd, &p.omeg}) permute(*a, order);

    double pmax = -INFINITY;
    for (double x : p.pres)
        if (std::isfinite(x)) pmax = std::max(pmax, x);
    // Also fails when no pressure is defined, since pmax then stays at -infinity.
    if (!(pmax > 100.0)) return ProfileError::pressures_too_low();

    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(p.tmpc[i])) continue;
        // After sorting, sfc_index is the first level with a temperature (the highest pressure)
        // and top_index is the last.
        if (!found) p.sfc_index = i;
        p.top_index = i;
        found = true;
    }
    if (!found) return ProfileError::no_temperature();

    for (auto* a : {&p.u, &p.v, &p.log_pres, &p.virt_temp, &p.theta, &p.theta_e, &p.mix_ratio, &p.rel_hum,
                    &p.wet_bulb, &p.ln_pres})
        a->assign(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        const double pr = p.pres[i], t = p.tmpc[i], td = p.dwpc[i];
        if (std::isfinite(p.wdir[i]) && std::isfinite(p.wspd[i])) {
            const double d = p.wdir[i] * kDegToRad;
            // The direction is where the wind comes from, so both components are negated. For
            // example, 270 degrees at 10 gives u = 10 and v ≈ 0.
            p.u[i] = -p.wspd[i] * std::sin(d);
            p.v[i] = -p.wspd[i] * std::cos(d);
        }
        // A NaN pressure leaves both logarithms NaN, and every derived value at that level becomes
        // NaN with them.
        p.log_pres[i] = std::log10(pr);
        p.ln_pres[i] = std::log(pr);
        double vt = t;
        const double w = mixratio(pr, td);
        // Without a dewpoint, the virtual temperature falls back to the temperature itself, which
        // is NaN when that is missing too.
        if (std::isfinite(pr) && std::isfinite(td)) {
            const double r = (t + 273.15) * (1.0 + (w / 1000.0) / 0.62197) / (1.0 + w / 1000.0) - 273.15;
            if (!std::isnan(r)) vt = r;
        }
        p.virt_temp[i] = vt;
        // ln(1000/p) as thetae_bolton takes it, shared with theta and the wet-bulb search.
        const double lr1000 = std::log(1000.0 / pr);
        p.theta[i] = std::isfinite(pr) && pr > 0.0 && std::isfinite(t)
                         ? (t + 273.15) * std::exp(0.28571426 * lr1000)
                         : kNaN;
        p.theta_e[i] = thetae_bolton_ln(pr, lr1000, t, td);
        p.mix_ratio[i] = w;
        if (std::isfinite(pr) && std::isfinite(t) && std::isfinite(td)) {
            const double et = vappres(t);
            // Capped at 100 where the dewpoint exceeds the temperature.
            if (std::abs(et) >= 1e-10) p.rel_hum[i] = std::min(100.0, 100.0 * vappres(td) / et);
        }
        // The stored theta-e is the search's target, so Bolton's formula is not recomputed here.
        p.wet_bulb[i] = wetbulb_ln(pr, lr1000, t, td, p.theta_e[i]);
    }
    p.station = std::move(station);
    return p;
}

ProfileResult Profile::from_uv(const std::vector<double>& pres, const std::vector<double>& hght,
                               const std::vector<double>& tmpc, const std::vector<double>& dwpc,
                               const std::vector<double>& u, const std::vector<double>& v,
                               const std::vector<double>& omeg, StationInfo station) {
    const std::size_t n = pres.size();
    // Only u and v are checked here; make checks the other lengths.
    if (u.size() != n || v.size() != n) return ProfileError::invalid_length("u and v arrays must match pres length");
    std::vector<double> wdir(n), wspd(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Missing components become NaN first, so -9999 never turns into a wind.
        const DirSpd ds = comp2vec(qc(u[i]), qc(v[i]));
        wdir[i] = ds.dir;
        wspd[i] = ds.spd;
    }
    return make(pres, hght, tmpc, dwpc, wdir, wspd, omeg, std::move(station));
}

double Profile::interp_hght(double p) const { return interp_sorted(pres, ln_pres, hght, p); }
double Profile::interp_tmpc(double p) const { return interp_sorted(pres, ln_pres, tmpc, p); }
double Profile::interp_dwpc(double p) const { return interp_sorted(pres, ln_pres, dwpc, p); }
double Profile::interp_vtmp(double p) const { return interp_sorted(pres, ln_pres, virt_temp, p); }
WindUV Profile::interp_wind(double p) const {
    // One bracket serves both components. Each is interpolated over its own defined levels.
    const PresBracket b = bracket_sorted(pres, p);
    return {interp_at(b, pres, ln_pres, u), interp_at(b, pres, ln_pres, v)};
}

// Walks the levels with finite height and pressure and uses the first consecutive pair that
// brackets h, in either height order. ln p is linear in height; for example, 1000 hPa at 0 m and
// 900 hPa at 1000 m give about 948.7 hPa at 500 m.
double Profile::pres_at_height(double h) const {
    if (!std::isfinite(h)) return kNaN;
    bool have = false;
    double h0 = 0.0, p0 = 0.0;
    for (std::size_t i = 0; i < pres.size(); ++i) {
        const double h1 = hght[i], p1 = pres[i];
        if (!std::isfinite(h1) || !std::isfinite(p1)) continue;
        if (have && ((h0 <= h && h <= h1) || (h1 <= h && h <= h0))) {
            // Two levels at equal height return the earlier level's pressure.
            if (std::abs(h1 - h0) < 1e-10) return p0;
            const double f = (h - h0) / (h1 - h0);
            // Exactly at a level, that level's pressure: exp(log(p)) may land
            // just outside the profile and make the surface look unbracketed.
            if (f == 0.0) return p0;
            if (f == 1.0) return p1;
            return std::exp(std::log(p0) + f * (std::log(p1) - std::log(p0)));
        }
        if (!have && h1 == h) return p1;
        have = true;
        h0 = h1;
        p0 = p1;
    }
    return kNaN;
}

}  // namespace wrf::skewt
