#include "core/met/exner_f32.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace wrf::met {

namespace {

constexpr double kKappa = constants::kRdWrf / constants::kCpWrf;
constexpr int kBits = 10;  // mantissa bits that pick the table cell
constexpr int kCells = 1 << kBits;
constexpr int kMinExp = -64, kMaxExp = 64;  // binary exponents of x covered
// Bound on the approximation's relative error, far above what it reaches
// (a few units in the last place; see the tests).
constexpr double kRelBound = 1e-13;

struct Tables {
    std::array<double, kCells> recip{};   // ~1 / (cell centre)
    std::array<double, kCells> scale{};   // recip^-kappa
    std::array<double, kMaxExp - kMinExp + 1> pow2{};  // 2^(e kappa)
    double c[6]{};                        // binomial series of (1 + t)^kappa
    Tables() {
        for (int i = 0; i < kCells; ++i) {
            recip[i] = 1.0 / (1.0 + (i + 0.5) / kCells);
            scale[i] = std::pow(recip[i], -kKappa);
        }
        for (int e = kMinExp; e <= kMaxExp; ++e) pow2[e - kMinExp] = std::pow(2.0, e * kKappa);
        c[0] = 1.0;
        for (int k = 1; k < 6; ++k) c[k] = c[k - 1] * (kKappa - (k - 1)) / k;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

inline double approx_with(const Tables& tb, double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    if ((bits >> 63) || e < kMinExp || e > kMaxExp) return std::numeric_limits<double>::quiet_NaN();
    const int cell = static_cast<int>((bits >> (52 - kBits)) & (kCells - 1));
    const double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const double t = m * tb.recip[cell] - 1.0;  // |t| < 2^-(kBits+1)
    const double poly = tb.c[0] + t * (tb.c[1] + t * (tb.c[2] + t * (tb.c[3] + t * (tb.c[4] + t * tb.c[5]))));
    return tb.scale[cell] * poly * tb.pow2[e - kMinExp];
}

inline float temperature_with(const Tables& tb, float theta, float p_pa) {
    const double x = static_cast<double>(p_pa) / 100000.0;
    const double th = static_cast<double>(theta);
    const double pi = approx_with(tb, x);
    if (th > 0 && th < 1e300 && pi > 0) {
        // The exact factor lies within the bound; if both ends round to the
        // same float, so does the exact product (rounding is monotonic).
        const float lo = static_cast<float>(th * (pi * (1.0 - kRelBound)));
        const float hi = static_cast<float>(th * (pi * (1.0 + kRelBound)));
        if (lo == hi) return lo;
    }
    return static_cast<float>(th * std::pow(x, kKappa));
}

}  // namespace

double exner_approx(double x) { return approx_with(tables(), x); }

float temperature_f32(float theta, float p_pa) { return temperature_with(tables(), theta, p_pa); }

void temperatures_f32(const float* theta, const float* p_pa, float* out, std::size_t n) {
    const Tables& tb = tables();
    // In blocks: table lookups first, then the arithmetic as one branch-free
    // (vectorized) pass, then pow() for the few the bound leaves open.
    constexpr std::size_t kBlock = 256;
    alignas(16) double m[kBlock], rc[kBlock], sc[kBlock], p2[kBlock];
    alignas(16) bool sure[kBlock];
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t len = std::min(kBlock, n - i0);
        for (std::size_t i = 0; i < len; ++i) {
            const double x = static_cast<double>(p_pa[i0 + i]) / 100000.0;
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
            const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
            const bool in_range = !(bits >> 63) && e >= kMinExp && e <= kMaxExp;
            const int cell = static_cast<int>((bits >> (52 - kBits)) & (kCells - 1));
            m[i] = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
            rc[i] = tb.recip[cell];
            sc[i] = tb.scale[cell];
            p2[i] = in_range ? tb.pow2[e - kMinExp] : 0.0;
        }
        for (std::size_t i = 0; i < len; ++i) {
            const double t = m[i] * rc[i] - 1.0;
            const double poly =
                tb.c[0] + t * (tb.c[1] + t * (tb.c[2] + t * (tb.c[3] + t * (tb.c[4] + t * tb.c[5]))));
            const double pi = sc[i] * poly * p2[i];
            const double th = static_cast<double>(theta[i0 + i]);
            const float lo = static_cast<float>(th * (pi * (1.0 - kRelBound)));
            const float hi = static_cast<float>(th * (pi * (1.0 + kRelBound)));
            sure[i] = (lo == hi) & (th > 0) & (th < 1e300) & (pi > 0);
            out[i0 + i] = lo;
        }
        for (std::size_t i = 0; i < len; ++i)
            if (!sure[i]) out[i0 + i] = temperature_f32(theta[i0 + i], p_pa[i0 + i]);
    }
}

}  // namespace wrf::met
