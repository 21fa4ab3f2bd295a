/*
 * Out-of-line thermo entry points: satlift computes its label's Wobus value once and hands it to
 * satlift_with, both wet-bulb values start from theta_m, and the column lookups wrap their spans
 * in detail adapters.
 */
#include "core/met/thermo.hpp"

#include <cmath>

#include "core/met/column_access.hpp"

namespace wrf::met::thermo {

double satlift(double p, double thm) { return satlift_with(p, thm, wobus(thm)); }

double wet_bulb_temperature(double p, double t, double td) { return satlift(p, theta_m(p, t, td)); }

double wet_bulb_potential_temperature(double p, double t, double td) { return theta_m(p, t, td) + kZeroCelsius; }

EnvValues get_env_at_pres(Column p, Column t, Column td, double x) {
    return detail::env_at_pres(detail::SpanColumn(p, t, td), x);
}

double get_height_at_pres(Column p, Column z, double x) {
    return detail::height_at_pres(detail::HeightColumn(p, z), x);
}

}  // namespace wrf::met::thermo
