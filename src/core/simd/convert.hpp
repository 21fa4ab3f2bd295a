// Byte-order conversion of raw reads on the widest vector unit the CPU has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wrf::simd {

// n big-endian IEEE floats at src to doubles.
void be_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n);
// n little-endian IEEE floats at src to doubles.
void le_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n);

}  // namespace wrf::simd
