// The inflow-layer lifts with per-column tables against cape_cin_core, level
// by level, to the moist-adiabat solver's convergence.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/met/inflow_lift.hpp"
#include "core/met/parcel.hpp"

namespace {

using namespace wrf::met;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Column {
    std::vector<double> p, t, td, z;
};

// A model-like column: a surface point, then levels thin near the ground and
// thicker aloft (as eta levels are), a moist boundary layer under a capping
// inversion, a tropopause; perturbed with the generator.
Column model_column(std::mt19937& rng, std::size_t nz) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    Column c;
    const double psfc = 960.0 + 60.0 * u01(rng);
    const double tsfc = 18.0 + 14.0 * u01(rng);
    const double moist = 0.5 + 9.0 * u01(rng);        // surface dewpoint depression
    const double cap_p = psfc - 60.0 - 150.0 * u01(rng);  // inversion base
    const double cap_dt = 4.0 * u01(rng);
    double p = psfc, t = tsfc, z = 0.0;
    for (std::size_t k = 0; k <= nz; ++k) {
        const double dp = k == 0 ? 0.0 : 6.0 + 22.0 * static_cast<double>(k) / static_cast<double>(nz);
        const double pn = p - dp;
        if (pn < 60.0) break;
        // Lapse from the hydrostatic step: 9.8 K/km dry below the cap, 6.5 K/km aloft, isothermal above 200 hPa.
        const double dz = 29.3 * (t + 273.15) * std::log(p / pn);
        double lapse = pn > cap_p ? 9.0 : 6.5;
        if (pn < 200.0) lapse = 0.0;
        double tn = t - lapse * dz / 1000.0;
        if (pn <= cap_p && p > cap_p) tn += cap_dt;
        if (k > 0) tn += 0.4 * noise(rng);
        p = pn;
        t = tn;
        z += dz;
        const double dep = pn > cap_p ? moist + 0.8 * std::abs(noise(rng)) : 6.0 + 15.0 * u01(rng);
        const double td = u01(rng) < 0.08 ? t : t - dep;  // a saturated level now and then
        c.p.push_back(p);
        c.t.push_back(t);
        c.td.push_back(td);
        c.z.push_back(k == 0 ? 0.0 : z);
    }
    return c;
}

// A stratosphere up to `top` hPa over the column (a model top above the
// 50 hPa usual), nearly isothermal and dry.
void raise_top(std::mt19937& rng, Column& c, double top) {
    std::normal_distribution<double> noise(0.0, 0.3);
    while (c.p.back() > top) {
        const double p = c.p.back() * 0.82, t = c.t.back() + noise(rng);
        c.z.push_back(c.z.back() + 29.3 * (t + 273.15) * std::log(c.p.back() / p));
        c.p.push_back(p);
        c.t.push_back(t);
        c.td.push_back(t - 25.0);
    }
}

// Both solve the moist adiabat to the same convergence test from different first guesses,
// so they agree to far below what a threshold of the search (100, -250 J/kg) could notice.
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::abs(a - b) <= 1e-3 + 1e-6 * std::abs(b);
}

thermo::CapeCinResult core_lift(const Column& c, std::size_t i) {
    const std::size_t m = c.p.size() - i;
    auto sub = [&](const std::vector<double>& a) { return std::span<const double>(a).subspan(i, m); };
    return thermo::cape_cin_core(sub(c.p), sub(c.t), sub(c.td), sub(c.z), thermo::ParcelKind::Surface, c.p[i], c.t[i],
                                 c.td[i], thermo::kMixedLayerDepth, thermo::kMostUnstableDepth, 0.0, false);
}

TEST(MetInflowLift, EveryLevelMatchesTheCore) {
    std::mt19937 rng(16);
    inflow::ColumnLifts lifts;
    int buoyant = 0, inhibited = 0;
    for (int col = 0; col < 60; ++col) {
        const Column c = model_column(rng, col % 3 == 0 ? 24 : 50);
        ASSERT_TRUE(lifts.prepare(c.p, c.t, c.td)) << col;
        for (std::size_t i = 0; i + 2 <= c.p.size(); ++i) {
            const auto want = core_lift(c, i);
            const auto got = lifts.lift(i, -kInf);
            ASSERT_TRUE(same(got.cape, want.cape) && same(got.cin, want.cin))
                << "column " << col << " level " << i << ": " << got.cape << ", " << got.cin << " vs " << want.cape
                << ", " << want.cin;
            buoyant += want.cape >= 100.0;
            inhibited += want.cin < -50.0;
            // Stopping at a CIN floor decides the same verdict.
            const auto early = lifts.lift(i, -250.0);
            if (std::isnan(early.cape)) {
                EXPECT_LT(early.cin, -250.0);
                EXPECT_LT(want.cin, -250.0);
            } else {
                EXPECT_TRUE(same(early.cape, want.cape) && same(early.cin, want.cin));
            }
        }
    }
    // The cases cover both sides of the search's thresholds.
    EXPECT_GT(buoyant, 200);
    EXPECT_GT(inhibited, 50);
}

// The layer by lifting every level from the ground up, as the search stands in for.
inflow::LayerSearch layer_by_lifts(inflow::ColumnLifts& lifts, double cape_min, double cin_min) {
    inflow::LayerSearch l;
    l.best_cape = -kInf;
    for (std::size_t i = 0; i + 1 < lifts.levels(); ++i) {
        const auto r = lifts.lift(i, cin_min);
        if (r.cape >= cape_min && r.cin >= cin_min) {
            if (!l.found) l.base = i;
            l.found = true;
            l.top = i;
            if (r.cape > l.best_cape) {
                l.best_cape = r.cape;
                l.best = i;
            }
        } else if (l.found) {
            break;
        }
    }
    return l;
}

TEST(MetInflowLift, SearchFindsTheLayerOfTheLifts) {
    std::mt19937 rng(7);
    inflow::ColumnLifts lifts;
    int layers = 0, unsure = 0, estimated = 0;
    double worst = 0.0;
    // The real thresholds and ones that cut through the middle of many layers.
    const double thresholds[][2] = {{100.0, -250.0}, {1500.0, -20.0}, {0.5, -5.0}};
    for (int col = 0; col < 90; ++col) {
        Column c = model_column(rng, col % 3 == 0 ? 24 : 50);
        // Every fifth column reaches 8 hPa, past the estimates' moist-adiabat table.
        if (col % 5 == 4) raise_top(rng, c, 8.0);
        ASSERT_TRUE(lifts.prepare(c.p, c.t, c.td)) << col;
        for (const auto& th : thresholds) {
            const auto want = layer_by_lifts(lifts, th[0], th[1]);
            const auto got = lifts.search(th[0], th[1]);
            ASSERT_EQ(got.found, want.found) << col;
            if (!want.found) continue;
            ++layers;
            EXPECT_EQ(got.base, want.base) << col;
            EXPECT_EQ(got.top, want.top) << col;
            EXPECT_EQ(got.best, want.best) << col;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.best_cape), std::bit_cast<std::uint64_t>(want.best_cape)) << col;
        }
        // The estimates stay far inside the search's 5 J/kg margin.
        for (std::size_t i = 0; i + 2 <= c.p.size(); ++i) {
            const auto e = lifts.estimate(i, -kInf);
            if (e.unsure) {
                ++unsure;
                continue;
            }
            ++estimated;
            const auto r = lifts.lift(i, -kInf);
            worst = std::max({worst, std::abs(e.r.cape - r.cape), std::abs(e.r.cin - r.cin)});
        }
    }
    EXPECT_GT(layers, 150);
    EXPECT_LT(worst, 0.5);
    EXPECT_LT(unsure, estimated / 20);
}

TEST(MetInflowLift, WholeLevelsOnlyFromCleanColumns) {
    const std::vector<double> p = {1000.0, 950.0, 900.0, 850.0}, t = {25.0, 21.0, 18.0, 15.0},
                              td = {20.0, 18.0, 10.0, 5.0};
    inflow::ColumnLifts lifts;
    EXPECT_TRUE(lifts.prepare(p, t, td));
    EXPECT_EQ(lifts.levels(), 4u);
    auto edited = [&](std::vector<double> a, std::size_t k, double v) {
        a[k] = v;
        return a;
    };
    // Each of these makes the core read the column differently: it is left to the core.
    EXPECT_FALSE(lifts.prepare(edited(p, 2, kNaN), t, td));
    EXPECT_FALSE(lifts.prepare(p, edited(t, 1, kInf), td));
    EXPECT_FALSE(lifts.prepare(p, t, edited(td, 3, kNaN)));
    EXPECT_FALSE(lifts.prepare(edited(p, 2, 950.0), t, td));    // pressure not falling
    EXPECT_FALSE(lifts.prepare(p, t, edited(td, 0, 26.0)));     // dewpoint above temperature
    EXPECT_FALSE(lifts.prepare(edited(p, 0, 101325.0), t, td)); // Pa
    EXPECT_FALSE(lifts.prepare(p, edited(t, 0, 298.0), td));    // K
    EXPECT_FALSE(lifts.prepare(std::span<const double>(p).first(1), t, td));
}

}  // namespace
