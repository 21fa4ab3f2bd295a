// Temperature from potential temperature and pressure the way wrf-python's
// single-precision pipeline gets it: the Exner factor (p / 1000 hPa)^(R/cp) in
// double precision from the float pressure, times the float theta, rounded
// to float.
#pragma once

#include <cstddef>

namespace wrf::met {

// float(double(theta) * pow(double(p_pa) / 100000, 287 / 1004.5)), bit for bit.
// A table-and-polynomial Exner factor decides the rounding whenever its error
// bound leaves only one float possible; otherwise pow() is called.
float temperature_f32(float theta, float p_pa);
// The same for n values; out may be theta.
void temperatures_f32(const float* theta, const float* p_pa, float* out, std::size_t n);

// The approximate Exner factor alone (NaN outside the range it covers), for tests.
double exner_approx(double x);

}  // namespace wrf::met
