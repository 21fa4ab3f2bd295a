// Column moist thermodynamics for the grid parcel code: empirical fits in hPa
// and degrees Celsius, the Wobus moist-adiabat solver and wet-bulb values.
//
// Everything here is a pure function: no state, no allocation, no errors.
// Bad input (NaN, empty columns) flows through as NaN.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "core/constants.hpp"

namespace wrf::met::thermo {

using Column = std::span<const double>;

inline constexpr double kKappa = constants::kKappaBolton;      // Rd/cp
inline constexpr double kInvKappa = 3.5000003150000283;       // 1/0.28571426, not 3.5
inline constexpr double kZeroCelsius = constants::kZeroCelsius;  // K
inline constexpr double kRd = constants::kRdTabulated;         // J/(kg K), buoyancy integral
inline constexpr double kVirtualFactor = constants::kVirtualFactor;
inline constexpr double kCpThetaE = constants::kCpGlossary;    // J/(kg K), theta-e ranking only
inline constexpr double kReferencePressure = 1000.0;       // hPa

// Saturation vapour pressure over water (hPa) at t (degC), ninth-order fit. Generic so the
// batched parcel code can run it on vector lanes with the same arithmetic.
template <class T>
inline T vapor_pressure_of(T t) {
    const T p =
        0.99999683 +
        t * (-0.009082695 +
             t * (7.8736169e-05 +
                  t * (-6.111796e-07 +
                       t * (4.388418e-09 +
                            t * (-2.988388e-11 +
                                 t * (2.1874425e-13 +
                                      t * (-1.789232e-15 + t * (1.1112018e-17 + t * (-3.0994571e-20)))))))));
    const T p2 = p * p;
    const T p4 = p2 * p2;
    return 6.1078 / (p4 * p4);
}
inline double vapor_pressure(double t) { return vapor_pressure_of(t); }

// Mixing ratio (g/kg) at p (hPa) for t (degC); pass the dewpoint for the
// actual value, the temperature for the saturation value.
template <class T>
inline T mixing_ratio_of(T p, T t) {
    const T x = 0.02 * (t - 12.5 + 7500.0 / p);
    const T f = 1.0 + 4.5e-06 * p + 0.0014 * x * x;
    const T e = f * vapor_pressure_of(t);
    return 621.97 * e / (p - e);
}
inline double mixing_ratio(double p, double t) { return mixing_ratio_of(p, t); }

// Temperature (degC) at the lifting condensation level of (t, td).
inline double lcl_temperature(double t, double td) {
    const double s = t - td;
    return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-05 * s - 5.2e-06 * t));
}

// Potential temperature (K) of t (degC) at p (hPa).
inline double theta_k(double p, double t) {
    return (t + kZeroCelsius) * std::pow(kReferencePressure / p, kKappa);
}

// Pressure (hPa) of the lifting condensation level of the parcel (p, t, td).
inline double lcl_pressure(double p, double t, double td) {
    const double tlcl = lcl_temperature(t, td);
    return kReferencePressure * std::pow((tlcl + kZeroCelsius) / theta_k(p, t), kInvKappa);
}

// The Wobus function's two fits in x = t - 20 (degC), for t at most and above 20 degC.
// Generic so the lifts on vector lanes run the same arithmetic.
template <class T>
inline T wobus_cold_fit(T x) {
    const T q =
        1.0 + x * (-0.0088416605 +
                   x * (0.00014714143 + x * (-9.671989e-07 + x * (-3.2607217e-08 + x * (-3.8598073e-10)))));
    const T q2 = q * q;
    return 15.13 / (q2 * q2);
}
template <class T>
inline T wobus_warm_fit(T x) {
    const T r =
        1.0 + x * (0.0036182989 +
                   x * (-1.3603273e-05 +
                        x * (4.9618922e-07 +
                             x * (-6.1059365e-09 + x * (3.9401551e-11 + x * (-1.2588129e-13 + x * 1.668828e-16))))));
    const T r2 = r * r;
    return 29.93 / (r2 * r2) + 0.96 * x - 14.8;
}

// Wobus function (degC): the difference between the saturated and dry
// potential temperature of a saturated adiabat at temperature t.
inline double wobus(double t) {
    const double x = t - 20.0;
    return x <= 0.0 ? wobus_cold_fit(x) : wobus_warm_fit(x);
}

// Saturated-adiabat label of the parcel (p, t, td): its temperature (degC)
// at 1000 hPa on the moist adiabat through its LCL.
inline double theta_m(double p, double t, double td) {
    const double tlcl = lcl_temperature(t, td);
    const double plcl = lcl_pressure(p, t, td);
    const double theta_lcl = (tlcl + kZeroCelsius) * std::pow(kReferencePressure / plcl, kKappa) - kZeroCelsius;
    return theta_lcl - wobus(theta_lcl) + wobus(tlcl);
}

// Temperature (K) at which air at p (hPa) holds w (g/kg) at saturation.
inline double temperature_at_mixing_ratio(double w, double p) {
    const double v = std::log10(w * p / (622.0 + w));
    const double a = std::pow(10.0, 0.0915 * v) - 1.2035;
    return std::pow(10.0, 0.0498646455 * v + 2.4082965) - 7.07475 + 38.9114 * a * a;
}

// Virtual temperature (degC) of t (degC) with mixing ratio w (g/kg).
inline double virtual_temperature(double t, double w) {
    return (t + kZeroCelsius) * (1.0 + kVirtualFactor * w / 1000.0) - kZeroCelsius;
}

// Equivalent potential temperature (K) used to rank levels for the
// most-unstable parcel.
inline double theta_e_rank(double p, double t, double td) {
    const double w = mixing_ratio(p, td);
    const double tlcl = lcl_temperature(t, td);
    const double tlcl_k = tlcl + kZeroCelsius;
    const double plcl = lcl_pressure(p, t, td);
    const double theta_lcl_k = tlcl_k * std::pow(kReferencePressure / plcl, kKappa);
    const double lv = (2500.0 - 2.37 * tlcl) * 1000.0;
    return theta_lcl_k * std::exp((w / 1000.0) * lv / (kCpThetaE * tlcl_k));
}

// satlift with wobus(thm) supplied by the caller: a parcel lifted to many
// pressures pays for its label's Wobus value once. Same result as
// satlift(p, thm) when wobus_thm == wobus(thm).
inline double satlift_with(double p, double thm, double wobus_thm) {
    if (std::fabs(p - kReferencePressure) <= 0.001) return thm;
    const double pi = std::pow(p / kReferencePressure, kKappa);
    double t1 = (thm + kZeroCelsius) * pi - kZeroCelsius;
    double e1 = wobus(t1) - wobus_thm;
    if (std::fabs(e1) < 0.001) return t1 - e1;

    double rate = 1.0;
    double t2 = t1;
    double e2 = e1;
    for (int pass = 0; pass < 7; ++pass) {
        t2 = t1 - e1 * rate;
        e2 = (t2 + kZeroCelsius) / pi - kZeroCelsius;
        e2 += wobus(t2) - wobus(e2) - thm;
        const double de = e2 - e1;
        // A flat secant gives no new slope; t2 is the best estimate there is.
        if (de == 0.0) return t2;
        rate = (t2 - t1) / de;
        if (std::fabs(e2) < 0.001) break;
        t1 = t2;
        e1 = e2;
    }
    return t2 - e2 * rate;
}

// Temperature (degC) at p (hPa) on the saturated adiabat labelled thm (degC).
// Secant iteration, at most seven passes.
double satlift(double p, double thm);

// Wet-bulb temperature (degC) of (p hPa, t degC, td degC).
double wet_bulb_temperature(double p, double t, double td);

// Wet-bulb potential temperature (K).
double wet_bulb_potential_temperature(double p, double t, double td);

struct EnvValues {
    double t;
    double td;
};

// Environmental temperature and dewpoint at pressure x, interpolated in
// ln p between the first pair of levels that brackets x. Outside the column
// the nearest end is used: the lowest level below it, the highest level above
// it (and for NaN). An empty column gives NaN.
EnvValues get_env_at_pres(Column p, Column t, Column td, double x);

// Height at pressure x (ln p interpolation). Below the column: z[0]; above
// it: the last height; NaN pressure or an empty column: NaN.
double get_height_at_pres(Column p, Column z, double x);

}  // namespace wrf::met::thermo
