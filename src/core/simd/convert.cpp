// Floats of either byte order to doubles, compiled per target by Highway and dispatched at run time.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/simd/convert.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#ifndef WRF_SIMD_CONVERT_ONCE
#define WRF_SIMD_CONVERT_ONCE
#include <bit>
#include <cstring>

#include "core/simd/convert.hpp"
#endif

HWY_BEFORE_NAMESPACE();
namespace wrf::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void BeF32ToF64(const std::uint8_t* src, double* out, std::size_t n) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<std::uint32_t, decltype(d)> du;
    const hn::Rebind<float, decltype(d)> df;
    const std::size_t N = hn::Lanes(d);
    const auto m2 = hn::Set(du, 0x00ff0000u), m1 = hn::Set(du, 0x0000ff00u);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        std::uint32_t raw[16];
        std::memcpy(raw, src + 4 * i, 4 * N);
        const auto u = hn::LoadU(du, raw);
        const auto s = hn::Or(hn::Or(hn::ShiftLeft<24>(u), hn::And(hn::ShiftLeft<8>(u), m2)),
                              hn::Or(hn::And(hn::ShiftRight<8>(u), m1), hn::ShiftRight<24>(u)));
        hn::StoreU(hn::PromoteTo(d, hn::BitCast(df, s)), d, out + i);
    }
    for (; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = static_cast<double>(std::bit_cast<float>(__builtin_bswap32(v)));
    }
}

void LeF32ToF64(const std::uint8_t* src, double* out, std::size_t n) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const std::size_t N = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        float raw[16];
        std::memcpy(raw, src + 4 * i, 4 * N);
        hn::StoreU(hn::PromoteTo(d, hn::LoadU(df, raw)), d, out + i);
    }
    for (; i < n; ++i) {
        float v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = static_cast<double>(v);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace wrf::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::simd {

HWY_EXPORT(BeF32ToF64);
HWY_EXPORT(LeF32ToF64);

void be_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(BeF32ToF64)(src, out, n);
}

void le_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(LeF32ToF64)(src, out, n);
}

}  // namespace wrf::simd
#endif
