// Absolute and potential vorticity on the staggered grid, and updraft helicity.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

Result<std::vector<double>> compute_avo(const WrfFile& f, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_pvo(const WrfFile& f, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_uhel(const WrfFile& f, std::size_t t, const ComputeOpts& opts);

namespace vort {

// Sizes and spacing of the vorticity grid; U and V sizes derive from the mass grid.
struct GridGeometry {
    std::size_t nx = 0, ny = 0, nz = 0;
    std::size_t nx_stag = 0, ny_stag = 0;
    std::size_t plane = 0, mass = 0, u_size = 0, v_size = 0, mu_size = 0, mv_size = 0;
    double dx = 0, dy = 0;

    static Result<GridGeometry> from_file(const WrfFile& f);
};

// The staggered winds, map factors and Coriolis parameter of one time step.
struct VorticityFields {
    std::vector<double> u, v, mapfac_u, mapfac_v, mapfac_m, f;

    Status validate(const GridGeometry& g) const;
};

// True when a*b overflows std::size_t.
bool grid_size_overflow(std::size_t a, std::size_t b);

Status expect_var_shape(const WrfFile& f, const std::string& name, const std::vector<std::size_t>& expected);
Result<VorticityFields> read_vorticity_fields(const WrfFile& f, std::size_t t, const GridGeometry& g);
Status validate_map_factors(const char* name, const std::vector<double>& m);

// Potential vorticity (PVU) from validated fields, full theta (K) and full pressure (Pa).
Result<std::vector<double>> wrf_potential_vorticity(const GridGeometry& g, const VorticityFields& fl,
                                                    const std::vector<double>& theta,
                                                    const std::vector<double>& p);

// Full theta and pressure at mass points: given fields, or T + 300 and P + PB of the raw ones.
struct ThetaPressure {
    const double *th = nullptr, *p = nullptr;
    const double *T = nullptr, *P = nullptr, *PB = nullptr;
    double theta(std::size_t m) const;
    double pressure(std::size_t m) const;
};

Result<std::vector<double>> potential_vorticity(const GridGeometry& g, const VorticityFields& fl,
                                                const ThetaPressure& tp, std::size_t theta_count,
                                                std::size_t p_count);

}  // namespace vort

}  // namespace wrf
