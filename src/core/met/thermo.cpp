#include "core/met/thermo.hpp"

#include <cmath>

#include "core/met/column_access.hpp"

namespace wrf::met::thermo {

double satlift(double p, double thm) {
    if (std::fabs(p - kReferencePressure) <= 0.001) return thm;
    const double pi = std::pow(p / kReferencePressure, kKappa);
    double t1 = (thm + kZeroCelsius) * pi - kZeroCelsius;
    double e1 = wobus(t1) - wobus(thm);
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

double wet_bulb_temperature(double p, double t, double td) { return satlift(p, theta_m(p, t, td)); }

double wet_bulb_potential_temperature(double p, double t, double td) { return theta_m(p, t, td) + kZeroCelsius; }

EnvValues get_env_at_pres(Column p, Column t, Column td, double x) {
    return detail::env_at_pres(detail::SpanColumn(p, t, td), x);
}

double get_height_at_pres(Column p, Column z, double x) {
    return detail::height_at_pres(detail::HeightColumn(p, z), x);
}

}  // namespace wrf::met::thermo
