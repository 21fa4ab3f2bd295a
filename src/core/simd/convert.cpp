// Floats of either byte order to doubles, compiled per target by Highway and dispatched at run time.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
// HWY_TARGET_INCLUDE names this same file, so foreach_target.h includes it again once per enabled
// target and the HWY_NAMESPACE block below is compiled once for each target; the
// WRF_SIMD_CONVERT_ONCE guard keeps the plain headers to a single inclusion.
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

// The uint32 and float tags are rebinds of the double tag, so one step handles N words and widens
// them to exactly N doubles. The four shifts and two masks reverse the bytes of each word, so
// 0x11223344 becomes 0x44332211; that word is then read as a float and promoted.
void BeF32ToF64(const std::uint8_t* src, double* out, std::size_t n) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<std::uint32_t, decltype(d)> du;
    const hn::Rebind<float, decltype(d)> df;
    const std::size_t N = hn::Lanes(d);
    const auto m2 = hn::Set(du, 0x00ff0000u), m1 = hn::Set(du, 0x0000ff00u);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        std::uint32_t raw[16];
        // The bytes are copied into a local word buffer instead of being cast in place, so src
        // needs no particular alignment; 4 * N bytes is one vector of N words.
        std::memcpy(raw, src + 4 * i, 4 * N);
        const auto u = hn::LoadU(du, raw);
        const auto s = hn::Or(hn::Or(hn::ShiftLeft<24>(u), hn::And(hn::ShiftLeft<8>(u), m2)),
                              hn::Or(hn::And(hn::ShiftRight<8>(u), m1), hn::ShiftRight<24>(u)));
        hn::StoreU(hn::PromoteTo(d, hn::BitCast(df, s)), d, out + i);
    }
    // Elements left over after the last whole vector are swapped one at a time with the same byte
    // reversal, so every element gets the same value whichever path handles it.
    for (; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = static_cast<double>(std::bit_cast<float>(__builtin_bswap32(v)));
    }
}

// The tag here is a full uint32 vector, not a rebind of doubles, so each step converts twice as
// many elements as BeF32ToF64; raw is sized by HWY_MAX_BYTES so it can hold one vector on any
// target.
void BeF32ToF32(const std::uint8_t* src, float* out, std::size_t n) {
    const hn::ScalableTag<std::uint32_t> du;
    const hn::Rebind<float, decltype(du)> df;
    const std::size_t N = hn::Lanes(du);
    const auto m2 = hn::Set(du, 0x00ff0000u), m1 = hn::Set(du, 0x0000ff00u);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        std::uint32_t raw[HWY_MAX_BYTES / 4];
        std::memcpy(raw, src + 4 * i, 4 * N);
        const auto u = hn::LoadU(du, raw);
        const auto s = hn::Or(hn::Or(hn::ShiftLeft<24>(u), hn::And(hn::ShiftLeft<8>(u), m2)),
                              hn::Or(hn::And(hn::ShiftRight<8>(u), m1), hn::ShiftRight<24>(u)));
        hn::StoreU(hn::BitCast(df, s), df, out + i);
    }
    for (; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = std::bit_cast<float>(__builtin_bswap32(v));
    }
}

// The bytes are read as host floats with no swap, then widened lane by lane.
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

// Byte j of element e sits at planes[j * plane + e], so p0..p3 point at element first in each of
// the four byte planes and each step reads sixteen bytes from every plane.
void LeShuffledF32ToF64(const std::uint8_t* planes, std::size_t plane, std::size_t first, double* out,
                        std::size_t n) {
    const std::uint8_t* p0 = planes + first;
    const std::uint8_t *p1 = p0 + plane, *p2 = p1 + plane, *p3 = p2 + plane;
    std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    // Sixteen elements a step in 128-bit vectors: the byte zips keep element order on every target.
    const hn::Full128<std::uint8_t> d8;
    const hn::Full128<std::uint16_t> d16;
    const hn::Full128<std::uint32_t> d32;
    const hn::Full128<float> df;
    const hn::Full64<float> dh;
    const hn::Full128<double> dd;
    // Splits four floats into two halves and promotes each half to two doubles, filling o[0..3].
    auto widen = [&](hn::Vec128<std::uint32_t> w, double* o) {
        const auto f = hn::BitCast(df, w);
        hn::StoreU(hn::PromoteTo(dd, hn::LowerHalf(dh, f)), dd, o);
        hn::StoreU(hn::PromoteTo(dd, hn::UpperHalf(dh, f)), dd, o + 2);
    };
    for (; i + 16 <= n; i += 16) {
        const auto b0 = hn::LoadU(d8, p0 + i), b1 = hn::LoadU(d8, p1 + i);
        const auto b2 = hn::LoadU(d8, p2 + i), b3 = hn::LoadU(d8, p3 + i);
        // Zipping planes 0 and 1, then 2 and 3, makes 16-bit pairs; zipping those pairs makes
        // 32-bit words whose bytes run 0, 1, 2, 3 from low to high. The lower and upper zips of lo
        // give elements 0-3 and 4-7, those of hi give elements 8-15.
        const auto lo01 = hn::ZipLower(d16, b0, b1), hi01 = hn::ZipUpper(d16, b0, b1);
        const auto lo23 = hn::ZipLower(d16, b2, b3), hi23 = hn::ZipUpper(d16, b2, b3);
        widen(hn::ZipLower(d32, lo01, lo23), out + i);
        widen(hn::ZipUpper(d32, lo01, lo23), out + i + 4);
        widen(hn::ZipLower(d32, hi01, hi23), out + i + 8);
        widen(hn::ZipUpper(d32, hi01, hi23), out + i + 12);
    }
#endif
    // Rebuilds each little-endian word from its four plane bytes; on HWY_SCALAR this loop converts
    // every element.
    for (; i < n; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(p0[i]) | static_cast<std::uint32_t>(p1[i]) << 8 |
                                static_cast<std::uint32_t>(p2[i]) << 16 | static_cast<std::uint32_t>(p3[i]) << 24;
        out[i] = static_cast<double>(std::bit_cast<float>(v));
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace wrf::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::simd {

// HWY_EXPORT builds a table of the per-target versions, and HWY_DYNAMIC_DISPATCH calls the entry
// for the target that hwy_runtime.cpp chooses at the first dispatched call.
HWY_EXPORT(BeF32ToF64);
HWY_EXPORT(BeF32ToF32);
HWY_EXPORT(LeF32ToF64);
HWY_EXPORT(LeShuffledF32ToF64);

void be_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(BeF32ToF64)(src, out, n);
}

void be_f32_to_f32(const std::uint8_t* src, float* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(BeF32ToF32)(src, out, n);
}

void le_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(LeF32ToF64)(src, out, n);
}

void le_shuffled_f32_to_f64(const std::uint8_t* planes, std::size_t plane, std::size_t first, double* out,
                            std::size_t n) {
    HWY_DYNAMIC_DISPATCH(LeShuffledF32ToF64)(planes, plane, first, out, n);
}

}  // namespace wrf::simd
#endif
