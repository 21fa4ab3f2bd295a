// Element-wise basic rows straight from the file's single-precision values, on the widest
// vector unit the CPU has (chosen at the first call). Pressures in Pa (perturbation P and base
// PB), T the perturbation potential temperature (theta - 300 K), Q the vapour mixing ratio.
// Values agree with the scalar formulas in core/met/moisture.hpp to a few units in the last place.
#pragma once

#include <cstddef>

namespace wrf::simd {

// Relative humidity, percent.
void rh_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n);
// Equivalent potential temperature (Bolton), K.
void theta_e_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n);
// Wet-bulb temperature, K.
void twb_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n);
// Virtual temperature, K.
void tv_f32(const float* P, const float* PB, const float* T, const float* Q, double* out, std::size_t n);
// Dewpoint, degC.
void td_f32(const float* P, const float* PB, const float* Q, double* out, std::size_t n);
// Omega, Pa/s, with W on the staggered levels: point i averages W[i] and W[i + plane].
void omega_f32(const float* P, const float* PB, const float* T, const float* Q, const float* W, std::size_t plane,
               double* out, std::size_t n);

// The same from double-precision fields (full pressure, full theta, W at mass points), value for
// value what the float versions give for the same air, so every route to a row agrees to the bit.
// td_f64 takes p / p_div as the pressure in hPa: p_div 100 for Pa, 1 for hPa.
void td_f64(const double* p, double p_div, const double* q, double* out, std::size_t n);
void omega_f64(const double* p, const double* theta, const double* q, const double* w, double* out, std::size_t n);

// The vector target in use ("AVX3", "AVX2", "EMU128", ...).
const char* target_name();

}  // namespace wrf::simd
