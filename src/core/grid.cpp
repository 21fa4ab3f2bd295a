/*
 * Averages each pair of neighbouring staggered points along one axis, giving values at the mass
 * points between them. The output is one shorter on that axis. Arrays are row-major [z][y][x].
 * Each loop runs under OpenMP only when the work exceeds 100000 points, so small grids stay
 * serial.
 */
#include "core/grid.hpp"

#include <cstdint>

namespace wrf {

std::vector<double> destagger_x(const std::vector<double>& in, std::size_t nz, std::size_t ny, std::size_t nx_stag) {
    // A zero staggered length returns an empty array, so nx_stag - 1 never wraps.
    if (nx_stag == 0) return {};
    const std::size_t nx = nx_stag - 1;
    std::vector<double> out(nz * ny * nx);
    const std::int64_t rows = static_cast<std::int64_t>(nz * ny);
#pragma omp parallel for schedule(static) if (rows * nx > 100000)
    for (std::int64_t r = 0; r < rows; ++r) {
        // Input rows are nx_stag long and output rows nx long, so the same row r is read and
        // written with different strides. Example: with nx_stag 4, a row gives (a0+a1)/2,
        // (a1+a2)/2 and (a2+a3)/2.
        const double* a = in.data() + r * nx_stag;
        double* o = out.data() + r * nx;
        for (std::size_t i = 0; i < nx; ++i) o[i] = 0.5 * (a[i] + a[i + 1]);
    }
    return out;
}

std::vector<double> destagger_y(const std::vector<double>& in, std::size_t nz, std::size_t ny_stag, std::size_t nx) {
    if (ny_stag == 0) return {};
    const std::size_t ny = ny_stag - 1;
    std::vector<double> out(nz * ny * nx);
    const std::int64_t rows = static_cast<std::int64_t>(nz * ny);
#pragma omp parallel for schedule(static) if (rows * nx > 100000)
    for (std::int64_t r = 0; r < rows; ++r) {
        // Output row r is level k, row j. An input level has ny_stag rows, so rows j and j+1 of
        // that level are averaged.
        const std::size_t k = static_cast<std::size_t>(r) / ny, j = static_cast<std::size_t>(r) % ny;
        const double* a = in.data() + (k * ny_stag + j) * nx;
        const double* b = a + nx;
        double* o = out.data() + r * nx;
        for (std::size_t i = 0; i < nx; ++i) o[i] = 0.5 * (a[i] + b[i]);
    }
    return out;
}

std::vector<double> destagger_z(const std::vector<double>& in, std::size_t nz_stag, std::size_t ny, std::size_t nx) {
    if (nz_stag == 0) return {};
    const std::size_t nz = nz_stag - 1, plane = ny * nx;
    std::vector<double> out(nz * plane);
    const std::int64_t n = static_cast<std::int64_t>(nz);
#pragma omp parallel for schedule(static) if (n * plane > 100000)
    // Averages level k with level k+1, which sits one plane further on.
    for (std::int64_t k = 0; k < n; ++k) {
        const double* a = in.data() + k * plane;
        const double* b = a + plane;
        double* o = out.data() + k * plane;
        for (std::size_t i = 0; i < plane; ++i) o[i] = 0.5 * (a[i] + b[i]);
    }
    return out;
}

}  // namespace wrf
