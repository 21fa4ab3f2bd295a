// Column operations of the index family: value at a pressure, layer means,
// downdraft CAPE, Haines and the surface fire-weather indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/diag/indices.hpp"
#include "core/met/thermo.hpp"

namespace {

using namespace wrf::indices;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DiagIndices, ValueAtPressure) {
    const Vec p = {1000.0, 900.0, 800.0, 700.0};
    const Vec x = {10.0, 20.0, 40.0, 70.0};
    struct {
        double P, want;
    } const cases[] = {{1000.0, 10.0}, {950.0, 15.0}, {900.0, 20.0},  // inclusive ends: the lower pair wins
                       {750.0, 55.0},  {700.0, 70.0}, {1001.0, kNaN}, {699.0, kNaN}, {kNaN, kNaN}};
    for (const auto& c : cases) {
        const double got = value_at_pressure(p, x, c.P);
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.P;
        else
            EXPECT_DOUBLE_EQ(got, c.want) << c.P;
    }
    // A pair with an undefined value is skipped; the next bracketing pair answers.
    const Vec hole = {10.0, kNaN, 40.0, 70.0};
    EXPECT_TRUE(std::isnan(value_at_pressure(p, hole, 950.0)));
    const Vec p_dup = {1000.0, 900.0, 900.0 - 1e-12, 700.0};
    EXPECT_DOUBLE_EQ(value_at_pressure(p_dup, x, 900.0), 20.0);
    EXPECT_TRUE(std::isnan(value_at_pressure(p, Vec{1.0, 2.0}, 950.0)));  // unequal lengths
    EXPECT_TRUE(std::isnan(value_at_pressure(Vec{1000.0}, Vec{1.0}, 1000.0)));
}

// A realistic surface-augmented column: 1000 hPa at the ground, 25 hPa steps.
struct Column {
    Vec p, t, td, z;
};

Column sounding(double dry_low = 0.0) {
    Column c;
    for (int k = 0; k <= 36; ++k) {
        const double p = 1000.0 - 25.0 * k;
        const double z = 29.3 * 288.0 * std::log(1000.0 / p);  // rough hypsometric heights
        const double t = 28.0 - 6.5 * z / 1000.0;
        double dep = 3.0 + 0.004 * z;
        if (p >= 900.0) dep += dry_low;
        c.p.push_back(p);
        c.t.push_back(t);
        c.td.push_back(t - dep);
        c.z.push_back(z);
    }
    return c;
}

TEST(DiagIndices, LayerMeansIndependentOfTheFastPath) {
    // The same column with one undefined level far aloft takes the plain scan; the
    // layer means below it must not change.
    const Column c = sounding();
    Column holed = c;
    holed.t[34] = kNaN;
    const double b = c.p[0], top = b - 100.0;
    EXPECT_DOUBLE_EQ(layer_mean_mixing_ratio(c.p, c.td, b, top), layer_mean_mixing_ratio(holed.p, holed.td, b, top));
    EXPECT_DOUBLE_EQ(layer_mean_rh(c.p, c.t, c.td, 700.0, 500.0), layer_mean_rh(holed.p, holed.t, holed.td, 700.0, 500.0));
    EXPECT_DOUBLE_EQ(downdraft_cape(c.p, c.t, c.td, c.z), downdraft_cape(holed.p, holed.t, holed.td, holed.z));
}

TEST(DiagIndices, LayerMeans) {
    const Column c = sounding();
    // Constant dewpoint depression in a saturated column: 100 % everywhere.
    EXPECT_NEAR(layer_mean_rh(c.p, c.t, c.t, 700.0, 500.0), 100.0, 1e-12);
    // The 201 samples from 700 to 500 hPa are weighted by pressure: a column that is
    // saturated only below 600 hPa weighs its moist half more than half.
    Column half = c;
    for (std::size_t k = 0; k < half.p.size(); ++k)
        half.td[k] = half.p[k] >= 600.0 ? half.t[k] : half.t[k] - 30.0;
    const double rh = layer_mean_rh(half.p, half.t, half.td, 700.0, 500.0);
    double num = 0.0, den = 0.0;
    for (int i = 0; i <= 200; ++i) {
        const double P = 700.0 - i;
        const double t = value_at_pressure(half.p, half.t, P), td = value_at_pressure(half.p, half.td, P);
        const double es_t = 6.112 * std::exp(17.67 * t / (t + 243.5)), es_d = 6.112 * std::exp(17.67 * td / (td + 243.5));
        num += P * std::min(100.0 * es_d / es_t, 100.0);
        den += P;
    }
    EXPECT_NEAR(rh, num / den, 1e-9);
    // Mixing ratio of a constant dewpoint lies between its values at the layer ends.
    Column flat = c;
    for (auto& v : flat.td) v = 15.0;
    const double w = layer_mean_mixing_ratio(flat.p, flat.td, 1000.0, 900.0);
    EXPECT_GT(w, wrf::met::thermo::mixing_ratio(1000.0, 15.0));
    EXPECT_LT(w, wrf::met::thermo::mixing_ratio(900.0, 15.0));
    // No layer: bottom not below top, or undefined bounds.
    for (auto [b, t] : {std::pair{900.0, 900.0}, {800.0, 900.0}, {kNaN, 800.0}}) {
        EXPECT_TRUE(std::isnan(layer_mean_mixing_ratio(c.p, c.td, b, t)));
        EXPECT_TRUE(std::isnan(layer_mean_rh(c.p, c.t, c.td, b, t)));
    }
}

TEST(DiagIndices, DowndraftCape) {
    const Column c = sounding();
    const double d = downdraft_cape(c.p, c.t, c.td, c.z);
    EXPECT_GT(d, 100.0);
    EXPECT_LT(d, 2000.0);
    // A saturated column on one moist adiabat: the downdraft follows the environment.
    Column moist = c;
    for (std::size_t k = 0; k < moist.p.size(); ++k) moist.t[k] = moist.td[k] = wrf::met::thermo::satlift(moist.p[k], 22.0);
    EXPECT_LT(downdraft_cape(moist.p, moist.t, moist.td, moist.z), 2.0);
    // The source sits between the surface entry and the first level above it: a
    // very dry lowest layer under a saturated column puts the lowest theta-e there
    // (source 50 hPa above the ground), and the descent has nowhere to go.
    Column low;
    low.p = {1000.0, 940.0, 880.0, 820.0, 760.0, 700.0, 600.0, 500.0, 400.0};
    for (double p : low.p) {
        const double z = 29.3 * 288.0 * std::log(1000.0 / p);
        const double t = 28.0 - 6.0 * z / 1000.0;
        low.t.push_back(t);
        low.td.push_back(p > 900.0 ? t - 40.0 : t);
        low.z.push_back(z);
    }
    EXPECT_EQ(downdraft_cape(low.p, low.t, low.td, low.z), 0.0);
    // Degenerate columns.
    EXPECT_EQ(downdraft_cape(Vec{1000.0}, Vec{20.0}, Vec{10.0}, Vec{0.0}), 0.0);
    EXPECT_EQ(downdraft_cape(c.p, c.t, Vec(3, 0.0), c.z), 0.0);
}

// The source search rules most layers out by bounds on estimated layer means;
// it must pick the same layer as taking every layer's mean. Random columns
// cover thin and thick model layers, inversions, sharp moist and dry layers,
// columns too short for the bounds, and near ties (smooth, nearly flat theta-e).
TEST(DiagIndices, DowndraftSourceMatchesExhaustiveSearch) {
    std::mt19937_64 rng(20261213);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    int compared = 0;
    for (int col = 0; col < 4000; ++col) {
        Vec p, t, td;
        const int kind = col % 4;
        double P = uni(650.0, 1050.0), T = uni(-5.0, 38.0), dep = uni(0.0, 25.0);
        const double top = kind == 3 ? P - uni(150.0, 520.0) : uni(50.0, 300.0);
        while (P > top) {
            p.push_back(P);
            t.push_back(T);
            td.push_back(T - dep);
            const double r = uni(0.0, 1.0);
            const double dp = kind == 0   ? uni(2.0, 15.0)                                  // WRF-like near the ground
                              : kind == 1 ? (r < 0.5 ? uni(0.3, 3.0) : uni(20.0, 110.0))  // thin and thick mixed
                                          : uni(5.0, 40.0);
            P -= dp;
            // Lapse rates from inversions to superadiabatic; depression jumps for moist/dry layers.
            T -= dp * (kind == 2 ? 0.07 : uni(-0.15, 0.35));
            dep = kind == 2 ? std::min(std::max(dep + uni(-0.3, 0.3), 0.0), 30.0)
                            : (uni(0.0, 1.0) < 0.2 ? uni(0.0, 45.0) : std::max(dep + uni(-2.0, 2.0), 0.0));
        }
        if (p.size() < 2) continue;
        const double fast = downdraft_source_pressure(p, t, td), full = downdraft_source_pressure(p, t, td, true);
        if (std::isnan(full))
            EXPECT_TRUE(std::isnan(fast)) << col;
        else
            EXPECT_EQ(fast, full) << col;
        ++compared;
    }
    EXPECT_GT(compared, 3900);
    // The source of the realistic column, and none without a column.
    const Column c = sounding();
    EXPECT_EQ(downdraft_source_pressure(c.p, c.t, c.td), downdraft_source_pressure(c.p, c.t, c.td, true));
    EXPECT_TRUE(std::isnan(downdraft_source_pressure(Vec{}, Vec{}, Vec{})));
    EXPECT_TRUE(std::isnan(downdraft_source_pressure(c.p, c.t, Vec(3, 0.0))));
}

TEST(DiagIndices, Haines) {
    // Levels at 1000, 950, 900, 850, 800 hPa; q 8 g/kg at 850 hPa gives Td850 = 8.10 degC.
    const Vec p = {1000.0, 950.0, 900.0, 850.0, 800.0};
    struct {
        double t950, t850, want;
    } const cases[] = {
        {15.0, 13.0, 2.0},  // stability 2 -> 1, depression 4.9 -> 1
        {20.0, 17.0, 3.0},  // 3 -> 1 (inclusive), 8.9 -> 2
        {20.0, 13.0, 3.0},  // 7 -> 2 (inclusive), 4.9 -> 1
        {20.0, 12.9, 4.0},  // 7.1 -> 3, 4.8 -> 1
        {20.0, 16.9, 4.0},  // 3.1 -> 2, 8.8 -> 2
        {30.0, 18.2, 6.0},  // 11.8 -> 3, 10.1 -> 3
    };
    for (const auto& c : cases) {
        const Vec t = {c.t950 + 4.0, c.t950, (c.t950 + c.t850) / 2, c.t850, c.t850 - 3.0};
        const Vec q = {0.01, 0.009, 0.0085, 0.008, 0.007};
        EXPECT_EQ(haines_index(p, t, q), c.want) << c.t950 << " " << c.t850;
    }
    // Under high terrain 950 hPa is never crossed: no index rather than one built on 0 degC.
    const Vec hp = {900.0, 850.0, 800.0, 700.0};
    EXPECT_TRUE(std::isnan(haines_index(hp, Vec{20.0, 16.0, 12.0, 5.0}, Vec{0.01, 0.008, 0.006, 0.004})));
    const Vec mp = {800.0, 750.0, 700.0};
    EXPECT_TRUE(std::isnan(haines_index(mp, Vec{10.0, 7.0, 4.0}, Vec{0.01, 0.008, 0.006})));
}

TEST(DiagIndices, FireWeather) {
    // Saturated air at 25 degC (77 F) in calm: the third moisture branch at RH 100.
    const double es = 6.112 * std::exp(17.67 * 25.0 / (25.0 + 243.5));
    const double qsat = 0.622 * es / (1000.0 - es);
    const double emc100 = 21.0606 + 0.005565 * 1e4 - 0.00035 * 100.0 * 77.0 - 0.483199 * 100.0, m100 = emc100 / 30.0;
    EXPECT_NEAR(fosberg_index(298.15, qsat, 100000.0, 0.0, 0.0),
                (1 - 2 * m100 + 1.5 * m100 * m100 - 0.5 * m100 * m100 * m100) * 10.0 / 3.0, 1e-6);
    // Dry, hot and a gale: clamped to 100.
    EXPECT_EQ(fosberg_index(313.15, 0.0005, 100000.0, 60.0, 0.0), 100.0);
    // A hand value: T 30 degC, RH 20 %, 10 mph.
    const double es30 = 6.112 * std::exp(17.67 * 30.0 / (30.0 + 243.5));
    const double e = 0.2 * es30, q = 0.622 * e / (1000.0 - e);
    const double tf = 86.0, emc = 2.22749 + 0.160107 * 20.0 - 0.01478 * tf, m = emc / 30.0;
    const double eta = 1 - 2 * m + 1.5 * m * m - 0.5 * m * m * m;
    const double u = 10.0 * 0.44704;
    EXPECT_NEAR(fosberg_index(303.15, q, 100000.0, u, 0.0), eta * std::sqrt(1 + 100.0) * 10.0 / 3.0, 1e-9);
    // Hot-Dry-Windy: wind times vapour pressure deficit.
    EXPECT_NEAR(hot_dry_windy(303.15, q, 100000.0, 3.0, 4.0), 5.0 * (es30 - e), 1e-9);
    EXPECT_EQ(hot_dry_windy(298.15, qsat * 1.5, 100000.0, 3.0, 4.0), 0.0);  // supersaturated: no deficit
}

}  // namespace
