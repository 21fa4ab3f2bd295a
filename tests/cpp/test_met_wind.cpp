// Wind-profile column operations: interpolation, shear, layer means, Bunkers motion, SRH.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/met/wind.hpp"

namespace {

using namespace wrf::met::wind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// u rises 10 m/s per km, v turns back at 1 km: easy trapezoids.
const std::vector<double> kZ = {0.0, 1000.0, 3000.0};
const std::vector<double> kU = {0.0, 10.0, 30.0};
const std::vector<double> kV = {5.0, 5.0, -5.0};

TEST(MetWind, InterpAtHeight) {
    const std::vector<double> vals = {10.0, 20.0, 40.0};
    struct {
        double x;
        double want;
    } const cases[] = {{-5.0, 10.0}, {0.0, 10.0},    {500.0, 15.0}, {1000.0, 20.0},
                       {2000.0, 30.0}, {3000.0, 40.0}, {9000.0, 40.0}};
    for (const auto& c : cases) {
        const auto got = interp_at_height(vals, kZ, c.x);
        ASSERT_TRUE(got.has_value()) << c.x;
        EXPECT_DOUBLE_EQ(*got, c.want) << c.x;
    }
    EXPECT_FALSE(interp_at_height({}, {}, 100.0).has_value());
    EXPECT_FALSE(interp_at_height(vals, kZ, kNaN).has_value());
}

TEST(MetWind, BulkShear) {
    const Wind s = bulk_shear(kU, kV, kZ, 0.0, 2000.0);
    EXPECT_DOUBLE_EQ(s.u, 20.0);
    EXPECT_DOUBLE_EQ(s.v, -5.0);
    // Bounds swapped: the reversed vector.
    const Wind r = bulk_shear(kU, kV, kZ, 2000.0, 0.0);
    EXPECT_DOUBLE_EQ(r.u, -20.0);
    EXPECT_DOUBLE_EQ(r.v, 5.0);
    // Above the column the top value is held.
    EXPECT_DOUBLE_EQ(bulk_shear(kU, kV, kZ, 0.0, 6000.0).u, 30.0);
    // Fewer than two levels: undefined.
    const std::vector<double> one = {1.0};
    EXPECT_TRUE(std::isnan(bulk_shear(one, one, one, 0.0, 100.0).u));
}

TEST(MetWind, HeightWeightedMean) {
    // 500-2000 m: (5,5)@500, (10,5)@1000, (20,0)@2000:
    // u = (7.5*500 + 15*1000)/1500 = 12.5; v = (5*500 + 2.5*1000)/1500 = 10/3.
    const Wind m = mean_wind(kU, kV, kZ, 500.0, 2000.0);
    EXPECT_NEAR(m.u, 12.5, 1e-12);
    EXPECT_NEAR(m.v, 10.0 / 3.0, 1e-12);
    // A layer of no depth gives the wind at its bottom.
    const Wind flat = mean_wind(kU, kV, kZ, 1500.0, 1500.0);
    EXPECT_DOUBLE_EQ(flat.u, 15.0);
    EXPECT_DOUBLE_EQ(flat.v, 2.5);
    const std::vector<double> one = {1.0};
    EXPECT_TRUE(std::isnan(mean_wind(one, one, one, 0.0, 100.0).u));
}

TEST(MetWind, EqualWeightMean) {
    // Ends 5 and 20 plus the 1000 m level 10.
    const Wind m = mean_wind_npw(kU, kV, kZ, 500.0, 2000.0);
    EXPECT_NEAR(m.u, 35.0 / 3.0, 1e-12);
    EXPECT_NEAR(m.v, 10.0 / 3.0, 1e-12);
    // No level inside the layer: the mean of the two interpolated ends.
    const Wind ends = mean_wind_npw(kU, kV, kZ, 200.0, 800.0);
    EXPECT_DOUBLE_EQ(ends.u, 5.0);
    EXPECT_DOUBLE_EQ(ends.v, 5.0);
    const Wind none = mean_wind_npw({}, {}, {}, 0.0, 1000.0);
    EXPECT_EQ(none.u, 0.0);
    EXPECT_EQ(none.v, 0.0);
}

struct Profile {
    std::vector<double> u, v, z, p;
};

// 250 m levels to 8 km, 8 km scale height; u constant, v growing northward with height.
Profile northward_shear(double v_per_km) {
    Profile c;
    for (int i = 0; i <= 32; ++i) {
        const double z = 250.0 * i;
        c.z.push_back(z);
        c.p.push_back(1000.0 * std::exp(-z / 8000.0));
        c.u.push_back(10.0);
        c.v.push_back(v_per_km * z / 1000.0);
    }
    return c;
}

TEST(MetWind, PressureResampledMean) {
    // Two levels 2 hPa apart: samples at 1000, 999 and 998 hPa, u linear in ln p.
    const std::vector<double> p = {1000.0, 998.0}, z = {0.0, 100.0}, u = {0.0, 1.0}, v = {2.0, 2.0};
    const double mid = std::log(1000.0 / 999.0) / std::log(1000.0 / 998.0);
    const Wind m = mean_wind_npw_pressure_resampled(u, v, z, 0.0, 100.0, p);
    EXPECT_NEAR(m.u, (0.0 + mid + 1.0) / 3.0, 1e-12);
    EXPECT_NEAR(m.v, 2.0, 1e-12);

    const Profile c = northward_shear(2.0);
    const Wind flat = mean_wind_npw_pressure_resampled(c.u, c.v, c.z, 0.0, 6000.0, c.p);
    EXPECT_NEAR(flat.u, 10.0, 1e-12);
    // Equal pressure steps sample the low levels more densely than equal height steps.
    EXPECT_GT(flat.v, 0.0);
    EXPECT_LT(flat.v, 6.0);

    // Columns that cannot be resampled fall back to the equal-weight level mean.
    Profile inverted = c;
    inverted.z[5] = inverted.z[4] - 1.0;
    Profile pa = c;
    for (double& x : pa.p) x *= 100.0;  // 0-6 km spans ~5300 Pa > 2500 samples
    Profile nonpositive = c;
    nonpositive.p[30] = 0.0;
    Profile nan_wind = c;
    nan_wind.u[30] = kNaN;  // above the layer, yet it stops the resampling
    for (const Profile* f : {&inverted, &pa, &nonpositive, &nan_wind}) {
        const Wind got = mean_wind_npw_pressure_resampled(f->u, f->v, f->z, 0.0, 6000.0, f->p);
        const Wind want = mean_wind_npw(f->u, f->v, f->z, 0.0, 6000.0);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
        EXPECT_GT(std::fabs(got.v - flat.v), 0.01);  // not what resampling gives
    }

    // Invalid layers and columns give (0, 0).
    const std::vector<double> shorter(c.p.begin(), c.p.end() - 1);
    struct {
        double bottom, top;
        const std::vector<double>* p;
    } const zero_cases[] = {{6000.0, 0.0, &c.p}, {kNaN, 6000.0, &c.p}, {0.0, INFINITY, &c.p}, {0.0, 6000.0, &shorter}};
    for (const auto& zc : zero_cases) {
        const Wind w = mean_wind_npw_pressure_resampled(c.u, c.v, c.z, zc.bottom, zc.top, *zc.p);
        EXPECT_EQ(w.u, 0.0);
        EXPECT_EQ(w.v, 0.0);
    }
    const std::vector<double> one = {1.0};
    EXPECT_EQ(mean_wind_npw_pressure_resampled(one, one, one, 0.0, 1.0, one).u, 0.0);
}

TEST(MetWind, BunkersMotion) {
    // Northward shear: right mover 7.5 m/s east of the mean wind, left mover 7.5 m/s west.
    const Profile c = northward_shear(2.0);
    const BunkersResult b = bunkers_storm_motion_npw_pressure_resampled(c.u, c.v, c.z, c.p);
    const Wind mean = mean_wind_npw_pressure_resampled(c.u, c.v, c.z, 0.0, 6000.0, c.p);
    EXPECT_DOUBLE_EQ(b.mean.u, mean.u);
    EXPECT_DOUBLE_EQ(b.mean.v, mean.v);
    EXPECT_NEAR(b.right.u, mean.u + 7.5, 1e-12);
    EXPECT_NEAR(b.right.v, mean.v, 1e-12);
    EXPECT_NEAR(b.left.u, mean.u - 7.5, 1e-12);
    EXPECT_NEAR(b.left.v, mean.v, 1e-12);
    // No shear: both movers are the mean wind.
    const Profile calm = northward_shear(0.0);
    const BunkersResult z = bunkers_storm_motion_npw_pressure_resampled(calm.u, calm.v, calm.z, calm.p);
    for (const Wind& w : {z.right, z.left, z.mean}) {
        EXPECT_NEAR(w.u, 10.0, 1e-12);
        EXPECT_EQ(w.v, 0.0);
    }
}

TEST(MetWind, StormRelativeHelicity) {
    const std::vector<double> z = {0.0, 1000.0, 2000.0};
    const std::vector<double> uv = {0.0, 0.0, 10.0}, vv = {0.0, 10.0, 10.0};  // veering
    const std::vector<double> ub = {0.0, 10.0, 10.0}, vb = {0.0, 0.0, 10.0};  // backing
    struct {
        const char* name;
        const std::vector<double>* u;
        const std::vector<double>* v;
        double top, cu, cv;
        double pos, neg;
    } const cases[] = {
        {"veering, calm storm", &uv, &vv, 2000.0, 0.0, 0.0, 100.0, 0.0},
        {"veering, moving storm", &uv, &vv, 2000.0, 10.0, 0.0, 200.0, 0.0},
        {"backing", &ub, &vb, 2000.0, 0.0, 0.0, 0.0, -100.0},
        {"top between levels interpolated", &uv, &vv, 1500.0, 0.0, 0.0, 50.0, 0.0},
        {"top above the column", &uv, &vv, 5000.0, 0.0, 0.0, 100.0, 0.0},
        {"top at the lowest level", &uv, &vv, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"top below the column", &uv, &vv, -10.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const SrhResult r = storm_relative_helicity(*c.u, *c.v, z, c.top, c.cu, c.cv);
        EXPECT_NEAR(r.positive, c.pos, 1e-9) << c.name;
        EXPECT_NEAR(r.negative, c.neg, 1e-9) << c.name;
        EXPECT_NEAR(r.total, c.pos + c.neg, 1e-9) << c.name;
    }
    const SrhResult empty = storm_relative_helicity({}, {}, {}, 3000.0, 0.0, 0.0);
    EXPECT_EQ(empty.total, 0.0);
    // A NaN wind propagates.
    const std::vector<double> vn = {0.0, kNaN, 10.0};
    EXPECT_TRUE(std::isnan(storm_relative_helicity(uv, vn, z, 2000.0, 0.0, 0.0).total));
}

}  // namespace
