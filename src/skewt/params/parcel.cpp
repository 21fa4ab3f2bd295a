// Parcel lifting, CAPE/CIN and their levels, downdraft CAPE, effective inflow layer.
#include "skewt/params/parcel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace wrf::skewt::parcel {

namespace {

constexpr double kNaN = NAN;
constexpr double kZeroCnk = 273.15;
// theta-e by lifting: (T100 + 273.15) * (1000/100)^kappa.
constexpr double kThetaFactor100 = 1.9306976145679327;

bool finite(double x) { return std::isfinite(x); }

double theta_c(double p, double t) { return std::pow(1000.0 / p, kKappa) * (t + kZeroCnk) - kZeroCnk; }

// The same as theta_c, given lnp = ln(p): one exp instead of a pow where the
// log is at hand.
const double kLn1000 = std::log(1000.0);
double theta_c_ln(double lnp, double t) { return std::exp(kKappa * (kLn1000 - lnp)) * (t + kZeroCnk) - kZeroCnk; }

// temp_at_mixratio(w, p) given lw = ln(w / (622 + w)) and lnp = ln(p): the
// powers of ten become exponentials of u = ln(w p / (622 + w)).
const double kLn10 = std::log(10.0);
double temp_at_mixratio_ln(double lw, double lnp) {
    const double u = lw + lnp;
    const double a = std::exp(0.0915 * u) - 1.2035;
    return std::exp(0.0498646455 * u + 2.4082965 * kLn10) - 7.07475 + 38.9114 * a * a - kZeroCnk;
}

// theta-e (C) of a parcel lifted dry to its LCL and moist to 100 hPa.

// Number of 1-hPa samples pbot, pbot - 1, ... >= ptop; 0 when the layer is
// empty, undefined, or would need more than kMaxSamples.
int one_hpa_samples(double pbot, double ptop) {
    if (!finite(pbot) || !finite(ptop) || pbot < ptop) return 0;
    const double n = std::floor(pbot - ptop) + 1.0;
    return n > kMaxSamples ? 0 : static_cast<int>(n);
}

}  // namespace

// The two polynomials of wobf in x = t - 20, generic so the vector lanes below run the
// scalar arithmetic. Evaluated in pairs of terms (Estrin) rather than by Horner's
// rule: the moist-adiabat solver waits on them every step, and the pairs shorten
// that wait (the values differ by rounding only).
template <class T>
[[gnu::always_inline]] inline T wobf_cold_poly(T x) {
    const T x2 = x * x;
    const T a = 1.0 + x * -0.0088416605;
    const T b = 0.00014714143 + x * -9.671989e-7;
    const T c = -3.2607217e-8 + x * -3.8598073e-10;
    return a + x2 * (b + x2 * c);
}
template <class T>
[[gnu::always_inline]] inline T wobf_warm_poly(T x) {
    const T x2 = x * x;
    const T x4 = x2 * x2;
    const T a = 1.0 + x * 0.0036182989;
    const T b = -1.3603273e-5 + x * 4.9618922e-7;
    const T c = -6.1059365e-9 + x * 3.9401551e-11;
    const T d = -1.2588129e-13 + x * 1.668828e-16;
    return (a + x2 * b) + x4 * (c + x2 * d);
}

// Inlined into the moist-adiabat solver so that its two independent calls per
// step overlap.
[[gnu::always_inline]] inline double wobf_fast(double t) {
    const double x = t - 20.0;
    if (x <= 0.0) {
        const double q = wobf_cold_poly(x);
        return 15.13 / (q * q * q * q);
    }
    const double r = wobf_warm_poly(x);
    return 29.93 / (r * r * r * r) + 0.96 * x - 14.8;
}

double sat_vappres(double t) {
    const double pol =
        0.99999683 +
        t * (-0.009082695 +
             t * (7.8736169e-5 +
                  t * (-6.111796e-7 +
                       t * (4.388418e-9 +
                            t * (-2.988388e-11 +
                                 t * (2.1874425e-13 + t * (-1.789232e-15 + t * (1.1112018e-17 + t * -3.0994571e-20))))))));
    const double p2 = pol * pol, p4 = p2 * p2;
    return 6.1078 / (p4 * p4);
}

double mixratio(double p, double t) {
    const double x = 0.02 * (t - 12.5 + 7500.0 / p);
    const double f = 1.0 + 4.5e-6 * p + 0.0014 * x * x;
    const double e = f * sat_vappres(t);
    return 621.97 * e / (p - e);
}

double virtemp(double p, double t, double td) {
    const double q = mixratio(p, td) * 0.001;
    if (!finite(q)) return t;
    return (t + kZeroCnk) * (1.0 + q / 0.62197) / (1.0 + q) - kZeroCnk;
}

double temp_at_mixratio(double w, double p) {
    const double v = std::log10(w * p / (622.0 + w));
    const double a = std::pow(10.0, 0.0915 * v) - 1.2035;
    return std::pow(10.0, 0.0498646455 * v + 2.4082965) - 7.07475 + 38.9114 * a * a - kZeroCnk;
}

double wobf(double t) { return wobf_fast(t); }

namespace {

// Temperature (degC) of the LCL of (t, td).
double lcl_temperature(double t, double td) {
    const double s = t - td;
    return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * t));
}

}  // namespace

std::pair<double, double> drylift(double p, double t, double td) {
    const double tlcl = lcl_temperature(t, td);
    const double theta = (t + kZeroCnk) * std::pow(1000.0 / p, kKappa) - kZeroCnk;
    const double plcl = 1000.0 / std::pow((theta + kZeroCnk) / (tlcl + kZeroCnk), kInvKappa);
    return {plcl, tlcl};
}

namespace {

// The secant solution of the moist adiabat through theta-m at p2, given
// pi = (p2/1000)^kappa and inv_pi = 1/pi (a product per step, not a division).
std::pair<double, double> wetlift_pi(double thetam, double pi, double inv_pi) {
    double t1 = (thetam + kZeroCnk) * pi - kZeroCnk;
    double e1 = wobf_fast(t1) - wobf_fast(thetam);
    double rate = 1.0;
    for (int pass = 1;; ++pass) {
        const double t2 = t1 - e1 * rate;
        const double th2 = (t2 + kZeroCnk) * inv_pi - kZeroCnk;
        const double e2 = th2 + wobf_fast(t2) - wobf_fast(th2) - thetam;
        const double corr = e2 * rate;
        const double new_rate = (t2 - t1) / (e2 - e1);
        if (!finite(new_rate)) return {t1 - corr, rate};
        if (!(std::abs(corr) > 0.1) || pass >= 100) return {t2 - corr, new_rate};
        t1 = t2;
        e1 = e2;
        rate = new_rate;
    }
}

double thetam_of(double p, double t) {
    const double theta = theta_c(p, t);
    return theta - wobf_fast(theta) + wobf_fast(t);
}

// Many independent solutions at once, in vector lanes. Every lane performs
// exactly the operations of wetlift_pi (both polynomial branches of wobf are
// evaluated and one is selected), so each result is the scalar one bit for bit.
constexpr int kLanes = 8;
using Vd = double __attribute__((vector_size(kLanes * sizeof(double))));
using Vm = long long __attribute__((vector_size(kLanes * sizeof(long long))));
constexpr Vd kZero = {};

[[gnu::always_inline]] inline bool any(const Vm& m) {
    long long a = 0;
    for (int i = 0; i < kLanes; ++i) a |= m[i];
    return a != 0;
}

[[gnu::always_inline]] inline bool all(const Vm& m) {
    long long a = -1;
    for (int i = 0; i < kLanes; ++i) a &= m[i];
    return a != 0;
}

[[gnu::always_inline]] inline Vd wobf_v(const Vd& t) {
    const Vd x = t - 20.0;
    const Vm cold = x <= 0.0;
    // Lanes of one vector nearly always share a branch (the solver's two
    // calls per step see the cold parcel and its warm theta): then only that
    // polynomial is needed.
    if (all(cold)) {
        const Vd q = wobf_cold_poly(x);
        return 15.13 / (q * q * q * q);
    }
    if (!any(cold)) {
        const Vd r = wobf_warm_poly(x);
        return 29.93 / (r * r * r * r) + 0.96 * x - 14.8;
    }
    const Vd q = wobf_cold_poly(x);
    const Vd r = wobf_warm_poly(x);
    // One division for both branches.
    const Vd f = (cold ? kZero + 15.13 : kZero + 29.93) / (cold ? q * q * q * q : r * r * r * r);
    return cold ? f : f + 0.96 * x - 14.8;
}

// out[i] = wetlift_pi(thm, pi, 1 / pi).first for thm = theta[i] - wobf(theta[i]) + wobf(tlcl[i]),
// the moist adiabat through an LCL. kGroup
// vectors advance together: each one is a long dependent chain.
constexpr int kGroup = 4;

[[gnu::always_inline]] inline void lcl_wetlift_body(const double* theta, const double* tlcl, int m, double pi,
                                                    double* out) {
    constexpr int kBlock = kGroup * kLanes;
    for (int q = 0; q < m; q += kBlock) {
        Vd thm[kGroup], t1[kGroup], e1[kGroup], rate[kGroup], res[kGroup];
        Vm live[kGroup];
        for (int g = 0; g < kGroup; ++g) {
            Vd th, tl;
            for (int i = 0; i < kLanes; ++i) {
                const int k = std::min(q + g * kLanes + i, m - 1);
                th[i] = theta[k];
                tl[i] = tlcl[k];
            }
            thm[g] = th - wobf_v(th) + wobf_v(tl);
            t1[g] = (thm[g] + kZeroCnk) * pi - kZeroCnk;
            e1[g] = wobf_v(t1[g]) - wobf_v(thm[g]);
            rate[g] = kZero + 1.0;
            res[g] = rate[g];
            live[g] = (thm[g] == thm[g]) | (thm[g] != thm[g]);
        }
        const double inv_pi = 1.0 / pi;
        for (int pass = 1;; ++pass) {
            Vm any_live = {};
            for (int g = 0; g < kGroup; ++g) {
                // A finished vector stays as it is.
                if (!any(live[g])) continue;
                const Vd t2 = t1[g] - e1[g] * rate[g];
                const Vd th2 = (t2 + kZeroCnk) * inv_pi - kZeroCnk;
                const Vd e2 = th2 + wobf_v(t2) - wobf_v(th2) - thm[g];
                const Vd corr = e2 * rate[g];
                const Vd new_rate = (t2 - t1[g]) / (e2 - e1[g]);
                const Vm fin = (new_rate - new_rate) == 0.0;
                const Vm big = (corr > 0.1) | (corr < -0.1);
                const Vm stop_inf = live[g] & ~fin;
                const Vm stop_conv = pass >= 100 ? live[g] & fin : live[g] & fin & ~big;
                res[g] = stop_inf ? t1[g] - corr : res[g];
                res[g] = stop_conv ? t2 - corr : res[g];
                live[g] &= ~(stop_inf | stop_conv);
                t1[g] = live[g] ? t2 : t1[g];
                e1[g] = live[g] ? e2 : e1[g];
                rate[g] = live[g] ? new_rate : rate[g];
                any_live |= live[g];
            }
            if (!any(any_live)) break;
        }
        for (int g = 0; g < kGroup; ++g)
            for (int i = 0; i < kLanes && q + g * kLanes + i < m; ++i) out[q + g * kLanes + i] = res[g][i];
    }
}

void lcl_wetlift_base(const double* theta, const double* tlcl, int m, double pi, double* out) {
    lcl_wetlift_body(theta, tlcl, m, pi, out);
}

using LclWetlift = void (*)(const double*, const double*, int, double, double*);

#if defined(__x86_64__)
[[gnu::target("avx512f")]] void lcl_wetlift_avx512(const double* theta, const double* tlcl, int m, double pi,
                                                   double* out) {
    lcl_wetlift_body(theta, tlcl, m, pi, out);
}
[[gnu::target("avx2")]] void lcl_wetlift_avx2(const double* theta, const double* tlcl, int m, double pi,
                                              double* out) {
    lcl_wetlift_body(theta, tlcl, m, pi, out);
}
#endif

// With the widest vectors this processor has.
void lcl_wetlift_many(const double* theta, const double* tlcl, int m, double pi, double* out) {
    static const LclWetlift f = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &lcl_wetlift_avx512;
        if (__builtin_cpu_supports("avx2")) return &lcl_wetlift_avx2;
#endif
        return &lcl_wetlift_base;
    }();
    f(theta, tlcl, m, pi, out);
}

bool lcl_exists(double theta, double tlcl) {
    const double r = (theta + kZeroCnk) / (tlcl + kZeroCnk);
    return finite(r) && r > 0.0 && finite(tlcl);
}

// The LCL of (p, t, td) as the moist adiabat sees it: theta and T_LCL, false
// where there is no LCL. The adiabat depends only on the potential temperature
// at the LCL, which the dry lift keeps: theta at the start serves. The first
// takes ln p, as the 1-hPa samples have it.
bool lcl_theta_tlcl_ln(double lnp, double t, double td, double& theta, double& tlcl) {
    tlcl = lcl_temperature(t, td);
    theta = theta_c_ln(lnp, t);
    return lcl_exists(theta, tlcl);
}

bool lcl_theta_tlcl(double p, double t, double td, double& theta, double& tlcl) {
    tlcl = lcl_temperature(t, td);
    theta = theta_c(p, t);
    return lcl_exists(theta, tlcl);
}

}  // namespace

namespace {

// wetlift(p, t, p2) given (1000/p)^kappa and (p2/1000)^kappa: the same value.
double wetlift_pows(double inv_pi1, double t, double p2, double pi2, double inv_pi2) {
    const double theta = inv_pi1 * (t + kZeroCnk) - kZeroCnk;
    const double thetam = theta - wobf_fast(theta) + wobf_fast(t);
    if (std::abs(p2 - 1000.0) <= 0.001) return thetam;
    return wetlift_pi(thetam, pi2, inv_pi2).first;
}

}  // namespace

std::pair<double, double> wetlift(double p, double t, double p2) {
    const double thetam = thetam_of(p, t);
    if (std::abs(p2 - 1000.0) <= 0.001) return {thetam, 1.0};
    const double pi = std::pow(p2 / 1000.0, kKappa);
    return wetlift_pi(thetam, pi, 1.0 / pi);
}

namespace {

const double kPi100 = std::pow(100.0 / 1000.0, kKappa);

double thetae_from_t100(double t100) { return (t100 + kZeroCnk) * kThetaFactor100 - kZeroCnk; }

// Temperature and dewpoint at p with one search for the bracketing levels.
void interp_t_td(const Profile& prof, double p, double& t, double& td) {
    const PresBracket b = bracket_sorted(prof.pres, p);
    t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
    td = interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
}

}  // namespace

double interp(const Profile& prof, const std::vector<double>& values, double x) {
    return interp_sorted(prof.pres, prof.ln_pres, values, x);
}

double temp_lvl(const Profile& prof, double t) {
    // Consecutive levels with a defined temperature: a missing level between
    // them does not hide the crossing.
    bool have = false;
    double a = 0.0, lp0 = 0.0, p0 = 0.0;
    for (std::size_t i = 0; i < prof.size(); ++i) {
        const double b = prof.tmpc[i], p1 = prof.pres[i];
        if (std::isnan(b) || !finite(p1)) continue;
        if (have && ((a <= t && t <= b) || (b <= t && t <= a))) {
            if (std::abs(b - a) < 1e-12) return p0;
            return std::exp(lp0 + (t - a) / (b - a) * (std::log(p1) - lp0));
        }
        have = true;
        a = b;
        p0 = p1;
        lp0 = std::log(p1);
    }
    return kNaN;
}

std::pair<double, std::size_t> mean_mixratio(const Profile& prof, double pbot, double ptop) {
    const int ns = one_hpa_samples(pbot, ptop);
    double sum = 0.0;
    std::size_t k = 0;
    std::size_t kb = 0;
    for (int i = 0; i < ns; ++i) {
        const double p = pbot - i;
        const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
        kb = b.k;
        const double td = interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
        if (std::isnan(td)) continue;
        const double w = mixratio(p, td);
        if (!finite(w)) continue;
        sum += w;
        ++k;
    }
    if (k == 0) return {kNaN, 0};
    return {sum / static_cast<double>(k), k};
}

double most_unstable_level(const Profile& prof, double pbot, double ptop) {
    const int ns = one_hpa_samples(pbot, ptop);
    double best = -INFINITY, best_p = kNaN;
    std::size_t kb = 0;
    for (int i = 0; i < ns; ++i) {
        const double p = pbot - i;
        const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
        kb = b.k;
        const double t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
        const double td = interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
        if (std::isnan(t) || std::isnan(td)) continue;
        // theta-m of the moist adiabat through the LCL, which the dry lift
        // reaches at the starting theta.
        double theta, tlcl;
        if (!lcl_theta_tlcl_ln(b.lnp, t, td, theta, tlcl)) continue;
        const double th = theta - wobf_fast(theta) + wobf_fast(tlcl);
        if (finite(th) && th > best) {
            best = th;
            best_p = p;
        }
    }
    return std::isnan(best_p) ? pbot : best_p;
}

ParcelDefinition define_parcel(const Profile& prof, const ParcelRequest& req) {
    ParcelDefinition d{req, kNaN, kNaN, kNaN};
    if (prof.size() == 0 || prof.sfc_index >= prof.size()) return d;
    const std::size_t s = prof.sfc_index;
    const double ps = prof.pres[s];
    switch (req.kind) {
    case ParcelKind::Surface:
        d.pres = ps;
        d.tmpc = prof.tmpc[s];
        d.dwpc = prof.dwpc[s];
        break;
    case ParcelKind::SurfaceMeanMoisture: {
        d.pres = ps;
        d.tmpc = prof.tmpc[s];
        d.dwpc = temp_at_mixratio(mean_mixratio(prof, ps, ps - req.depth).first, ps);
        break;
    }
    case ParcelKind::MostUnstable: {
        const double p = most_unstable_level(prof, ps, ps - req.depth);
        d.pres = p;
        interp_t_td(prof, p, d.tmpc, d.dwpc);
        break;
    }
    case ParcelKind::MixedLayer: {
        const int ns = one_hpa_samples(ps, ps - req.depth);
        double sum = 0.0;
        int k = 0;
        std::size_t kb = 0;
        for (int i = 0; i < ns; ++i) {
            const double p = ps - i;
            const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
            kb = b.k;
            const double t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
            if (std::isnan(t)) continue;
            sum += theta_c_ln(b.lnp, t);
            ++k;
        }
        d.pres = ps;
        d.tmpc = k == 0 ? kNaN : std::pow(ps / 1000.0, kKappa) * (sum / k + kZeroCnk) - kZeroCnk;
        d.dwpc = temp_at_mixratio(mean_mixratio(prof, ps, ps - req.depth).first, ps);
        break;
    }
    case ParcelKind::UserDefined:
        d.pres = req.pres;
        d.tmpc = req.tmpc;
        d.dwpc = req.dwpc;
        break;
    }
    return d;
}

namespace {

// The lift shared by parcelx and cape; `full` adds every level and energy
// beyond cape and cin. With `enough`, a cape-only lift stops as soon as the
// positive area reaches it and no further layer can change the cin (above
// 500 hPa): cape then holds the area so far, a lower bound, and cin is final.
// With `cin_if_enough` as well, the cin below the LCL (the costly 1-hPa part)
// is only added when the cape reaches `enough`: a verdict that needs
// cape >= enough >= 1 has no use for the cin otherwise.
ParcelResult lift(const Profile& prof, const ParcelDefinition& def, std::optional<double> pbot_opt,
                  std::optional<double> ptop_opt, bool full, double enough = INFINITY,
                  bool cin_if_enough = false) {
    constexpr double G = kGravity;
    ParcelResult r;
    const std::size_t n = prof.size();
    if (n < 2 || prof.sfc_index >= n) return r;
    const std::size_t s = prof.sfc_index;
    const std::size_t top = prof.top_index;
    const double pbot = pbot_opt.value_or(prof.pres[s]);
    const double ptop = ptop_opt.value_or(prof.pres[top]);
    const double p0 = def.pres, t0 = def.tmpc, td0 = def.dwpc;
    r.pres = p0;
    r.tmpc = t0;
    r.dwpc = td0;
    if (full) {
        r.pressure_trace.reserve(n + 2);
        r.temperature_trace.reserve(n + 2);
    }
    auto trace = [&](double p, double t) {
        if (!full) return;
        r.pressure_trace.push_back(p);
        r.temperature_trace.push_back(t);
    };
    auto hght = [&](double p) { return interp(prof, prof.hght, p); };
    auto vtmp = [&](double p) { return interp(prof, prof.vtmp, p); };
    const double hs = prof.hght[s];

    double pe1 = std::min(pbot, p0);
    trace(pe1, virtemp(p0, t0, td0));

    const auto [plcl, tlcl] = drylift(p0, t0, td0);
    if (!finite(plcl)) return r;
    if (full) {
        r.lcl_pres = std::min(plcl, prof.pres[s]);
        r.lcl_hght = hght(plcl) - hs;
    }
    trace(plcl, virtemp(plcl, tlcl, tlcl));

    // Below the LCL: potential virtual temperatures every 1 hPa.
    const double pe0 = pe1;
    auto cin_below_lcl = [&]() {
        double N = 0.0;
        if (!(plcl - 1.0 <= pe0)) return N;
        const double thp = (tlcl + kZeroCnk) * std::pow(1000.0 / plcl, kKappa) - kZeroCnk;
        const double w0 = mixratio(p0, td0);
        const double lw0 = std::log(w0 / (622.0 + w0));
        bool have_prev = false;
        double hprev = 0.0, dprev = 0.0;
        std::size_t kb = 0;
        for (int i = 0; i < kMaxSamples; ++i) {
            const double pp = pe0 - i;
            if (!(pp >= plcl - 1.0)) break;
            // Samples descend: the bracket only moves down the profile.
            const PresBracket bk = bracket_sorted_from(prof.pres, pp, kb);
            kb = bk.k;
            const double h = interp_at(bk, prof.pres, prof.ln_pres, prof.hght);
            const double te = interp_at(bk, prof.pres, prof.ln_pres, prof.tmpc);
            const double tde = interp_at(bk, prof.pres, prof.ln_pres, prof.dwpc);
            const double th_env = theta_c_ln(bk.lnp, te);
            const double tv_env = virtemp(pp, th_env, tde);
            const double tv_p = virtemp(pp, thp, temp_at_mixratio_ln(lw0, bk.lnp));
            const double tdef = (tv_p - tv_env) / (tv_env + kZeroCnk);
            if (!finite(h) || !finite(tdef)) {
                have_prev = false;
                continue;
            }
            if (have_prev) {
                const double e = G * (dprev + tdef) * 0.5 * (h - hprev);
                if (e < 0.0) N += e;
            }
            have_prev = true;
            hprev = h;
            dprev = tdef;
        }
        return N;
    };
    const bool defer = cin_if_enough && !full;
    double N = defer ? 0.0 : cin_below_lcl();
    // The deferred part, once the cape is known.
    auto finish_cin = [&]() {
        if (defer && r.cape >= enough) r.cin += cin_below_lcl();
    };

    if (full) {
        r.p_0c = temp_lvl(prof, 0.0);
        r.p_m10c = temp_lvl(prof, -10.0);
        r.p_m20c = temp_lvl(prof, -20.0);
        r.p_m30c = temp_lvl(prof, -30.0);
        r.hght_0c = hght(r.p_0c);
        r.hght_m10c = hght(r.p_m10c);
        r.hght_m20c = hght(r.p_m20c);
        r.hght_m30c = hght(r.p_m30c);
    }

    // Moist ascent, level by level.
    const double pb = std::min(plcl, pe1);
    std::size_t start = n;
    for (std::size_t i = 0; i < n; ++i)
        if (prof.pres[i] < pb) {
            start = i;
            break;
        }
    if (prof.pres[top] > pb || start == n) {
        // The LCL lies above the profile: no positive area, hence no CIN either.
        r.cape = 0.0;
        r.cin = 0.0;
        return r;
    }
    std::size_t layer_top = top;
    for (std::size_t i = n; i-- > 0;)
        if (prof.pres[i] > ptop) {
            layer_top = i;
            break;
        }

    pe1 = pb;
    double h1 = hght(pb);
    double te1 = vtmp(pb);
    double tp1 = wetlift(plcl, tlcl, pb).first;
    double inv_pi1 = std::pow(1000.0 / pb, kKappa);
    // The lower end of each layer is the upper end of the one before.
    double tdef1 = (virtemp(pe1, tp1, tp1) - te1) / (te1 + kZeroCnk);
    double P = 0.0, X = 0.0, Eprev = 0.0;
    double li_run = -9999.0, li_run_p = kNaN;
    double cap_run = -9999.0, cap_run_p = kNaN;
    bool li500_done = false, li300_done = false;

    // Positive energy of the layer from (pa, parcel ta) to pb_ at height hb.
    auto partial_up = [&](double pa, double ta, double pbx, double hb) {
        const double tea = vtmp(pa), ha = hght(pa);
        const double tb = wetlift(pa, ta, pbx).first;
        const double teb = vtmp(pbx);
        const double da = (virtemp(pa, ta, ta) - tea) / (tea + kZeroCnk);
        const double db = (virtemp(pbx, tb, tb) - teb) / (teb + kZeroCnk);
        return G * (da + db) * 0.5 * (hb - ha);
    };
    auto parcel_warmer = [&](double pe2, double tp2, double p) {
        const double tp = wetlift(pe2, tp2, p).first;
        return virtemp(p, tp, tp) > vtmp(p);
    };

    for (std::size_t i = start; i < n; ++i) {
        const double pe2 = prof.pres[i], h2 = prof.hght[i], te2 = prof.vtmp[i];
        if (std::isnan(prof.tmpc[i]) || !finite(pe2) || !finite(h2) || !finite(te2)) continue;
        const double tp2 = wetlift_pows(inv_pi1, tp1, pe2, prof.pi[i], prof.inv_pi[i]);
        const double tv2 = virtemp(pe2, tp2, tp2);
        const double tdef2 = (tv2 - te2) / (te2 + kZeroCnk);
        trace(pe2, tv2);
        const double E = G * (tdef1 + tdef2) * 0.5 * (h2 - h1);
        if (E > 0.0)
            P += E;
        else if (pe2 > 500.0 && finite(E))
            N += E;

        if (full) {
            if (tv2 - te2 > li_run) {
                li_run = tv2 - te2;
                li_run_p = pe2;
            }
            if (te2 - tv2 > cap_run) {
                cap_run = te2 - tv2;
                cap_run_p = pe2;
            }
        }

        // Top of the requested layer: the energy up to this level plus the
        // part of the next layer below ptop (or, when this level already lies
        // above ptop, this layer cut at ptop).
        if (i >= layer_top && std::isnan(r.cape)) {
            double cape = P, cin = N;
            double pa = pe2, ta = tp2, ha = h2, da = tdef2;
            if (pe2 < ptop) {
                if (E > 0.0)
                    cape -= E;
                else if (pe2 > 500.0 && finite(E))
                    cin -= E;
                pa = pe1, ta = tp1, ha = h1, da = tdef1;
            }
            const double tpt = wetlift(pa, ta, ptop).first;
            const double tet = vtmp(ptop);
            const double dt = (virtemp(ptop, tpt, tpt) - tet) / (tet + kZeroCnk);
            const double ef = G * (da + dt) * 0.5 * (hght(ptop) - ha);
            if (ef > 0.0)
                cape += ef;
            else if (ptop > 500.0 && finite(ef))
                cin += ef;
            if (cape == 0.0) cin = 0.0;
            r.cape = cape;
            r.cin = cin;
        }

        if (!full && P >= enough && pe2 <= 500.0 && ptop <= 500.0 && i < layer_top) {
            r.cape = P;
            r.cin = N;
            finish_cin();
            return r;
        }

        if (full) {
            // Energy up to the 0, -10, -20, -30 C levels.
            struct Lvl {
                double thr;
                double* cape;
                double p;
                double h;
                bool below_lcl_zero;
            };
            Lvl lv[] = {{0.0, &r.cape_0c, r.p_0c, r.hght_0c, false},
                        {-10.0, &r.cape_m10c, r.p_m10c, r.hght_m10c, true},
                        {-20.0, &r.cape_m20c, r.p_m20c, r.hght_m20c, true},
                        {-30.0, &r.cape_m30c, r.p_m30c, r.hght_m30c, true}};
            for (auto& l : lv) {
                if (!(te2 < l.thr) || !std::isnan(*l.cape)) continue;
                double c = E > 0.0 ? P - E : P;
                const bool ok = l.below_lcl_zero ? (finite(l.p) && l.p <= r.lcl_pres) : (finite(l.p) && l.p <= pe1);
                if (!ok) {
                    c = 0.0;
                } else {
                    const double tpa = wetlift(pe2, tp2, pe1).first;
                    const double tea = vtmp(pe1), ha = hght(pe1);
                    const double tpb = wetlift(pe1, tpa, pe2).first;
                    const double teb = vtmp(pe2);
                    const double da = (virtemp(pe1, tpa, tpa) - tea) / (tea + kZeroCnk);
                    const double db = (virtemp(pe2, tpb, tpb) - teb) / (teb + kZeroCnk);
                    const double ef = G * (da + db) * 0.5 * (l.h - ha);
                    if (ef > 0.0) c += ef;
                }
                *l.cape = c;
            }

            // 0-3 km and 0-6 km energy.
            for (auto [depth, dst] : {std::pair{3000.0, &r.cape_3km}, std::pair{6000.0, &r.cape_6km}}) {
                if (!std::isnan(*dst)) continue;
                if (r.lcl_hght >= depth) {
                    *dst = 0.0;
                    continue;
                }
                if (!(h1 - hs <= depth && depth <= h2 - hs)) continue;
                double c = E > 0.0 ? P - E : P;
                const double zt = hs + depth;
                const double p3 = std::abs(h2 - h1) < 1e-10
                                      ? pe1
                                      : std::exp(std::log(pe1) + (zt - h1) / (h2 - h1) * (std::log(pe2) - std::log(pe1)));
                const double tp3 = wetlift(pe2, tp2, pe1).first;
                const double ef = partial_up(pe1, tp3, p3, zt);
                if (ef > 0.0) c += ef;
                *dst = c;
            }

            X += E;
            // Level of free convection.
            if (Eprev <= 0.0 && E >= 0.0) {
                double pe3 = pe1;
                int steps = 0;
                while (!parcel_warmer(pe2, tp2, pe3) && pe3 > 0.0 && steps < kMaxSamples) {
                    pe3 -= 5.0;
                    ++steps;
                }
                r.lfc_pres = pe3;
                r.lfc_hght = hght(pe3) - hs;
                if (r.lcl_pres <= r.lfc_pres) {
                    r.lfc_pres = r.lcl_pres;
                    r.lfc_hght = r.lcl_hght;
                }
                r.el_pres = r.el_hght = r.mpl_pres = r.mpl_hght = kNaN;
                if (steps > 0) {
                    X = 0.0;
                    li_run = -9999.0;
                    li_run_p = kNaN;
                    r.cap_strength = std::max(cap_run, 0.0);
                    r.cap_pres = cap_run_p;
                }
            }
            // Equilibrium level.
            if (Eprev >= 0.0 && E <= 0.0) {
                double pe3 = pe1;
                int steps = 0;
                while (parcel_warmer(pe2, tp2, pe3) && pe3 - 5.0 > 0.0 && steps < kMaxSamples) {
                    pe3 -= 5.0;
                    ++steps;
                }
                r.el_pres = pe3;
                r.el_hght = hght(pe3) - hs;
                r.mpl_pres = kNaN;
                r.li_max = -li_run;
                r.li_max_pres = li_run_p;
            }
            // Maximum parcel level: where the energy gained above the LFC is spent.
            if (X < 0.0 && std::isnan(r.mpl_pres) && !std::isnan(r.el_pres)) {
                double R = X - E;
                double p = pe1, tp = tp1;
                double tv_env = te1, hp = h1;
                double dprev = (virtemp(pe1, tp1, tp1) - te1) / (te1 + kZeroCnk);
                for (int k = 0; k < kMaxSamples && R > 0.0 && p > 0.0; ++k) {
                    const double pn = p - 1.0;
                    const double tpn = wetlift(p, tp, pn).first;
                    tv_env = vtmp(pn);
                    const double hn = hght(pn);
                    const double d = (virtemp(pn, tpn, tpn) - tv_env) / (tv_env + kZeroCnk);
                    R += G * (dprev + d) * 0.5 * (hn - hp);
                    p = pn;
                    tp = tpn;
                    hp = hn;
                    dprev = d;
                }
                r.mpl_pres = p;
                r.mpl_hght = hght(p) - hs;
            }
            // Lifted indices.
            if (!li500_done && pe2 <= 500.0) {
                li500_done = true;
                const double t = wetlift(pe2, tp2, 500.0).first;
                r.li_500 = vtmp(500.0) - virtemp(500.0, t, t);
            }
            if (!li300_done && pe2 <= 300.0) {
                li300_done = true;
                const double t = wetlift(pe2, tp2, 300.0).first;
                r.li_300 = vtmp(300.0) - virtemp(300.0, t, t);
            }
        }

        Eprev = E;
        pe1 = pe2;
        h1 = h2;
        te1 = te2;
        tp1 = tp2;
        tdef1 = tdef2;
        inv_pi1 = prof.inv_pi[i];
    }

    if (std::isnan(r.cape)) r.cape = P;
    if (std::isnan(r.cin))
        r.cin = std::floor(r.cape) == 0.0 ? 0.0 : N;
    else if (std::floor(r.cape) == 0.0)
        r.cin = 0.0;
    finish_cin();

    if (full) {
        for (std::size_t k = 0; k < r.pressure_trace.size(); ++k) {
            const double p = r.pressure_trace[k];
            if (!(p >= 500.0)) continue;
            const double d = r.temperature_trace[k] - vtmp(p);
            if (!finite(d)) continue;
            if (std::isnan(r.min_buoyancy) || d < r.min_buoyancy) {
                r.min_buoyancy = d;
                r.min_buoyancy_pres = p;
            }
        }
    }
    return r;
}

}  // namespace

ParcelResult parcelx(const Profile& prof, const ParcelDefinition& def, std::optional<double> pbot,
                     std::optional<double> ptop) {
    return lift(prof, def, pbot, ptop, true);
}

ParcelResult cape(const Profile& prof, const ParcelDefinition& def, std::optional<double> pbot,
                  std::optional<double> ptop) {
    return lift(prof, def, pbot, ptop, false);
}

DcapeResult dcape(const Profile& prof) {
    DcapeResult out;
    const std::size_t n = prof.size();
    if (n == 0 || prof.sfc_index >= n) return out;
    const std::size_t s = prof.sfc_index;
    const double plim = prof.pres[s] - 400.0;
    // The LCL of every sample of every level first, then all their adiabats at once.
    thread_local std::vector<double> theta_s, tlcl_s, t100_s;
    thread_local std::vector<int> level_end;
    theta_s.resize(101 * n);
    tlcl_s.resize(101 * n);
    t100_s.resize(101 * n);
    level_end.assign(n, 0);
    int m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = prof.pres[i];
        level_end[i] = m;
        if (!finite(a) || std::isnan(prof.thetae[i]) || !(a >= plim)) continue;
        std::size_t kb = 0;
        for (int j = 0; j <= 100; ++j) {
            const double p = a - j;
            // Samples descend: the bracket only moves down the profile.
            const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
            kb = b.k;
            const double t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
            const double td = interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
            if (std::isnan(t) || std::isnan(td)) continue;
            if (lcl_theta_tlcl_ln(b.lnp, t, td, theta_s[m], tlcl_s[m])) ++m;
        }
        level_end[i] = m;
    }
    lcl_wetlift_many(theta_s.data(), tlcl_s.data(), m, kPi100, t100_s.data());
    double mine = 1000.0, source = -999.0;
    int q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        int k = 0;
        for (; q < level_end[i]; ++q) {
            const double th = thetae_from_t100(t100_s[q]);
            if (!finite(th)) continue;
            sum += th;
            ++k;
        }
        if (k > 0 && sum / k < mine) {
            mine = sum / k;
            source = prof.pres[i] - 50.0;
        }
    }
    if (source == -999.0) return out;

    std::size_t start = n;
    for (std::size_t i = n; i-- > 0;)
        if (finite(prof.pres[i]) && !std::isnan(prof.thetae[i]) && prof.pres[i] >= source) {
            start = i;
            break;
        }
    if (start == n) return out;

    const double ts = interp(prof, prof.tmpc, source);
    const double tds = interp(prof, prof.dwpc, source);
    const auto [plcl, tlcl] = drylift(source, ts, tds);
    double tp1 = wetlift(plcl, tlcl, source).first;
    double te1 = ts, h1 = interp(prof, prof.hght, source);
    double inv_pi1 = std::pow(1000.0 / source, kKappa);
    out.temperature_trace.reserve(start + 2);
    out.pressure_trace.reserve(start + 2);
    out.temperature_trace.push_back(tp1);
    out.pressure_trace.push_back(source);
    double total = 0.0;
    for (std::size_t i = start + 1; i-- > s;) {
        const double pe2 = prof.pres[i], te2 = prof.tmpc[i], h2 = prof.hght[i];
        // A level at the source itself would be a second point of zero thickness.
        if (!finite(pe2) || std::isnan(te2) || std::abs(pe2 - source) < 1e-9) continue;
        const double tp2 = wetlift_pows(inv_pi1, tp1, pe2, prof.pi[i], prof.inv_pi[i]);
        if (!std::isnan(te1)) {
            const double e = (h2 - h1) * ((tp1 - te1) / (te1 + kZeroCnk) + (tp2 - te2) / (te2 + kZeroCnk)) *
                             kGravity * 0.5;
            if (finite(e)) total += e;
        }
        out.temperature_trace.push_back(tp2);
        out.pressure_trace.push_back(pe2);
        te1 = te2;
        h1 = h2;
        tp1 = tp2;
        inv_pi1 = prof.inv_pi[i];
    }
    std::reverse(out.temperature_trace.begin(), out.temperature_trace.end());
    std::reverse(out.pressure_trace.begin(), out.pressure_trace.end());
    out.dcape = total;
    return out;
}

std::pair<double, double> effective_inflow_layer(const Profile& prof, const ParcelResult* mu, double cape_min,
                                                 double cin_min, const ParcelResult* sfc) {
    const std::pair<double, double> none{kNaN, kNaN};
    ParcelResult own;
    if (mu == nullptr) {
        own = cape(prof, define_parcel(prof, ParcelRequest::most_unstable(300.0)));
        mu = &own;
    }
    if (std::isnan(mu->cape) || mu->cape == 0.0 || std::isnan(mu->cin) || mu->cin <= cin_min ||
        mu->cape < cape_min)
        return none;
    const std::size_t n = prof.size();
    const std::size_t top = prof.top_index;
    auto defined = [&](std::size_t i) { return !std::isnan(prof.tmpc[i]) && !std::isnan(prof.dwpc[i]); };
    // Only the verdict matters here: the lift may stop once it is certain.
    const double enough = std::max(cape_min, 1.0);
    auto verdict = [&](const ParcelResult& c) { return c.cape >= cape_min && c.cin > cin_min; };
    auto same_start = [&](const ParcelResult* c, std::size_t i) {
        return c != nullptr && c->pres == prof.pres[i] && c->tmpc == prof.tmpc[i] && c->dwpc == prof.dwpc[i];
    };
    auto passes = [&](std::size_t i) {
        // The full lift's cape is never below the early-stopped one's, and
        // its cin is the same: the verdict is too.
        if (same_start(sfc, i)) return verdict(*sfc);
        if (same_start(mu, i)) return verdict(*mu);
        const ParcelResult c =
            lift(prof,
                 ParcelDefinition{ParcelRequest::user_defined(prof.pres[i], prof.tmpc[i], prof.dwpc[i]),
                                  prof.pres[i], prof.tmpc[i], prof.dwpc[i]},
                 std::nullopt, std::nullopt, false, enough, true);
        return verdict(c);
    };
    std::size_t b = n;
    for (std::size_t i = prof.sfc_index; i < n && i <= top; ++i)
        if (defined(i) && passes(i)) {
            b = i;
            break;
        }
    if (b == n) return none;
    const double bottom = prof.pres[b];
    for (std::size_t i = b + 1; i < top; ++i) {
        if (!defined(i) || passes(i)) continue;
        std::size_t j = i - 1;
        while (j > b && !defined(j)) --j;
        return {bottom, std::min(bottom, prof.pres[j])};
    }
    return {bottom, kNaN};
}

Profile Profile::make(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                      std::vector<double> dwpc, std::size_t sfc_index) {
    const std::size_t n = pres.size();
    if (hght.size() != n || tmpc.size() != n || dwpc.size() != n)
        throw std::invalid_argument("parcel profile arrays must have equal lengths");
    Profile p;
    p.pres = std::move(pres);
    p.hght = std::move(hght);
    p.tmpc = std::move(tmpc);
    p.dwpc = std::move(dwpc);
    p.vtmp.assign(n, kNaN);
    p.thetae.assign(n, kNaN);
    p.ln_pres.resize(n);
    p.pi.resize(n);
    p.inv_pi.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        p.ln_pres[i] = std::log(p.pres[i]);
        p.pi[i] = std::pow(p.pres[i] / 1000.0, kKappa);
        p.inv_pi[i] = std::pow(1000.0 / p.pres[i], kKappa);
    }
    // The lifted theta-e of all levels in one pass of the vector solver.
    std::vector<double> theta(n), tlcl(n), t100(n);
    std::vector<std::size_t> at(n);
    int m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double pr = p.pres[i], t = p.tmpc[i], td = p.dwpc[i];
        if (std::isnan(t)) continue;
        // A missing dewpoint leaves the virtual temperature at the temperature,
        // so levels without moisture still count in the buoyancy integrals.
        p.vtmp[i] = virtemp(pr, t, td);
        if (std::isnan(td)) continue;
        if (lcl_theta_tlcl(pr, t, td, theta[m], tlcl[m])) at[m++] = i;
    }
    lcl_wetlift_many(theta.data(), tlcl.data(), m, kPi100, t100.data());
    for (int q = 0; q < m; ++q) p.thetae[at[q]] = thetae_from_t100(t100[q]);
    p.sfc_index = sfc_index;
    p.top_index = n == 0 ? 0 : n - 1;
    return p;
}

Profile Profile::from_profile(const skewt::Profile& prof) {
    return make(prof.pres, prof.hght, prof.tmpc, prof.dwpc, prof.sfc_index);
}

}  // namespace wrf::skewt::parcel
