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

// The vector target in use ("AVX3", "AVX2", "EMU128", ...).
const char* target_name();

}  // namespace wrf::simd
