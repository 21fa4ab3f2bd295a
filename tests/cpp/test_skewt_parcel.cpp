// Sounding parcel analysis: lifting, CAPE/CIN and levels, DCAPE, effective inflow layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "skewt/params/parcel.hpp"
#include "skewt_fixtures.hpp"

namespace {

using namespace wrf::skewt::parcel;
using V = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Profile supercell() { return Profile::from_profile(skewt_fixtures::make(skewt_fixtures::supercell())); }

ParcelDefinition user(double p, double t, double td) {
    return ParcelDefinition{ParcelRequest::user_defined(p, t, td), p, t, td};
}

TEST(SkewtParcel, Wetlift) {
    // At 1000 hPa the adiabat's own temperature, without iterating.
    EXPECT_DOUBLE_EQ(wetlift(1000, 15, 1000).first, 15.0);
    EXPECT_DOUBLE_EQ(wetlift(850, 10, 1000.0005).first, wetlift(850, 10, 1000).first);
    // Up and back down the same moist adiabat.
    const double t500 = wetlift(1000, 20, 500).first;
    EXPECT_NEAR(t500, -7.0, 1.5);  // saturated 20 C parcel at 500 hPa
    EXPECT_NEAR(wetlift(500, t500, 1000).first, 20.0, 0.1);
    // Dry lift of saturated air stays where it is.
    const auto [plcl, tlcl] = drylift(900, 12, 12);
    EXPECT_NEAR(plcl, 900, 1e-6);
    EXPECT_DOUBLE_EQ(tlcl, 12);
}

TEST(SkewtParcel, SaturatedStart) {
    const Profile p = supercell();
    const ParcelResult r = parcelx(p, user(1000, 30, 30));
    EXPECT_NEAR(r.lcl_pres, 1000, 1e-6);
    ASSERT_GE(r.pressure_trace.size(), 2u);
    EXPECT_DOUBLE_EQ(r.pressure_trace[0], 1000);
    EXPECT_NEAR(r.pressure_trace[1], 1000, 1e-6);
    EXPECT_NEAR(r.lcl_hght, 0.0, 1e-3);
    EXPECT_GT(r.cape, 5000);
}

TEST(SkewtParcel, SurfaceParcelLevels) {
    const Profile p = supercell();
    const ParcelResult r = parcelx(p, define_parcel(p, ParcelRequest::surface()));
    EXPECT_EQ(r.pres, 1000);
    // Buoyant from the LCL: the LFC found below it moves to the LCL.
    EXPECT_EQ(r.lfc_pres, r.lcl_pres);
    EXPECT_EQ(r.lfc_hght, r.lcl_hght);
    EXPECT_EQ(r.cin, 0.0);
    EXPECT_GT(r.el_pres, 150);
    EXPECT_LT(r.el_pres, 250);
    // Energies grow with depth; temperature levels in order.
    EXPECT_LT(r.cape_3km, r.cape_6km);
    EXPECT_LT(r.cape_0c, r.cape_m10c);
    EXPECT_LT(r.cape_m20c, r.cape_m30c);
    EXPECT_LT(r.cape_m30c, r.cape);
    EXPECT_GT(r.p_0c, r.p_m10c);
    EXPECT_LT(r.li_500, -5);
    EXPECT_LE(r.li_max, r.li_500);
    EXPECT_EQ(r.pressure_trace.size(), r.temperature_trace.size());
    std::size_t moist = 0;
    for (double x : p.pres) moist += x < r.lcl_pres;
    EXPECT_EQ(r.pressure_trace.size(), 2 + moist);
    // cape() gives the same cape and cin and nothing else.
    const ParcelResult c = cape(p, define_parcel(p, ParcelRequest::surface()));
    EXPECT_EQ(c.cape, r.cape);
    EXPECT_EQ(c.cin, r.cin);
    EXPECT_TRUE(std::isnan(c.lcl_pres) && std::isnan(c.el_pres) && c.pressure_trace.empty());
}

TEST(SkewtParcel, StableFirstLayerClearsProvisionalEl) {
    // The mixed-layer parcel is colder than its surroundings just above the
    // LCL: the provisional EL there is cleared by the LFC higher up.
    const Profile p = supercell();
    const ParcelResult r = parcelx(p, define_parcel(p, ParcelRequest::mixed_layer(100)));
    EXPECT_LT(r.lfc_pres, r.lcl_pres);
    EXPECT_LT(r.el_pres, 300);
    EXPECT_LT(r.cin, 0.0);
    EXPECT_GE(r.cap_strength, 0.0);
}

TEST(SkewtParcel, NeverBuoyant) {
    // A strong inversion over cold, dry air.
    const Profile p = Profile::make({1000, 900, 800, 700, 500, 300}, {0, 850, 1800, 2900, 5500, 9000},
                                    {0, 8, 6, 2, -15, -40}, {-20, -25, -30, -35, -45, -60}, 0);
    const ParcelResult r = parcelx(p, define_parcel(p, ParcelRequest::surface()));
    EXPECT_EQ(r.cape, 0.0);
    EXPECT_EQ(r.cin, 0.0);
    EXPECT_TRUE(std::isnan(r.lfc_pres));
}

// Positive layer energies along the trace up to ptop: an independent sum.
double trace_cape_to(const Profile& p, const ParcelResult& r, double ptop) {
    double sum = 0.0;
    for (std::size_t k = 2; k < r.pressure_trace.size(); ++k) {
        const double p1 = r.pressure_trace[k - 1], p2 = r.pressure_trace[k];
        if (p2 < ptop) break;
        const double te1 = interp(p, p.vtmp, p1), te2 = interp(p, p.vtmp, p2);
        const double d1 = (r.temperature_trace[k - 1] - te1) / (te1 + 273.15);
        const double d2 = (r.temperature_trace[k] - te2) / (te2 + 273.15);
        const double e = kGravity * (d1 + d2) * 0.5 * (interp(p, p.hght, p2) - interp(p, p.hght, p1));
        if (e > 0) sum += e;
    }
    return sum;
}

TEST(SkewtParcel, LayerCapeCountsEveryLayerBelowTheTop) {
    const Profile p = supercell();
    const ParcelDefinition d = define_parcel(p, ParcelRequest::surface());
    const ParcelResult full = parcelx(p, d);
    for (double ptop : {700.0, 500.0, 300.0}) {
        const ParcelResult c = cape(p, d, std::nullopt, ptop);
        EXPECT_NEAR(c.cape, trace_cape_to(p, full, ptop), 1e-6 * full.cape) << ptop;
    }
    // The whole profile: the same as the default layer.
    EXPECT_NEAR(cape(p, d, std::nullopt, 100.0).cape, full.cape, 1e-9);
}

TEST(SkewtParcel, CinAbove500HpaIsNotCounted) {
    auto s = skewt_fixtures::supercell();
    const Profile base = Profile::from_profile(skewt_fixtures::make(s));
    s.t[13] = 5.0;  // a warm layer at 450 hPa
    const Profile warm = Profile::from_profile(skewt_fixtures::make(s));
    const auto req = ParcelRequest::mixed_layer(100);
    const ParcelResult a = parcelx(base, define_parcel(base, req));
    const ParcelResult b = parcelx(warm, define_parcel(warm, req));
    EXPECT_LT(a.cin, 0.0);
    EXPECT_EQ(a.cin, b.cin);
    // The warm layer does stop the parcel: a second LFC above it.
    EXPECT_LT(b.cape, a.cape);
    EXPECT_LT(b.lfc_pres, 500.0);
}

TEST(SkewtParcel, MostUnstableAndMeans) {
    const Profile p = supercell();
    // Samples outside the profile: the bottom of the layer.
    EXPECT_EQ(most_unstable_level(p, 1100, 1050), 1100);
    EXPECT_EQ(most_unstable_level(p, 1000, 700), 1000);
    const auto [w, k] = mean_mixratio(p, 1000, 900);
    EXPECT_EQ(k, 101u);
    EXPECT_GT(w, mixratio(900, 17));
    EXPECT_LT(w, mixratio(1000, 22));
    EXPECT_EQ(mean_mixratio(p, 1100, 1050).second, 0u);
    EXPECT_TRUE(std::isnan(temp_lvl(p, 40.0)));
    EXPECT_NEAR(temp_lvl(p, 30.0), 1000.0, 1e-9);
    // A mean of the mixing ratio turned back into a dewpoint.
    EXPECT_NEAR(temp_at_mixratio(mixratio(850, 10), 850), 10.0, 0.15);
}

TEST(SkewtParcel, TemperatureLevelAcrossAMissingLevel) {
    auto s = skewt_fixtures::supercell();
    s.t[14] = -9999;  // 400 hPa, between -16 C (450) and -30 C (350)
    const Profile p = Profile::from_profile(skewt_fixtures::make(s));
    const double want = std::exp(std::log(450.0) + (4.0 / 14.0) * std::log(350.0 / 450.0));
    EXPECT_NEAR(temp_lvl(p, -20.0), want, 1e-9);
    const ParcelResult r = parcelx(p, define_parcel(p, ParcelRequest::surface()));
    EXPECT_NEAR(r.p_m20c, want, 1e-9);
    EXPECT_GT(r.cape_m20c, r.cape_m10c);
}

TEST(SkewtParcel, Dcape) {
    const Profile p = supercell();
    const DcapeResult d = dcape(p);
    EXPECT_GT(d.dcape, 500);
    EXPECT_LT(d.dcape, 2000);
    ASSERT_GE(d.pressure_trace.size(), 2u);
    EXPECT_EQ(d.pressure_trace.size(), d.temperature_trace.size());
    EXPECT_EQ(d.pressure_trace.front(), 1000.0);  // surface first
    for (std::size_t k = 1; k < d.pressure_trace.size(); ++k)
        EXPECT_LT(d.pressure_trace[k], d.pressure_trace[k - 1]);
    // The downdraft arrives colder than the surface air.
    EXPECT_LT(d.temperature_trace.front(), p.tmpc[0]);
}

TEST(SkewtParcel, EffectiveInflowLayer) {
    const Profile p = supercell();
    const auto [bot, top] = effective_inflow_layer(p, nullptr);
    EXPECT_EQ(bot, 1000);
    EXPECT_GT(top, 700);
    EXPECT_LT(top, bot);
    // Every level up to the top index passes: a bottom without a top.
    const Profile shallow =
        Profile::make({1000, 700, 400}, {0, 3000, 7000}, {30, 0, -40}, {25, -1, -45}, 0);
    const auto [b2, t2] = effective_inflow_layer(shallow, nullptr);
    EXPECT_EQ(b2, 1000);
    EXPECT_TRUE(std::isnan(t2));
    // No buoyant parcel: no layer.
    const Profile stable = Profile::make({1000, 900, 800, 700, 500, 300}, {0, 850, 1800, 2900, 5500, 9000},
                                         {0, 8, 6, 2, -15, -40}, {-20, -25, -30, -35, -45, -60}, 0);
    const auto [b3, t3] = effective_inflow_layer(stable, nullptr);
    EXPECT_TRUE(std::isnan(b3) && std::isnan(t3));
}

// A full lift of any level stands in for that level's early-stopped one in the
// inflow search without moving the layer: the same verdict at every level the
// search reaches, on perturbed soundings and under several thresholds.
TEST(SkewtParcel, EffectiveInflowLayerTakesFullLiftsInPlaceOfItsOwn) {
    std::mt19937 rng(20260);
    std::normal_distribution<double> dt(0.0, 2.0), dd(0.0, 4.0);
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    int layers = 0;
    for (int k = 0; k < 12; ++k) {
        auto s = skewt_fixtures::supercell();
        if (k > 0)
            for (std::size_t i = 0; i < s.t.size(); ++i) {
                s.t[i] += dt(rng);
                s.td[i] = std::min(s.td[i] + dd(rng), s.t[i]);
            }
        const Profile p = Profile::from_profile(skewt_fixtures::make(s));
        ParcelResult mu = cape(p, define_parcel(p, ParcelRequest::most_unstable(300.0)));
        mu.pres = kNaN;  // matches no level: every level lifts itself
        for (const auto& [cape_min, cin_min] : {std::pair{100.0, -250.0}, {500.0, -250.0}, {100.0, -25.0}}) {
            const auto [b0, t0] = effective_inflow_layer(p, &mu, cape_min, cin_min);
            layers += !std::isnan(b0);
            for (std::size_t i = 0; i < p.size(); ++i) {
                const ParcelResult full = parcelx(p, user(p.pres[i], p.tmpc[i], p.dwpc[i]));
                const auto [b1, t1] = effective_inflow_layer(p, &mu, cape_min, cin_min, &full);
                EXPECT_TRUE(same(b0, b1) && same(t0, t1))
                    << "sounding " << k << " level " << i << ": " << b0 << ".." << t0 << " vs " << b1 << ".." << t1;
            }
        }
    }
    EXPECT_GT(layers, 12);  // most cases have a layer to move
}

TEST(SkewtParcel, DegenerateProfiles) {
    // Missing dewpoints: no parcel can be defined, nothing fails.
    auto s = skewt_fixtures::supercell();
    for (auto& d : s.td) d = kNaN;
    const Profile dry = Profile::from_profile(skewt_fixtures::make(s));
    for (auto req : {ParcelRequest::surface(), ParcelRequest::mixed_layer(100), ParcelRequest::most_unstable(300),
                     ParcelRequest::surface_mean_moisture(100)}) {
        const ParcelResult r = parcelx(dry, define_parcel(dry, req));
        EXPECT_TRUE(std::isnan(r.cape)) << static_cast<int>(req.kind);
    }
    EXPECT_TRUE(std::isnan(dcape(dry).dcape));
    // Fewer than two levels, and a parcel start far outside the profile.
    const Profile one = Profile::make({1000}, {0}, {20}, {10}, 0);
    EXPECT_TRUE(std::isnan(parcelx(one, user(1000, 20, 10)).cape));
    const Profile p = supercell();
    const ParcelResult far = parcelx(p, user(1e30, 20, 10), 1e30, -1e30);
    EXPECT_EQ(far.pres, 1e30);
    EXPECT_THROW(Profile::make({1000, 900}, {0}, {1, 2}, {1, 2}, 0), std::invalid_argument);
}

}  // namespace
