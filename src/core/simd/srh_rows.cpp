// RIP helicity rows, compiled per target by Highway and dispatched at run time. The remainder
// columns of a row go through the same code one lane wide, so a column's value does not depend
// on where it falls in the row.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/simd/srh_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#ifndef WRF_SIMD_SRH_ROWS_ONCE
#define WRF_SIMD_SRH_ROWS_ONCE
#include <algorithm>

#include "core/simd/srh_rows.hpp"
#endif

HWY_BEFORE_NAMESPACE();
namespace wrf::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Floats ahead of the chunk to prefetch: two cache lines. Each level is a new
// page for every input, too far apart for the hardware prefetchers.
constexpr std::size_t kAhead = 32;

// Columns i .. i + Lanes(df) of row j: the single-precision steps on whole
// float vectors, the double steps on kH double vectors of Lanes(d) columns.
// A float is above another exactly when its double is, and the rising check
// fails on NaN at any level, on +inf below the top and on -inf above the
// bottom, so heights need their own finite check at the two ends only; winds
// are checked by x - x, which is 0 for finite x and NaN otherwise.
template <std::size_t kH, class DF, class D>
HWY_INLINE void LayersChunk(DF df, D d, const SrhRipInputs& in, std::size_t j, std::size_t i, const double* ter,
                            double depth, const SrhRipLayers& r) {
    const hn::Rebind<float, D> dh_f;  // one double vector's floats
    const std::size_t N = hn::Lanes(d);
    const std::size_t nz = in.nz, ny = in.ny, nx = in.nx, nxy = nx * ny;
    const float* __restrict U = in.u + j * (nx + 1) + i;
    const float* __restrict V = in.v + j * nx + i;
    const float* __restrict PH = in.ph + j * nx + i;
    const float* __restrict PHB = in.phb + j * nx + i;
    float* __restrict ru = r.u + i;
    float* __restrict rv = r.v + i;
    const std::size_t u_level = ny * (nx + 1), v_level = (ny + 1) * nx;
    const auto half_f = hn::Set(df, 0.5f), g = hn::Set(df, 9.81f);
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
    const auto h3 = hn::Set(d, 3000.0), hdep = hn::Set(d, depth), h10 = hn::Set(d, 10000.0);
    using VD = hn::Vec<D>;
    using MD = hn::Mask<D>;
    HWY_ALIGN float zbuf[hn::MaxLanes(df)];
    VD t[kH], zp[kH], c3[kH], ctop[kH], c10[kH], sdh[kH], su[kH], sv[kH];
    // Level k - 1 at or below 3 km and at or below 10 km, level k - 2 at or below 10 km (or none).
    MD below3_p[kH], below10_p[kH], below10_pp[kH];
    for (std::size_t h = 0; h < kH; ++h) {
        t[h] = hn::LoadU(d, ter + i + h * N);
        zp[h] = c3[h] = ctop[h] = c10[h] = sdh[h] = su[h] = sv[h] = zero;
        below3_p[h] = below10_p[h] = below10_pp[h] = hn::Eq(zero, zero);
    }
    auto ok = hn::Eq(hn::Zero(df), hn::Zero(df));
    auto winds_nan = hn::Zero(df), zpf = hn::Zero(df);
    auto g_lo = hn::Add(hn::LoadU(df, PH), hn::LoadU(df, PHB));  // full geopotential, lower face
    for (std::size_t k = 0; k < nz; ++k) {
        const float* ur = U + k * u_level;
        const float* vr = V + k * v_level;
        hwy::Prefetch(ur + kAhead);
        hwy::Prefetch(vr + kAhead);
        hwy::Prefetch(vr + nx + kAhead);
        hwy::Prefetch(PH + (k + 1) * nxy + kAhead);
        hwy::Prefetch(PHB + (k + 1) * nxy + kAhead);
        const auto uf = hn::Mul(hn::Add(hn::LoadU(df, ur), hn::LoadU(df, ur + 1)), half_f);
        const auto vf = hn::Mul(hn::Add(hn::LoadU(df, vr), hn::LoadU(df, vr + nx)), half_f);
        const auto g_hi = hn::Add(hn::LoadU(df, PH + (k + 1) * nxy), hn::LoadU(df, PHB + (k + 1) * nxy));
        const auto zf = hn::Div(hn::Mul(hn::Add(g_lo, g_hi), half_f), g);
        g_lo = g_hi;
        hn::StoreU(uf, df, ru + k * nx);
        hn::StoreU(vf, df, rv + k * nx);
        hn::Store(zf, df, zbuf);
        winds_nan = hn::Add(winds_nan, hn::Add(hn::Sub(uf, uf), hn::Sub(vf, vf)));
        if (k == 0 || k + 1 == nz) ok = hn::And(ok, hn::IsFinite(zf));
        if (k > 0) ok = hn::And(ok, hn::Gt(zf, zpf));
        zpf = zf;
        for (std::size_t h = 0; h < kH; ++h) {
            const auto z = hn::PromoteTo(d, hn::Load(dh_f, zbuf + h * N));
            const auto ht = hn::Sub(z, t[h]);
            if (k > 0) {
                // Layer k - 1 counts towards the mean wind from the first level above 3 km to
                // the last at or below 10 km.
                const auto in_layer = hn::AndNot(below3_p[h], below10_pp[h]);
                if (!hn::AllFalse(d, in_layer)) {
                    const std::size_t c = k * nx + h * N;
                    const auto u = hn::PromoteTo(d, hn::LoadU(dh_f, ru + c));
                    const auto v = hn::PromoteTo(d, hn::LoadU(dh_f, rv + c));
                    const auto up = hn::PromoteTo(d, hn::LoadU(dh_f, ru + c - nx));
                    const auto vp = hn::PromoteTo(d, hn::LoadU(dh_f, rv + c - nx));
                    const auto dz = hn::Sub(z, zp[h]);
                    const auto du = hn::Mul(hn::Mul(half, dz), hn::Add(u, up));
                    const auto dv = hn::Mul(hn::Mul(half, dz), hn::Add(v, vp));
                    sdh[h] = hn::Add(sdh[h], hn::IfThenElseZero(in_layer, dz));
                    su[h] = hn::Add(su[h], hn::IfThenElseZero(in_layer, du));
                    sv[h] = hn::Add(sv[h], hn::IfThenElseZero(in_layer, dv));
                }
            }
            // Levels at or below each height among 0 .. nz - 2; with heights rising, the first
            // level above a height is this count.
            if (k + 1 < nz) {
                below3_p[h] = hn::Le(ht, h3);
                below10_pp[h] = below10_p[h];
                below10_p[h] = hn::Le(ht, h10);
                c3[h] = hn::Add(c3[h], hn::IfThenElseZero(below3_p[h], one));
                ctop[h] = hn::Add(ctop[h], hn::IfThenElseZero(hn::Le(ht, hdep), one));
                c10[h] = hn::Add(c10[h], hn::IfThenElseZero(below10_p[h], one));
            }
            zp[h] = z;
        }
    }
    ok = hn::And(ok, hn::Eq(winds_nan, hn::Zero(df)));
    hn::Store(hn::IfThenElseZero(ok, hn::Set(df, 1.0f)), df, zbuf);
    for (std::size_t h = 0; h < kH; ++h) {
        auto okd = hn::And(hn::Eq(hn::PromoteTo(d, hn::Load(dh_f, zbuf + h * N)), one), hn::IsFinite(t[h]));
        // Both levels must come before the first above 10 km.
        okd = hn::And(okd, hn::And(hn::Lt(c3[h], c10[h]), hn::Lt(ctop[h], c10[h])));
        const std::size_t c = i + h * N;
        hn::StoreU(hn::IfThenElseZero(okd, one), d, r.ok + c);
        hn::StoreU(ctop[h], d, r.ktop + c);
        hn::StoreU(sdh[h], d, r.sdh + c);
        hn::StoreU(su[h], d, r.su + c);
        hn::StoreU(sv[h], d, r.sv + c);
    }
}

void SrhRipLayersRow(const SrhRipInputs& in, std::size_t j, const double* ter, double depth,
                     const SrhRipLayers& r) {
    const hn::ScalableTag<float> df;
    const hn::Repartition<double, decltype(df)> d;
    constexpr std::size_t kH = HWY_LANES(float) / HWY_LANES(double);
    const std::size_t N = hn::Lanes(df), nx = in.nx;
    std::size_t i = 0;
    for (; i + N <= nx; i += N) LayersChunk<kH>(df, d, in, j, i, ter, depth, r);
    const hn::CappedTag<float, 1> df1;
    const hn::CappedTag<double, 1> d1;
    for (; i < nx; ++i) LayersChunk<1>(df1, d1, in, j, i, ter, depth, r);
}

template <class D>
HWY_INLINE void HelicityChunk(D d, const float* u, const float* v, std::size_t nx, std::size_t i,
                              const double* ktop, const double* cu, const double* cv, double* out) {
    const hn::Rebind<float, D> df;
    const std::size_t N = hn::Lanes(d);
    double kmax = -1.0;
    for (std::size_t l = 0; l < N; ++l) kmax = std::max(kmax, ktop[i + l]);
    const auto kt = hn::LoadU(d, ktop + i);
    const auto cuv = hn::LoadU(d, cu + i), cvv = hn::LoadU(d, cv + i);
    auto sum = hn::Zero(d);
    auto u0 = hn::PromoteTo(d, hn::LoadU(df, u + i));
    auto v0 = hn::PromoteTo(d, hn::LoadU(df, v + i));
    for (std::size_t k = 1; static_cast<double>(k) <= kmax; ++k) {
        const auto u1 = hn::PromoteTo(d, hn::LoadU(df, u + k * nx + i));
        const auto v1 = hn::PromoteTo(d, hn::LoadU(df, v + k * nx + i));
        const auto term = hn::Sub(hn::Mul(hn::Sub(u1, cuv), hn::Sub(v1, v0)), hn::Mul(hn::Sub(v1, cvv), hn::Sub(u1, u0)));
        sum = hn::Add(sum, hn::IfThenElseZero(hn::Le(hn::Set(d, static_cast<double>(k)), kt), term));
        u0 = u1;
        v0 = v1;
    }
    const auto rounded = hn::PromoteTo(d, hn::DemoteTo(df, hn::Neg(sum)));
    hn::StoreU(hn::IfThenElseZero(hn::Ge(kt, hn::Zero(d)), rounded), d, out + i);
}

void SrhRipHelicityRow(const float* u, const float* v, std::size_t nx, const double* ktop, const double* cu,
                       const double* cv, double* out) {
    const hn::ScalableTag<double> d;
    const std::size_t N = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + N <= nx; i += N) HelicityChunk(d, u, v, nx, i, ktop, cu, cv, out);
    const hn::CappedTag<double, 1> d1;
    for (; i < nx; ++i) HelicityChunk(d1, u, v, nx, i, ktop, cu, cv, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace wrf::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wrf::simd {

HWY_EXPORT(SrhRipLayersRow);
HWY_EXPORT(SrhRipHelicityRow);

void srh_rip_layers(const SrhRipInputs& in, std::size_t j, const double* ter, double depth, const SrhRipLayers& r) {
    HWY_DYNAMIC_DISPATCH(SrhRipLayersRow)(in, j, ter, depth, r);
}

void srh_rip_helicity(const float* u, const float* v, std::size_t nx, const double* ktop, const double* cu,
                      const double* cv, double* out) {
    HWY_DYNAMIC_DISPATCH(SrhRipHelicityRow)(u, v, nx, ktop, cu, cv, out);
}

}  // namespace wrf::simd
#endif
