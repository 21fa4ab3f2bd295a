// Vector kernels against the scalar formulas they replace: same values to rounding, the scalar
// formula itself where the inputs leave the vector range, and no dependence on how a row is split.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/met/moisture.hpp"
#include "core/met/thermo.hpp"
#include "core/simd/basic_rows.hpp"
#include "core/simd/convert.hpp"

namespace {

using Kernel = void (*)(const float*, const float*, const float*, const float*, double*, std::size_t);

struct Inputs {
    std::vector<float> P, PB, T, Q;
};

// Model-like air from the ground to the stratosphere, plus points no vector path may take.
Inputs air(std::size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Inputs in;
    for (std::size_t i = 0; i < n; ++i) {
        const float pb = 5000.0f + 97000.0f * u(rng);
        in.P.push_back(-500.0f + 1000.0f * u(rng));
        in.PB.push_back(pb);
        in.T.push_back(-20.0f + 120.0f * u(rng));
        in.Q.push_back(i % 17 == 0 ? 0.0f : 0.022f * u(rng) * pb / 102000.0f);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    in.P[3] = -in.PB[3];  // zero pressure
    in.T[5] = nan;
    in.Q[8] = -0.001f;    // negative vapour: clamped to none
    in.Q[13] = nan;
    in.PB[21] = 1e9f;     // beyond the vector range
    return in;
}

double temp_k(float P, float PB, float T) {
    const double p = static_cast<double>(P) + static_cast<double>(PB);
    return (static_cast<double>(T) + 300.0) * std::pow(p / 100000.0, 0.2857142857);
}

double scalar_rh(float P, float PB, float T, float Q) {
    const double p = static_cast<double>(P) + static_cast<double>(PB);
    return wrf::relative_humidity(p / 100.0, temp_k(P, PB, T) - 273.15, Q);
}
double scalar_theta_e(float P, float PB, float T, float Q) {
    const double p = static_cast<double>(P) + static_cast<double>(PB);
    return wrf::theta_e_bolton(p / 100.0, temp_k(P, PB, T) - 273.15, Q);
}
double scalar_tv(float P, float PB, float T, float Q) {
    return temp_k(P, PB, T) * (1.0 + 0.61 * std::max(static_cast<double>(Q), 0.0));
}
double scalar_twb(float P, float PB, float T, float Q) {
    const double p = (static_cast<double>(P) + static_cast<double>(PB)) / 100.0;
    const double td = wrf::dewpoint_from_vapor_pressure(wrf::vapor_pressure(p, Q));
    return wrf::met::thermo::wet_bulb_temperature(p, temp_k(P, PB, T) - 273.15, td) + 273.15;
}

struct Case {
    const char* name;
    Kernel kernel;
    double (*scalar)(float, float, float, float);
    double rel, abs;  // allowed difference where the vector path runs
};

class SimdRows : public ::testing::TestWithParam<Case> {};

TEST_P(SimdRows, MatchScalarAndIgnoreSplits) {
    const Case c = GetParam();
    const std::size_t n = 1003;  // not a multiple of any vector width
    const Inputs in = air(n);
    std::vector<double> whole(n), pieces(n);
    c.kernel(in.P.data(), in.PB.data(), in.T.data(), in.Q.data(), whole.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const double want = c.scalar(in.P[i], in.PB[i], in.T[i], in.Q[i]);
        const bool odd = i == 3 || i == 5 || i == 8 || i == 13 || i == 21 || in.Q[i] == 0.0f;
        if (odd || !std::isfinite(want)) {
            // Outside the vector range the scalar formula answers, to the bit (NaN stays NaN).
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(whole[i])) << c.name << " at " << i;
            else
                EXPECT_EQ(whole[i], want) << c.name << " at " << i;
        } else {
            EXPECT_NEAR(whole[i], want, c.abs + c.rel * std::fabs(want)) << c.name << " at " << i;
        }
    }
    // Any split into ranges (as the chunked loops make) gives the same bits.
    for (std::size_t i0 = 0, len = 1; i0 < n; i0 += len, len = len % 13 + 1) {
        const std::size_t m = std::min(len, n - i0);
        c.kernel(in.P.data() + i0, in.PB.data() + i0, in.T.data() + i0, in.Q.data() + i0, pieces.data() + i0, m);
    }
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(whole[i]), std::bit_cast<std::uint64_t>(pieces[i]))
            << c.name << " at " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, SimdRows,
                         ::testing::Values(Case{"rh", wrf::simd::rh_f32, scalar_rh, 1e-12, 1e-12},
                                           Case{"theta_e", wrf::simd::theta_e_f32, scalar_theta_e, 1e-12, 0.0},
                                           Case{"tv", wrf::simd::tv_f32, scalar_tv, 1e-13, 0.0},
                                           // The secant search may stop one pass apart.
                                           Case{"twb", wrf::simd::twb_f32, scalar_twb, 0.0, 2e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dewpoint and omega come from the file's floats (a fresh time) or from cached double fields
// (full pressure or hPa, theta, W at mass points) and from sounding columns: every route must
// give the same bits, and the scalar formulas' values to rounding.
TEST(SimdRows, DewpointAndOmegaAgreeOnEveryRoute) {
    const std::size_t n = 1003, plane = 37;
    Inputs in = air(n);
    std::vector<float> W(n + plane);
    for (std::size_t i = 0; i < W.size(); ++i) W[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0f;
    W[40] = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> p(n), hpa(n), th(n), q(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<double>(in.P[i]) + static_cast<double>(in.PB[i]);
        hpa[i] = p[i] / 100.0;
        th[i] = static_cast<double>(in.T[i]) + 300.0;
        q[i] = in.Q[i];
        w[i] = 0.5 * (static_cast<double>(W[i]) + static_cast<double>(W[i + plane]));
    }
    std::vector<double> td32(n), td64(n), tdh(n), om32(n), om64(n), pieces(n);
    wrf::simd::td_f32(in.P.data(), in.PB.data(), in.Q.data(), td32.data(), n);
    wrf::simd::td_f64(p.data(), 100.0, q.data(), td64.data(), n);
    wrf::simd::td_f64(hpa.data(), 1.0, q.data(), tdh.data(), n);
    wrf::simd::omega_f32(in.P.data(), in.PB.data(), in.T.data(), in.Q.data(), W.data(), plane, om32.data(), n);
    wrf::simd::omega_f64(p.data(), th.data(), q.data(), w.data(), om64.data(), n);
    // A sounding column is a short row: split into such rows, nothing changes.
    for (std::size_t i0 = 0, len = 1; i0 < n; i0 += len, len = len % 13 + 1) {
        const std::size_t m = std::min(len, n - i0);
        wrf::simd::omega_f64(p.data() + i0, th.data() + i0, q.data() + i0, w.data() + i0, pieces.data() + i0, m);
    }
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(bits(td32[i]), bits(td64[i])) << i;
        EXPECT_EQ(bits(td32[i]), bits(tdh[i])) << i;
        EXPECT_EQ(bits(om32[i]), bits(om64[i])) << i;
        EXPECT_EQ(bits(om64[i]), bits(pieces[i])) << i;
        const double td = wrf::dewpoint_from_vapor_pressure(wrf::vapor_pressure(hpa[i], q[i]));
        const double om = -9.81 * p[i] * w[i] /
                          (287.058 * temp_k(in.P[i], in.PB[i], in.T[i]) * (1.0 + 0.61 * std::max(q[i], 0.0)));
        if (std::isnan(td))
            EXPECT_TRUE(std::isnan(td32[i])) << i;
        else
            EXPECT_NEAR(td32[i], td, 1e-12 * (1.0 + std::fabs(td))) << i;
        if (std::isnan(om))
            EXPECT_TRUE(std::isnan(om32[i])) << i;
        else
            EXPECT_NEAR(om32[i], om, 1e-12 * std::fabs(om)) << i;
    }
}

// Theta-e takes the saturated branch lane by lane: one saturated point anywhere in a vector of
// unsaturated air, or a vector of saturated air only, gives the scalar formula's value.
TEST(SimdRows, ThetaEOfSaturatedPointsAmongDryOnes) {
    const std::size_t n = 64;
    for (const std::size_t wet : {0, 3, 7, 8, 15, 63, 64}) {  // 64: the second half saturated
        std::vector<float> P(n, 0.0f), PB(n, 85000.0f), T(n, 0.0f), Q(n, 0.004f);
        for (std::size_t i = 0; i < n; ++i)
            if (i == wet || (wet == n && i >= 32)) Q[i] = 0.03f;  // far beyond saturation at 288 K
        std::vector<double> out(n);
        wrf::simd::theta_e_f32(P.data(), PB.data(), T.data(), Q.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double want = scalar_theta_e(P[i], PB[i], T[i], Q[i]);
            EXPECT_NEAR(out[i], want, 1e-12 * want) << "wet " << wet << " at " << i;
        }
        if (wet < n) EXPECT_GT(out[wet], out[(wet + 1) % n] + 5.0);  // the saturated point is the warm one
    }
}

// The rows' (p / 1000 hPa)^kappa comes from tables over the exponent and leading bits of the
// ratio: every pressure the vector path takes, bin edges and powers of two included, gives
// the scalar pow's value to rounding.
TEST(SimdRows, ExnerFunctionOverTheWholeVectorRange) {
    std::vector<float> P, PB, T, Q;
    for (double p = 1.01; p < 1e7; p *= 1.0137) PB.push_back(static_cast<float>(p));
    for (int k = -16; k <= 6; ++k)
        for (const double m : {1.0, 1.0 + 1.0 / 64, 1.5, 2.0 - 1.0 / 64, std::nextafter(2.0, 1.0)})
            PB.push_back(static_cast<float>(std::ldexp(m, k) * 100000.0));
    P.assign(PB.size(), 0.0f), T.assign(PB.size(), 17.0f), Q.assign(PB.size(), 0.004f);
    std::vector<double> out(PB.size());
    wrf::simd::tv_f32(P.data(), PB.data(), T.data(), Q.data(), out.data(), PB.size());
    for (std::size_t i = 0; i < PB.size(); ++i) {
        const double want = scalar_tv(P[i], PB[i], T[i], Q[i]);
        EXPECT_NEAR(out[i], want, 1e-14 * want) << "p = " << PB[i];
    }
}

TEST(SimdRows, ReportsATarget) { EXPECT_STRNE(wrf::simd::target_name(), ""); }

TEST(SimdConvert, FloatsOfEitherByteOrderWidenExactly) {
    std::vector<float> v = {0.0f, -0.0f, 1.5f, -3.25e-39f /* subnormal */, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 3.4028235e38f, 1e-45f};
    for (int i = 0; v.size() < 67; ++i) v.push_back(static_cast<float>(i) * 0.37f - 11.0f);
    std::vector<std::uint8_t> le(4 * v.size()), be(4 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
        const std::uint32_t sw = __builtin_bswap32(bits);
        std::memcpy(le.data() + 4 * i, &bits, 4);
        std::memcpy(be.data() + 4 * i, &sw, 4);
    }
    std::vector<double> a(v.size()), b(v.size());
    wrf::simd::le_f32_to_f64(le.data(), a.data(), v.size());
    wrf::simd::be_f32_to_f64(be.data(), b.data(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double want = static_cast<double>(v[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(a[i]) && std::isnan(b[i])) << i;
        } else {
            EXPECT_EQ(a[i], want) << i;
            EXPECT_EQ(b[i], want) << i;
        }
    }
    // Big-endian to single precision keeps every bit, NaN payloads (a signalling one too)
    // included, at every length.
    v.push_back(std::bit_cast<float>(0x7f800001u));
    v.push_back(std::bit_cast<float>(0xffc12345u));
    be.resize(4 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint32_t sw = __builtin_bswap32(std::bit_cast<std::uint32_t>(v[i]));
        std::memcpy(be.data() + 4 * i, &sw, 4);
    }
    for (std::size_t n = 0; n <= v.size(); ++n) {
        std::vector<float> f(n + 1, -7.0f);
        wrf::simd::be_f32_to_f32(be.data(), f.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(f[i]), std::bit_cast<std::uint32_t>(v[i])) << n << " " << i;
        EXPECT_EQ(f[n], -7.0f) << n;
    }
}

}  // namespace
