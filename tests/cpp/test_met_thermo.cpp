// Moist-thermodynamic formulas, the moist-adiabat solver and the column
// searches of the grid parcel code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/met/thermo.hpp"

namespace {

using namespace wrf::met::thermo;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MetThermo, FormulasAtHandCheckedPoints) {
    // 0 degC: the polynomial is 0.99999683 there, so e = 6.1078 / 0.99999683^8.
    EXPECT_NEAR(vapor_pressure(0.0), 6.1078 / std::pow(0.99999683, 8), 1e-12);
    // Tabulated saturation vapour pressure over water: 23.39 hPa at 20 degC, 2.86 at -10 degC.
    EXPECT_NEAR(vapor_pressure(20.0), 23.39, 0.03);
    EXPECT_NEAR(vapor_pressure(-10.0), 2.865, 0.01);
    // Saturation mixing ratio over water at 1000 hPa, 20 degC, with the enhancement factor of
    // moist air: 14.95 g/kg (Smithsonian tables).
    EXPECT_NEAR(mixing_ratio(1000.0, 20.0), 14.95, 0.05);
    // A saturated parcel condenses where it is.
    EXPECT_DOUBLE_EQ(lcl_temperature(15.0, 15.0), 15.0);
    EXPECT_NEAR(lcl_pressure(850.0, 15.0, 15.0), 850.0, 1e-6);
    // Rule of thumb: the LCL temperature drops about 0.2 K per K of dewpoint depression.
    EXPECT_NEAR(lcl_temperature(30.0, 20.0), 30.0 - 10.0 * 1.24, 0.3);
    EXPECT_DOUBLE_EQ(theta_k(1000.0, 20.0), 293.15);
    EXPECT_NEAR(theta_k(500.0, -20.0), 253.15 * std::pow(2.0, 0.28571426), 1e-9);
    // Wobus function at 20 degC is its anchor value 15.13.
    EXPECT_DOUBLE_EQ(wobus(20.0), 15.13);
    // A saturated parcel at 1000 hPa is its own saturated-adiabat label.
    EXPECT_NEAR(theta_m(1000.0, 18.0, 18.0), 18.0, 1e-6);
    // temperature_at_mixing_ratio inverts mixing_ratio (different fits, about 0.1 K apart).
    for (double td : {-30.0, -5.0, 10.0, 25.0}) {
        EXPECT_NEAR(temperature_at_mixing_ratio(mixing_ratio(900.0, td), 900.0) - 273.15, td, 0.3) << td;
    }
    EXPECT_NEAR(virtual_temperature(20.0, 10.0), 293.15 * 1.0061 - 273.15, 1e-12);
}

TEST(MetThermo, SatliftFollowsTheMoistAdiabat) {
    // Label unchanged at exactly 1000 hPa.
    EXPECT_EQ(satlift(1000.0, 23.456), 23.456);
    // MetPy's integrated pseudo-adiabat from 20 degC at 1000 hPa: 13.98 at 850, 6.37 at 700,
    // -8.48 at 500. The Wobus fit is good to a few tenths of a kelvin in this range.
    EXPECT_NEAR(satlift(850.0, 20.0), 13.98, 0.4);
    EXPECT_NEAR(satlift(700.0, 20.0), 6.37, 0.4);
    EXPECT_NEAR(satlift(500.0, 20.0), -8.48, 0.5);
    // Round trip: the label of the lifted state is the label itself.
    for (double p : {950.0, 700.0, 400.0, 250.0}) {
        const double t = satlift(p, 22.0);
        EXPECT_NEAR(theta_m(p, t, t), 22.0, 0.02) << p;
    }
}

TEST(MetThermo, SatliftIsBoundedOnBadInput) {
    EXPECT_TRUE(std::isnan(satlift(kNaN, 20.0)));
    EXPECT_TRUE(std::isnan(satlift(500.0, kNaN)));
    // Far outside the fits the iteration still stops after its seven passes.
    (void)satlift(1.0, 200.0);
    (void)satlift(5000.0, -150.0);
    (void)satlift(-10.0, 20.0);
}

TEST(MetThermo, WetBulb) {
    // Saturated air: wet bulb = temperature; wet-bulb potential temperature is the label in K.
    EXPECT_NEAR(wet_bulb_temperature(900.0, 12.0, 12.0), 12.0, 0.01);
    EXPECT_NEAR(wet_bulb_potential_temperature(1000.0, 18.0, 18.0), 291.15, 1e-6);
    // MetPy (normand's rule with its moist adiabat): 21.32, 19.51, 17.74 degC for these three
    // levels of the Weisman-Klemp sounding. The LCL fits differ slightly: 0.3 K.
    const double p[] = {1000.0, 944.2247, 890.8750};
    const double t[] = {26.85, 22.7674, 18.9706};
    const double td[] = {19.0383, 18.1221, 17.2001};
    const double metpy[] = {21.32, 19.51, 17.74};
    for (int i = 0; i < 3; ++i) {
        const double tw = wet_bulb_temperature(p[i], t[i], td[i]);
        EXPECT_NEAR(tw, metpy[i], 0.3) << i;
        EXPECT_GT(tw, td[i]);
        EXPECT_LT(tw, t[i]);
        EXPECT_NEAR(wet_bulb_potential_temperature(p[i], t[i], td[i]) - 273.15, theta_m(p[i], t[i], td[i]), 1e-12);
    }
}

struct EnvCase {
    const char* name;
    double x;
    double t;
    double td;
};

TEST(MetThermo, EnvAtPressure) {
    const std::vector<double> p = {1000.0, 900.0, 900.0, 500.0};
    const std::vector<double> t = {20.0, 10.0, 8.0, -20.0};
    const std::vector<double> td = {15.0, 5.0, 4.0, -30.0};
    // ln p weight of 700 hPa between 900 and 500.
    const double f = std::log(700.0 / 900.0) / std::log(500.0 / 900.0);
    const double fa = std::log(950.0 / 1000.0) / std::log(900.0 / 1000.0);
    const EnvCase cases[] = {
        {"at the ground", 1000.0, 20.0, 15.0},
        {"ln p interpolation", 950.0, 20.0 - 10.0 * fa, 15.0 - 10.0 * fa},
        {"first bracketing pair wins", 900.0, 10.0, 5.0},
        {"upper layer", 700.0, 8.0 - 28.0 * f, 4.0 - 34.0 * f},
        {"top level", 500.0, -20.0, -30.0},
        {"above the column: highest level", 300.0, -20.0, -30.0},
        {"NaN: highest level", kNaN, -20.0, -30.0},
        // Below the ground the lowest level is used, not the highest: a saturated
        // parcel's LCL may lie a rounding error below the surface.
        {"below the column: lowest level", 1000.0000001, 20.0, 15.0},
    };
    for (const auto& c : cases) {
        const EnvValues e = get_env_at_pres(p, t, td, c.x);
        EXPECT_NEAR(e.t, c.t, 1e-12) << c.name;
        EXPECT_NEAR(e.td, c.td, 1e-12) << c.name;
    }
    const EnvValues empty = get_env_at_pres({}, {}, {}, 900.0);
    EXPECT_TRUE(std::isnan(empty.t) && std::isnan(empty.td));
}

TEST(MetThermo, HeightAtPressure) {
    const std::vector<double> p = {1000.0, 850.0, 500.0};
    const std::vector<double> z = {0.0, 1500.0, 5500.0};
    const double f = std::log(700.0 / 850.0) / std::log(500.0 / 850.0);
    struct {
        const char* name;
        double x;
        double z;
    } const cases[] = {
        {"inside", 700.0, 1500.0 + 4000.0 * f},
        {"level", 850.0, 1500.0},
        {"below the column", 1020.0, 0.0},
        {"above the column", 100.0, 5500.0},
        {"NaN", kNaN, kNaN},
    };
    for (const auto& c : cases) {
        const double got = get_height_at_pres(p, z, c.x);
        if (std::isnan(c.z)) {
            EXPECT_TRUE(std::isnan(got)) << c.name;
        } else {
            EXPECT_NEAR(got, c.z, 1e-9) << c.name;
        }
    }
    EXPECT_TRUE(std::isnan(get_height_at_pres({}, {}, 900.0)));
}

}  // namespace
