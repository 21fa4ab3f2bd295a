// Composite formulas on hand-computed ingredient values, and the wind-profile
// operations of the composites.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/diag/composites.hpp"

namespace {

using namespace wrf::composites;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A NaN expectation requires NaN. Otherwise the tolerance is 1e-12 relative to the expected value,
// but never below 1e-12 absolute, so an expected 0 needs |got| <= 1e-12.
void expect_value(double got, double want, const char* what) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what;
    else
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// Shear is 0 below 12.5, then s / 20 (12.5 gives 0.625, 29.9 gives 1.495), capped at 1.5 from 30.
// The LCL term is 1 up to 1000, (2000 - h) / 1000 up to 2000 (1500 gives 0.5), then 0. NaN passes
// through both terms.
TEST(DiagComposites, Terms) {
    struct {
        double s, shear;
    } const shear_cases[] = {{12.4999, 0.0}, {12.5, 0.625}, {20.0, 1.0}, {29.9, 1.495}, {30.0, 1.5}, {45.0, 1.5},
                             {kNaN, kNaN}};
    for (const auto& c : shear_cases) expect_value(shear_term(c.s), c.shear, "shear");
    struct {
        double h, lcl;
    } const lcl_cases[] = {{500.0, 1.0}, {1000.0, 1.0}, {1500.0, 0.5}, {2000.0, 0.0}, {2500.0, 0.0}, {kNaN, kNaN}};
    for (const auto& c : lcl_cases) expect_value(lcl_term(c.h), c.lcl, "lcl");
}

// The "strong" case: CAPE 3000 / 1500 = 2, LCL 800 gives 1, SRH 300 / 150 = 2, shear 30 gives 1.5,
// so 6. Negative SRH or weak shear gives 0. An undefined CAPE gives 0, but an undefined LCL
// propagates as NaN.
TEST(DiagComposites, TornadoParameters) {
    struct {
        const char* what;
        double cape, lcl, srh, shear, want;
    } const fixed[] = {
        {"all terms 1", 1500.0, 1000.0, 150.0, 20.0, 1.0},
        {"strong", 3000.0, 800.0, 300.0, 30.0, 2.0 * 1.0 * 2.0 * 1.5},
        {"lcl half", 1500.0, 1500.0, 150.0, 20.0, 0.5},
        {"weak shear", 4000.0, 500.0, 400.0, 12.49, 0.0},
        {"negative srh", 3000.0, 500.0, -100.0, 25.0, 0.0},
        {"undefined cape", kNaN, 500.0, 150.0, 20.0, 0.0},
        {"undefined lcl", 1500.0, kNaN, 150.0, 20.0, kNaN},
    };
    for (const auto& c : fixed) expect_value(stp_fixed(c.cape, c.lcl, c.srh, c.shear), c.want, c.what);
    // The CIN term is 1 at -50, 0.5 at -125 and 0 at -200, which fits (200 + cin) / 150. An
    // undefined CIN propagates as NaN, while an undefined ESRH gives 0.
    struct {
        const char* what;
        double cape, lcl, cin, esrh, ebwd, want;
    } const eff[] = {
        {"no inhibition", 1500.0, 1000.0, -50.0, 150.0, 20.0, 1.0},
        {"cin -125", 1500.0, 1000.0, -125.0, 150.0, 20.0, 0.5},
        {"cin -200", 3000.0, 500.0, -200.0, 300.0, 30.0, 0.0},
        {"undefined esrh", 3000.0, 500.0, 0.0, kNaN, 30.0, 0.0},
        {"undefined cin", 3000.0, 500.0, kNaN, 300.0, 30.0, kNaN},
    };
    for (const auto& c : eff) expect_value(stp_effective(c.cape, c.lcl, c.cin, c.esrh, c.ebwd), c.want, c.what);
}

// Here CAPE 2000 / 1000 = 2 and ESRH 100 / 50 = 2. The shear term is ebwd / 20 (15 gives 0.75),
// capped at 1 from 20, and 0 below 10. The CIN term fits 40 / |cin| capped at 1, so -80 gives 0.5;
// an undefined MUCIN counts as 1.
TEST(DiagComposites, SupercellComposite) {
    struct {
        const char* what;
        double cape, cin, esrh, ebwd, want;
    } const cases[] = {
        {"mucin -20: K 1", 2000.0, -20.0, 100.0, 25.0, 4.0},
        {"mucin -80: K 0.5", 2000.0, -80.0, 100.0, 25.0, 2.0},
        {"mucin -40: K 1", 2000.0, -40.0, 100.0, 25.0, 4.0},
        {"undefined mucin: K 1", 2000.0, kNaN, 100.0, 25.0, 4.0},
        {"ebwd 15", 2000.0, 0.0, 100.0, 15.0, 3.0},
        {"ebwd below 10", 2000.0, 0.0, 100.0, 9.9, 0.0},
        {"negative esrh", 2000.0, 0.0, -100.0, 25.0, 0.0},
        {"undefined cape", kNaN, 0.0, 100.0, 25.0, 0.0},
    };
    for (const auto& c : cases) expect_value(scp(c.cape, c.cin, c.esrh, c.ebwd), c.want, c.what);
}

TEST(DiagComposites, TornadicEhiAndTts) {
    // MLCAPE 2500 (E 1, K 1.25), ML3CAPE 120, SRH1 200, shear 25 (1.25).
    EXPECT_NEAR(tehi(2500.0, -20.0, 800.0, 120.0, -10.0, 200.0, 25.0), 2500.0 * 200.0 / 160000.0 * 1.25, 1e-12);
    EXPECT_NEAR(tts(2500.0, -20.0, 800.0, 120.0, -10.0, 200.0, 25.0), 1.25 * (120.0 * 200.0 / 6500.0) * 1.25, 1e-12);
    // E: 1.5 when 3-km CAPE is large but MLCAPE is not; else ML3CAPE/200.
    EXPECT_NEAR(tehi(1000.0, 0.0, 800.0, 400.0, 0.0, 160.0, 20.0), 1.5, 1e-12);
    EXPECT_NEAR(tehi(1000.0, 0.0, 800.0, 100.0, 0.0, 160.0, 20.0), 0.5, 1e-12);
    EXPECT_NEAR(tts(3500.0, 0.0, 800.0, 400.0, 0.0, 65.0, 20.0), 1.5 * 150.0 * 65.0 / 6500.0, 1e-12);
    // Gates: a high LCL, strong inhibition or negative values give 0 however large the rest.
    struct {
        const char* what;
        double cin, lcl, sbcin, srh;
    } const gated[] = {{"lcl 1800", 0.0, 1800.0, 0.0, 300.0},
                       {"mlcin -101", -101.0, 800.0, 0.0, 300.0},
                       {"sbcin -201", 0.0, 800.0, -201.0, 300.0},
                       {"negative srh", 0.0, 800.0, 0.0, -300.0}};
    // Each row breaks a single gate and keeps everything else large, so a nonzero result would
    // mean that gate was ignored.
    for (const auto& g : gated) {
        EXPECT_EQ(tehi(4000.0, g.cin, g.lcl, 200.0, g.sbcin, g.srh, 30.0), 0.0) << g.what;
        EXPECT_EQ(tts(4000.0, g.cin, g.lcl, 200.0, g.sbcin, g.srh, 30.0), 0.0) << g.what;
    }
}

TEST(DiagComposites, ModifiedVtp) {
    // Every term at its cap: 1 * 2 * 2 * 1 * 1.5 * (1700/1700) * (250/250).
    EXPECT_NEAR(vtp_mod(1700.0, -10.0, 500.0, 150.0, 250.0, 50.0, 9.0), 6.0, 1e-12);
    // Middle of every ramp: (0.5)(1)(1)(0.5)(1) with EBWD 30 -> 1.
    EXPECT_NEAR(vtp_mod(1700.0, -125.0, 1375.0, 50.0, 250.0, 30.0, 6.5), 0.5 * 1.0 * 1.0 * (375.0 / 750.0) * 1.0,
                1e-12);
    EXPECT_EQ(vtp_mod(3000.0, -10.0, 500.0, 150.0, 300.0, 20.0, 9.0), 0.0);  // EBWD at most 20
    EXPECT_EQ(vtp_mod(3000.0, -10.0, 500.0, 150.0, 300.0, 40.0, 4.5), 0.0);  // lapse at most 4.5
}

TEST(DiagComposites, Hail) {
    // MUCAPE 2000, MR 12, LR75 7, T500 -15, shear 20, FRZ 3000: no scaling.
    const double base = 2000.0 * 12.0 * 7.0 * 15.0 * 20.0 / 42000000.0;
    // The divisor 42000000 makes these ingredient values multiply out to base without any scaling
    // term.
    EXPECT_NEAR(ship(2000.0, 12.0, 7.0, -15.0, 20.0, 3000.0), base, 1e-12);
    // Clamps: MR to [11, 13.6], T500 at most -5.5, shear to [7, 27].
    EXPECT_NEAR(ship(2000.0, 20.0, 7.0, -2.0, 40.0, 3000.0), 2000.0 * 13.6 * 7.0 * 5.5 * 27.0 / 42000000.0, 1e-12);
    // MUCAPE 1000 is scaled by 1000/1300; LR75 5 by 5/5.8; FRZ 1200 by 0.5.
    EXPECT_NEAR(ship(1000.0, 12.0, 7.0, -15.0, 20.0, 3000.0), base / 2.0 * (1000.0 / 1300.0), 1e-12);
    // Changing LR75 from 7 to 5 scales by 5 / 7 in the product, then by 5 / 5.8; FRZ 1200 halves
    // the result.
    EXPECT_NEAR(ship(2000.0, 12.0, 5.0, -15.0, 20.0, 1200.0), base * 5.0 / 7.0 * (5.0 / 5.8) * 0.5, 1e-12);
    // An undefined or negative freezing height gives 0, as do zero MUCAPE and a zero lapse rate
    // below.
    for (double bad : {kNaN, -1.0}) EXPECT_EQ(ship(2000.0, 12.0, 7.0, -15.0, 20.0, bad), 0.0);
    EXPECT_EQ(ship(0.0, 12.0, 7.0, -15.0, 20.0, 3000.0), 0.0);
    EXPECT_EQ(ship(2000.0, 12.0, 0.0, -15.0, 20.0, 3000.0), 0.0);
}

TEST(DiagComposites, WindDamageAndMcs) {
    // BRI is CAPE over half the squared shear: 2000 / (0.5 * 100) = 40.
    EXPECT_NEAR(bri(2000.0, 10.0), 40.0, 1e-12);
    EXPECT_EQ(bri(2000.0, std::sqrt(0.2)), 0.0);  // 0.5 s^2 = 0.1: no shear to speak of
    // DCP: 980 J/kg, 2000 J/kg, 20 kt shear, 16 kt mean wind -> 1.
    EXPECT_NEAR(dcp(980.0, 2000.0, 20.0 * 0.514444, 16.0 * 0.514444), 1.0, 1e-12);
    // Replacing any one of the four ingredients with NaN must give 0, not NaN.
    for (int i = 0; i < 4; ++i) {
        double v[4] = {980.0, 2000.0, 10.0, 8.0};
        v[i] = kNaN;
        EXPECT_EQ(dcp(v[0], v[1], v[2], v[3]), 0.0) << i;
    }
    // ESP is 0 when the second argument is below 250, the lapse rate is under 7, or the first
    // argument is undefined.
    EXPECT_NEAR(esp(100.0, 1000.0, 8.0), 2.0, 1e-12);
    EXPECT_EQ(esp(100.0, 249.0, 8.0), 0.0);
    EXPECT_EQ(esp(100.0, 1000.0, 6.99), 0.0);
    EXPECT_EQ(esp(kNaN, 1000.0, 8.0), 0.0);
    // WNDG: (2000/2000) (9/9) (15/15) ((-10 + 50)/40) = 1; inhibition floored at -50.
    EXPECT_NEAR(wndg(2000.0, -10.0, 9.0, 15.0), 1.0, 1e-12);
    // A CIN of -80 is below the -50 floor, so that term ends at 0; a lapse rate under 7 or an
    // undefined last argument also gives 0.
    EXPECT_EQ(wndg(2000.0, -80.0, 9.0, 15.0), 0.0);
    EXPECT_EQ(wndg(2000.0, -10.0, 6.9, 15.0), 0.0);
    EXPECT_EQ(wndg(2000.0, -10.0, 9.0, kNaN), 0.0);
    // MMP is the logistic of this linear combination; a CAPE of 99 or an undefined shear gives 0.
    const double x = 13.0 - 0.0459 * 25.0 - 1.16 * 7.0 - 0.000617 * 2000.0 - 0.17 * 15.0;
    EXPECT_NEAR(mmp(2000.0, 25.0, 7.0, 15.0), 1.0 / (1.0 + std::exp(x)), 1e-12);
    EXPECT_EQ(mmp(99.0, 25.0, 7.0, 15.0), 0.0);
    EXPECT_EQ(mmp(2000.0, kNaN, 7.0, 15.0), 0.0);
}

TEST(DiagComposites, ProfileOperations) {
    const Vec z = {0.0, 100.0, 600.0, 6000.0, 9000.0};
    const Vec u = {1.0, 2.0, 7.0, 20.0, 30.0};
    const Vec v = {0.0, 0.0, 5.0, 10.0, 12.0};
    struct {
        double h, u, v;
    } const cases[] = {{-10.0, 1.0, 0.0}, {0.0, 1.0, 0.0}, {50.0, 1.5, 0.0}, {100.0, 2.0, 0.0},
                       {350.0, 4.5, 2.5}, {9000.0, 30.0, 12.0}, {12000.0, 30.0, 12.0}};
    for (const auto& c : cases) {
        const Wind w = interp_wind_at_height(u, v, z, c.h);
        EXPECT_DOUBLE_EQ(w.u, c.u) << c.h;
        EXPECT_DOUBLE_EQ(w.v, c.v) << c.h;
        EXPECT_DOUBLE_EQ(interp_scalar_at_height(z, u, c.h), c.u) << c.h;
    }
    // Pressure weights: points 0, 100, 500 (top) m with pressures 1000, 990, 950.
    const Vec p = {1000.0, 990.0, 945.0, 500.0, 300.0};
    const Wind m = pressure_weighted_layer_mean(u, v, z, p, 500.0);
    // 500 m is 80% of the way from 100 to 600 m, so p500 = 954 and the interpolated wind there is
    // (6, 4). The mean weights each segment's trapezoid wind by its pressure thickness: 10 hPa
    // below 100 m and 36 hPa above it.
    const double p500 = 990.0 + (945.0 - 990.0) * 0.8, u500 = 6.0, v500 = 4.0;
    const double e1 = 10.0, e2 = 990.0 - p500;
    EXPECT_NEAR(m.u, (1.5 * e1 + 0.5 * (2.0 + u500) * e2) / (e1 + e2), 1e-12);
    EXPECT_NEAR(m.v, (0.0 * e1 + 0.5 * (0.0 + v500) * e2) / (e1 + e2), 1e-12);
    const Vec flat(5, 1000.0);
    const Wind f = pressure_weighted_layer_mean(u, v, z, flat, 500.0);
    EXPECT_EQ(f.u, 1.0);  // no pressure thickness: the wind at the ground
    // Largest shear between 0-1000 m and 6000-10000 m: from level 0 to 9000 m.
    EXPECT_NEAR(max_bulk_shear(u, v, z), std::hypot(29.0, 12.0), 1e-12);
    // 5000 m lies outside the upper band, so there is no pair to compare and the result is NaN.
    EXPECT_TRUE(std::isnan(max_bulk_shear(Vec{1.0, 2.0}, Vec{0.0, 0.0}, Vec{0.0, 5000.0})));
}

TEST(DiagComposites, CriticalAngle) {
    const Wind sfc{2.0, 1.0};
    // The angle is between the shear (first wind minus second) and the storm-relative inflow
    // (third minus second). A zero-length vector gives 0.
    EXPECT_EQ(critical_angle({10.0, 10.0}, sfc, sfc), 0.0);  // no 0-500 m shear
    EXPECT_EQ(critical_angle(sfc, sfc, {5.0, 5.0}), 0.0);    // storm moves with the surface wind
    // The shear is (10, 0); storm (2, 6) gives inflow (0, 5), so 90 degrees. The next cases give
    // (5, 0), (-5, 0) and (5, 5).
    EXPECT_NEAR(critical_angle({12.0, 1.0}, sfc, {2.0, 6.0}), 90.0, 1e-9);
    EXPECT_NEAR(critical_angle({12.0, 1.0}, sfc, {7.0, 1.0}), 0.0, 1e-9);
    EXPECT_NEAR(critical_angle({12.0, 1.0}, sfc, {-3.0, 1.0}), 180.0, 1e-9);
    EXPECT_NEAR(critical_angle({12.0, 1.0}, sfc, {7.0, 6.0}), 45.0, 1e-9);
}

}  // namespace
