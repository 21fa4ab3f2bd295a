// Grid column drivers (SRH with Bunkers motion, pressure-level interpolation) and
// element-wise composites.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/met/composite.hpp"

namespace {

using namespace wrf::met;
using namespace wrf::met::composite;
// Used both as an input and as an expected result. Expected NaNs are checked with isnan, because
// NaN compares unequal to everything.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Height 1000 appears twice, with values 20 and 25. Exactly at 1000 the first entry (20) is used,
// and above it the segment starts at the second. So 2000 lies halfway from 25 to 45 and gives 35.
// Below the bottom the value clamps to 10, and above the top it clamps to 45.
TEST(MetComposite, InterpAtHeight) {
    const std::vector<double> z = {0.0, 1000.0, 1000.0, 3000.0};
    const std::vector<double> v = {10.0, 20.0, 25.0, 45.0};
    struct {
        double x, want;
    } const cases[] = {{-1.0, 10.0}, {500.0, 15.0}, {1000.0, 20.0}, {2000.0, 35.0}, {3000.0, 45.0}, {4000.0, 45.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(interp_at_height(z, v, c.x), c.want) << c.x;
    // An empty column and a NaN height both give NaN.
    EXPECT_TRUE(std::isnan(interp_at_height({}, {}, 10.0)));
    EXPECT_TRUE(std::isnan(interp_at_height(z, v, kNaN)));
}

TEST(MetComposite, PressureWeightedLayerMean) {
    // Steps of 100 and 50 hPa with mean u 5 and 15: (500 + 750)/150.
    const std::vector<double> z = {0.0, 1000.0, 2000.0}, p = {1000.0, 900.0, 850.0};
    const std::vector<double> u = {0.0, 10.0, 20.0}, v = {1.0, 1.0, 1.0};
    const wind::Wind m = pressure_weighted_layer_mean(z, u, v, 0.0, 2000.0, p);
    EXPECT_NEAR(m.u, 1250.0 / 150.0, 1e-12);
    EXPECT_NEAR(m.v, 1.0, 1e-12);
    // No pressure thickness: the wind at the bottom.
    const wind::Wind flat = pressure_weighted_layer_mean(z, u, v, 500.0, 500.0, p);
    EXPECT_DOUBLE_EQ(flat.u, 5.0);
}

TEST(MetComposite, BunkersWithPressureWeightedMeans) {
    // Northward shear puts the right mover 7.5 m/s east; below 0.1 m/s of shear no deviation.
    std::vector<double> z, p, u, v, vcalm;
    for (int i = 0; i <= 32; ++i) {
        z.push_back(250.0 * i);
        p.push_back(1000.0 * std::exp(-z.back() / 8000.0));
        u.push_back(10.0);
        // u stays at 10 while v grows by 0.5 m/s every 250 m, so the shear points north and the
        // right mover is pushed east.
        v.push_back(z.back() / 500.0);
        vcalm.push_back(z.back() * 1e-5);  // 0.055 m/s between the layers
    }
    const wind::BunkersResult b = bunkers_pressure_weighted(u, v, z, p);
    EXPECT_NEAR(b.right.u - b.mean.u, 7.5, 1e-12);
    EXPECT_NEAR(b.right.v, b.mean.v, 1e-12);
    EXPECT_NEAR(b.left.u - b.mean.u, -7.5, 1e-12);
    const wind::BunkersResult c = bunkers_pressure_weighted(u, vcalm, z, p);
    // The comparison is exact, because below the shear floor the mean is returned with no
    // deviation added at all.
    EXPECT_EQ(c.right.u, c.mean.u);
    EXPECT_EQ(c.left.v, c.mean.v);
    // The Bunkers variant without pressure weighting gives the same 7.5 m/s deviation on this
    // profile.
    const wind::BunkersResult n = bunkers_npw(u, v, z);
    EXPECT_NEAR(n.right.u - n.mean.u, 7.5, 1e-12);
}

TEST(MetComposite, ColumnSrhMatchesStormRelativeHelicity) {
    const std::vector<double> z = {0.0, 1000.0, 2000.0, 3000.0};
    const std::vector<double> u = {0.0, 0.0, 10.0, 12.0}, v = {0.0, 10.0, 10.0, 4.0};
    for (double depth : {1000.0, 1500.0, 3000.0, 6000.0}) {
        // Covers depths inside the column and beyond its 3000 m top.
        EXPECT_NEAR(column_srh(u, v, z, depth, 3.0, -2.0),
                    wind::storm_relative_helicity(u, v, z, depth, 3.0, -2.0).total, 1e-9)
            << depth;
    }
    // The hand value comes from summing u[k+1]·v[k] − u[k]·v[k+1] with no storm motion. The 0–1000
    // m segment gives 0, and the 1000–1500 m piece ends at the interpolated (5, 10), which gives
    // 5·10 − 0·10 = 50.
    EXPECT_NEAR(column_srh(u, v, z, 1500.0, 0.0, 0.0), 50.0, 1e-12);  // hand value
    // Zero depth gives 0, and so does a one-level column.
    EXPECT_EQ(column_srh(u, v, z, 0.0, 0.0, 0.0), 0.0);
    EXPECT_EQ(column_srh(std::span(u).first(1), v, z, 3000.0, 0.0, 0.0), 0.0);
}

// A 3 x 2 grid of veering columns (strength grows with the column index).
struct WindGrid {
    // The grids are level-major: element k·nc + c is level k of column c, with nc = nx·ny = 6.
    std::size_t nx = 3, ny = 2, nz = 25;
    std::vector<double> u, v, z, p, lat;
    WindGrid() {
        const std::size_t nc = nx * ny;
        u.resize(nz * nc);
        v.resize(nz * nc);
        z.resize(nz * nc);
        p.resize(nz * nc);
        for (std::size_t c = 0; c < nc; ++c) {
            for (std::size_t k = 0; k < nz; ++k) {
                const double h = 300.0 * k;
                // The turning angle grows with height and with the column index. Column 5 turns
                // twice as fast as column 0, so each column's SRH is different.
                const double turn = 0.0003 * h * (1.0 + 0.2 * c);
                z[k * nc + c] = h;
                p[k * nc + c] = 1000.0 * std::exp(-h / 8000.0);
                // A circle of radius 8 m/s swept by the turning angle, plus a linear u shear of 4
                // m/s per km, gives a veering hodograph.
                u[k * nc + c] = 5.0 + 0.004 * h - 8.0 * std::cos(turn);
                v[k * nc + c] = 8.0 * std::sin(turn);
            }
        }
        // There is one latitude per column. Columns 0 and 3 are southern, and column 1 sits
        // exactly on the equator.
        lat = {-10.0, 0.0, 10.0, -0.5, 45.0, 30.0};
    }
    // Pulls column c out as a bottom-up vector, for comparison with the single-column routines.
    std::vector<double> column(const std::vector<double>& a, std::size_t c) const {
        std::vector<double> out(nz);
        extract_column(a, nx, ny, nz, c, out);
        return out;
    }
};

TEST(MetComposite, GridSrhUsesBunkersMoverByHemisphere) {
    const WindGrid g;
    const std::vector<double> no_p;
    const auto pw = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, g.p, g.lat, g.nx, g.ny, g.nz);
    // This driver is checked against bunkers_storm_motion_npw_pressure_resampled, not against the
    // pressure-weighted means.
    const auto npw = compute_srh_with_npw_bunkers_and_latitude(g.u, g.v, g.z, 3000.0, g.p, g.lat, g.nx, g.ny, g.nz);
    // With an empty pressure grid, the pressure-weighted driver falls back to bunkers_npw.
    const auto nop = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, no_p, g.lat, g.nx, g.ny, g.nz);
    ASSERT_EQ(pw.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
        const auto u = g.column(g.u, c), v = g.column(g.v, c), z = g.column(g.z, c), p = g.column(g.p, c);
        const bool south = g.lat[c] < 0.0;  // latitude 0 takes the right mover
        auto expect = [&](const wind::BunkersResult& b) {
            const wind::Wind m = south ? b.left : b.right;
            return column_srh(u, v, z, 3000.0, m.u, m.v);
        };
        EXPECT_DOUBLE_EQ(pw[c], expect(bunkers_pressure_weighted(u, v, z, p))) << c;
        EXPECT_DOUBLE_EQ(npw[c], expect(wind::bunkers_storm_motion_npw_pressure_resampled(u, v, z, p))) << c;
        EXPECT_DOUBLE_EQ(nop[c], expect(bunkers_npw(u, v, z))) << c;
    }
    // The movers differ, so the hemisphere choice is visible in the result.
    const auto north = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, g.p, {}, g.nx, g.ny, g.nz);
    EXPECT_NE(north[0], pw[0]);
    EXPECT_EQ(north[1], pw[1]);
    EXPECT_GT(north[0], 0.0);  // veering hodograph, right mover
}

TEST(MetComposite, GridSrhEdgeCases) {
    const WindGrid g;
    const auto ref = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, g.p, g.lat, g.nx, g.ny, g.nz);
    // Columns stored top-down are reversed first.
    auto flip = [&](const std::vector<double>& a) {
        std::vector<double> out(a.size());
        const std::size_t nc = g.nx * g.ny;
        for (std::size_t k = 0; k < g.nz; ++k)
            for (std::size_t c = 0; c < nc; ++c) out[k * nc + c] = a[(g.nz - 1 - k) * nc + c];
        return out;
    };
    const auto flipped = compute_srh_with_pressure_and_latitude(flip(g.u), flip(g.v), flip(g.z), 3000.0, flip(g.p),
                                                                g.lat, g.nx, g.ny, g.nz);
    for (std::size_t c = 0; c < ref.size(); ++c) EXPECT_DOUBLE_EQ(flipped[c], ref[c]) << c;
    // A pressure or latitude grid of the wrong size counts as absent.
    const std::vector<double> short_p(g.p.begin(), g.p.end() - 1), short_lat = {-10.0};
    // A pressure grid one element short and a one-entry latitude grid both count as absent. The
    // result must equal the run with no pressure and no latitude.
    const auto a = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, short_p, short_lat, g.nx, g.ny, g.nz);
    const auto b = compute_srh_with_pressure_and_latitude(g.u, g.v, g.z, 3000.0, {}, {}, g.nx, g.ny, g.nz);
    EXPECT_EQ(a, b);
    // A single level gives 0 everywhere; the thread count does not change the result.
    const std::vector<double> one(6, 1.0);
    EXPECT_EQ(compute_srh_with_pressure_and_latitude(one, one, one, 3000.0, one, g.lat, g.nx, g.ny, 1),
              std::vector<double>(6, 0.0));
    // The OpenMP thread count is saved and restored, so later tests run as before. The 1-thread
    // and 4-thread results must match exactly.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto serial = compute_srh_with_npw_bunkers_and_latitude(g.u, g.v, g.z, 3000.0, g.p, g.lat, g.nx, g.ny, g.nz);
    omp_set_num_threads(4);
    const auto parallel = compute_srh_with_npw_bunkers_and_latitude(g.u, g.v, g.z, 3000.0, g.p, g.lat, g.nx, g.ny, g.nz);
    omp_set_num_threads(threads);
    EXPECT_EQ(serial, parallel);
}

TEST(MetComposite, InterpToPressureLevel) {
    // Column 0 bottom-up, column 1 stored top-down; both the same profile.
    const std::size_t nx = 2, ny = 1, nz = 3;
    // With nc = 2, column 0 is the even elements (1000, 850, 500 hPa with f 0, 10, 40). Column 1
    // is the odd elements, the same profile stored top-down.
    const std::vector<double> p = {1000.0, 500.0, 850.0, 850.0, 500.0, 1000.0};
    const std::vector<double> f = {0.0, 40.0, 10.0, 10.0, 40.0, 0.0};
    // Interpolation is linear in log pressure. At 700 hPa the value starts at 10 at 850 hPa and
    // adds 30 times ln(700/850)/ln(500/850).
    const double at700 = 10.0 + 30.0 * std::log(700.0 / 850.0) / std::log(500.0 / 850.0);
    const double at900 = 10.0 * std::log(900.0 / 1000.0) / std::log(850.0 / 1000.0);
    struct {
        double target, want;
    } const cases[] = {{700.0, at700}, {900.0, at900}, {850.0, 10.0}, {1000.0, kNaN},
                       {500.0, kNaN},  {1100.0, kNaN}, {300.0, kNaN}, {kNaN, kNaN}};
    for (const auto& c : cases) {
        const auto got = interp_to_pressure_level(f, p, c.target, nx, ny, nz);
        ASSERT_EQ(got.size(), 2u);
        for (double g : got) {
            if (std::isnan(c.want)) {
                EXPECT_TRUE(std::isnan(g)) << c.target;
            } else {
                EXPECT_NEAR(g, c.want, 1e-12) << c.target;
            }
        }
    }
    // Grids shorter than nz*ny*nx: all NaN rather than a read past the end.
    const auto short_grid = interp_to_pressure_level(std::span(f).first(5), p, 700.0, nx, ny, nz);
    EXPECT_TRUE(std::isnan(short_grid[0]) && std::isnan(short_grid[1]));
}

TEST(MetComposite, EhiAndScp) {
    const std::vector<double> cape = {2000.0, 2000.0, 2000.0, 2000.0, -100.0, kNaN, 2000.0};
    const std::vector<double> srh = {200.0, 200.0, 200.0, 200.0, 200.0, 200.0, -50.0};
    const std::vector<double> shear = {5.0, 15.0, 20.0, 25.0, 25.0, 25.0, 25.0};
    const auto ehi = compute_ehi(cape, srh);
    // EHI is CAPE·SRH/160000, so 2000·200/160000 = 2.5. Negative CAPE is kept and gives −0.125.
    EXPECT_DOUBLE_EQ(ehi[0], 2000.0 * 200.0 / 160000.0);
    EXPECT_DOUBLE_EQ(ehi[4], -100.0 * 200.0 / 160000.0);
    const auto scp = compute_scp(cape, srh, shear);
    // SCP is (CAPE/1000)·(SRH/50) times a shear term, here 2·4 = 8. The shear term is 0 at 5 m/s,
    // 15/20 = 0.75 at 15, and 1 at both 20 and 25. Negative CAPE or negative SRH gives 0, and NaN
    // CAPE gives NaN.
    const double want[] = {0.0, 2.0 * 4.0 * 0.75, 2.0 * 4.0 * 1.0, 2.0 * 4.0, 0.0, kNaN, 0.0};
    for (std::size_t i = 0; i < scp.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(scp[i])) << i;
        } else {
            EXPECT_DOUBLE_EQ(scp[i], want[i]) << i;
        }
    }
    const std::vector<double> nan_shear = {kNaN};
    // The one-element shear cuts the result to a single element, and a NaN shear gives NaN.
    EXPECT_TRUE(std::isnan(compute_scp(cape, srh, nan_shear)[0]));
    // Element-wise over the common length.
    EXPECT_EQ(compute_ehi(cape, std::span(srh).first(3)).size(), 3u);
}

TEST(MetComposite, ExtractColumn) {
    // nx 2, ny 1, nz 2: column 1 is elements 1 and 3.
    const std::vector<double> a = {0.0, 1.0, 2.0, 3.0};
    std::vector<double> out(2);
    extract_column(a, 2, 1, 2, 1, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, 3.0}));
    // Column 5 is past nc = 2, so the output is filled with NaN instead of being read from outside
    // the grid.
    extract_column(a, 2, 1, 2, 5, out);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

}  // namespace

namespace {

// The grid CAPE driver gives, column by column, what cape_cin_core gives on that column.
TEST(MetComposite, CapeGridDriver) {
    using namespace wrf::met::thermo;
    // The driver returns four level-major blocks of nc values each: CAPE, CIN, LCL height and LFC
    // height.
    const std::size_t nx = 2, ny = 2, nz = 12, nc = nx * ny;
    std::vector<double> p(nz * nc), t(nz * nc), td(nz * nc), z(nz * nc);
    std::vector<double> sp(nc), st(nc), std_(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        sp[c] = 1005.0;
        st[c] = 24.0 + c;
        std_[c] = 18.0 + 0.5 * c;
        for (std::size_t k = 0; k < nz; ++k) {
            // Column 3 is stored top-down.
            const std::size_t kk = c == 3 ? nz - 1 - k : k;
            const double h = 50.0 + 1000.0 * k;
            z[kk * nc + c] = h;
            p[kk * nc + c] = 1005.0 * std::exp(-h / 8000.0);
            t[kk * nc + c] = st[c] - 0.0065 * h;
            td[kk * nc + c] = std_[c] - 0.008 * h;
        }
    }
    CapeGridInput in{p, t, td, z, sp, st, std_, nx, ny, nz};
    for (ParcelKind kind : {ParcelKind::Surface, ParcelKind::MixedLayer, ParcelKind::MostUnstable}) {
        for (bool use_top : {false, true}) {
            const auto grid = compute_cape_cin(in, kind, 3000.0, use_top);
            ASSERT_EQ(grid.size(), 4 * nc);
            for (std::size_t c = 0; c < nc; ++c) {
                // Each column is rebuilt bottom-up, with column 3 reversed back. This checks that
                // the driver reorders top-down columns itself.
                std::vector<double> cp(nz), ct(nz), ctd(nz), cz(nz);
                for (std::size_t k = 0; k < nz; ++k) {
                    const std::size_t kk = c == 3 ? nz - 1 - k : k;
                    cp[k] = p[kk * nc + c];
                    ct[k] = t[kk * nc + c];
                    ctd[k] = td[kk * nc + c];
                    cz[k] = z[kk * nc + c];
                }
                // 100 and 300 take the places that the inflow tests fill with kMixedLayerDepth and
                // kMostUnstableDepth. The driver must pass the same values to match.
                const CapeCinResult r = cape_cin_core(cp, ct, ctd, cz, kind, sp[c], st[c], std_[c], 100.0, 300.0,
                                                      3000.0, use_top);
                EXPECT_EQ(grid[c], r.cape) << c;
                EXPECT_EQ(grid[nc + c], r.cin) << c;
                EXPECT_EQ(grid[2 * nc + c], r.lcl_height) << c;
                // An undefined LFC is NaN, which EXPECT_EQ could never match, so it is checked
                // with isnan.
                if (std::isnan(r.lfc_height)) {
                    EXPECT_TRUE(std::isnan(grid[3 * nc + c])) << c;
                } else {
                    EXPECT_EQ(grid[3 * nc + c], r.lfc_height) << c;
                }
            }
            EXPECT_GT(grid[0], 0.0);
        }
    }
    // Short surface grids: NaN surface, so no CAPE and an undefined LCL for those columns.
    CapeGridInput short_in = in;
    // Only columns 0 and 1 have a surface pressure. Column 3 then lifts from a NaN surface, which
    // gives 0 CAPE and a NaN LCL.
    short_in.sfc_p = std::span(sp).first(2);
    const auto g = compute_cape_cin(short_in, ParcelKind::Surface, 0.0, false);
    EXPECT_EQ(g[3], 0.0);
    EXPECT_TRUE(std::isnan(g[2 * nc + 3]));
}

}  // namespace
