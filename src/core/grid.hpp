// Grid helpers: destaggering onto mass points.
#pragma once

#include <cstddef>
#include <vector>

namespace wrf {

// Each function takes the staggered length on its own axis and the mass-grid lengths on the other
// axes; the input holds nz*ny*nx values with that one axis a point longer.
std::vector<double> destagger_x(const std::vector<double>& in, std::size_t nz, std::size_t ny, std::size_t nx_stag);
std::vector<double> destagger_y(const std::vector<double>& in, std::size_t nz, std::size_t ny_stag, std::size_t nx);
std::vector<double> destagger_z(const std::vector<double>& in, std::size_t nz_stag, std::size_t ny, std::size_t nx);

}  // namespace wrf
