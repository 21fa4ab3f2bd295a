// Sounding winds, indices, composites and the full parameter set.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "skewt/params/indices.hpp"
#include "skewt/params/params.hpp"
#include "skewt/params/winds.hpp"
#include "skewt_fixtures.hpp"

namespace {

using namespace wrf::skewt;
using V = std::vector<double>;
// Quiet NaN used below as a missing value in wind components and in call arguments; the tables
// expect it to be reported just as -9999 or infinity are.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a profile from u/v components with no omega and an unknown station, then unwraps the
// result. Every caller passes equal-length arrays with at least two valid levels, so construction
// is expected to succeed.
Profile uv_profile(V p, V z, V t, V td, V u, V v) {
    auto r = Profile::from_uv(p, z, t, td, u, v, {}, StationInfo::unknown());
    return std::move(r).value();
}

// Fresh copy of the shared supercell sounding for each test.
Profile supercell() { return skewt_fixtures::make(skewt_fixtures::supercell()); }

// The calm profile has every u component missing. Its "no wind first" case also passes a NaN pbot
// and still expects "missing wind", so the table pins that the missing-data check runs before
// argument validation.
TEST(SkewtWinds, ArgumentAndDataErrors) {
    const Profile p = supercell();
    const Profile calm = uv_profile({1000, 900, 800}, {0, 900, 1900}, {20, 12, 5}, {10, 5, 0}, {kNaN, kNaN, kNaN},
                                    {1, 2, 3});
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    // Turns a result into "ok" or its displayed error, so successes and failures compare as plain
    // strings in one table.
    auto err = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    // The last cases check ordering rather than arguments. A pbot below the ground gives "missing
    // wind". So does a layer with pbot above ptop (500 over 850), because it samples nothing. A
    // helicity top at 30000 m gives "missing pressure", since heights are turned into pressures
    // first.
    const Case cases[] = {
        {"no wind", err(winds::wind_shear(calm, 1000, 800)), "missing wind"},
        {"no wind first", err(winds::mean_wind(calm, kNaN, 800)), "missing wind"},
        {"pbot", err(winds::wind_shear(p, kNaN, 500)), "pbot is missing or invalid"},
        {"ptop", err(winds::mean_wind(p, 850, -9999)), "ptop is missing or invalid"},
        {"stu", err(winds::mean_wind(p, 850, 500, -1, -9999, 0)), "stu is missing or invalid"},
        {"stv", err(winds::sr_wind(p, 850, 500, 0, INFINITY)), "stv is missing or invalid"},
        {"lower", err(winds::helicity(p, kNaN, 1000, 0, 0)), "lower is missing or invalid"},
        {"upper", err(winds::helicity(p, 0, -9999, 0, 0)), "upper is missing or invalid"},
        {"dp zero", err(winds::mean_wind(p, 850, 500, 0.0)), "dp is missing or invalid"},
        {"dp tiny", err(winds::mean_wind_npw(p, 1000, 100, 1e-5)), "dp is missing or invalid"},
        {"below the ground", err(winds::wind_shear(p, 1050, 500)), "missing wind"},
        {"empty layer", err(winds::mean_wind(p, 500, 850)), "missing wind"},
        {"helicity above the top", err(winds::helicity(p, 0, 30000, 0, 0)), "missing pressure"},
        {"critical angle", err(winds::critical_angle(p, kNaN, 0)), "stu is missing or invalid"},
    };
    // The case name is streamed so a failure shows which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SkewtWinds, LayerSampling) {
    // Only the sample at 249 hPa sees the wind above 250: 850 ... 249 is 602 samples.
    const Profile p = uv_profile({1000, 850, 250, 200}, {0, 1500, 10400, 11800}, {20, 10, -40, -50},
                                 {10, 0, -50, -60}, {0, 0, 0, 100}, {0, 0, 0, 0});
    // Log-pressure interpolation between 250 hPa (u 0) and 200 hPa (u 100) at 249 hPa: 100 ×
    // ln(250/249) / ln(1.25) ≈ 1.796 kt. This is the only nonzero sample in the layer.
    const double u249 = 100.0 * (std::log(250.0) - std::log(249.0)) / (std::log(250.0) - std::log(200.0));
    // Non-pressure-weighted mean: every sample counts once, so u = 1.796 / 602 ≈ 0.00298 kt.
    auto m = winds::mean_wind_npw(p, 850, 250, -1);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->u, u249 / 602.0, 1e-12);
    // Pressure-weighted mean: each sample is weighted by its pressure, so the numerator is u249 ×
    // 249 over the sum of the weights.
    auto w = winds::mean_wind(p, 850, 250, -1);
    ASSERT_TRUE(w);
    double sp = 0;
    // The weights run 850, 849, …, 249: 602 × (850 + 249) / 2 = 330799.
    for (int k = 0; k < 602; ++k) sp += 850 - k;
    EXPECT_NEAR(w->u, u249 * 249.0 / sp, 1e-12);
    // The storm motion is subtracted.
    EXPECT_NEAR(winds::sr_wind(p, 850, 250, 1, 2)->v, -2.0, 1e-12);
    // Arguments far outside the profile sample nothing, quickly.
    EXPECT_EQ(winds::mean_wind(p, 1e300, 900).error().display(), "missing wind");
}

TEST(SkewtWinds, Helicity) {
    const Profile p = supercell();
    // A layer of zero depth gives exactly zero helicity, with no NaN from dividing by the depth.
    const auto zero = winds::helicity(p, 500, 500, 10, 10);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->total, 0.0);
    EXPECT_EQ(zero->positive, 0.0);
    // Veering winds: positive helicity for a storm at rest.
    const auto h = winds::helicity(p, 0, 3000, 0, 0);
    ASSERT_TRUE(h);
    EXPECT_GT(h->total, 0);
    // The total is split into positive and negative parts that must add back up.
    EXPECT_NEAR(h->total, h->positive + h->negative, 1e-9);
    // Sampled every hPa instead of at the levels: nearly the same.
    const auto hs = winds::helicity(p, 0, 3000, 0, 0, -1, false);
    ASSERT_TRUE(hs);
    EXPECT_NEAR(hs->total, h->total, 0.02 * h->total);
    // Straight-line hodograph, storm on it: no helicity.
    const Profile straight = uv_profile({1000, 900, 800, 700}, {0, 1000, 2000, 3000}, {20, 12, 5, 0},
                                        {10, 5, 0, -5}, {0, 10, 20, 30}, {0, 10, 20, 30});
    // Winds and storm motion all lie on the line u = v, so each storm-relative cross product
    // vanishes.
    EXPECT_NEAR(winds::helicity(straight, 0, 3000, 5, 5)->total, 0.0, 1e-9);
    // One known triangle: u 0 -> 10 kt at 1 km, v 10 kt throughout.
    const Profile tri = uv_profile({1000, 900}, {0, 1000}, {20, 12}, {10, 5}, {0, 10}, {10, 10});
    // Knots to metres per second.
    const double k = 0.514444;
    // Storm-relative winds (0, 10) and (10, 10) kt give 10·10 − 0·10 = 100 kt². Times k² that is
    // about 26.47 m²/s².
    EXPECT_NEAR(winds::helicity(tri, 0, 1000, 0, 0)->total, 10 * k * 10 * k - 0, 1e-9);
}

TEST(SkewtWinds, StormMotions) {
    const Profile p = supercell();
    const auto b = winds::non_parcel_bunkers_motion(p);
    ASSERT_TRUE(b);
    // 7.5 m/s either side of the mean wind, perpendicular to the shear.
    const double du = b->first.u - b->second.u, dv = b->first.v - b->second.v;
    // 7.5 m/s is 7.5 / 0.514444 ≈ 14.5788 kt, so the right and left movers lie twice that apart.
    EXPECT_NEAR(std::hypot(du, dv), 2 * 14.578833675, 1e-9);
    // A uniform wind has no shear, so Bunkers motion is undefined. A storm moving at that same
    // wind (10, 5) leaves a zero-length storm-relative vector for the critical angle.
    const Profile same = uv_profile({1000, 900, 700, 500, 400}, {0, 1000, 3000, 5800, 7500}, {20, 12, 0, -15, -25},
                                    {10, 5, -5, -20, -30}, {10, 10, 10, 10, 10}, {5, 5, 5, 5, 5});
    EXPECT_EQ(winds::non_parcel_bunkers_motion(same).error().display(),
              "near-zero 0-6 km shear; Bunkers motion undefined");
    EXPECT_EQ(winds::critical_angle(same, 10, 5).error().display(),
              "zero-length vector in critical angle calculation");
    const auto c = winds::corfidi_mcs_motion(p);
    ASSERT_TRUE(c);
    // The second Corfidi vector is expected to be the faster one on this sounding.
    EXPECT_GT(std::hypot(c->second.u, c->second.v), std::hypot(c->first.u, c->first.v));
    // Storm motion along the low-level shear: a critical angle of 0.
    const WindUV s0 = p.interp_wind(p.sfc_pres()), s5 = p.interp_wind(p.pres_at_height(p.sfc_hght() + 500));
    // A storm placed at s0 + 2(s5 − s0) makes the surface storm-relative inflow point exactly
    // opposite the 0–500 m shear. The angle between them is then 0.
    const auto a = winds::critical_angle(p, s0.u + 2 * (s5.u - s0.u), s0.v + 2 * (s5.v - s0.v));
    ASSERT_TRUE(a);
    EXPECT_NEAR(*a, 0.0, 1e-5);
    // A 6 km profile is needed.
    const Profile low = uv_profile({1000, 900}, {0, 1000}, {20, 12}, {10, 5}, {0, 10}, {10, 10});
    EXPECT_EQ(winds::non_parcel_bunkers_motion(low).error().display(), "missing pressure at 6 km");
    EXPECT_EQ(winds::corfidi_mcs_motion(low).error().display(), "missing wind");
}

TEST(SkewtIndices, Table) {
    const Profile p = supercell();
    // Below 1 m apart: no lapse rate.
    EXPECT_FALSE(indices::lapse_rate(p, 1000, 1000.5, false));
    EXPECT_FALSE(indices::lapse_rate(p, 700, 50, true));  // above the top
    // K index = T850 − T500 + Td850 − (T700 − Td700), using the supercell values written out.
    // Total totals is (T850 − T500) + (Td850 − T500).
    EXPECT_NEAR(*indices::k_index(p), 17.5 - (-10.5) + 13 - (7 - (-3)), 1e-12);
    EXPECT_NEAR(*indices::t_totals(p), (17.5 + 10.5) + (13 + 10.5), 1e-12);
    // Surface temperature exactly 0 C: the surface pressure.
    const Profile cold = uv_profile({950, 900, 800}, {500, 950, 1900}, {0, -3, -8}, {-2, -5, -10}, {0, 0, 0},
                                    {0, 0, 0});
    // The surface level is exactly 0 C, so the search returns the surface pressure. A 5 C level is
    // never crossed and gives no value.
    EXPECT_EQ(*indices::temp_lvl(cold, false, 0.0), 950.0);
    EXPECT_FALSE(indices::temp_lvl(cold, false, 5.0));
    const auto [p12, p17] = indices::dgz(cold);  // never that cold: the surface pressure
    EXPECT_EQ(p12, 950);
    EXPECT_EQ(p17, 950);
    // Minimum theta-e below the maximum: 0.
    const Profile rising = uv_profile({1000, 900, 800}, {0, 900, 1900}, {20, 20, 18}, {5, 12, 14}, {0, 0, 0},
                                      {0, 0, 0});
    EXPECT_EQ(*indices::thetae_diff(rising), 0.0);
    EXPECT_GT(*indices::thetae_diff(p), 0.0);
    // Precipitable water: a saturated column from 1000 to 400 hPa at a constant 0 C dewpoint.
    const Profile flat = uv_profile({1000, 400}, {0, 7000}, {0, 0}, {0, 0}, {0, 0}, {0, 0});
    // Saturation vapour pressure at 0 C in hPa. The mixing ratio is 1000 · 0.62197 · e / (p − e)
    // g/kg, about 3.825 at 1000 hPa and 9.651 at 400 hPa.
    const double e0 = 6.112;
    const double w0_bot = 1000 * 0.62197 * e0 / (1000 - e0), w0_top = 1000 * 0.62197 * e0 / (400 - e0);
    // w is nearly linear in p over 1 hPa, convex overall: the sum lies between the end-point forms.
    const double pw = *indices::precip_water(flat);
    // With the 0.00040173 scale the bounds are about 0.922 and 1.624. A fixed 0 C dewpoint makes
    // the mixing ratio rise with height.
    EXPECT_GT(pw, 0.00040173 * 600 * w0_bot);
    EXPECT_LT(pw, 0.00040173 * 600 * (w0_bot + w0_top) / 2);
    // Bottoms above their tops (500 over 600), and a bottom at 1e300 hPa, give no value rather
    // than zero.
    EXPECT_FALSE(indices::precip_water(p, 500.0, 600.0));
    EXPECT_FALSE(indices::mean_mixratio(p, 500.0, 600.0));
    EXPECT_FALSE(indices::mean_relh(p, 1e300, 1.0));
    // A saturated column averages exactly 100% relative humidity.
    EXPECT_NEAR(*indices::mean_relh(flat, 1000.0, 400.0), 100.0, 1e-9);
    // Convective temperature: warmer than the surface on a capped morning sounding.
    EXPECT_GT(*indices::conv_t(p), 30.0);
}

TEST(SkewtIndices, ShipAndVtp) {
    // The mixing ratio of 15 enters as 13.6 and the shear of 30 as 27, the capped values.
    EXPECT_NEAR(*indices::ship(2000, 15, 8, -15, 30, 3000), 2000 * 13.6 * 8 * 15 * 27 / 42000000.0, 1e-12);
    // Each reduction applies below its threshold.
    EXPECT_NEAR(*indices::ship(650, 11, 5.8, -5.5, 7, 1200),
                650 * 11 * 5.8 * 5.5 * 7 / 42000000.0 * 0.5 * 1.0 * 0.5, 1e-12);
    // A -9999 or NaN input gives no value.
    EXPECT_FALSE(indices::ship(2000, 15, 8, -15, 30, -9999));
    EXPECT_FALSE(indices::ship(kNaN, 15, 8, -15, 30, 3000));
    // vtp_mod: every term at its cap.
    EXPECT_NEAR(*indices::vtp_mod(1700, 250, 45, 700, -10, 150, 9), 2.0 * 1 * 2 * 1 * 1 * 1.5 * 1, 1e-12);
    EXPECT_EQ(*indices::vtp_mod(1700, 250, 20, 700, -10, 150, 9), 0.0);
    EXPECT_FALSE(indices::vtp_mod(1700, 250, 45, 700, -10, 150, kNaN));
}

TEST(SkewtComposites, Table) {
    namespace cm = composites;
    // 1500 J/kg, LCL 500 m, SRH 150, 40 kt of shear.
    EXPECT_NEAR(*cm::stp_fixed(1500, 500, 150, 40 * 0.514444), 20.57776 / 20, 1e-9);
    // Shear of 12 m/s is below the floor, so the composite is zeroed.
    EXPECT_EQ(*cm::stp_fixed(1500, 500, 150, 12), 0.0);
    EXPECT_NEAR(*cm::stp_fixed(1500, 1500, 150, 40), 0.5 * 1.5, 1e-12);  // LCL term 0.5, shear capped at 30
    // A CIN of -250, and an SCP shear of 9, each zero their composite. The other rows reproduce
    // products of exactly 1 or 0.75.
    EXPECT_EQ(*cm::stp_cin(3000, 300, 25, 500, -250), 0.0);
    EXPECT_NEAR(*cm::stp_cin(1500, 150, 35, 500, -125), 1.5 * 0.5, 1e-12);
    EXPECT_EQ(*cm::scp(3000, 300, 9), 0.0);
    EXPECT_NEAR(*cm::scp(1000, 50, 25), 1.0, 1e-12);
    EXPECT_NEAR(*cm::ehi(1600, 100), 1.0, 1e-12);
    // An absent SRH, or a -9999 CAPE, yields no value.
    EXPECT_FALSE(cm::ehi(1600, std::nullopt));
    EXPECT_FALSE(cm::stp_fixed(-9999, 500, 150, 20));
    // tehi/tts: zero when capped, else the product.
    EXPECT_EQ(*cm::tehi(2000, 200, 100, 25, -250, 0, 500), 0.0);
    EXPECT_EQ(*cm::tts(2000, 200, 100, 25, 0, -150, 500), 0.0);
    EXPECT_EQ(*cm::tts(2000, 200, 100, 25, 0, 0, 1800), 0.0);
    // 2000 · 160 / 160000 = 2. Scaled by 1.5 when the third argument is 400, and by 1.0 when it is
    // 100.
    EXPECT_NEAR(*cm::tehi(2000, 160, 400, 20, 0, 0, 500), 2000 * 160 / 160000.0 * 1.5 * 1.0, 1e-12);
    EXPECT_NEAR(*cm::tehi(2000, 160, 100, 20, 0, 0, 500), 2000 * 160 / 160000.0 * 1.0 * 1.0, 1e-12);
    // 1.25 × (150 · 130 / 6500) = 1.25 × 3 = 3.75.
    EXPECT_NEAR(*cm::tts(2500, 130, 200, 20, 0, 0, 500), 1.25 * (150 * 130 / 6500.0) * 1.0, 1e-12);
}

TEST(SkewtParams, Supercell) {
    const Profile p = supercell();
    const ComputedParams c = compute_all_params(p);
    EXPECT_GT(c.sb_parcel.cape, 3000);
    EXPECT_EQ(c.mu_parcel.pres, 1000);
    EXPECT_GT(c.dcape.dcape, 500);
    ASSERT_TRUE(c.eff_inflow_bottom && c.eff_inflow_top);
    EXPECT_TRUE(std::isfinite(c.right_mover.u));
    ASSERT_TRUE(c.srh_0_1km && c.srh_0_3km && c.effective_srh);
    EXPECT_NEAR(*c.srh_0_3km, c.srh_0_3km_positive + c.srh_0_3km_negative, 1e-9);
    // The effective bulk wind difference runs from the inflow base to half the
    // MU equilibrium-level height above it, not to the inflow top.
    ASSERT_TRUE(c.effective_bulk_shear);
    // The MU EL height is above ground, so the surface height is added back before taking the
    // midpoint height. That midpoint is converted to the top pressure.
    const double zb = p.interp_hght(*c.eff_inflow_bottom);
    const double zel = c.mu_parcel.el_hght + p.sfc_hght();
    const double ptop = p.pres_at_height(zb + (zel - zb) / 2);
    const WindUV s = *winds::wind_shear(p, *c.eff_inflow_bottom, ptop);
    EXPECT_NEAR(*c.effective_bulk_shear, std::hypot(s.u, s.v) * 0.514444, 1e-9);
    const WindUV s_top = *winds::wind_shear(p, *c.eff_inflow_bottom, *c.eff_inflow_top);
    // Reaching only the inflow top would come out more than 5 m/s weaker, so the test can tell the
    // two definitions apart.
    EXPECT_GT(*c.effective_bulk_shear, std::hypot(s_top.u, s_top.v) * 0.514444 + 5);
    // The composites that read it.
    EXPECT_NEAR(*c.scp, *composites::scp(c.mu_parcel.cape, c.effective_srh, c.effective_bulk_shear), 1e-12);
    EXPECT_GT(*c.stp_cin, 1.0);
    // Everything present is finite; the entraining slots are NaN.
    for (const OptF64* x : {&c.k_index, &c.total_totals, &c.vertical_totals, &c.cross_totals, &c.precip_water,
                            &c.convective_temperature, &c.max_temperature, &c.lapse_0_3km, &c.lapse_3_6km,
                            &c.lapse_700_500, &c.lapse_850_500, &c.freezing_level, &c.wet_bulb_zero, &c.stp_fixed,
                            &c.ship, &c.tehi, &c.tts, &c.vtp_mod, &c.ehi_0_1km, &c.ehi_0_3km, &c.thetae_diff,
                            &c.mean_mixratio, &c.mean_rh, &c.mean_rh_700_500, &c.critical_angle}) {
        ASSERT_TRUE(x->has_value());
        EXPECT_TRUE(std::isfinite(**x));
    }
    EXPECT_NEAR(*c.vertical_totals, 28.0, 1e-12);
    EXPECT_NEAR(*c.cross_totals, 23.5, 1e-12);
    EXPECT_NEAR(*c.freezing_level, c.sb_parcel.hght_0c - p.sfc_hght(), 1e-9);
    EXPECT_LT(*c.wet_bulb_zero, *c.freezing_level);
    // The surface is at 100 m, so 1100 m above sea level is 1 km above ground.
    EXPECT_NEAR(c.wind_1km.spd, std::hypot(p.interp_wind(p.pres_at_height(1100)).u,
                                           p.interp_wind(p.pres_at_height(1100)).v), 1e-9);
    // The entraining ECAPE slots are plain doubles left as NaN, not optionals.
    EXPECT_TRUE(std::isnan(c.sb_ecape) && std::isnan(c.mu_ecape_cin));
    // max_temperature: the 900 hPa temperature + 2 brought down dry.
    EXPECT_NEAR(*c.max_temperature, (21 + 273.15 + 2) * std::pow(1000.0 / 900.0, 0.28571426) - 273.15, 1e-9);
    // The 3 km AGL top is 3100 m above sea level. Its temperature is linear in height between 2570
    // m (10.5 C) and 3130 m (7 C), ≈ 7.19 C. Against the 30 C surface that is (30 − 7.19) / 3 ≈
    // 7.60 C/km.
    EXPECT_NEAR(lapse_rate_agl(p, 0, 3000), -(10.5 + (7 - 10.5) * (3100.0 - 2570) / 560 - 30) / 3, 1e-9);
    // A layer under 1 m deep, or a top above the profile, gives NaN.
    EXPECT_TRUE(std::isnan(lapse_rate_agl(p, 0, 0.5)));
    EXPECT_TRUE(std::isnan(lapse_rate_agl(p, 0, 50000)));
}

TEST(SkewtParams, DegenerateProfilesNeverFail) {
    using Clock = std::chrono::steady_clock;
    auto s = skewt_fixtures::supercell();
    struct Case {
        const char* name;
        skewt_fixtures::Sounding snd;
    };
    std::vector<Case> cases;
    {
        auto d = s;
        // -9999 marks every dewpoint missing, yet the profile must still build.
        for (auto& x : d.td) x = -9999;
        cases.push_back({"no dewpoints", d});
    }
    {
        auto d = s;
        for (auto& x : d.u) x = -9999;
        cases.push_back({"no winds", d});
    }
    {
        auto d = s;
        // Only one level gets the extreme wind.
        d.u[8] = 500;  // a 500-kt wind
        cases.push_back({"500 kt", d});
    }
    {
        auto d = s;
        // Swapping two pressures unsorts the levels, and copying one makes a duplicate;
        // construction must order them and accept both.
        std::swap(d.p[3], d.p[10]);
        d.p[5] = d.p[4];  // duplicate pressure
        cases.push_back({"unsorted with duplicate", d});
    }
    {
        auto d = s;
        // Only the two lowest levels keep a temperature.
        for (std::size_t i = 2; i < d.p.size(); ++i) d.t[i] = kNaN;
        cases.push_back({"two temperatures", d});
    }
    {
        auto d = s;
        // Two levels, one with a temperature.
        d.p.resize(2), d.z.resize(2), d.t.resize(2), d.td.resize(2), d.u.resize(2), d.v.resize(2);
        d.t[1] = kNaN;
        cases.push_back({"one usable level", d});
    }
    {
        auto d = s;
        // Every third level loses its height, temperature and dewpoint together.
        for (std::size_t i = 0; i < d.p.size(); i += 3) d.z[i] = d.t[i] = d.td[i] = -9999;
        cases.push_back({"missing levels", d});
    }
    for (const auto& c : cases) {
        auto r = Profile::from_uv(c.snd.p, c.snd.z, c.snd.t, c.snd.td, c.snd.u, c.snd.v, {},
                                  StationInfo::unknown());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        const auto t0 = Clock::now();
        const ComputedParams p = compute_all_params(*r);
        // Each degenerate profile must finish all parameters within 5 seconds.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << c.name;
        // A parameter may be absent, but any value present must be finite.
        for (const OptF64* x : {&p.k_index, &p.precip_water, &p.stp_fixed, &p.scp, &p.effective_srh})
            if (x->has_value()) EXPECT_TRUE(std::isfinite(**x)) << c.name;
        // The surface parcel trace stays short on every degenerate profile.
        EXPECT_LT(p.sb_parcel.pressure_trace.size(), 64u) << c.name;
    }
}

}  // namespace
