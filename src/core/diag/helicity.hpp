// Storm-relative helicity, bulk shear, layer-mean wind and Bunkers storm
// motion on the grid.
//
// Wind columns are the 10-m wind at 0 m AGL followed by the destaggered model
// winds; where direction matters they are rotated to earth-relative
// components. The Bunkers stack (both movers and the 0-6 km mean) is kept in
// the file's per-time cache, one entry per storm-motion method.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

// Registry entries.
Result<std::vector<double>> compute_srh(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_srh1(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_srh3(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_effective_srh(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_bulk_shear(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_shear_0_1km(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_shear_0_6km(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mean_wind(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mean_wind_0_6km(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_bunkers_rm(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_bunkers_lm(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// Six grids (ny*nx each): right-mover u, v, left-mover u, v, 0-6 km mean u,
// v (m/s, earth-relative), held by reference to one shared array.
struct BunkersStack {
    Field data;
    std::size_t ncol = 0;

    std::span<const double> grid(std::size_t i) const { return {data->data() + i * ncol, ncol}; }
    std::span<const double> right_u() const { return grid(0); }
    std::span<const double> right_v() const { return grid(1); }
    std::span<const double> left_u() const { return grid(2); }
    std::span<const double> left_v() const { return grid(3); }
    std::span<const double> mean_u() const { return grid(4); }
    std::span<const double> mean_v() const { return grid(5); }
};

std::vector<double> pack_bunkers_stack(std::span<const double> rm_u, std::span<const double> rm_v,
                                       std::span<const double> lm_u, std::span<const double> lm_v,
                                       std::span<const double> mean_u, std::span<const double> mean_v);

// Bunkers movers and mean wind of every column; cached under
// "bunkers_stack_npw" (non-pressure-weighted) or "bunkers_stack_pw".
Result<BunkersStack> compute_bunkers_columns(const WrfFile& f, std::size_t t, std::optional<StormMotionMethod> method);

// SRH (m2/s2) from the surface to `depth` m AGL. Storm motion: `motion` when
// given; else the mover named by `motion_type` ("bunkers_rm", "bunkers_lm",
// "mean_wind") in every column; else the Bunkers right mover where the
// latitude is >= 0 and the left mover where it is negative.
Result<std::vector<double>> compute_srh_field(const WrfFile& f, std::size_t t, const std::optional<StormMotion>& motion,
                                              std::optional<StormMotionMethod> method, double depth,
                                              const std::optional<std::string>& motion_type = std::nullopt);

// Magnitude (m/s) of the wind difference between two heights AGL.
Result<std::vector<double>> compute_shear_field(const WrfFile& f, std::size_t t, double bottom, double top);

}  // namespace wrf
