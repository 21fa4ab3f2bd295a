// Sounding profile: construction errors, quality control, ordering, interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "skewt/params/profile.hpp"
#include "skewt_fixtures.hpp"

namespace {

using namespace wrf::skewt;
using V = std::vector<double>;
// NaN and infinity are the non-finite inputs the construction tables feed in as missing data.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wind direction, speed and omega default to empty arrays, which the profile accepts as absent.
ProfileResult build(V p, V z, V t, V td, V wd = {}, V ws = {}, V om = {}) {
    return Profile::make(p, z, t, td, wd, ws, om, StationInfo::unknown());
}

// A length error wins over value errors. Pressures of exactly 100 hPa, or missing ones, count as
// none above 100. Each out-of-range message prints the offending value.
TEST(SkewtProfile, ConstructionErrors) {
    const V p3 = {1000, 900, 800}, z3 = {0, 900, 1900}, t3 = {20, 12, 5}, d3 = {10, 5, 0};
    struct Case {
        const char* name;
        ProfileResult r;
        const char* want;
    };
    const Case cases[] = {
        {"one level", build({1000}, {0}, {20}, {10}), "invalid array length: pressure array must have at least 2 levels"},
        {"empty", build({}, {}, {}, {}), "invalid array length: pressure array must have at least 2 levels"},
        {"short hght", build(p3, {0, 900}, t3, d3),
         "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
        {"short dwpc", build(p3, z3, t3, {1}),
         "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
        {"wdir", build(p3, z3, t3, d3, {1, 2}, {1, 2, 3}),
         "invalid array length: wdir and wspd arrays must match pres length"},
        {"wspd only", build(p3, z3, t3, d3, {}, {1, 2}),
         "invalid array length: wdir and wspd arrays must match pres length"},
        {"omeg", build(p3, z3, t3, d3, {}, {}, {1.0}), "invalid array length: omeg array must match pres length"},
        {"uv", Profile::from_uv(p3, z3, t3, d3, {1, 2, 3}, {1, 2}, {}, StationInfo::unknown()),
         "invalid array length: u and v arrays must match pres length"},
        {"top exactly 100", build({100, 50}, {16000, 20000}, {-60, -60}, {-80, -80}),
         "all pressure values are below 100 hPa"},
        {"no pressure", build({kNaN, -9999}, {0, 1}, {1, 2}, {0, 0}), "all pressure values are below 100 hPa"},
        {"no temperature", build(p3, z3, {kNaN, -9999, kInf}, d3), "no valid temperature data found"},
        {"huge pressure", build({1000, 100000, 800}, z3, t3, d3),
         "pressure value 100000 hPa is outside (0, 1200] hPa"},
        {"zero pressure", build({1000, 0, 800}, z3, t3, d3), "pressure value 0 hPa is outside (0, 1200] hPa"},
        {"negative pressure", build({1000, -5.5, 800}, z3, t3, d3),
         "pressure value -5.5 hPa is outside (0, 1200] hPa"},
        {"above 1200", build({1200.5, 900, 800}, z3, t3, d3), "pressure value 1200.5 hPa is outside (0, 1200] hPa"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.r.ok()) << c.name;
        EXPECT_EQ(c.r.error().display(), c.want) << c.name;
    }
    // The NetCDF fill value is finite: rejected, not sampled hPa by hPa.
    const auto fill = build({1000, 9.97e36, 800}, z3, t3, d3);
    ASSERT_FALSE(fill.ok());
    EXPECT_EQ(fill.error().kind, ProfileError::Kind::PressureOutOfRange);
    EXPECT_TRUE(fill.error().display().starts_with("pressure value 99699"));
    EXPECT_TRUE(fill.error().display().ends_with(" hPa is outside (0, 1200] hPa"));
    EXPECT_EQ(ProfileError::parse_error("bad row").display(), "parse error: bad row");
    // 1200 itself is allowed.
    EXPECT_TRUE(build({1200, 900}, {0, 900}, {20, 12}, {10, 5}).ok());
}

TEST(SkewtProfile, QualityControlAndOrder) {
    // Top-down input with a duplicate pressure, a missing pressure and a
    // missing surface temperature.
    auto r = build({500, 850, kNaN, 850, 1000}, {5500, 1500, 9000, 1510, 100}, {-10, 15, 0, 14, -9999},
                   {-20, 10, 0, 9, 15}, {270, 250, 0, 240, -9999}, {50, 30, 0, 20, 10});
    ASSERT_TRUE(r.ok());
    const Profile& p = *r;
    const V want_p = {1000, 850, 850, 500};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(p.pres[i], want_p[i]);
    EXPECT_TRUE(std::isnan(p.pres[4]));
    // Stable: the first 850 of the input stays first.
    EXPECT_EQ(p.hght[1], 1500);
    EXPECT_EQ(p.hght[2], 1510);
    // -9999 temperature at the lowest level: the surface is the next level.
    EXPECT_TRUE(std::isnan(p.tmpc[0]));
    EXPECT_EQ(p.sfc_index, 1u);
    EXPECT_EQ(p.top_index, 4u);  // the level without a pressure has a temperature
    // A -9999 direction empties both wind values.
    EXPECT_TRUE(std::isnan(p.wdir[0]) && std::isnan(p.wspd[0]) && std::isnan(p.u[0]) && std::isnan(p.v[0]));
    // Empty omeg: NaN everywhere.
    for (double x : p.omeg) EXPECT_TRUE(std::isnan(x));
    // Derived arrays at the 850 level.
    EXPECT_NEAR(p.u[1], 28.19077862, 1e-6);  // 30 kt from 250 degrees
    EXPECT_NEAR(p.v[1], 10.26060429, 1e-6);
    EXPECT_NEAR(p.log_pres[1], std::log10(850.0), 1e-15);
    EXPECT_GT(p.virt_temp[1], 15.0);
    EXPECT_NEAR(p.theta[1], (15 + 273.15) * std::pow(1000.0 / 850.0, 0.28571426), 1e-9);
    // Relative humidity is the ratio of vapour pressures at the dewpoint and the temperature.
    EXPECT_NEAR(p.rel_hum[1], 100.0 * vappres(10) / vappres(15), 1e-9);
    // Derived fields follow the temperature: none where it is missing.
    EXPECT_TRUE(std::isnan(p.virt_temp[0]));
}

TEST(SkewtProfile, MissingWindComponentStaysMissing) {
    // A -9999 component must not turn into a 14000-kt wind.
    auto r = Profile::from_uv({1000, 900}, {0, 900}, {20, 10}, {10, 5}, {-9999, 10}, {5, 0}, {},
                              StationInfo::unknown());
    ASSERT_TRUE(r.ok());
    // A -9999 component empties the speed and the u value, not just one of them.
    EXPECT_TRUE(std::isnan(r->wspd[0]));
    EXPECT_TRUE(std::isnan(r->u[0]));
    // A wind of (10, 0) comes from 270°.
    EXPECT_NEAR(r->wdir[1], 270.0, 1e-12);
    EXPECT_NEAR(r->u[1], 10.0, 1e-12);
}

TEST(SkewtProfile, Comp2Vec) {
    struct {
        double u, v, dir, spd;
    } const cases[] = {{0, 10, 180, 10}, {10, 0, 270, 10}, {0, 0, 0, 0}, {0, -10, 0, 10}, {-10, 0, 90, 10},
                       {500, 0, 270, 500}};
    for (const auto& c : cases) {
        const DirSpd d = comp2vec(c.u, c.v);
        EXPECT_NEAR(d.dir, c.dir, 1e-9) << c.u << "," << c.v;
        EXPECT_NEAR(d.spd, c.spd, 1e-9);
    }
    EXPECT_TRUE(std::isnan(comp2vec(kNaN, 1).dir));
    EXPECT_TRUE(std::isnan(comp2vec(1, kInf).spd));
}

TEST(SkewtProfile, Interpolation) {
    const Profile p = skewt_fixtures::make(skewt_fixtures::supercell());
    struct {
        double p, want;
    } const at_levels[] = {{1000, 100}, {850, 1530}, {100, 16800}};
    for (const auto& c : at_levels) EXPECT_DOUBLE_EQ(p.interp_hght(c.p), c.want);
    // 1000.5 hPa is below the surface and 99.9 above the top; zero, negative and NaN pressures
    // also give NaN.
    for (double x : {1000.5, 99.9, 0.0, -1.0, kNaN}) EXPECT_TRUE(std::isnan(p.interp_tmpc(x))) << x;
    // Halfway in ln p between 1000 and 975.
    const double mid = std::sqrt(1000.0 * 975.0);
    EXPECT_NEAR(p.interp_tmpc(mid), 28.75, 1e-12);
    EXPECT_NEAR(p.pres_at_height(1530), 850.0, 1e-9);
    EXPECT_NEAR(p.pres_at_height(p.interp_hght(mid)), mid, 1e-9);
    // The surface is at 100 m, so 50 m lies below the profile.
    EXPECT_TRUE(std::isnan(p.pres_at_height(50)));
    // Exactly at a level: exactly its pressure, never just outside the profile.
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p.pres_at_height(p.hght[i]), p.pres[i]) << i;
    EXPECT_TRUE(std::isnan(p.pres_at_height(kNaN)));
    const WindUV w = p.interp_wind(850);
    EXPECT_NEAR(w.u, p.u[5], 1e-12);
}

TEST(SkewtProfile, InterpolationStepsOverMissingLevels) {
    // The 850 hPa temperature is missing: 900..800 interpolate between their
    // defined neighbours; only the ends of the data bound the profile.
    const V p = {1000, 900, 850, 800, 700}, t = {20, 14, kNaN, 8, 2};
    // The NaN at 850 is skipped, so 900 and 800 bracket it in ln p: 14 − 6 · 0.05716 / 0.11778 ≈
    // 11.09.
    EXPECT_NEAR(interp_by_pressure(p, t, 850), 14 + (8 - 14) * std::log(900.0 / 850) / std::log(900.0 / 800), 1e-12);
    EXPECT_DOUBLE_EQ(interp_by_pressure(p, t, 900), 14);
    // Beyond the outermost defined values, 950 and 750 hPa both give NaN.
    EXPECT_TRUE(std::isnan(interp_by_pressure(p, {kNaN, 14, 12, 8, kNaN}, 950)));
    EXPECT_TRUE(std::isnan(interp_by_pressure(p, {kNaN, 14, 12, 8, kNaN}, 750)));
    auto r = build(p, {0, 900, 1400, 1900, 3000}, t, {10, 5, 0, -5, -10});
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->interp_tmpc(825), interp_by_pressure(p, t, 825), 1e-12);
    // A missing height is stepped over too.
    auto z = build(p, {0, 900, -9999, 1900, 3000}, t, {10, 5, 0, -5, -10});
    // 1400 m is halfway between 900 m and 1900 m, so the pressure is halfway in ln p: √(900 · 800)
    // ≈ 848.5 hPa.
    EXPECT_NEAR(z->pres_at_height(1400), std::exp(std::log(900.0) + 0.5 * std::log(800.0 / 900)), 1e-9);
}

TEST(SkewtProfile, Wetbulb) {
    // Saturated air has its wet bulb at the temperature itself, within 0.005.
    for (double t : {-40.0, -5.0, 0.0, 25.0}) EXPECT_NEAR(wetbulb(900, t, t), t, 0.005) << t;
    // Between the dewpoint and the temperature.
    const double wb = wetbulb(1000, 30, 20);
    EXPECT_GT(wb, 20.0);
    EXPECT_LT(wb, 30.0);
    EXPECT_NEAR(wb, 22.8, 0.3);  // psychrometric tables
    // Zero pressure or a missing temperature gives NaN.
    EXPECT_TRUE(std::isnan(wetbulb(0, 10, 5)));
    EXPECT_TRUE(std::isnan(wetbulb(1000, kNaN, 5)));
}

TEST(SkewtProfile, ExtremeButValidInputsStayFinite) {
    // A 500-kt wind and a dry column: numbers, no failure.
    auto s = skewt_fixtures::supercell();
    // u = 500 kt plus the level's own v makes the speed exceed 500.
    s.u[10] = 500.0;
    for (auto& d : s.td) d = -9999;
    auto r = Profile::from_uv(s.p, s.z, s.t, s.td, s.u, s.v, {}, StationInfo::unknown());
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->wspd[10], 500.0);
    for (std::size_t i = 0; i < r->size(); ++i) {
        // With no dewpoint the virtual temperature falls back to the temperature, and no wet bulb
        // is formed.
        EXPECT_EQ(r->virt_temp[i], r->tmpc[i]);  // no moisture: the temperature itself
        EXPECT_TRUE(std::isnan(r->wet_bulb[i]));
    }
}

}  // namespace
