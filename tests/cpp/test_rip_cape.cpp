// The RIP parcel solver on idealised columns: profile checks, the level-wise
// and maximum-parcel drivers, and the CAPE/CIN/LCL/LFC conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/met/rip_cape.hpp"
#include "test_rip_support.hpp"

using riptest::Column;
using riptest::sounding;
using riptest::SoundingSpec;
using wrf::met::CapeWorkspace;

namespace {

// Equality that also accepts NaN against NaN, the value used where there is no CAPE or CIN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Lifts a parcel from level s that carries the environment's own temperature and mixing ratio at
// that level.
wrf::Result<wrf::met::RipParcelResult> lift_from(const Column& c, std::size_t s, CapeWorkspace& ws) {
    // gamma is 9.81 / 1004.5 scaled by (1 + 0.887 q); for q = 0.01 this gives 0.009766 * 1.00887,
    // about 0.009853.
    const double gamma = 9.81 / 1004.5 * (1.0 + 0.887 * c.q[s]);
    return wrf::met::lift_parcel(c.p, c.t, c.q, c.z, s, c.t[s], c.q[s], gamma, ws);
}

}  // namespace

// Each case breaks a valid six-level sounding in one way and expects the exact message; the cases
// also fix the order of the checks: values level by level from the bottom, then pressure order,
// then height order.
TEST(RipCape, ProfileValidationMessages) {
    const struct {
        const char* name;
        std::function<void(Column&)> damage;
        const char* message;
    } cases[] = {
        {"one level", [](Column& c) { c.p.resize(1); c.t.resize(1); c.q.resize(1); c.z.resize(1); },
         "RIP CAPE requires at least two vertical levels"},
        {"short t", [](Column& c) { c.t.pop_back(); }, "RIP CAPE profile arrays have different lengths"},
        {"short z", [](Column& c) { c.z.pop_back(); }, "RIP CAPE profile arrays have different lengths"},
        {"zero p", [](Column& c) { c.p[2] = 0; }, "invalid RIP CAPE input at vertical level 2"},
        {"nan p", [](Column& c) { c.p[1] = NAN; }, "invalid RIP CAPE input at vertical level 1"},
        {"negative t", [](Column& c) { c.t[3] = -1; }, "invalid RIP CAPE input at vertical level 3"},
        {"infinite t", [](Column& c) { c.t[0] = INFINITY; }, "invalid RIP CAPE input at vertical level 0"},
        {"q of one", [](Column& c) { c.q[4] = 1.0; }, "invalid RIP CAPE input at vertical level 4"},
        {"q at -eps", [](Column& c) { c.q[2] = -0.622; }, "invalid RIP CAPE input at vertical level 2"},
        {"nan z", [](Column& c) { c.z[1] = NAN; }, "invalid RIP CAPE input at vertical level 1"},
        {"first bad level wins", [](Column& c) { c.t[3] = NAN; c.q[1] = 2; }, "invalid RIP CAPE input at vertical level 1"},
        {"equal pressures", [](Column& c) { c.p[2] = c.p[1]; },
         "RIP CAPE pressure must decrease from surface to model top"},
        {"equal heights", [](Column& c) { c.z[3] = c.z[2]; }, "RIP CAPE height must increase from surface to model top"},
        {"pressure checked before height", [](Column& c) { c.z[3] = c.z[2]; c.p[4] = c.p[3] + 1; },
         "RIP CAPE pressure must decrease from surface to model top"},
    };
    for (const auto& tc : cases) {
        // Each case starts from a fresh column, so one case's damage never carries into the next.
        Column c = sounding({.n = 6});
        tc.damage(c);
        auto v = wrf::met::validate_profile(c.p, c.t, c.q, c.z);
        ASSERT_FALSE(v.ok()) << tc.name;
        EXPECT_EQ(v.error().msg, tc.message) << tc.name;
        // Both drivers validate first.
        auto ws = CapeWorkspace::with_levels(6);
        std::vector<double> cape(c.p.size()), cin(c.p.size());
        auto s3 = wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws);
        ASSERT_FALSE(s3.ok()) << tc.name;
        EXPECT_EQ(s3.error().msg, tc.message) << tc.name;
        // Terrain 0 and a surface pressure of 1010 are valid, so any error must come from the
        // profile.
        auto s2 = wrf::met::cape2d_column_with_workspace(c.p, c.t, c.q, c.z, 0.0, 1010.0, ws);
        ASSERT_FALSE(s2.ok()) << tc.name;
        EXPECT_EQ(s2.error().msg, tc.message) << tc.name;
    }
}

TEST(RipCape, DriverArgumentChecks) {
    Column c = sounding({.n = 8});
    auto ws = CapeWorkspace::with_levels(8);
    // cape has 7 entries for 8 levels, which is what triggers the length error; cin is the right
    // size.
    std::vector<double> cape(7), cin(8);
    auto s = wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().msg, "RIP CAPE 3D output arrays have the wrong length");
    // A NaN or infinite terrain, and a surface pressure that is zero, negative or infinite, are
    // all rejected with the same message.
    for (auto [ter, psfc] : {std::pair{NAN, 1010.0}, {0.0, 0.0}, {0.0, -5.0}, {0.0, INFINITY}, {INFINITY, 1000.0}}) {
        auto r = wrf::met::cape2d_column_with_workspace(c.p, c.t, c.q, c.z, ter, psfc, ws);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().msg, "invalid terrain or surface pressure for RIP CAPE");
    }
}

TEST(RipCape, TwoLevelColumn) {
    Column c = sounding({.n = 2, .top = 1500.0});
    auto ws = CapeWorkspace::with_levels(2);
    std::vector<double> cape(2, -1), cin(2, -1);
    ASSERT_TRUE(wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws).ok());
    // The top level has nothing above it to lift through, so it gets zero rather than NaN.
    EXPECT_EQ(cape[1], 0.0);
    EXPECT_EQ(cin[1], 0.0);
    auto r = lift_from(c, 0, ws);
    ASSERT_TRUE(r.ok());
    // Level 0 of the level-wise driver must equal a single lift, NaN for NaN included.
    EXPECT_TRUE(same(cape[0], r->cape));
    EXPECT_TRUE(same(cin[0], r->cin));
}

TEST(RipCape, SaturatedStartBeginsOnThePseudoadiabat) {
    // Far more vapour than saturation allows at the lowest level.
    Column c = sounding({.n = 20});
    // Far above saturation, so the parcel starts already saturated.
    c.q[0] = 0.05;
    auto ws = CapeWorkspace::with_levels(20);
    auto r = lift_from(c, 0, ws);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    // The LCL is the starting level itself, at relative height zero.
    EXPECT_EQ(r->lcl, 0.0);
    EXPECT_EQ(ws.zrel.front(), 0.0);
    // No LCL sample was inserted: one sample per level plus crossings only.
    std::size_t zeros = 0;
    for (double b : ws.buoy) zeros += b == 0.0;
    // The buffers hold one sample per level plus one zero sample per crossing: 20 levels with 2
    // zero samples give 22, and an inserted LCL sample would make 23.
    EXPECT_EQ(ws.buoy.size(), c.p.size() + zeros);
}

TEST(RipCape, NoPositiveBuoyancyGivesNaN) {
    // A dry parcel in a strong inversion: cooler than its surroundings all the way up.
    Column c = sounding({.n = 12, .q0 = 1e-5, .top = 5000.0});
    // Temperature rises 4 K per km from 270 K, so the lifted parcel is always colder than its
    // surroundings.
    for (std::size_t k = 0; k < c.t.size(); ++k) c.t[k] = 270.0 + 0.004 * (c.z[k] - c.z[0]);
    auto ws = CapeWorkspace::with_levels(12);
    auto r = lift_from(c, 0, ws);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_TRUE(std::isnan(r->cape));
    EXPECT_TRUE(std::isnan(r->cin));
    // Heights are relative to the lowest level, as the LCL and LFC are.
    const double top = c.z.back() - c.z[0];
    EXPECT_EQ(r->lfc, top);  // the top sample
    EXPECT_EQ(r->lcl, top);  // never reached: the last sample stands in
}

TEST(RipCape, CinOnlyWhereCapeReaches100) {
    // Warming the air above 2 km shrinks the surface parcel's CAPE step by step.
    bool small = false, large = false;
    auto ws = CapeWorkspace::with_levels(40);
    // 49 columns, warming the air aloft from 0 to 12 K in 0.25 K steps.
    for (double warm = 0.0; warm <= 12.0; warm += 0.25) {
        Column c = sounding({.n = 40, .warm_aloft = warm});
        auto r = lift_from(c, 0, ws);
        ASSERT_TRUE(r.ok()) << r.error().msg;
        // Columns with no positive area report NaN CAPE and are not part of this check.
        if (std::isnan(r->cape)) continue;
        // Any CAPE that is reported is at least 0.1.
        EXPECT_GE(r->cape, 0.1);
        // Below 100 the CIN is NaN; from 100 up it is reported and is at least 0.1.
        if (r->cape < 100.0) {
            small = true;
            EXPECT_TRUE(std::isnan(r->cin)) << "warm " << warm << " cape " << r->cape;
        } else {
            large = true;
            EXPECT_GE(r->cin, 0.1) << "warm " << warm << " cape " << r->cape;
        }
    }
    // Both branches must occur, or the sweep did not cross the threshold.
    EXPECT_TRUE(small);
    EXPECT_TRUE(large);
}

TEST(RipCape, BuoyancySignChangesPassThroughZeroSamples) {
    Column c = sounding({.n = 40, .warm_aloft = 2.0});
    auto ws = CapeWorkspace::with_levels(40);
    // Capacities are recorded before the run so that any growth of the buffers during the lifts
    // can be detected.
    const auto cap_b = ws.buoy.capacity(), cap_z = ws.zrel.capacity(), cap_e = ws.energy.capacity();
    std::vector<double> cape(40), cin(40);
    ASSERT_TRUE(wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws).ok());
    // No lift outgrew the 2n + 1 samples reserved up front.
    EXPECT_EQ(ws.buoy.capacity(), cap_b);
    EXPECT_EQ(ws.zrel.capacity(), cap_z);
    EXPECT_EQ(ws.energy.capacity(), cap_e);
    // The top level gets zeros, as in the two-level case.
    EXPECT_EQ(cape.back(), 0.0);
    EXPECT_EQ(cin.back(), 0.0);

    auto r = lift_from(c, 0, ws);
    ASSERT_TRUE(r.ok());
    std::size_t crossings = 0;
    for (std::size_t j = 1; j < ws.buoy.size(); ++j) {
        EXPECT_LE(ws.zrel[j - 1], ws.zrel[j]);
        // A negative product would mean two adjacent samples of opposite sign; every sign change
        // must pass through a sample that is exactly zero.
        EXPECT_FALSE(ws.buoy[j - 1] * ws.buoy[j] < 0) << "sign change without a zero sample at " << j;
        crossings += ws.buoy[j] == 0.0;
    }
    EXPECT_GE(crossings, 1u);
    EXPECT_GT(r->cape, 100.0);
    // The LCL never lies above the LFC.
    EXPECT_LE(r->lcl, r->lfc);
}

TEST(RipCape, PressuresAbove40hPaUseTheDryFormula) {
    // A column reaching 10 hPa lifts without touching the table's edge.
    Column c = sounding({.n = 40, .top = 32000.0});
    // The top must lie below 40 hPa, or the dry route would not be reached.
    ASSERT_LT(c.p.back(), 40.0);
    auto ws = CapeWorkspace::with_levels(40);
    std::vector<double> cape(40), cin(40);
    auto s = wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws);
    EXPECT_TRUE(s.ok()) << s.error().msg;
}

TEST(RipCape, MissingTableEntriesFail) {
    // A supersaturated, very hot parcel at 1050 hPa sits where the table has holes.
    Column c = sounding({.n = 10, .p0 = 1060.0});
    c.p[0] = 1050.0;
    c.t[0] = 315.0;
    c.q[0] = 0.1;
    auto ws = CapeWorkspace::with_levels(10);
    auto r = lift_from(c, 0, ws);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 is a prefix test; the theta-e value that follows is not fixed.
    EXPECT_EQ(r.error().msg.rfind("pseudoadiabat lookup accessed missing data at 1050 hPa, theta-e ", 0), 0u)
        << r.error().msg;
    // The level-wise driver stops at that level with the same message.
    std::vector<double> cape(10), cin(10);
    // The same workspace is reused, and the driver must stop with the same message as the single
    // lift.
    auto s = wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().msg, r.error().msg);
}

TEST(RipCape, MaximumParcelStartsAtTheGroundWhenNothingIsBelow3km) {
    // Level 1 is the moistest, so it would win if it were low enough.
    Column c = sounding({.n = 30});
    // Level 1 becomes the moistest, the one a 3 km limit would otherwise choose.
    c.q[1] = 0.02;
    auto ws = CapeWorkspace::with_levels(30);
    const double psfc = 1012.0;
    // Terrain far below: no level counts, level 0 starts.
    auto none = wrf::met::cape2d_column_with_workspace(c.p, c.t, c.q, c.z, -5000.0, psfc, ws);
    // Terrain just under 3 km below level 0 only: level 0 starts too.
    const double ter0 = c.z[0] - 2999.0;
    ASSERT_GE(c.z[1] - ter0, 3000.0);
    auto only0 = wrf::met::cape2d_column_with_workspace(c.p, c.t, c.q, c.z, ter0, psfc, ws);
    // Level terrain: level 1 qualifies and wins.
    auto ground = wrf::met::cape2d_column_with_workspace(c.p, c.t, c.q, c.z, 0.0, psfc, ws);
    ASSERT_TRUE(none.ok() && only0.ok() && ground.ok());
    EXPECT_TRUE(same(none->cape, only0->cape));
    EXPECT_TRUE(same(none->cin, only0->cin));
    // The two runs lift the same level-0 parcel, so their LCLs differ only by the terrain shift:
    // with z[0] = 100, ter0 = -2899 and the difference is -2899 + 5000 = 2101.
    EXPECT_DOUBLE_EQ(none->lcl - only0->lcl, ter0 + 5000.0);
    // With level terrain, level 1 qualifies and its moister parcel gives a different CAPE.
    EXPECT_FALSE(same(none->cape, ground->cape));
    EXPECT_GE(ground->lcl, 0.0);
    EXPECT_GE(ground->lfc, ground->lcl);
}
