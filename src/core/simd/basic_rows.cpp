// Vector kernels of the element-wise basic rows, compiled once per target (scalar fallback,
// AVX2, AVX-512) by Highway; the widest target the CPU supports is chosen at the first call.
// Every point goes through the same lane arithmetic whatever the chunking, so results do not
// depend on the thread count. A point with values outside the ranges the vector exp/log handle
// (non-positive or absurd pressure, no vapour, NaN) takes the scalar formula instead.

// Only the fallback and the two AVX families: SSSE3/SSE4 copies add build time for nothing here.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/simd/basic_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#ifndef WRF_SIMD_BASIC_ROWS_ONCE
#define WRF_SIMD_BASIC_ROWS_ONCE

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/constants.hpp"
#include "core/met/moisture.hpp"
#include "core/met/thermo.hpp"
#include "core/simd/basic_rows.hpp"

namespace wrf::simd::detail {

constexpr double kExnerPower = 0.2857142857;  // the accessors' R/cp
constexpr std::size_t kMaxLanes = 16;
constexpr double kGravity = constants::kGravityWrf;
// Bolton's kappa, which the wet-bulb formulas use, differs from the accessors' by this much.
constexpr double kKappaGap = kExnerPower - met::thermo::kKappa;

// x^kExnerPower for x = 2^e * m (1 <= m < 2) as a table entry (2^e / c)^k, c the centre of m's
// bin among kBins, times (m / c)^k from a short series: two lookups and a few multiply-adds
// instead of a vector exp and log, within a few units in the last place.
struct ExnerTable {
    static constexpr int kBits = 6, kBins = 1 << kBits;
    static constexpr int kMinExp = -24, kExps = 32;  // x from 2^-24 to 2^8
    double inv_c[kBins];
    double scale[kExps * kBins];
    ExnerTable() {
        for (int j = 0; j < kBins; ++j) inv_c[j] = 1.0 / (1.0 + (j + 0.5) / kBins);
        for (int e = 0; e < kExps; ++e)
            for (int j = 0; j < kBins; ++j)
                scale[e * kBins + j] = static_cast<double>(
                    std::pow(std::ldexp(1.0L / static_cast<long double>(inv_c[j]), e + kMinExp),
                             static_cast<long double>(kExnerPower)));
    }
};
inline const ExnerTable& exner_table() {
    static const ExnerTable t;
    return t;
}
// Binomial series coefficients of (1 + r)^kExnerPower.
constexpr double exner_coef(int k) {
    double c = 1.0;
    for (int i = 0; i < k; ++i) c *= (kExnerPower - i) / (i + 1);
    return c;
}

inline double temperature_k(double p, double th) { return th * std::pow(p / 100000.0, kExnerPower); }

struct Rh {
    static double scalar(double p, double th, double q, double) {
        return relative_humidity(p / 100.0, temperature_k(p, th) - 273.15, q);
    }
};
struct ThetaE {
    static double scalar(double p, double th, double q, double) {
        return theta_e_bolton(p / 100.0, temperature_k(p, th) - 273.15, q);
    }
};
struct Twb {
    static double scalar(double p, double th, double q, double) {
        const double pp = p / 100.0;
        const double td = dewpoint_from_vapor_pressure(vapor_pressure(pp, q));
        return met::thermo::wet_bulb_temperature(pp, temperature_k(p, th) - 273.15, td) + 273.15;
    }
};
struct Tv {
    static double scalar(double p, double th, double q, double) {
        return temperature_k(p, th) * (1.0 + met::thermo::kVirtualFactor * std::max(q, 0.0));
    }
};
// p in Pa divided by div (100, or 1 for a pressure already in hPa).
inline double td_scalar(double p, double div, double q) {
    return dewpoint_from_vapor_pressure(vapor_pressure(p / div, q));
}
inline double omega_scalar(double p, double th, double q, double w) {
    return -kGravity * p * w / (met::thermo::kRd * temperature_k(p, th) *
                                (1.0 + met::thermo::kVirtualFactor * std::max(q, 0.0)));
}

}  // namespace wrf::simd::detail

#endif  // WRF_SIMD_BASIC_ROWS_ONCE

HWY_BEFORE_NAMESPACE();
namespace wrf::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// x^kExnerPower for 2^-24 <= x < 2^8 (detail::ExnerTable); any other x reads inside the
// tables and gives a wrong value, which the callers' range checks replace.
template <class D, class V>
HWY_INLINE V ExnerPow(D d, V x) {
    using T = detail::ExnerTable;
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const auto bits = hn::BitCast(du, x);
    auto e = hn::Sub(hn::BitCast(di, hn::ShiftRight<52>(bits)), hn::Set(di, 1023 + T::kMinExp));
    e = hn::Min(hn::Max(e, hn::Zero(di)), hn::Set(di, T::kExps - 1));
    const auto j = hn::BitCast(di, hn::And(hn::ShiftRight<52 - T::kBits>(bits), hn::Set(du, T::kBins - 1)));
    const V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(du, 0x000FFFFFFFFFFFFFull)), hn::Set(du, 0x3FF0000000000000ull)));
    const T& t = detail::exner_table();
    const V r = hn::Sub(hn::Mul(m, hn::GatherIndex(d, t.inv_c, j)), hn::Set(d, 1.0));
    V s = hn::Set(d, detail::exner_coef(7));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(6)));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(5)));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(4)));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(3)));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(2)));
    s = hn::MulAdd(s, r, hn::Set(d, detail::exner_coef(1)));
    s = hn::MulAdd(s, r, hn::Set(d, 1.0));
    return hn::Mul(hn::GatherIndex(d, t.scale, hn::Add(hn::ShiftLeft<T::kBits>(e), j)), s);
}

template <class D, class V>
HWY_INLINE V ExnerTk(D d, V p, V th) {
    return hn::Mul(th, ExnerPow(d, hn::Div(p, hn::Set(d, 100000.0))));
}

template <class D, class V>
HWY_INLINE V VirtualFactor(D d, V q) {
    return hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 0.61), hn::Max(q, hn::Zero(d))));
}

// Inside these ranges the vector exp and log are accurate; elsewhere the scalar formula.
template <class D, class V>
HWY_INLINE auto AirInRange(D d, V p, V th, V q, V w) {
    auto m = hn::And(hn::Gt(p, hn::Set(d, 1.0)), hn::Lt(p, hn::Set(d, 1e7)));
    m = hn::And(m, hn::And(hn::Gt(th, hn::Set(d, 1.0)), hn::Lt(th, hn::Set(d, 1e4))));
    // No vapour at all: the scalar formulas' own answer (theta-e's is NaN there), which the
    // vector logarithm of zero would not reproduce.
    m = hn::And(m, hn::And(hn::Gt(q, hn::Zero(d)), hn::Lt(q, hn::Set(d, 10.0))));
    return hn::And(m, hn::Lt(hn::Abs(w), hn::Set(d, 1e6)));
}

struct RhV {
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V th, V q, V w) const { return AirInRange(d, p, th, q, w); }
    double Scalar(double p, double th, double q, double w) const { return detail::Rh::scalar(p, th, q, w); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        const V tc = hn::Sub(ExnerTk(d, p, th), hn::Set(d, 273.15));
        const V es = hn::Mul(hn::Set(d, 6.112),
                             hn::Exp(d, hn::Div(hn::Mul(hn::Set(d, 17.67), tc), hn::Add(tc, hn::Set(d, 243.5)))));
        // q / qs with qs = 0.622 es / (p - 0.378 es) as one division.
        const V r = hn::Div(hn::Mul(hn::Max(q, hn::Zero(d)), hn::Sub(hn::Mul(p, hn::Set(d, 0.01)),
                                                                     hn::Mul(hn::Set(d, 0.378), es))),
                            hn::Mul(hn::Set(d, 0.622), es));
        return hn::Mul(hn::Set(d, 100.0), hn::Min(hn::Max(r, hn::Zero(d)), hn::Set(d, 1.0)));
    }
};

struct ThetaEV {
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V th, V q, V w) const { return AirInRange(d, p, th, q, w); }
    double Scalar(double p, double th, double q, double w) const { return detail::ThetaE::scalar(p, th, q, w); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        const V pp = hn::Mul(p, hn::Set(d, 0.01));
        const V T = hn::Sub(ExnerTk(d, p, th), hn::Set(d, 273.15));
        const V qp = hn::Max(q, hn::Zero(d));
        const V e = hn::Div(hn::Mul(pp, qp), hn::Add(hn::Set(d, 0.622), qp));
        const V ls = hn::Div(hn::Mul(hn::Set(d, 17.67), T), hn::Add(T, hn::Set(d, 243.5)));
        const V l0 = hn::Log(d, hn::Mul(e, hn::Set(d, 1.0 / 6.112)));
        const auto unsat = hn::Lt(l0, ls);
        const V l = hn::IfThenElse(unsat, l0, ls);
        // Saturated lanes are rare: their exponential only when a vector has one.
        V e1 = e;
        if (!hn::AllTrue(d, unsat)) e1 = hn::IfThenElse(unsat, e, hn::Mul(hn::Set(d, 6.112), hn::Exp(d, ls)));
        const V td = hn::Div(hn::Mul(hn::Set(d, 243.5), l), hn::Sub(hn::Set(d, 17.67), l));
        const V tk = hn::Add(T, hn::Set(d, 273.15)), tdk = hn::Add(td, hn::Set(d, 273.15));
        // tl = 1 / (1 / a + L / 800) + 56 = 56 + 800 a / den, wanted as 1 / tl only: one division
        // where the formula has five (the divider is this kernel's slowest unit).
        const V a56 = hn::Sub(tdk, hn::Set(d, 56.0));
        const V den = hn::Add(hn::Set(d, 800.0), hn::Mul(a56, hn::Log(d, hn::Div(tk, tdk))));
        const V inv_tl = hn::Div(den, hn::Add(hn::Mul(hn::Set(d, 56.0), den), hn::Mul(hn::Set(d, 800.0), a56)));
        const V dry = hn::Sub(pp, e1);
        const V r = hn::Div(hn::Mul(hn::Set(d, 0.62197), e1), dry);
        const V a = hn::Mul(hn::Set(d, 0.28571426), hn::Sub(hn::Set(d, 6.907755278982137), hn::Log(d, dry)));  // ln 1000
        const V b = hn::Mul(hn::Mul(hn::Set(d, 0.28), r), hn::Log(d, hn::Mul(tk, inv_tl)));
        const V c = hn::Mul(hn::Mul(hn::Sub(hn::Mul(hn::Set(d, 3036.0), inv_tl), hn::Set(d, 1.78)), r),
                            hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 0.448), r)));
        return hn::Mul(tk, hn::Exp(d, hn::Add(hn::Add(a, b), c)));
    }
};

// met::thermo::wobus's two fits on lanes (x = t - 20).
template <class D, class V>
HWY_INLINE V WobusColdQ4(D d, V x) {
    auto c = [&](double v) { return hn::Set(d, v); };
    V q = hn::Add(c(-9.671989e-07), hn::Mul(x, hn::Add(c(-3.2607217e-08), hn::Mul(x, c(-3.8598073e-10)))));
    q = hn::Add(c(1.0), hn::Mul(x, hn::Add(c(-0.0088416605), hn::Mul(x, hn::Add(c(0.00014714143), hn::Mul(x, q))))));
    const V q2 = hn::Mul(q, q);
    return hn::Mul(q2, q2);
}
template <class D, class V>
HWY_INLINE V WobusWarmR4(D d, V x) {
    auto c = [&](double v) { return hn::Set(d, v); };
    V r = hn::Add(c(-6.1059365e-09),
                  hn::Mul(x, hn::Add(c(3.9401551e-11), hn::Mul(x, hn::Add(c(-1.2588129e-13), hn::Mul(x, c(1.668828e-16)))))));
    r = hn::Add(c(1.0), hn::Mul(x, hn::Add(c(0.0036182989),
                                           hn::Mul(x, hn::Add(c(-1.3603273e-05), hn::Mul(x, hn::Add(c(4.9618922e-07), hn::Mul(x, r))))))));
    const V r2 = hn::Mul(r, r);
    return hn::Mul(r2, r2);
}

// The fit a lane needs as num / den + add: only one fit's polynomial unless the vector's lanes
// straddle 20 degC.
template <class D, class V>
HWY_INLINE void WobusParts(D d, V t, V& num, V& den, V& add) {
    const V x = hn::Sub(t, hn::Set(d, 20.0));
    const auto cold = hn::Le(x, hn::Zero(d));
    const V warm_add = hn::Sub(hn::Mul(hn::Set(d, 0.96), x), hn::Set(d, 14.8));
    if (hn::AllTrue(d, cold)) {
        num = hn::Set(d, 15.13), den = WobusColdQ4(d, x), add = hn::Zero(d);
    } else if (hn::AllFalse(d, cold)) {
        num = hn::Set(d, 29.93), den = WobusWarmR4(d, x), add = warm_add;
    } else {
        num = hn::IfThenElse(cold, hn::Set(d, 15.13), hn::Set(d, 29.93));
        den = hn::IfThenElse(cold, WobusColdQ4(d, x), WobusWarmR4(d, x));
        add = hn::IfThenElse(cold, hn::Zero(d), warm_add);
    }
}

// met::thermo::wobus on lanes at two temperatures, with one division for both: the divider is
// the slowest unit of the wet-bulb search.
template <class D, class V>
HWY_INLINE void Wobus2(D d, V ta, V tb, V& wa, V& wb) {
    V na, da, aa, nb, db, ab;
    WobusParts(d, ta, na, da, aa);
    WobusParts(d, tb, nb, db, ab);
    const V inv = hn::Div(hn::Set(d, 1.0), hn::Mul(da, db));
    wa = hn::Add(hn::Mul(hn::Mul(na, db), inv), aa);
    wb = hn::Add(hn::Mul(hn::Mul(nb, da), inv), ab);
}

// met::thermo::wet_bulb_temperature on lanes: the label of the moist adiabat through the LCL,
// then the secant search down it, each lane leaving the search where the scalar one returns
// (a lane that has left is not changed by later passes). One logarithm of the pressure serves
// every other power of it: theta at the LCL is the parcel's own theta (the LCL pressure and its power
// cancel), and Bolton's kappa differs from the accessors' by 2.6e-8, a first-order correction.
// K vectors go through the search side by side: each pass is a long chain of dependent
// operations, which one vector alone leaves the core waiting on.
template <std::size_t K, class D, class V>
HWY_INLINE void WetBulb(D d, const V* pa, const V* th, const V* q, V* out) {
    namespace th_ = met::thermo;
    auto c = [&](double v) { return hn::Set(d, v); };
    const V tol = c(0.001);
    V thm[K], inv_pi[K], t1[K], e1[K], res[K], rate[K], t2[K], e2[K];
    hn::Mask<D> active[K];
    for (std::size_t k = 0; k < K; ++k) {
        const V p = hn::Div(pa[k], c(100.0));
        const V x = hn::Div(pa[k], c(100000.0));
        const V L = hn::Log(d, x);
        const V exner = ExnerPow(d, x);
        const V t = hn::Sub(hn::Mul(th[k], exner), c(273.15));
        const V qp = hn::Max(q[k], hn::Zero(d));
        const V e = hn::Max(hn::Div(hn::Mul(p, qp), hn::Add(c(0.622), qp)), c(0.001));
        const V l = hn::Log(d, e);
        const V td = hn::Div(hn::Sub(hn::Mul(c(243.5), l), c(440.8)), hn::Sub(c(19.48), l));
        // theta_m
        const V s = hn::Sub(t, td);
        const V inner = hn::Sub(hn::Add(c(-0.00219), hn::Mul(c(1.173e-05), s)), hn::Mul(c(5.2e-06), t));
        const V tlcl = hn::Sub(t, hn::Mul(s, hn::Add(hn::Add(c(1.2185), hn::Mul(c(0.001278), t)), hn::Mul(s, inner))));
        const V gap = hn::Mul(c(detail::kKappaGap), L);
        const V theta_lcl = hn::Sub(hn::Mul(th[k], hn::Add(c(1.0), gap)), c(th_::kZeroCelsius));
        V w_theta, w_tlcl;
        Wobus2(d, theta_lcl, tlcl, w_theta, w_tlcl);
        thm[k] = hn::Add(hn::Sub(theta_lcl, w_theta), w_tlcl);
        // satlift(p, thm)
        const V pi = hn::Mul(exner, hn::Sub(c(1.0), gap));
        inv_pi[k] = hn::Div(c(1.0), pi);
        t1[k] = hn::Sub(hn::Mul(hn::Add(thm[k], c(th_::kZeroCelsius)), pi), c(th_::kZeroCelsius));
        V wobus_thm, wobus_t1;
        Wobus2(d, thm[k], t1[k], wobus_thm, wobus_t1);
        e1[k] = hn::Sub(wobus_t1, wobus_thm);
        const auto at_ref = hn::Le(hn::Abs(hn::Sub(p, c(th_::kReferencePressure))), tol);
        res[k] = hn::IfThenElse(at_ref, thm[k], hn::Sub(t1[k], e1[k]));
        active[k] = hn::AndNot(at_ref, hn::Not(hn::Lt(hn::Abs(e1[k]), tol)));
        rate[k] = c(1.0), t2[k] = t1[k], e2[k] = e1[k];
    }
    for (int pass = 0; pass < 7; ++pass) {
        bool any = false;
        for (std::size_t k = 0; k < K; ++k) any = any || !hn::AllFalse(d, active[k]);
        if (!any) break;
        for (std::size_t k = 0; k < K; ++k) {
            const V t2n = hn::Sub(t1[k], hn::Mul(e1[k], rate[k]));
            V e2n = hn::Sub(hn::Mul(hn::Add(t2n, c(th_::kZeroCelsius)), inv_pi[k]), c(th_::kZeroCelsius));
            V w_t2, w_e2;
            Wobus2(d, t2n, e2n, w_t2, w_e2);
            e2n = hn::Sub(hn::Add(e2n, hn::Sub(w_t2, w_e2)), thm[k]);
            const V de = hn::Sub(e2n, e1[k]);
            const auto flat = hn::And(active[k], hn::Eq(de, hn::Zero(d)));
            res[k] = hn::IfThenElse(flat, t2n, res[k]);
            active[k] = hn::AndNot(flat, active[k]);
            const V rate_n = hn::Div(hn::Sub(t2n, t1[k]), de);
            t2[k] = hn::IfThenElse(active[k], t2n, t2[k]);
            e2[k] = hn::IfThenElse(active[k], e2n, e2[k]);
            rate[k] = hn::IfThenElse(active[k], rate_n, rate[k]);
            const auto conv = hn::And(active[k], hn::Lt(hn::Abs(e2n), tol));
            res[k] = hn::IfThenElse(conv, hn::Sub(t2n, hn::Mul(e2n, rate_n)), res[k]);
            active[k] = hn::AndNot(conv, active[k]);
            t1[k] = hn::IfThenElse(active[k], t2n, t1[k]);
            e1[k] = hn::IfThenElse(active[k], e2n, e1[k]);
        }
    }
    for (std::size_t k = 0; k < K; ++k)
        out[k] = hn::Add(hn::IfThenElse(active[k], hn::Sub(t2[k], hn::Mul(e2[k], rate[k])), res[k]),
                         c(th_::kZeroCelsius));
}

struct TwbV {
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V th, V q, V w) const { return AirInRange(d, p, th, q, w); }
    double Scalar(double p, double th, double q, double w) const { return detail::Twb::scalar(p, th, q, w); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V pa, V th, V q, V) const {
        V out;
        WetBulb<1>(d, &pa, &th, &q, &out);
        return out;
    }
};

struct TvV {
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V th, V q, V w) const { return AirInRange(d, p, th, q, w); }
    double Scalar(double p, double th, double q, double w) const { return detail::Tv::scalar(p, th, q, w); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        return hn::Mul(ExnerTk(d, p, th), VirtualFactor(d, q));
    }
};

// Dewpoint (degC) from p / div and the mixing ratio; the logarithm's argument is floored, so
// any finite air takes the vector path.
struct TdV {
    double div;
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V, V q, V) const {
        return hn::And(hn::Lt(hn::Abs(p), hn::Set(d, 1e30)), hn::Lt(hn::Abs(q), hn::Set(d, 1e10)));
    }
    double Scalar(double p, double, double q, double) const { return detail::td_scalar(p, div, q); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V, V q, V) const {
        // p / div first: a pressure already in hPa (div 1) then gives the same bits as in Pa.
        const V qp = hn::Max(q, hn::Zero(d));
        const V e = hn::Div(hn::Mul(hn::Div(p, hn::Set(d, div)), qp), hn::Add(hn::Set(d, 0.622), qp));
        const V l = hn::Log(d, hn::Max(e, hn::Set(d, 0.001)));
        return hn::Div(hn::Sub(hn::Mul(hn::Set(d, 243.5), l), hn::Set(d, 440.8)), hn::Sub(hn::Set(d, 19.48), l));
    }
};

// Omega (Pa/s) from the vertical wind at mass points; no vapour is fine here.
struct OmegaV {
    template <class D, class V>
    HWY_INLINE auto InRange(D d, V p, V th, V q, V w) const {
        auto m = hn::And(hn::Gt(p, hn::Set(d, 1.0)), hn::Lt(p, hn::Set(d, 1e7)));
        m = hn::And(m, hn::And(hn::Gt(th, hn::Set(d, 1.0)), hn::Lt(th, hn::Set(d, 1e4))));
        return hn::And(m, hn::And(hn::Lt(hn::Abs(q), hn::Set(d, 10.0)), hn::Lt(hn::Abs(w), hn::Set(d, 1e6))));
    }
    double Scalar(double p, double th, double q, double w) const { return detail::omega_scalar(p, th, q, w); }
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V w) const {
        const V num = hn::Mul(hn::Mul(hn::Set(d, -detail::kGravity), p), w);
        const V den = hn::Mul(hn::Mul(hn::Set(d, met::thermo::kRd), ExnerTk(d, p, th)), VirtualFactor(d, q));
        return hn::Div(num, den);
    }
};

// One vector of points: the kernel's lanes, the scalar formula for lanes out of its range.
template <class F, class D, class V>
HWY_INLINE void Fallback(D d, const F& f, V p, V th, V q, V w, double* o) {
    const auto ok = f.InRange(d, p, th, q, w);
    if (!hn::AllTrue(d, ok)) {
        alignas(64) double ps[detail::kMaxLanes], ts[detail::kMaxLanes], qs[detail::kMaxLanes],
            ws[detail::kMaxLanes], oks[detail::kMaxLanes];
        hn::StoreU(p, d, ps);
        hn::StoreU(th, d, ts);
        hn::StoreU(q, d, qs);
        hn::StoreU(w, d, ws);
        hn::StoreU(hn::VecFromMask(d, ok), d, oks);
        for (std::size_t j = 0; j < hn::Lanes(d); ++j)
            if (oks[j] == 0.0) o[j] = f.Scalar(ps[j], ts[j], qs[j], ws[j]);
    }
}

template <class F, class D, class V>
HWY_INLINE void Block(D d, const F& f, V p, V th, V q, V w, double* o) {
    hn::StoreU(f(d, p, th, q, w), d, o);
    Fallback(d, f, p, th, q, w, o);
}

// Rows from the file's floats: p = P + PB, theta = T + 300 (300 K without T), W averaged over
// the two staggered levels around each point (0 without W).
template <class F>
HWY_INLINE void RunF32(const F& f, const float* P, const float* PB, const float* T, const float* Q, const float* W,
                       std::size_t plane, double* out, std::size_t n) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const std::size_t N = hn::Lanes(d);
    auto block = [&](const float* P_, const float* PB_, const float* T_, const float* Q_, const float* W_,
                     std::size_t plane_, std::size_t i, double* o) {
        using V = hn::Vec<decltype(d)>;
        const V p = hn::Add(hn::PromoteTo(d, hn::LoadU(df, P_ + i)), hn::PromoteTo(d, hn::LoadU(df, PB_ + i)));
        const V th = T_ ? hn::Add(hn::PromoteTo(d, hn::LoadU(df, T_ + i)), hn::Set(d, 300.0)) : hn::Set(d, 300.0);
        const V q = hn::PromoteTo(d, hn::LoadU(df, Q_ + i));
        const V w = W_ ? hn::Mul(hn::Set(d, 0.5), hn::Add(hn::PromoteTo(d, hn::LoadU(df, W_ + i)),
                                                          hn::PromoteTo(d, hn::LoadU(df, W_ + plane_ + i))))
                       : hn::Zero(d);
        Block(d, f, p, th, q, w, o);
    };
    std::size_t i = 0;
    for (; i + N <= n; i += N) block(P, PB, T, Q, W, plane, i, out + i);
    if (i < n) {
        // The last partial vector through the same lanes, padded with harmless air.
        float bp[detail::kMaxLanes], bpb[detail::kMaxLanes], bt[detail::kMaxLanes], bq[detail::kMaxLanes],
            bw[2 * detail::kMaxLanes];
        double bo[detail::kMaxLanes];
        for (std::size_t j = 0; j < N; ++j) {
            const bool real = i + j < n;
            bp[j] = real ? P[i + j] : 0.0f;
            bpb[j] = real ? PB[i + j] : 100000.0f;
            bt[j] = real && T ? T[i + j] : 0.0f;
            bq[j] = real ? Q[i + j] : 0.01f;
            bw[j] = real && W ? W[i + j] : 0.0f;
            bw[N + j] = real && W ? W[plane + i + j] : 0.0f;
        }
        block(bp, bpb, T ? bt : nullptr, bq, W ? bw : nullptr, N, 0, bo);
        for (std::size_t j = 0; i + j < n; ++j) out[i + j] = bo[j];
    }
}

// The same rows from double-precision fields that hold those sums already.
template <class F>
HWY_INLINE void RunF64(const F& f, const double* p, const double* th, const double* q, const double* w, double* out,
                       std::size_t n) {
    const hn::ScalableTag<double> d;
    const std::size_t N = hn::Lanes(d);
    auto block = [&](const double* p_, const double* th_, const double* q_, const double* w_, std::size_t i,
                     double* o) {
        Block(d, f, hn::LoadU(d, p_ + i), th_ ? hn::LoadU(d, th_ + i) : hn::Set(d, 300.0), hn::LoadU(d, q_ + i),
              w_ ? hn::LoadU(d, w_ + i) : hn::Zero(d), o);
    };
    std::size_t i = 0;
    for (; i + N <= n; i += N) block(p, th, q, w, i, out + i);
    if (i < n) {
        double bp[detail::kMaxLanes], bt[detail::kMaxLanes], bq[detail::kMaxLanes], bw[detail::kMaxLanes],
            bo[detail::kMaxLanes];
        for (std::size_t j = 0; j < N; ++j) {
            const bool real = i + j < n;
            bp[j] = real ? p[i + j] : 100000.0;
            bt[j] = real && th ? th[i + j] : 300.0;
            bq[j] = real ? q[i + j] : 0.01;
            bw[j] = real && w ? w[i + j] : 0.0;
        }
        block(bp, th ? bt : nullptr, bq, w ? bw : nullptr, 0, bo);
        for (std::size_t j = 0; i + j < n; ++j) out[i + j] = bo[j];
    }
}

void RhRow(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    RunF32(RhV{}, P, PB, T, Q, nullptr, 0, out, n);
}
void ThetaERow(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    RunF32(ThetaEV{}, P, PB, T, Q, nullptr, 0, out, n);
}
void TvRow(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    RunF32(TvV{}, P, PB, T, Q, nullptr, 0, out, n);
}
void TwbRow(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    constexpr std::size_t K = 4;
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    using V = hn::Vec<decltype(d)>;
    const std::size_t N = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + K * N <= n; i += K * N) {
        V p[K], th[K], q[K], o[K];
        for (std::size_t k = 0; k < K; ++k) {
            const std::size_t j = i + k * N;
            p[k] = hn::Add(hn::PromoteTo(d, hn::LoadU(df, P + j)), hn::PromoteTo(d, hn::LoadU(df, PB + j)));
            th[k] = hn::Add(hn::PromoteTo(d, hn::LoadU(df, T + j)), hn::Set(d, 300.0));
            q[k] = hn::PromoteTo(d, hn::LoadU(df, Q + j));
        }
        WetBulb<K>(d, p, th, q, o);
        for (std::size_t k = 0; k < K; ++k) {
            hn::StoreU(o[k], d, out + i + k * N);
            Fallback(d, TwbV{}, p[k], th[k], q[k], hn::Zero(d), out + i + k * N);
        }
    }
    RunF32(TwbV{}, P + i, PB + i, T + i, Q + i, nullptr, 0, out + i, n - i);
}
void TdRow(const float* P, const float* PB, const float* Q, double* out, std::size_t n) {
    RunF32(TdV{100.0}, P, PB, nullptr, Q, nullptr, 0, out, n);
}
void TdRow64(const double* p, double div, const double* q, double* out, std::size_t n) {
    RunF64(TdV{div}, p, nullptr, q, nullptr, out, n);
}
void OmegaRow(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
              double* out, std::size_t n) {
    RunF32(OmegaV{}, P, PB, T, Q, W, plane, out, n);
}
void OmegaRow64(const double* p, const double* th, const double* q, const double* w, double* out, std::size_t n) {
    RunF64(OmegaV{}, p, th, q, w, out, n);
}
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace wrf::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::simd {

HWY_EXPORT(RhRow);
HWY_EXPORT(ThetaERow);
HWY_EXPORT(TvRow);
HWY_EXPORT(TwbRow);
HWY_EXPORT(TdRow);
HWY_EXPORT(TdRow64);
HWY_EXPORT(OmegaRow);
HWY_EXPORT(OmegaRow64);
HWY_EXPORT(TargetName);

void rh_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(RhRow)(P, PB, T, Q, out, n);
}
void theta_e_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(ThetaERow)(P, PB, T, Q, out, n);
}
void tv_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TvRow)(P, PB, T, Q, out, n);
}
void twb_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TwbRow)(P, PB, T, Q, out, n);
}
void td_f32(const float* P, const float* PB, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TdRow)(P, PB, Q, out, n);
}
void td_f64(const double* p, double p_div, const double* q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TdRow64)(p, p_div, q, out, n);
}
void omega_f32(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
               double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(OmegaRow)(P, PB, T, Q, W, plane, out, n);
}
void omega_f64(const double* p, const double* theta, const double* q, const double* w, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(OmegaRow64)(p, theta, q, w, out, n);
}
const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace wrf::simd
#endif
