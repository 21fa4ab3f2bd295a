// Byte-order conversion of raw reads on the widest vector unit the CPU has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wrf::simd {

// n big-endian IEEE floats at src to doubles.
void be_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n);
// n big-endian IEEE floats at src to floats, bit for bit.
void be_f32_to_f32(const std::uint8_t* src, float* out, std::size_t n);
// n little-endian IEEE floats at src to doubles.
void le_f32_to_f64(const std::uint8_t* src, double* out, std::size_t n);
// n little-endian IEEE floats still byte-shuffled (HDF5's shuffle filter: byte j of element e at
// planes[j * plane + e]) from element first on, to doubles: the unshuffle and the widening in
// one pass.
void le_shuffled_f32_to_f64(const std::uint8_t* planes, std::size_t plane, std::size_t first, double* out,
                            std::size_t n);

}  // namespace wrf::simd
