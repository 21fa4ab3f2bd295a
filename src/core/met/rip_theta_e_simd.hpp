// A quick screen of RIP's theta-e over a column's levels, on the widest vector
// unit the CPU has (chosen at the first call).
#pragma once

#include <cstddef>

namespace wrf::met {

// RIP's theta-e (K) of levels 0 .. n - 1 from temperature (K), pressure (hPa)
// and mixing ratio (kg/kg), to a relative error far below 1e-6; NaN where an
// input is outside 50 < t < 500 K, 1 < p < 2000 hPa, q < 0.1. Only a screen:
// the exact value is rip_theta_e's.
void rip_theta_e_screen(const double* t, const double* p, const double* q, double* out, std::size_t n);

}  // namespace wrf::met
