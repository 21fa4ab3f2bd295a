// Grid-wide column drivers and element-wise composites shared by the
// helicity and severe-weather diagnostics.
//
// Grids are flat and row-major: a 3-D field holds nz * ny * nx values with x
// fastest, a 2-D field ny * nx. The drivers run one column per task on the
// OpenMP pool; each worker reuses one set of column buffers, and results are
// placed by column index.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/met/parcel.hpp"
#include "core/met/wind.hpp"

namespace wrf::met::composite {

using Column = std::span<const double>;
using Grid = std::span<const double>;

inline constexpr double kEhiDivisor = 160000.0;

// Linear value at height x, clamped to the end values; NaN for an empty
// column or where no pair of levels brackets x.
double interp_at_height(Column z, Column values, double x);

// Layer mean of (u, v) weighted by the pressure thickness of each step;
// (u, v) at the bottom when the layer has no pressure thickness.
wind::Wind pressure_weighted_layer_mean(Column z, Column u, Column v, double bottom, double top, Column p);

// Bunkers motion with pressure-weighted layer means (deviation applied only
// when the 0-500 m to 5500-6000 m shear exceeds 0.1 m/s).
wind::BunkersResult bunkers_pressure_weighted(Column u, Column v, Column z, Column p);

// Bunkers motion with equal-weight layer means (no pressure available).
wind::BunkersResult bunkers_npw(Column u, Column v, Column z);

// SRH (m2/s2) of one column from its lowest level to `depth` metres for the
// storm motion (cu, cv); 0 with fewer than two levels.
double column_srh(Column u, Column v, Column z, double depth, double cu, double cv);

// SRH grid (ny * nx) with each column's Bunkers mover as storm motion: the
// left mover where the latitude is negative, otherwise the right mover.
// Columns with decreasing heights are reversed first. `pressure` is used
// only when it holds nz*ny*nx values, `latitude` only with ny*nx values; an
// empty span means absent. Pressure-weighted Bunkers means.
std::vector<double> compute_srh_with_pressure_and_latitude(Grid u, Grid v, Grid z, double depth, Grid pressure,
                                                           Grid latitude, std::size_t nx, std::size_t ny,
                                                           std::size_t nz);

// The same with the resampled non-pressure-weighted Bunkers motion.
std::vector<double> compute_srh_with_npw_bunkers_and_latitude(Grid u, Grid v, Grid z, double depth, Grid pressure,
                                                              Grid latitude, std::size_t nx, std::size_t ny,
                                                              std::size_t nz);

// 2-D field at pressure `target` (ln p interpolation); NaN where the target
// is at or outside the column's pressure range.
std::vector<double> interp_to_pressure_level(Grid field, Grid pressure, double target, std::size_t nx,
                                             std::size_t ny, std::size_t nz);

// Energy-helicity index, element-wise cape * srh / 160000.
std::vector<double> compute_ehi(Grid cape, Grid srh);

// Supercell composite parameter without a CIN term, element-wise.
std::vector<double> compute_scp(Grid cape, Grid srh, Grid shear);

// Grids for the CAPE driver: model levels (nz*ny*nx) in hPa, degC, degC and
// m AGL, and the surface point (ny*nx) in hPa, degC, degC. Instead of td the
// water-vapour mixing ratio q (kg/kg) may be given (td left empty): each
// column's dewpoints are then derived as it is lifted, which spares a whole
// dewpoint grid.
struct CapeGridInput {
    Grid p, t, td, z;
    Grid sfc_p, sfc_t, sfc_td;
    std::size_t nx = 0, ny = 0, nz = 0;
    Grid q = {};
};

// cape_cin_core for every column (mixed-layer depth 100 hPa, most-unstable
// depth 300 hPa), with the height limit top_m when use_top is set. Columns
// stored top-down are reversed first. Result: CAPE, CIN, LCL height and LFC
// height grids, 4*ny*nx values in that order. Inputs shorter than their
// grid size give NaN levels, so those columns come out as undefined values,
// never as reads past the end.
std::vector<double> compute_cape_cin(const CapeGridInput& in, thermo::ParcelKind kind, double top_m, bool use_top);

// Writes column `column` (bottom first) of a 3-D array into out (up to nz
// values); entries outside the array are NaN.
void extract_column(Grid a, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t column,
                    std::span<double> out);

}  // namespace wrf::met::composite
