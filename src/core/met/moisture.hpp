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
inline double dewpoint_from_vapor_pressure(double e_hpa) {
    const double l = std::log(std::max(e_hpa, 0.001));
    return (243.5 * l - 440.8) / (19.48 - l);
}

// Relative humidity in percent, bounded to [0, 100].
inline double relative_humidity(double p_hpa, double t_c, double q) {
    const double es = sat_vapor_pressure(t_c);
    const double qs = 0.622 * es / (p_hpa - 0.378 * es);
    return 100.0 * std::min(std::max(std::max(q, 0.0) / qs, 0.0), 1.0);
}

}  // namespace wrf
