// Parcel selection, the CAPE/CIN/LCL/LFC integral and the equilibrium level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/met/parcel.hpp"

namespace {

using namespace wrf::met::thermo;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weisman-Klemp (1982) analytic sounding (theta_0 300 K, tropopause 12 km at
// 343 K / 213 K, surface mixing ratio capped at 14 g/kg), 500 m levels from
// the ground to 16 km, integrated hydrostatically.
struct Sounding {
    std::vector<double> p, t, td, z;
};

Sounding weisman_klemp() {
    return {
        {1000.0000, 944.2247, 890.8750, 839.9115, 791.2740, 744.8957, 700.7062, 658.6339, 618.6064,
         580.5514,  544.3972, 510.0729, 477.5089, 446.6365, 417.3887, 389.6999, 363.5062, 338.7452,
         315.3564,  293.2806, 272.4607, 252.8412, 234.3683, 216.9899, 200.6557, 185.4376, 171.3792,
         158.3918,  146.3935, 135.3087, 125.0677, 115.6059, 106.8638},
        {26.8500,  22.7674,  18.9706,  15.3043,  11.7235,  8.2041,   4.7304,   1.2914,   -2.1213,
         -5.5144,  -8.8930,  -12.2618, -15.6244, -18.9842, -22.3439, -25.7061, -29.0730, -32.4464,
         -35.8284, -39.2203, -42.6237, -46.0400, -49.4702, -52.9157, -56.3773, -56.2900, -56.2007,
         -56.1093, -56.0157, -55.9200, -55.8221, -55.7219, -55.6194},
        {19.0383,  18.1221,  17.2001,  14.4323,  10.4904,  6.5945,   2.7329,   -1.1029,  -4.9195,
         -8.7224,  -12.5161, -16.3049, -20.0925, -23.8825, -27.6785, -31.4840, -35.3028, -39.1389,
         -42.9968, -46.8819, -50.8005, -54.7606, -58.7728, -62.8513, -67.0167, -66.9390, -66.8594,
         -66.7780, -66.6947, -66.6095, -66.5223, -66.4331, -66.3418},
        {0.0,     500.0,   1000.0,  1500.0,  2000.0,  2500.0,  3000.0,  3500.0,  4000.0,  4500.0,  5000.0,
         5500.0,  6000.0,  6500.0,  7000.0,  7500.0,  8000.0,  8500.0,  9000.0,  9500.0,  10000.0, 10500.0,
         11000.0, 11500.0, 12000.0, 12500.0, 13000.0, 13500.0, 14000.0, 14500.0, 15000.0, 15500.0, 16000.0},
    };
}

// The model levels above the surface point, as the grid code passes them.
CapeCinResult run(const Sounding& s, std::string_view kind, double top_m = 0.0, bool use_top = false) {
    auto lv = [](const std::vector<double>& a) { return std::span<const double>(a).subspan(1); };
    return cape_cin_core(lv(s.p), lv(s.t), lv(s.td), lv(s.z), kind, s.p[0], s.t[0], s.td[0], kMixedLayerDepth,
                         kMostUnstableDepth, top_m, use_top);
}

Sounding with_levels(const Sounding& s, auto&& edit) {
    Sounding c = s;
    for (std::size_t i = 0; i < c.p.size(); ++i) edit(c, i);
    return c;
}

void expect_same(const CapeCinResult& a, const CapeCinResult& b, double tol, const char* what) {
    EXPECT_NEAR(a.cape, b.cape, tol) << what;
    EXPECT_NEAR(a.cin, b.cin, tol) << what;
    EXPECT_NEAR(a.lcl_height, b.lcl_height, tol) << what;
    if (std::isnan(b.lfc_height)) {
        EXPECT_TRUE(std::isnan(a.lfc_height)) << what;
    } else {
        EXPECT_NEAR(a.lfc_height, b.lfc_height, tol) << what;
    }
}

TEST(MetParcel, ParcelKindText) {
    EXPECT_EQ(parcel_kind_from_text("ml"), ParcelKind::MixedLayer);
    EXPECT_EQ(parcel_kind_from_text("mu"), ParcelKind::MostUnstable);
    for (const char* other : {"sb", "", "ML", " ml", "mlx", "m"}) {
        EXPECT_EQ(parcel_kind_from_text(other), ParcelKind::Surface) << other;
    }
}

TEST(MetParcel, MixedLayerAveragesThetaAndDewpointWithEndWeights) {
    // Levels at 1000, 950 and exactly the layer top 900 hPa: the ends weigh 1, the inside
    // level 2, so mean theta = (300 + 2*304 + 308)/4 = 304 K and at 1000 hPa t = 30.85 degC.
    auto t_of = [](double p, double theta) { return theta * std::pow(p / 1000.0, 0.28571426) - 273.15; };
    const std::vector<double> p = {1000.0, 950.0, 900.0, 800.0};
    const std::vector<double> t = {t_of(1000, 300), t_of(950, 304), t_of(900, 308), t_of(800, 320)};
    const std::vector<double> td = {10.0, 14.0, 6.0, -20.0};
    const ParcelStart ml = get_mixed_layer_parcel(p, t, td, 100.0);
    EXPECT_EQ(ml.p, 1000.0);
    EXPECT_NEAR(ml.t, 30.85, 1e-9);
    // Mean dewpoint (10 + 28 + 6)/4 = 11 degC at the mean pressure 950 hPa, brought down to
    // 1000 hPa at constant mixing ratio: about 0.8 K warmer. The two moisture fits agree to
    // about 1 %.
    EXPECT_GT(ml.td, 11.5);
    EXPECT_LT(ml.td, 12.2);
    EXPECT_NEAR(mixing_ratio(1000.0, ml.td), mixing_ratio(950.0, 11.0), 0.09);

    // A column shallower than the layer takes the top level's temperature for the layer
    // top at 900 hPa, so that end has theta (t_top + 273.15) (1000/900)^kappa.
    const std::vector<double> p2 = {1000.0, 960.0};
    const std::vector<double> t2 = {t_of(1000, 300), t_of(960, 302)};
    const std::vector<double> td2 = {10.0, 10.0};
    const double theta_top = (t2[1] + 273.15) * std::pow(1000.0 / 900.0, 0.28571426);
    EXPECT_NEAR(get_mixed_layer_parcel(p2, t2, td2, 100.0).t, (300.0 + theta_top + 2 * 302.0) / 4 - 273.15, 1e-9);

    const ParcelStart none = get_mixed_layer_parcel({}, {}, {}, 100.0);
    EXPECT_TRUE(std::isnan(none.p) && std::isnan(none.t) && std::isnan(none.td));
}

TEST(MetParcel, MostUnstablePicksHighestThetaEWithinDepth) {
    const std::vector<double> p = {1000.0, 900.0, 700.0, 600.0};
    const std::vector<double> t = {25.0, 22.0, 10.0, 30.0};
    const std::vector<double> td = {10.0, 20.0, 0.0, 29.0};
    // Level 1 is the moistest within 300 hPa; level 3 would win but lies outside.
    const ParcelStart mu = get_most_unstable_parcel(p, t, td, 300.0);
    EXPECT_EQ(mu.p, 900.0);
    EXPECT_EQ(mu.t, 22.0);
    // The search depth is inclusive: at exactly 400 hPa level 3 qualifies.
    EXPECT_EQ(get_most_unstable_parcel(p, t, td, 400.0).p, 600.0);
    // Equal maxima: the lowest wins (two identical levels at different indices).
    const std::vector<double> pe = {1000.0, 1000.0, 900.0};
    const std::vector<double> te = {20.0, 20.0, 10.0};
    const std::vector<double> tde = {15.0, 15.0, 0.0};
    EXPECT_EQ(get_most_unstable_parcel(pe, te, tde, 300.0).p, 1000.0);
    // NaN levels never rank; all-NaN falls back to level 0.
    const std::vector<double> tn = {kNaN, kNaN, kNaN};
    EXPECT_EQ(get_most_unstable_parcel(pe, tn, tn, 300.0).p, 1000.0);
    EXPECT_TRUE(std::isnan(get_most_unstable_parcel({}, {}, {}, 300.0).p));
}

// The pick must be the exact ranking's argmax (lowest of equal maxima) on
// soundings with near-ties, exact ties and levels the ranking cannot use.
TEST(MetParcel, MostUnstableMatchesTheExactRanking) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int c = 0; c < 3000; ++c) {
        const std::size_t n = 5 + static_cast<std::size_t>(u(rng) * 40);
        std::vector<double> p(n), t(n), td(n);
        double pk = 850.0 + 200.0 * u(rng);
        for (std::size_t k = 0; k < n; ++k) {
            p[k] = pk;
            pk -= 2.0 + 40.0 * u(rng);
            t[k] = 35.0 - 60.0 * u(rng) * static_cast<double>(k) / static_cast<double>(n);
            td[k] = t[k] - 25.0 * u(rng) * u(rng);
        }
        // A mixed layer repeats one level's air with tiny changes, or exactly.
        if (u(rng) < 0.6) {
            const std::size_t k0 = static_cast<std::size_t>(u(rng) * (n - 4));
            for (std::size_t k = k0 + 1; k < k0 + 4; ++k) {
                const bool exact = u(rng) < 0.5;
                p[k] = exact ? p[k - 1] : p[k - 1] * (1.0 - 1e-15 * u(rng));
                t[k] = exact ? t[k - 1] : t[k - 1] + 1e-12 * (u(rng) - 0.5);
                td[k] = td[k - 1];
            }
        }
        if (u(rng) < 0.05) t[static_cast<std::size_t>(u(rng) * n)] = std::numeric_limits<double>::quiet_NaN();
        const double depth = 300.0;
        double best = -999.0;
        std::size_t best_i = 0;
        for (std::size_t k = 0; k < n && p[k] >= p[0] - depth; ++k) {
            const double te = theta_e_rank(p[k], t[k], td[k]);
            if (te > best) {
                best = te;
                best_i = k;
            }
        }
        const ParcelStart mu = get_most_unstable_parcel(p, t, td, depth);
        EXPECT_EQ(mu.p, p[best_i]) << c;
        EXPECT_TRUE(mu.t == t[best_i] || (std::isnan(mu.t) && std::isnan(t[best_i]))) << c;
    }
}

// Weisman-Klemp sounding against MetPy 1.7 (surface_based / mixed_layer(100 hPa) /
// most_unstable(300 hPa)_cape_cin): SB 1912.7 / -46.7, ML 2074.9 / -30.4, MU 2329.1 / -1.2 J/kg,
// LCL 891.66 hPa (990 m), LFC 828.2 hPa. Both use virtual temperature. The Wobus
// pseudo-adiabat runs warmer than MetPy's integrated one (+0.2 K at 620 hPa, +0.6 K at
// 360 hPa, +1.4 K at 200 hPa), which is worth about 400 J/kg per kelvin over this
// sounding's positive area: our CAPE is expected 5-20 % higher. The mixed layer is
// averaged differently (end-weighted level means here, pressure integrals in MetPy).
TEST(MetParcel, TextbookSoundingAgainstMetPy) {
    const Sounding s = weisman_klemp();
    struct {
        const char* kind;
        double cape, cin, cin_tol;
    } const ref[] = {{"sb", 1912.7, -46.7, 5.0}, {"ml", 2074.9, -30.4, 25.0}, {"mu", 2329.1, -1.2, 5.0}};
    for (const auto& r : ref) {
        const CapeCinResult got = run(s, r.kind);
        EXPECT_GT(got.cape, 1.05 * r.cape) << r.kind;
        EXPECT_LT(got.cape, 1.20 * r.cape) << r.kind;
        EXPECT_NEAR(got.cin, r.cin, r.cin_tol) << r.kind;
        EXPECT_LE(got.lcl_height, got.lfc_height) << r.kind;
    }
    const CapeCinResult sb = run(s, "sb");
    EXPECT_NEAR(sb.lcl_height, get_height_at_pres(s.p, s.z, 891.66), 20.0);
    EXPECT_NEAR(sb.lfc_height, get_height_at_pres(s.p, s.z, 828.2), 60.0);
    // The most-unstable parcel here is the 1000 m level (theta-e peaks where the 14 g/kg cap ends).
    EXPECT_EQ(get_most_unstable_parcel(s.p, s.t, s.td, 300.0).p, s.p[2]);
}

TEST(MetParcel, HeightLimit) {
    const Sounding s = weisman_klemp();
    const CapeCinResult full = run(s, "sb");
    // Above the EL: identical to the unlimited integral.
    expect_same(run(s, "sb", 20000.0, true), full, 0.0, "limit above EL");
    // Below the LCL (990 m): no CAPE, CIN from the dry ascent only, LFC unchanged.
    const CapeCinResult low = run(s, "sb", 500.0, true);
    EXPECT_EQ(low.cape, 0.0);
    EXPECT_LT(low.cin, 0.0);
    EXPECT_GT(low.cin, full.cin);
    EXPECT_EQ(low.lfc_height, full.lfc_height);
    // 3 and 6 km: partial areas, growing with the limit, CIN complete (the LFC is at 1.6 km).
    const CapeCinResult c3 = run(s, "sb", 3000.0, true);
    const CapeCinResult c6 = run(s, "sb", 6000.0, true);
    EXPECT_GT(c3.cape, 0.0);
    EXPECT_LT(c3.cape, c6.cape);
    EXPECT_LT(c6.cape, full.cape);
    EXPECT_EQ(c3.cin, full.cin);
    EXPECT_EQ(c6.cin, full.cin);
}

TEST(MetParcel, UnitDetectionUsesSurfaceValues) {
    const Sounding s = weisman_klemp();
    const CapeCinResult ref = run(s, "ml");
    const Sounding si = with_levels(s, [](Sounding& c, std::size_t i) {
        c.p[i] *= 100.0;
        c.t[i] += 273.15;
        c.td[i] += 273.15;
    });
    expect_same(run(si, "ml"), ref, 1e-6, "Pa and K");
    // Detection looks at the surface only: a surface pressure in Pa divides the hPa
    // levels by 100 too, giving the same as a column stated at a hundredth of its pressure.
    Sounding mixed = s;
    mixed.p[0] *= 100.0;
    Sounding scaled = with_levels(s, [](Sounding& c, std::size_t i) {
        if (i > 0) c.p[i] /= 100.0;
    });
    expect_same(run(mixed, "sb"), run(scaled, "sb"), 0.0, "surface in Pa");
}

TEST(MetParcel, DewpointAboveTemperatureIsCapped) {
    const Sounding s = weisman_klemp();
    const Sounding capped = with_levels(s, [](Sounding& c, std::size_t i) {
        if (i < 4) c.td[i] = c.t[i];
    });
    const Sounding super = with_levels(s, [](Sounding& c, std::size_t i) {
        if (i < 4) c.td[i] = c.t[i] + 3.0;
    });
    for (auto kind : {"sb", "ml", "mu"}) expect_same(run(super, kind), run(capped, kind), 0.0, kind);
}

TEST(MetParcel, BuoyantFromTheLclHasLfcAtLcl) {
    // Saturated surface parcel in a column that cools at 9 K/km: buoyant from the LCL up.
    Sounding s;
    for (int i = 0; i <= 20; ++i) {
        const double z = 500.0 * i;
        s.z.push_back(z);
        s.p.push_back(1000.0 * std::exp(-z / 8000.0));
        s.t.push_back(25.0 - 0.009 * z);
        s.td.push_back(i == 0 ? 25.0 : 25.0 - 0.009 * z - 20.0);
    }
    const CapeCinResult r = run(s, "sb");
    EXPECT_GT(r.cape, 500.0);
    EXPECT_EQ(r.lcl_height, 0.0);
    EXPECT_EQ(r.lfc_height, r.lcl_height);
    EXPECT_EQ(r.cin, 0.0);
}

TEST(MetParcel, NowhereBuoyant) {
    // A warm isothermal layer over a moist surface: the parcel is colder than its
    // surroundings everywhere above its LCL. LCL found; no CAPE, no CIN, no LFC.
    Sounding s;
    for (int i = 0; i <= 20; ++i) {
        const double z = 500.0 * i;
        s.z.push_back(z);
        s.p.push_back(1000.0 * std::exp(-z / 8000.0));
        s.t.push_back(i < 10 ? 20.0 : 20.0 - 4.0 * (i - 10));
        s.td.push_back(i == 0 ? 15.0 : 0.0);
    }
    for (auto kind : {"sb", "ml", "mu"}) {
        const CapeCinResult r = run(s, kind);
        EXPECT_EQ(r.cape, 0.0) << kind;
        EXPECT_EQ(r.cin, 0.0) << kind;
        EXPECT_GT(r.lcl_height, 0.0) << kind;
        EXPECT_TRUE(std::isnan(r.lfc_height)) << kind;
    }
}

// Degenerate columns never fail or hang; they give CAPE 0, CIN 0 and an NaN LFC unless a
// parcel can actually rise through them.
TEST(MetParcel, DegenerateColumns) {
    const Sounding s = weisman_klemp();
    struct Case {
        const char* name;
        Sounding col;
        int lcl_nan;  // 1 NaN, 0 finite, -1 depends on the parcel kind
    };
    Sounding dry = with_levels(s, [](Sounding& c, std::size_t i) { c.td[i] = -80.0; });
    Sounding nan_levels = with_levels(s, [](Sounding& c, std::size_t i) {
        if (i > 0) c.t[i] = c.td[i] = kNaN;
    });
    Sounding nan_surface = s;
    nan_surface.p[0] = kNaN;
    Sounding surface_only{{1000.0}, {25.0}, {20.0}, {0.0}};
    Sounding one_level{{1000.0, 900.0}, {25.0, 20.0}, {20.0, 15.0}, {0.0, 900.0}};
    const Case cases[] = {
        {"all-dry air", dry, 0},
        {"NaN levels", nan_levels, -1},
        {"NaN surface pressure", nan_surface, 1},
        {"surface point only", surface_only, 0},
        {"one model level", one_level, 0},
    };
    for (const auto& c : cases) {
        for (auto kind : {"sb", "ml", "mu"}) {
            for (bool use_top : {false, true}) {
                const CapeCinResult r = run(c.col, kind, 3000.0, use_top);
                EXPECT_EQ(r.cape, 0.0) << c.name << " " << kind;
                EXPECT_EQ(r.cin, 0.0) << c.name << " " << kind;
                EXPECT_TRUE(std::isnan(r.lfc_height)) << c.name << " " << kind;
                if (c.lcl_nan >= 0) {
                    EXPECT_EQ(std::isnan(r.lcl_height), c.lcl_nan == 1) << c.name << " " << kind;
                }
            }
        }
    }
}

TEST(MetParcel, PressureIncreasingUpwardAndHostileValuesTerminate) {
    const Sounding s = weisman_klemp();
    Sounding upside_down = s;
    for (auto* a : {&upside_down.p, &upside_down.t, &upside_down.td, &upside_down.z}) {
        std::reverse(a->begin() + 1, a->end());
    }
    Sounding huge = with_levels(s, [](Sounding& c, std::size_t i) {
        if (i == 5) c.p[i] = 1e300;
        if (i == 6) c.p[i] = -1e300;
        if (i == 7) c.t[i] = std::numeric_limits<double>::infinity();
    });
    for (const Sounding* col : {&upside_down, &huge}) {
        for (auto kind : {"sb", "ml", "mu"}) {
            for (bool use_top : {false, true}) {
                const CapeCinResult r = run(*col, kind, 3000.0, use_top);
                EXPECT_FALSE(r.cape < 0.0);
                EXPECT_FALSE(r.cin > 0.0);
            }
        }
    }
}

TEST(MetParcel, IntegrateMoistPressureRange) {
    const Sounding s = weisman_klemp();
    const ParcelStart sp{s.p[0], s.t[0], s.td[0]};
    const double plcl = lcl_pressure(sp.p, sp.t, sp.td);
    const double theta = theta_k(sp.p, sp.t);
    const double w0 = mixing_ratio(sp.p, sp.td);
    const double thm = theta_m(sp.p, sp.t, sp.td);
    auto integrate = [&](double a, double b, BuoyancyRunningIntegral r) {
        integrate_moist_pressure_range(s.p, s.t, s.td, a, b, plcl, theta, w0, thm, r);
        return r;
    };
    const BuoyancyRunningIntegral start{-10.0, -10.0, 900.0};
    // Nothing for an empty, inverted or NaN range.
    for (auto ab : {std::pair{700.0, 700.0}, {600.0, 700.0}, {kNaN, 500.0}, {700.0, kNaN}}) {
        const auto r = integrate(ab.first, ab.second, start);
        EXPECT_EQ(r.total, start.total);
        EXPECT_EQ(r.minimum, start.minimum);
        EXPECT_EQ(r.p_minimum, start.p_minimum);
    }
    // LCL (892 hPa) to 850 hPa is inhibited: the total falls and the minimum follows it
    // to the top of the range.
    const auto cin = integrate(plcl, 850.0, start);
    EXPECT_LT(cin.total, start.total);
    EXPECT_EQ(cin.minimum, cin.total);
    EXPECT_NEAR(cin.p_minimum, 850.0, 1e-9);
    // 800 to 300 hPa is all buoyant: the minimum stays where it was.
    const auto cape = integrate(800.0, 300.0, start);
    EXPECT_GT(cape.total, start.total + 1000.0);
    EXPECT_EQ(cape.minimum, start.minimum);
    // Across the LFC the range is split at the zero crossing of the excess, so the
    // minimum lands on the LFC itself.
    const auto both = integrate(plcl, 700.0, {0.0, 0.0, plcl});
    const double lfc = both.p_minimum;
    EXPECT_LT(lfc, plcl);
    EXPECT_GT(lfc, 700.0);
    EXPECT_NEAR(parcel_temperature_excess(s.p, s.t, s.td, lfc, plcl, theta, w0, thm), 0.0, 0.05);
}

TEST(MetParcel, EquilibriumLevel) {
    const Sounding s = weisman_klemp();
    const ElResult e = el(s.p, s.t, s.td);
    ASSERT_TRUE(e.found);
    // The EL lies where the parcel excess crosses zero between two levels (200-217 hPa).
    const double plcl = lcl_pressure(s.p[0], s.t[0], s.td[0]);
    auto excess = [&](double x) {
        return parcel_temperature_excess(s.p, s.t, s.td, x, plcl, theta_k(s.p[0], s.t[0]),
                                         mixing_ratio(s.p[0], s.td[0]), theta_m(s.p[0], s.t[0], s.td[0]));
    };
    EXPECT_GT(excess(s.p[23]), 0.0);
    EXPECT_LE(excess(s.p[24]), 0.0);
    EXPECT_LT(e.p, s.p[23]);
    EXPECT_GT(e.p, s.p[24]);
    const double f = (e.p - s.p[23]) / (s.p[24] - s.p[23]);
    EXPECT_NEAR(e.t, s.t[23] + f * (s.t[24] - s.t[23]), 1e-9);
    // MetPy puts the EL at 221 hPa with its cooler moist adiabat.
    EXPECT_NEAR(e.p, 221.4, 25.0);

    // A start point prepended in place equals the concatenated column.
    const std::span<const double> p(s.p), t(s.t), td(s.td);
    const ElResult joined = el(ParcelStart{s.p[0], s.t[0], s.td[0]}, p.subspan(1), t.subspan(1), td.subspan(1));
    EXPECT_EQ(joined.found, e.found);
    EXPECT_EQ(joined.p, e.p);
    EXPECT_EQ(joined.t, e.t);

    // No crossing, too few levels, NaN: not found.
    const std::vector<double> ps = {1000.0, 900.0, 800.0}, ts = {20.0, 25.0, 30.0}, tds = {0.0, 0.0, 0.0};
    EXPECT_FALSE(el(ps, ts, tds).found);
    EXPECT_FALSE(el(p.first(1), t.first(1), td.first(1)).found);
    const std::vector<double> tn(s.p.size(), kNaN);
    EXPECT_FALSE(el(s.p, tn, tn).found);
    EXPECT_TRUE(std::isnan(el(s.p, tn, tn).p));
}

}  // namespace
