// Only the fallback and the two AVX families: SSSE3/SSE4 copies add build time for nothing here.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
// As in convert.cpp, this file is included again once per enabled target; the
// WRF_SIMD_MOIST_LIFT_ONCE guard keeps the plain headers and the constant aliases below to a
// single copy.
#define HWY_TARGET_INCLUDE "core/simd/moist_lift.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#ifndef WRF_SIMD_MOIST_LIFT_ONCE
#define WRF_SIMD_MOIST_LIFT_ONCE

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/met/thermo.hpp"
#include "core/simd/moist_lift.hpp"

namespace wrf::simd::detail {
// These aliases are declared once, outside the per-target namespaces, so every target's copy of
// the code reads the same thermo.hpp values.
constexpr double kK = met::thermo::kZeroCelsius;
constexpr double kKappa = met::thermo::kKappa;
constexpr double kVf = met::thermo::kVirtualFactor;
constexpr double kRef = met::thermo::kReferencePressure;
}  // namespace wrf::simd::detail

#endif  // WRF_SIMD_MOIST_LIFT_ONCE

HWY_BEFORE_NAMESPACE();
namespace wrf::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

// The thermo.hpp fits with their operations in their order (a + b and a * b commute exactly).
HWY_INLINE V Vapor(D d, V t) {
    // Horner's rule is applied from the highest coefficient down, as p = c + t * p. The result is
    // 6.1078 / p^8, with p^8 formed by three squarings.
    V p = hn::Set(d, -3.0994571e-20);
    for (const double c : {1.1112018e-17, -1.789232e-15, 2.1874425e-13, -2.988388e-11, 4.388418e-09, -6.111796e-07,
                           7.8736169e-05, -0.009082695, 0.99999683})
        p = hn::Add(hn::Set(d, c), hn::Mul(t, p));
    const V p2 = hn::Mul(p, p);
    const V p4 = hn::Mul(p2, p2);
    return hn::Div(hn::Set(d, 6.1078), hn::Mul(p4, p4));
}

HWY_INLINE V MixingRatio(D d, V p, V t) {
    // The factor f scales the vapour pressure e before the ratio 621.97 e / (p - e) is taken.
    const V x = hn::Mul(hn::Set(d, 0.02), hn::Add(hn::Sub(t, hn::Set(d, 12.5)), hn::Div(hn::Set(d, 7500.0), p)));
    const V f = hn::Add(hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 4.5e-06), p)),
                        hn::Mul(hn::Mul(hn::Set(d, 0.0014), x), x));
    const V e = hn::Mul(f, Vapor(d, t));
    return hn::Div(hn::Mul(hn::Set(d, 621.97), e), hn::Sub(p, e));
}

// Horner's rule over six coefficients, then 15.13 / q^4.
HWY_INLINE V WobusCold(D d, V x) {
    V q = hn::Set(d, -3.8598073e-10);
    for (const double c : {-3.2607217e-08, -9.671989e-07, 0.00014714143, -0.0088416605, 1.0})
        q = hn::Add(hn::Set(d, c), hn::Mul(x, q));
    const V q2 = hn::Mul(q, q);
    return hn::Div(hn::Set(d, 15.13), hn::Mul(q2, q2));
}

// Horner's rule over eight coefficients, then 29.93 / r^4 + 0.96 x - 14.8.
HWY_INLINE V WobusWarm(D d, V x) {
    V r = hn::Set(d, 1.668828e-16);
    for (const double c : {-1.2588129e-13, 3.9401551e-11, -6.1059365e-09, 4.9618922e-07, -1.3603273e-05,
                           0.0036182989, 1.0})
        r = hn::Add(hn::Set(d, c), hn::Mul(x, r));
    const V r2 = hn::Mul(r, r);
    return hn::Sub(hn::Add(hn::Div(hn::Set(d, 29.93), hn::Mul(r2, r2)), hn::Mul(hn::Set(d, 0.96), x)),
                   hn::Set(d, 14.8));
}

// wobus() per lane; a vector on one side of the fits' boundary evaluates only its fit.
HWY_INLINE V Wobus(D d, V t) {
    // The cold fit is used when x <= 0, so t = 20 exactly takes the cold fit. A vector that mixes
    // lanes from both sides computes both fits and selects per lane.
    const V x = hn::Sub(t, hn::Set(d, 20.0));
    const M low = hn::Le(x, hn::Zero(d));
    if (hn::AllTrue(d, low)) return WobusCold(d, x);
    if (hn::AllFalse(d, low)) return WobusWarm(d, x);
    return hn::IfThenElse(low, WobusCold(d, x), WobusWarm(d, x));
}

// Zero where t (degC) lies on the adiabat labelled thm at the pressure whose Exner factor is pi.
HWY_INLINE V Residual(D d, V t, V pi, V thm) {
    // e is t brought along the dry adiabat from Exner factor pi back to the reference pressure, in
    // degC. The residual is e + Wobus(t) - Wobus(e) - thm.
    const V k = hn::Set(d, detail::kK);
    const V e = hn::Sub(hn::Div(hn::Add(t, k), pi), k);
    return hn::Add(e, hn::Sub(hn::Sub(Wobus(d, t), Wobus(d, e)), thm));
}

// Lanes with a value in (0, DBL_MAX] keep the vector log. Zero, negative, infinite or NaN inputs
// are recomputed with std::log, so they get the library's -inf, NaN or inf. The tail also uses
// std::log.
void LogLanes(const double* HWY_RESTRICT x, double* HWY_RESTRICT out, std::size_t n) {
    const D d;
    const std::size_t N = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        const V v = hn::LoadU(d, x + i);
        hn::StoreU(hn::Log(d, v), d, out + i);
        const M ok = hn::And(hn::Gt(v, hn::Zero(d)), hn::Le(v, hn::Set(d, DBL_MAX)));
        if (!hn::AllTrue(d, ok))
            for (std::size_t l = 0; l < N; ++l)
                if (!(x[i + l] > 0.0 && x[i + l] <= DBL_MAX)) out[i + l] = std::log(x[i + l]);
    }
    for (; i < n; ++i) out[i] = std::log(x[i]);
}

// Each step loads and stores N whole lanes, so every array is read and written up to n rounded up
// to a multiple of the lane count. Lanes with pressure above pr.p_lcl take the dry value theta *
// pi. Lanes within 0.001 of the reference pressure take thm. All other lanes solve Residual = 0 by
// secant steps. The result is parcel minus environment virtual temperature.
void ParcelExcessLanes(const ParcelLanes& pr, const double* HWY_RESTRICT xs, const double* HWY_RESTRICT lnx,
                       const double* HWY_RESTRICT env_t, const double* HWY_RESTRICT env_td,
                       const double* HWY_RESTRICT guess_t, const double* HWY_RESTRICT guess_rate,
                       double* HWY_RESTRICT es, double* HWY_RESTRICT tp_out, double* HWY_RESTRICT rate_out,
                       std::size_t n) {
    const D d;
    const std::size_t N = hn::Lanes(d);
    const V k = hn::Set(d, detail::kK);
    const V thm = hn::Set(d, pr.thm);
    const V tol = hn::Set(d, 0.001);
    const V ntol = hn::Set(d, -0.001);
    const V nan = hn::Set(d, std::numeric_limits<double>::quiet_NaN());
    const V one = hn::Set(d, 1.0);
    const V vf = hn::Set(d, detail::kVf);
    const V thousand = hn::Set(d, 1000.0);
    alignas(64) double arg[8];  // at most 8 lanes of doubles
    for (std::size_t i = 0; i < n; i += N) {
        const V x = hn::LoadU(d, xs + i);
        // (x/1000)^kappa as exp(kappa (ln x - ln 1000)).
        V a = hn::Mul(hn::Set(d, detail::kKappa), hn::Sub(hn::LoadU(d, lnx + i), hn::Set(d, pr.ln_ref)));
        // hn::Exp is kept only where |a| <= 700; other lanes are redone with std::exp, so
        // overflow, underflow and NaN follow the library.
        V pi = hn::Exp(d, a);
        const M in_range = hn::And(hn::Ge(a, hn::Set(d, -700.0)), hn::Le(a, hn::Set(d, 700.0)));
        if (!hn::AllTrue(d, in_range)) {
            hn::Store(a, d, arg);
            for (std::size_t l = 0; l < N; ++l) arg[l] = std::exp(arg[l]);
            pi = hn::IfThenElse(in_range, pi, hn::Load(d, arg));
        }
        // A lane is one of three kinds: dry, at_ref or solve.
        const M dry = hn::Gt(x, hn::Set(d, pr.p_lcl));
        const M at_ref = hn::AndNot(dry, hn::Le(hn::Abs(hn::Sub(x, hn::Set(d, detail::kRef))), tol));
        const M solve = hn::Not(hn::Or(dry, at_ref));
        // First guesses: from the estimate where there is one, else from the dry adiabat.
        V gt = nan, gr = nan;
        // A null guess_t leaves both guesses NaN, so warm is false in every lane; guess_rate must
        // be non-null whenever guess_t is.
        if (guess_t) {
            gt = hn::LoadU(d, guess_t + i);
            gr = hn::LoadU(d, guess_rate + i);
        }
        const M warm = hn::And(solve, hn::And(hn::IsFinite(gt), hn::IsFinite(gr)));
        // The cold start puts t1 on the dry adiabat through thm, in degC, with rate 1.
        const V cold_t = hn::Sub(hn::Mul(hn::Add(thm, k), pi), k);
        V t1 = hn::IfThenElse(warm, gt, cold_t);
        V rate = hn::IfThenElse(warm, gr, one);
        V e1;
        // At cold_t the e inside Residual is thm up to rounding, so these lanes take Wobus(t1)
        // minus pr.wthm and skip the Residual call.
        if (hn::AllFalse(d, warm)) {
            e1 = hn::Sub(Wobus(d, t1), hn::Set(d, pr.wthm));
        } else if (hn::AllTrue(d, warm)) {
            e1 = Residual(d, t1, pi, thm);
        } else {
            e1 = hn::IfThenElse(warm, Residual(d, t1, pi, thm), hn::Sub(Wobus(d, t1), hn::Set(d, pr.wthm)));
        }
        // A start whose residual is already within ±0.001 takes one step, t1 - e1 * rate, and runs
        // no passes.
        const M near = hn::And(hn::Lt(e1, tol), hn::Gt(e1, ntol));
        V res = hn::Sub(t1, hn::Mul(e1, rate));
        V rt = rate;
        M active = hn::AndNot(near, solve);
        // Secant passes while a lane still runs; a lane keeps its result once it stops.
        for (int pass = 0; pass < 7 && !hn::AllFalse(d, active); ++pass) {
            // t2 is the secant step. r = (t2 - t1) / (e2 - e1) is the new inverse slope. If de is
            // zero the lane stops with t2 as its result and a NaN rate.
            const V t2 = hn::Sub(t1, hn::Mul(e1, rate));
            const V e2 = Residual(d, t2, pi, thm);
            const V de = hn::Sub(e2, e1);
            const V r = hn::Div(hn::Sub(t2, t1), de);
            const M flat = hn::Eq(de, hn::Zero(d));
            const M done = hn::Or(flat, hn::And(hn::Lt(e2, tol), hn::Gt(e2, ntol)));
            // An active lane's result is one step beyond t2, so a lane that stops because e2 is
            // within tolerance still gets a refined value.
            res = hn::IfThenElse(active, hn::IfThenElse(flat, t2, hn::Sub(t2, hn::Mul(e2, r))), res);
            rt = hn::IfThenElse(active, hn::IfThenElse(flat, nan, r), rt);
            t1 = hn::IfThenElse(active, t2, t1);
            e1 = hn::IfThenElse(active, e2, e1);
            rate = hn::IfThenElse(active, r, rate);
            active = hn::AndNot(done, active);
        }
        // Seven passes without convergence: the last secant step.
        res = hn::IfThenElse(active, hn::Sub(t1, hn::Mul(e1, rate)), res);
        rt = hn::IfThenElse(active, rate, rt);

        // Dry lanes hold theta * pi in K, while thm and res are in degC; the virtual temperature
        // step below adds K only to the lanes that are not dry.
        const V tdry = hn::Mul(hn::Set(d, pr.theta), pi);
        const V tp = hn::IfThenElse(dry, tdry, hn::IfThenElse(at_ref, thm, res));
        // Dry lanes store a NaN temperature, and only solve lanes store a rate. Fed back as
        // guess_t and guess_rate, those NaNs make the affected lanes start from the dry adiabat.
        hn::StoreU(hn::IfThenElse(dry, nan, tp), d, tp_out + i);
        hn::StoreU(hn::IfThenElse(solve, rt, nan), d, rate_out + i);

        // Parcel minus environment virtual temperature.
        const V we = MixingRatio(d, x, hn::LoadU(d, env_td + i));
        V t = tp;
        V wp = hn::Set(d, pr.w0);
        if (!hn::AllTrue(d, dry)) {
            const V tk = hn::Add(tp, k);
            const V wm = MixingRatio(d, x, hn::Sub(tk, k));
            t = hn::IfThenElse(dry, t, tk);
            wp = hn::IfThenElse(dry, wp, wm);
        }
        // Each side's virtual temperature is T * (1 + kVf * w / 1000).
        const V pv = hn::Mul(t, hn::Add(one, hn::Div(hn::Mul(vf, wp), thousand)));
        const V ev = hn::Mul(hn::Add(hn::LoadU(d, env_t + i), k), hn::Add(one, hn::Div(hn::Mul(vf, we), thousand)));
        hn::StoreU(hn::Sub(pv, ev), d, es + i);
    }
}

// The bracketing test and interpolation of column_access.hpp's env_at_pres_with per lane.
bool EnvLanes(const double* HWY_RESTRICT p, const double* HWY_RESTRICT lnp, const double* HWY_RESTRICT t,
              const double* HWY_RESTRICT td, std::size_t levels, const std::int64_t* HWY_RESTRICT idx,
              const double* HWY_RESTRICT xs, const double* HWY_RESTRICT lnx, double* HWY_RESTRICT env_t, double* HWY_RESTRICT env_td,
              unsigned char* HWY_RESTRICT ok, std::size_t n) {
    // idx[i] is the lower level of the pair expected to bracket xs[i], so valid indices run from 0
    // to levels - 2. With fewer than two levels there is no pair: every ok flag is 0 and the call
    // returns true only for n == 0.
    const D d;
    const hn::RebindToSigned<D> di;
    const std::size_t N = hn::Lanes(d);
    if (levels < 2) {
        std::fill(ok, ok + n, 0);
        return n == 0;
    }
    const auto last = hn::Set(di, static_cast<std::int64_t>(levels) - 2);  // the top pair
    bool all = true;
    for (std::size_t i = 0; i < n; i += N) {
        const auto raw = hn::LoadU(di, idx + i);
        const auto valid = hn::RebindMask(d, hn::And(hn::Gt(raw, hn::Set(di, -1)), hn::Not(hn::Gt(raw, last))));
        // The clamp keeps every gather inside p[0..levels-1] even for invalid indices; those lanes
        // are then rejected by valid.
        const auto i0 = hn::Min(hn::Max(raw, hn::Zero(di)), last);
        const auto i1 = hn::Add(i0, hn::Set(di, 1));
        const V x = hn::LoadU(d, xs + i);
        const V p0 = hn::GatherIndex(d, p, i0);
        const V p1 = hn::GatherIndex(d, p, i1);
        // p0 >= x >= p1, and x < p0 unless the pair is the first.
        const M first = hn::RebindMask(d, hn::Eq(i0, hn::Zero(di)));
        // For p = {1000, 900, 800}, x = 900 passes with idx 0 (1000 >= 900 >= 900) but fails with
        // idx 1, because x < p0 fails. A shared level therefore belongs only to the lower-index
        // pair, and pair 0 also accepts its own p0.
        const M in = hn::And(hn::And(valid, hn::Ge(p0, x)), hn::And(hn::Ge(x, p1), hn::Or(first, hn::Lt(x, p0))));
        const V li = hn::GatherIndex(d, lnp, i0);
        const V lj = hn::GatherIndex(d, lnp, i1);
        // Interpolation is linear in ln p. Where both levels have the same ln p the divisor is
        // zero, so flat lanes take level i's values instead.
        const V f = hn::Div(hn::Sub(hn::LoadU(d, lnx + i), li), hn::Sub(lj, li));
        const M flat = hn::Eq(li, lj);
        const V ti = hn::GatherIndex(d, t, i0);
        const V tdi = hn::GatherIndex(d, td, i0);
        const V tj = hn::GatherIndex(d, t, i1);
        const V tdj = hn::GatherIndex(d, td, i1);
        hn::StoreU(hn::IfThenElse(flat, ti, hn::Add(ti, hn::Mul(f, hn::Sub(tj, ti)))), d, env_t + i);
        hn::StoreU(hn::IfThenElse(flat, tdi, hn::Add(tdi, hn::Mul(f, hn::Sub(tdj, tdi)))), d, env_td + i);
        if (hn::AllTrue(d, in)) {
            for (std::size_t l = 0; l < N; ++l) ok[i + l] = 1;
        } else {
            all = false;
            alignas(64) double m[8];
            // The mask is stored as 1.0 or 0.0 per lane and then narrowed to the byte flags.
            hn::Store(hn::IfThenElseZero(in, hn::Set(d, 1.0)), d, m);
            for (std::size_t l = 0; l < N; ++l) ok[i + l] = m[l] != 0.0;
        }
    }
    return all;
}

// ln(a / b) = 2 atanh(u) with u = (a - b) / (a + b). It is summed as 2u (1 + u²/3 + ... + u²²/23)
// using Horner's rule from 1/23.
HWY_INLINE V LnRatio(D d, V a, V b) {
    const V u = hn::Div(hn::Sub(a, b), hn::Add(a, b));
    const V u2 = hn::Mul(u, u);
    V s = hn::Set(d, 1.0 / 23.0);
    for (const double c : {1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0,
                           1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0})
        s = hn::Add(hn::Set(d, c), hn::Mul(u2, s));
    return hn::Mul(hn::Mul(hn::Set(d, 2.0), u), hn::Add(hn::Set(d, 1.0), hn::Mul(u2, s)));
}

void LnRatioLanes(const double* HWY_RESTRICT a, const double* HWY_RESTRICT b, double* HWY_RESTRICT out,
                  std::size_t n) {
    const D d;
    const std::size_t N = hn::Lanes(d);
    alignas(64) double ta[8], tb[8], to[8];
    for (std::size_t i = 0; i < n; i += N) {
        // In a short tail the unused lanes repeat the last pair, so the vector sees only real
        // inputs, and only k results are copied out.
        const std::size_t k = std::min(N, n - i);
        V va, vb;
        if (k == N) {
            va = hn::LoadU(d, a + i);
            vb = hn::LoadU(d, b + i);
        } else {  // the tail repeats its last pair
            for (std::size_t l = 0; l < N; ++l) {
                ta[l] = a[i + std::min(l, k - 1)];
                tb[l] = b[i + std::min(l, k - 1)];
            }
            va = hn::Load(d, ta);
            vb = hn::Load(d, tb);
        }
        const V r = LnRatio(d, va, vb);
        // For a = 1000 and b = 900, u ≈ 0.053 < 0.125, so the series result stands. For a = 1000
        // and b = 700, u ≈ 0.176, and that lane is redone with std::log(a / b).
        const M series = hn::Lt(hn::Div(hn::Sub(va, vb), hn::Add(va, vb)), hn::Set(d, 0.125));
        if (k == N && hn::AllTrue(d, series)) {
            hn::StoreU(r, d, out + i);
            continue;
        }
        hn::Store(r, d, to);
        for (std::size_t l = 0; l < k; ++l)
            if (!((a[i + l] - b[i + l]) / (a[i + l] + b[i + l]) < 0.125)) to[l] = std::log(a[i + l] / b[i + l]);
        std::copy_n(to, k, out + i);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace wrf::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::simd {

// Each exported kernel gets a wrapper below that dispatches to the copy for the target chosen at
// the first call.
HWY_EXPORT(LogLanes);
HWY_EXPORT(ParcelExcessLanes);
HWY_EXPORT(EnvLanes);
HWY_EXPORT(LnRatioLanes);

void log_lanes(const double* x, double* out, std::size_t n) { HWY_DYNAMIC_DISPATCH(LogLanes)(x, out, n); }

void parcel_excess_lanes(const ParcelLanes& pr, const double* x, const double* lnx, const double* env_t,
                         const double* env_td, const double* guess_t, const double* guess_rate, double* es, double* tp,
                         double* rate, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(ParcelExcessLanes)(pr, x, lnx, env_t, env_td, guess_t, guess_rate, es, tp, rate, n);
}

bool env_lanes(const double* p, const double* lnp, const double* t, const double* td, std::size_t levels,
               const std::int64_t* idx, const double* x, const double* lnx, double* env_t, double* env_td,
               unsigned char* ok, std::size_t n) {
    return HWY_DYNAMIC_DISPATCH(EnvLanes)(p, lnp, t, td, levels, idx, x, lnx, env_t, env_td, ok, n);
}

void ln_ratio_lanes(const double* a, const double* b, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(LnRatioLanes)(a, b, out, n);
}

}  // namespace wrf::simd
#endif  // HWY_ONCE
