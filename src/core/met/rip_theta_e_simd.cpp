// Vector kernels of rip_theta_e_screen and rip_profile_ok, compiled once per
// target (scalar fallback, AVX2, AVX-512) by Highway.

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
// foreach_target.h re-includes the file named here once per enabled target, so the code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled again for each target, while the
// HWY_ONCE block at the end is compiled a single time.
#define HWY_TARGET_INCLUDE "core/met/rip_theta_e_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <limits>

#include "core/constants.hpp"
#include "core/met/rip_theta_e_simd.hpp"

HWY_BEFORE_NAMESPACE();
namespace wrf::met {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void ThetaEScreen(const double* HWY_RESTRICT t, const double* HWY_RESTRICT p, const double* HWY_RESTRICT q,
                  double* HWY_RESTRICT out, std::size_t n) {
    constexpr double kEps = constants::kEpsilon;
    constexpr double kGamma = constants::kRdWrf / constants::kCpWrf;
    // This is 0.608 - 0.887 = -0.279, so the dry factor in a becomes kGamma * (1 - 0.279 q).
    constexpr double kGammaMd = 0.608 - 0.887;
    const hn::ScalableTag<double> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t N = hn::Lanes(d);
    auto lane = [&](V tv, V pv, V qv) {
        // The floor keeps Log(e) finite when q is zero; the q < 0.1 test below uses this clamped
        // value, so a negative q still passes it.
        const V qc = hn::Max(qv, hn::Set(d, 1e-15));
        const auto ok = hn::And(hn::And(hn::Gt(tv, hn::Set(d, 50.0)), hn::Lt(tv, hn::Set(d, 500.0))),
                                hn::And(hn::And(hn::Gt(pv, hn::Set(d, 1.0)), hn::Lt(pv, hn::Set(d, 2000.0))),
                                        hn::Lt(qc, hn::Set(d, 0.1))));
        // Out-of-range lanes compute on harmless values and come out NaN.
        const V one = hn::Set(d, 1.0);
        // A NaN input makes every comparison false, so its lane fails ok and is evaluated on these
        // fixed values, keeping Log and Exp away from zero, negative or huge arguments.
        const V ts = hn::IfThenElse(ok, tv, hn::Set(d, 300.0));
        const V ps = hn::IfThenElse(ok, pv, hn::Set(d, 1000.0));
        const V qs = hn::IfThenElse(ok, qc, hn::Set(d, 0.01));
        // Vapour pressure from mixing ratio, e = q p / (0.622 + q): q = 0.01 at 1000 hPa gives
        // about 15.8 hPa.
        const V e = hn::Div(hn::Mul(qs, ps), hn::Add(hn::Set(d, kEps), qs));
        const V den = hn::Sub(hn::Sub(hn::Mul(hn::Set(d, 3.5), hn::Log(d, ts)), hn::Log(d, e)), hn::Set(d, 4.805));
        // With T = 300 K and e = 15.8 hPa: den = 19.963 - 2.760 - 4.805 = 12.398, and 2840 /
        // 12.398 + 55 gives an LCL temperature of about 284.1 K.
        const V tlcl = hn::Add(hn::Div(hn::Set(d, 2840.0), den), hn::Set(d, 55.0));
        const V lp = hn::Log(d, hn::Div(hn::Set(d, 1000.0), ps));
        const V a = hn::Mul(hn::Mul(hn::Set(d, kGamma), hn::Add(one, hn::Mul(hn::Set(d, kGammaMd), qs))), lp);
        const V b = hn::Mul(hn::Mul(hn::Sub(hn::Div(hn::Set(d, 3376.0), tlcl), hn::Set(d, 2.54)), qs),
                            hn::Add(one, hn::Mul(hn::Set(d, 0.81), qs)));
        // a is the log of the dry potential-temperature factor and b the moisture term, so theta-e
        // = T exp(a + b).
        const V th = hn::Mul(ts, hn::Exp(d, hn::Add(a, b)));
        return hn::IfThenElse(ok, th, hn::Set(d, std::numeric_limits<double>::quiet_NaN()));
    };
    std::size_t i = 0;
    for (; i + N <= n; i += N) hn::StoreU(lane(hn::LoadU(d, t + i), hn::LoadU(d, p + i), hn::LoadU(d, q + i)), d, out + i);
    // Lanes past the m remaining elements repeat the last real element, so every lane holds
    // in-range input; only the first m results are copied out. kMax bounds N because HWY_MAX_BYTES
    // is the widest vector in bytes.
    if (i < n) {  // the tail through a full vector of copies
        constexpr std::size_t kMax = HWY_MAX_BYTES / sizeof(double);
        HWY_ALIGN double bt[kMax], bp[kMax], bq[kMax], bo[kMax];
        const std::size_t m = n - i;
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t k = i + (j < m ? j : m - 1);
            bt[j] = t[k];
            bp[j] = p[k];
            bq[j] = q[k];
        }
        // Aligned Load and Store are valid here because the buffers are declared HWY_ALIGN.
        hn::Store(lane(hn::Load(d, bt), hn::Load(d, bp), hn::Load(d, bq)), d, bo);
        for (std::size_t j = 0; j < m; ++j) out[i + j] = bo[j];
    }
}


bool ProfileOk(const double* HWY_RESTRICT p, const double* HWY_RESTRICT t, const double* HWY_RESTRICT q,
               const double* HWY_RESTRICT z, std::size_t n) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const hn::ScalableTag<double> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const std::size_t N = hn::Lanes(d);
    // Failed lanes hold an all-ones bit pattern from VecFromMask, so the test is made on the bits
    // as unsigned integers rather than as doubles.
    auto none_bad = [&](auto bad) { return hn::AllTrue(du, hn::Eq(hn::BitCast(du, bad), hn::Zero(du))); };
    const auto max = hn::Set(d, kMax), nmax = hn::Set(d, -kMax), zero = hn::Zero(d);
    const auto qlo = hn::Set(d, -constants::kEpsilon), one = hn::Set(d, 1.0);
    // Comparisons with NaN are false, so a NaN fails the range checks too.
    auto level_ok = [&](auto pv, auto tv, auto qv, auto zv) {
        // The two-sided bounds reject NaN and infinities along with non-positive p and t; q must
        // lie in (-kEpsilon, 1).
        return hn::And(hn::And(hn::And(hn::Gt(pv, zero), hn::Le(pv, max)), hn::And(hn::Gt(tv, zero), hn::Le(tv, max))),
                       hn::And(hn::And(hn::Gt(qv, qlo), hn::Lt(qv, one)), hn::And(hn::Ge(zv, nmax), hn::Le(zv, max))));
    };
    auto bad = hn::Zero(d);  // lanes that ever failed: all bits set
    std::size_t k = 0;
    for (; k + N <= n; k += N) {
        const auto m = level_ok(hn::LoadU(d, p + k), hn::LoadU(d, t + k), hn::LoadU(d, q + k), hn::LoadU(d, z + k));
        bad = hn::Or(bad, hn::VecFromMask(d, hn::Not(m)));
    }
    bool ok = none_bad(bad);
    // The tail repeats the vector conditions; & rather than && evaluates every term.
    for (; k < n; ++k)
        ok &= (p[k] > 0) & (p[k] <= kMax) & (t[k] > 0) & (t[k] <= kMax) & (q[k] > -constants::kEpsilon) & (q[k] < 1) &
              (z[k] >= -kMax) & (z[k] <= kMax);
    bad = hn::Zero(d);
    // The bound k + N + 1 <= n keeps the loads at k + 1 inside the arrays. With n = 5 and N = 4
    // one pass checks all four pairs and the scalar tail does nothing; with n = 1 neither loop
    // runs.
    for (k = 0; k + N + 1 <= n; k += N) {
        const auto rising = hn::And(hn::Lt(hn::LoadU(d, p + k + 1), hn::LoadU(d, p + k)),
                                    hn::Lt(hn::LoadU(d, z + k), hn::LoadU(d, z + k + 1)));
        bad = hn::Or(bad, hn::VecFromMask(d, hn::Not(rising)));
    }
    ok &= none_bad(bad);
    for (; k + 1 < n; ++k) ok &= (p[k + 1] < p[k]) & (z[k] < z[k + 1]);
    return ok;
}

}  // namespace HWY_NAMESPACE
}  // namespace wrf::met
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::met {

// HWY_EXPORT builds a table of the per-target versions; HWY_DYNAMIC_DISPATCH selects the best
// supported one for the running CPU.
HWY_EXPORT(ThetaEScreen);
HWY_EXPORT(ProfileOk);

void rip_theta_e_screen(const double* t, const double* p, const double* q, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(ThetaEScreen)(t, p, q, out, n);
}

bool rip_profile_ok(const double* p, const double* t, const double* q, const double* z, std::size_t n) {
    return HWY_DYNAMIC_DISPATCH(ProfileOk)(p, t, q, z, n);
}

}  // namespace wrf::met
#endif
