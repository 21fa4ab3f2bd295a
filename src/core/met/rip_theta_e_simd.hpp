// Column passes of the RIP CAPE solver on the widest vector unit the CPU has
// (chosen at the first call): a quick screen of theta-e, the profile checks.
#pragma once

#include <cstddef>

namespace wrf::met {

// RIP's theta-e (K) of levels 0 .. n - 1 from temperature (K), pressure (hPa)
// and mixing ratio (kg/kg), to a relative error far below 1e-6; NaN where an
// input is outside 50 < t < 500 K, 1 < p < 2000 hPa, q < 0.1. Only a screen:
// the exact value is rip_theta_e's.
void rip_theta_e_screen(const double* t, const double* p, const double* q, double* out, std::size_t n);

// True when every level has finite p > 0, t > 0, -0.622 < q < 1 and finite z,
// with p falling and z rising from each level to the next; n >= 1.
bool rip_profile_ok(const double* p, const double* t, const double* q, const double* z, std::size_t n);

}  // namespace wrf::met
