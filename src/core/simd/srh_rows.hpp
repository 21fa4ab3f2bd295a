// RIP storm-relative helicity of one row of columns on the widest vector unit the CPU has. Lanes
// run across columns; each column goes through the same double operations in the same order as
// its own scalar loop would (no fused multiply-adds), so results are bit for bit the scalar ones.
#pragma once

#include <cstddef>

namespace wrf::simd {

// Staggered single-precision inputs of one time: U (nz, ny, nx + 1), V (nz, ny + 1, nx),
// PH and PHB (nz + 1, ny, nx).
struct SrhRipInputs {
    const float* u;
    const float* v;
    const float* ph;
    const float* phb;
    std::size_t nz, ny, nx;
};

// Per-column results of the level pass over row j, every array nx long except u and v
// (destaggered winds, level k of column i at k * nx + i, nz * nx long).
struct SrhRipLayers {
    float* u;
    float* v;
    double* ok;    // 1 when the column is usable so far, else 0
    double* ktop;  // the first level above depth (the helicity sum's last level)
    double* sdh;   // the 3-10 km layer depth and its height-weighted wind sums
    double* su;
    double* sv;
};

// Winds and mass-level heights (single precision, as the peer forms them), the finite and rising
// checks over the whole column, the 3 km / depth / 10 km levels and the 3-10 km mean wind sums,
// in one pass up the levels. nz >= 2.
void srh_rip_layers(const SrhRipInputs& in, std::size_t j, const double* ter, double depth, const SrhRipLayers& r);

// Helicity of each column from its storm motion (cu, cv) over the layers up to level ktop,
// rounded to single precision; a column with ktop < 0 gives 0.
void srh_rip_helicity(const float* u, const float* v, std::size_t nx, const double* ktop, const double* cu,
                      const double* cv, double* out);

}  // namespace wrf::simd
