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

#include "core/met/moisture.hpp"
#include "core/met/thermo.hpp"
#include "core/simd/basic_rows.hpp"

namespace wrf::simd::detail {

constexpr double kExnerPower = 0.2857142857;  // the accessors' R/cp
constexpr std::size_t kMaxLanes = 16;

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

}  // namespace wrf::simd::detail

#endif  // WRF_SIMD_BASIC_ROWS_ONCE

HWY_BEFORE_NAMESPACE();
namespace wrf::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

template <class D, class V>
HWY_INLINE V ExnerTk(D d, V p, V th) {
    return hn::Mul(th, hn::Exp(d, hn::Mul(hn::Set(d, detail::kExnerPower), hn::Log(d, hn::Div(p, hn::Set(d, 100000.0))))));
}

template <class D, class V>
HWY_INLINE V VirtualFactor(D d, V q) {
    return hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 0.61), hn::Max(q, hn::Zero(d))));
}

struct RhV {
    using Scalar = detail::Rh;
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        const V tc = hn::Sub(ExnerTk(d, p, th), hn::Set(d, 273.15));
        const V es = hn::Mul(hn::Set(d, 6.112),
                             hn::Exp(d, hn::Div(hn::Mul(hn::Set(d, 17.67), tc), hn::Add(tc, hn::Set(d, 243.5)))));
        const V qs = hn::Div(hn::Mul(hn::Set(d, 0.622), es),
                             hn::Sub(hn::Div(p, hn::Set(d, 100.0)), hn::Mul(hn::Set(d, 0.378), es)));
        const V r = hn::Div(hn::Max(q, hn::Zero(d)), qs);
        return hn::Mul(hn::Set(d, 100.0), hn::Min(hn::Max(r, hn::Zero(d)), hn::Set(d, 1.0)));
    }
};

struct ThetaEV {
    using Scalar = detail::ThetaE;
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        const V pp = hn::Div(p, hn::Set(d, 100.0));
        const V T = hn::Sub(ExnerTk(d, p, th), hn::Set(d, 273.15));
        const V qp = hn::Max(q, hn::Zero(d));
        const V e = hn::Div(hn::Mul(pp, qp), hn::Add(hn::Set(d, 0.622), qp));
        const V ls = hn::Div(hn::Mul(hn::Set(d, 17.67), T), hn::Add(T, hn::Set(d, 243.5)));
        const V l0 = hn::Log(d, hn::Div(e, hn::Set(d, 6.112)));
        const auto unsat = hn::Lt(l0, ls);
        const V l = hn::IfThenElse(unsat, l0, ls);
        const V e1 = hn::IfThenElse(unsat, e, hn::Mul(hn::Set(d, 6.112), hn::Exp(d, ls)));
        const V td = hn::Div(hn::Mul(hn::Set(d, 243.5), l), hn::Sub(hn::Set(d, 17.67), l));
        const V tk = hn::Add(T, hn::Set(d, 273.15)), tdk = hn::Add(td, hn::Set(d, 273.15));
        const V tl = hn::Add(
            hn::Div(hn::Set(d, 1.0), hn::Add(hn::Div(hn::Set(d, 1.0), hn::Sub(tdk, hn::Set(d, 56.0))),
                                             hn::Div(hn::Log(d, hn::Div(tk, tdk)), hn::Set(d, 800.0)))),
            hn::Set(d, 56.0));
        const V dry = hn::Sub(pp, e1);
        const V r = hn::Div(hn::Mul(hn::Set(d, 0.62197), e1), dry);
        const V a = hn::Mul(hn::Set(d, 0.28571426), hn::Log(d, hn::Div(hn::Set(d, 1000.0), dry)));
        const V b = hn::Mul(hn::Mul(hn::Set(d, 0.28), r), hn::Log(d, hn::Div(tk, tl)));
        const V c = hn::Mul(hn::Mul(hn::Sub(hn::Div(hn::Set(d, 3036.0), tl), hn::Set(d, 1.78)), r),
                            hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 0.448), r)));
        return hn::Mul(tk, hn::Exp(d, hn::Add(hn::Add(a, b), c)));
    }
};

// x^k for x > 0.
template <class D, class V>
HWY_INLINE V Pow(D d, V x, double k) {
    return hn::Exp(d, hn::Mul(hn::Set(d, k), hn::Log(d, x)));
}

// met::thermo::wobus on lanes: both branches, the one that applies kept.
template <class D, class V>
HWY_INLINE V Wobus(D d, V t) {
    const V x = hn::Sub(t, hn::Set(d, 20.0));
    auto c = [&](double v) { return hn::Set(d, v); };
    V q = hn::Add(c(-9.671989e-07), hn::Mul(x, hn::Add(c(-3.2607217e-08), hn::Mul(x, c(-3.8598073e-10)))));
    q = hn::Add(c(1.0), hn::Mul(x, hn::Add(c(-0.0088416605), hn::Mul(x, hn::Add(c(0.00014714143), hn::Mul(x, q))))));
    const V q2 = hn::Mul(q, q);
    const V low = hn::Div(c(15.13), hn::Mul(q2, q2));
    V r = hn::Add(c(-6.1059365e-09),
                  hn::Mul(x, hn::Add(c(3.9401551e-11), hn::Mul(x, hn::Add(c(-1.2588129e-13), hn::Mul(x, c(1.668828e-16)))))));
    r = hn::Add(c(1.0), hn::Mul(x, hn::Add(c(0.0036182989),
                                           hn::Mul(x, hn::Add(c(-1.3603273e-05), hn::Mul(x, hn::Add(c(4.9618922e-07), hn::Mul(x, r))))))));
    const V r2 = hn::Mul(r, r);
    const V high = hn::Sub(hn::Add(hn::Div(c(29.93), hn::Mul(r2, r2)), hn::Mul(c(0.96), x)), c(14.8));
    return hn::IfThenElse(hn::Le(x, hn::Zero(d)), low, high);
}

// met::thermo::wet_bulb_temperature on lanes: the label of the moist adiabat through the LCL,
// then the secant search down it, each lane leaving the search where the scalar one returns.
struct TwbV {
    using Scalar = detail::Twb;
    template <class D, class V>
    HWY_INLINE V operator()(D d, V pa, V th, V q, V) const {
        namespace th_ = met::thermo;
        auto c = [&](double v) { return hn::Set(d, v); };
        const V p = hn::Div(pa, c(100.0));
        const V t = hn::Sub(ExnerTk(d, pa, th), c(273.15));
        const V qp = hn::Max(q, hn::Zero(d));
        const V e = hn::Max(hn::Div(hn::Mul(p, qp), hn::Add(c(0.622), qp)), c(0.001));
        const V l = hn::Log(d, e);
        const V td = hn::Div(hn::Sub(hn::Mul(c(243.5), l), c(440.8)), hn::Sub(c(19.48), l));
        // theta_m
        const V s = hn::Sub(t, td);
        const V inner = hn::Sub(hn::Add(c(-0.00219), hn::Mul(c(1.173e-05), s)), hn::Mul(c(5.2e-06), t));
        const V tlcl = hn::Sub(t, hn::Mul(s, hn::Add(hn::Add(c(1.2185), hn::Mul(c(0.001278), t)), hn::Mul(s, inner))));
        const V tlclk = hn::Add(tlcl, c(th_::kZeroCelsius));
        const V theta = hn::Mul(hn::Add(t, c(th_::kZeroCelsius)), Pow(d, hn::Div(c(th_::kReferencePressure), p), th_::kKappa));
        const V plcl = hn::Mul(c(th_::kReferencePressure), Pow(d, hn::Div(tlclk, theta), th_::kInvKappa));
        const V theta_lcl =
            hn::Sub(hn::Mul(tlclk, Pow(d, hn::Div(c(th_::kReferencePressure), plcl), th_::kKappa)), c(th_::kZeroCelsius));
        const V thm = hn::Add(hn::Sub(theta_lcl, Wobus(d, theta_lcl)), Wobus(d, tlcl));
        // satlift(p, thm)
        const V tol = c(0.001);
        const V pi = Pow(d, hn::Div(p, c(th_::kReferencePressure)), th_::kKappa);
        V t1 = hn::Sub(hn::Mul(hn::Add(thm, c(th_::kZeroCelsius)), pi), c(th_::kZeroCelsius));
        V e1 = hn::Sub(Wobus(d, t1), Wobus(d, thm));
        const auto at_ref = hn::Le(hn::Abs(hn::Sub(p, c(th_::kReferencePressure))), tol);
        V res = hn::IfThenElse(at_ref, thm, hn::Sub(t1, e1));
        auto active = hn::AndNot(at_ref, hn::Not(hn::Lt(hn::Abs(e1), tol)));
        V rate = c(1.0), t2 = t1, e2 = e1;
        for (int pass = 0; pass < 7 && !hn::AllFalse(d, active); ++pass) {
            const V t2n = hn::Sub(t1, hn::Mul(e1, rate));
            V e2n = hn::Sub(hn::Div(hn::Add(t2n, c(th_::kZeroCelsius)), pi), c(th_::kZeroCelsius));
            e2n = hn::Sub(hn::Add(e2n, hn::Sub(Wobus(d, t2n), Wobus(d, e2n))), thm);
            const V de = hn::Sub(e2n, e1);
            const auto flat = hn::And(active, hn::Eq(de, hn::Zero(d)));
            res = hn::IfThenElse(flat, t2n, res);
            active = hn::AndNot(flat, active);
            const V rate_n = hn::Div(hn::Sub(t2n, t1), de);
            t2 = hn::IfThenElse(active, t2n, t2);
            e2 = hn::IfThenElse(active, e2n, e2);
            rate = hn::IfThenElse(active, rate_n, rate);
            const auto conv = hn::And(active, hn::Lt(hn::Abs(e2n), tol));
            res = hn::IfThenElse(conv, hn::Sub(t2n, hn::Mul(e2n, rate_n)), res);
            active = hn::AndNot(conv, active);
            t1 = hn::IfThenElse(active, t2n, t1);
            e1 = hn::IfThenElse(active, e2n, e1);
        }
        res = hn::IfThenElse(active, hn::Sub(t2, hn::Mul(e2, rate)), res);
        return hn::Add(res, c(th_::kZeroCelsius));
    }
};

struct TvV {
    using Scalar = detail::Tv;
    template <class D, class V>
    HWY_INLINE V operator()(D d, V p, V th, V q, V) const {
        return hn::Mul(ExnerTk(d, p, th), VirtualFactor(d, q));
    }
};

// Inputs as doubles from the float arrays at i (W averaged over the two staggered levels).
template <class D, class DF>
HWY_INLINE void LoadInputs(D d, DF df, const float* P, const float* PB, const float* T, const float* Q,
                           const float* W, std::size_t plane, std::size_t i, hn::Vec<D>& p, hn::Vec<D>& th,
                           hn::Vec<D>& q, hn::Vec<D>& w) {
    p = hn::Add(hn::PromoteTo(d, hn::LoadU(df, P + i)), hn::PromoteTo(d, hn::LoadU(df, PB + i)));
    th = hn::Add(hn::PromoteTo(d, hn::LoadU(df, T + i)), hn::Set(d, 300.0));
    q = hn::PromoteTo(d, hn::LoadU(df, Q + i));
    w = W ? hn::Mul(hn::Set(d, 0.5), hn::Add(hn::PromoteTo(d, hn::LoadU(df, W + i)),
                                              hn::PromoteTo(d, hn::LoadU(df, W + plane + i))))
          : hn::Zero(d);
}

template <class F>
HWY_INLINE void Run(const float* P, const float* PB, const float* T, const float* Q, const float* W,
                    std::size_t plane, double* out, std::size_t n) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const std::size_t N = hn::Lanes(d);
    const F f;
    // Inside these ranges the vector exp and log are accurate; elsewhere the scalar formula.
    auto in_range = [&](auto p, auto th, auto q, auto w) {
        auto m = hn::And(hn::Gt(p, hn::Set(d, 1.0)), hn::Lt(p, hn::Set(d, 1e7)));
        m = hn::And(m, hn::And(hn::Gt(th, hn::Set(d, 1.0)), hn::Lt(th, hn::Set(d, 1e4))));
        // No vapour at all: the scalar formulas' own answer (theta-e's is NaN there), which the
        // vector logarithm of zero would not reproduce.
        m = hn::And(m, hn::And(hn::Gt(q, hn::Zero(d)), hn::Lt(q, hn::Set(d, 10.0))));
        return hn::And(m, hn::Lt(hn::Abs(w), hn::Set(d, 1e6)));
    };
    auto block = [&](const float* P_, const float* PB_, const float* T_, const float* Q_, const float* W_,
                     std::size_t plane_, std::size_t i, double* o) {
        hn::Vec<decltype(d)> p, th, q, w;
        LoadInputs(d, df, P_, PB_, T_, Q_, W_, plane_, i, p, th, q, w);
        const auto ok = in_range(p, th, q, w);
        hn::StoreU(f(d, p, th, q, w), d, o);
        if (!hn::AllTrue(d, ok)) {
            alignas(64) double ps[detail::kMaxLanes], ts[detail::kMaxLanes], qs[detail::kMaxLanes],
                ws[detail::kMaxLanes], oks[detail::kMaxLanes];
            hn::StoreU(p, d, ps);
            hn::StoreU(th, d, ts);
            hn::StoreU(q, d, qs);
            hn::StoreU(w, d, ws);
            hn::StoreU(hn::VecFromMask(d, ok), d, oks);
            for (std::size_t j = 0; j < N; ++j)
                if (oks[j] == 0.0) o[j] = F::Scalar::scalar(ps[j], ts[j], qs[j], ws[j]);
        }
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
            bt[j] = real ? T[i + j] : 0.0f;
            bq[j] = real ? Q[i + j] : 0.0f;
            bw[j] = real && W ? W[i + j] : 0.0f;
            bw[N + j] = real && W ? W[plane + i + j] : 0.0f;
        }
        block(bp, bpb, bt, bq, W ? bw : nullptr, N, 0, bo);
        for (std::size_t j = 0; i + j < n; ++j) out[i + j] = bo[j];
    }
}

void RhRow(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
           double* out, std::size_t n) {
    Run<RhV>(P, PB, T, Q, W, plane, out, n);
}
void ThetaERow(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
               double* out, std::size_t n) {
    Run<ThetaEV>(P, PB, T, Q, W, plane, out, n);
}
void TvRow(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
           double* out, std::size_t n) {
    Run<TvV>(P, PB, T, Q, W, plane, out, n);
}
void TwbRow(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
            double* out, std::size_t n) {
    Run<TwbV>(P, PB, T, Q, W, plane, out, n);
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
HWY_EXPORT(TargetName);

void rh_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(RhRow)(P, PB, T, Q, nullptr, 0, out, n);
}
void theta_e_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(ThetaERow)(P, PB, T, Q, nullptr, 0, out, n);
}
void tv_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TvRow)(P, PB, T, Q, nullptr, 0, out, n);
}
void twb_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(TwbRow)(P, PB, T, Q, nullptr, 0, out, n);
}
const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace wrf::simd
#endif
