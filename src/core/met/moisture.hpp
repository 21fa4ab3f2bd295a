// Moisture helpers of the grid diagnostics (p in hPa, T in degC, q a mixing ratio in kg/kg).
#pragma once

#include <algorithm>
#include <cmath>

namespace wrf {

// Magnus saturation vapour pressure, hPa.
inline double sat_vapor_pressure(double t_c) { return 6.112 * std::exp(17.67 * t_c / (t_c + 243.5)); }

// Vapour pressure from a mixing ratio clamped at zero, hPa.
inline double vapor_pressure(double p_hpa, double q) {
    const double qp = std::max(q, 0.0);
    return p_hpa * qp / (0.622 + qp);
}

// Dewpoint, degC; the vapour pressure is floored at 0.001 hPa so dry air stays finite.
inline double dewpoint_from_log_vapor_pressure(double l) { return (243.5 * l - 440.8) / (19.48 - l); }
inline double dewpoint_from_vapor_pressure(double e_hpa) {
    return dewpoint_from_log_vapor_pressure(std::log(std::max(e_hpa, 0.001)));
}

// Relative humidity in percent, bounded to [0, 100].
inline double relative_humidity(double p_hpa, double t_c, double q) {
    const double es = sat_vapor_pressure(t_c);
    const double qs = 0.622 * es / (p_hpa - 0.378 * es);
    return 100.0 * std::min(std::max(std::max(q, 0.0) / qs, 0.0), 1.0);
}

// Equivalent potential temperature (K), Bolton's formula with fewer transcendental calls: the
// dewpoint is rebuilt from e1 by inverting Magnus, so es(Td) is e1 itself, and the two powers
// and the exponential fold into one exponential of a sum of logarithms. Same mathematics,
// last-bit rounding only.
inline double theta_e_bolton(double pp, double T, double q) {
    // Dry or slightly negative vapour (advection undershoot) takes the dry limit, theta, as
    // wrf-python does, instead of the NaN of log(0).
    const double e = vapor_pressure(pp, std::max(q, 1e-15));
    // e1 = min(e, es): ln(es / 6.112) is Magnus' exponent itself, so es needs an
    // exponential only where the air is saturated.
    const double ls = 17.67 * T / (T + 243.5);
    double l = std::log(e / 6.112), e1 = e;
    if (!(l < ls)) {
        l = ls;
        e1 = 6.112 * std::exp(ls);
    }
    const double td = 243.5 * l / (17.67 - l);
    const double tk = T + 273.15, tdk = td + 273.15;
    const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    const double r = 0.62197 * e1 / (pp - e1);
    return tk * std::exp(0.28571426 * std::log(1000.0 / (pp - e1)) + 0.28 * r * std::log(tk / tl) +
                         (3036.0 / tl - 1.78) * r * (1.0 + 0.448 * r));
}

}  // namespace wrf
