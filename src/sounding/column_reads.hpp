// The seven sounding fields at a few grid points, read column by column from the file.
//
// A sounding needs a handful of columns, not seven whole 3-D fields: this reads only the
// columns of the raw variables it uses and derives pressure, height, temperature, dewpoint,
// earth-relative winds and omega there with the arithmetic of the corresponding getvar rows,
// so the values are exactly those getvar gives at the same points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"

namespace wrf::sounding {

// Level-major values of the listed points: field[k * npoints + p].
struct PointFields {
    std::size_t nz = 0, npoints = 0;
    std::vector<double> pressure_hpa, height_m, temperature_c, dewpoint_c, u_ms, v_ms;
    std::vector<double> omega_pa_s;  // empty when omega cannot be computed
    bool earth_relative = true;
};

// True when the file has COSALPHA and SINALPHA, so earth-relative winds can be made.
bool has_map_rotation(const WrfFile& file);

// The fields at the points by column reads, or nothing when this file's layout is not the
// plain WRF one (odd shapes, missing variables): the caller then goes through getvar, which
// also reports the reason. Only for t < nt.
std::optional<PointFields> read_point_fields(const WrfFile& file, std::size_t t,
                                             const std::vector<std::pair<std::size_t, std::size_t>>& points);

}  // namespace wrf::sounding
