// Column operations on wind profiles: interpolation to a height, bulk shear,
// layer-mean winds, Bunkers storm motion and storm-relative helicity.
//
// Columns run from the ground upward: u, v (m/s), z (m AGL) and optionally p
// (any one unit per column). Arrays are read in step over their common
// length. Everything is pure, bounded and allocation-free.
#pragma once

#include <optional>
#include <span>

namespace wrf::met::wind {

using Column = std::span<const double>;

inline constexpr double kBunkersDeviation = 7.5;   // m/s
inline constexpr double kMeanLayerTop = 6000.0;    // m
inline constexpr double kLowLayerTop = 500.0;      // m
inline constexpr double kHighLayerBottom = 5500.0; // m
inline constexpr double kNpwShearFloor = 1e-10;    // m/s, no deviation below
inline constexpr double kPwShearFloor = 0.1;       // m/s, pressure-weighted means
inline constexpr int kMaxPressureSamples = 2500;

struct Wind {
    double u;
    double v;
};

struct SrhResult {
    double positive;  // m2/s2
    double negative;
    double total;
};

struct BunkersResult {
    Wind right;
    Wind left;
    Wind mean;  // 0-6 km
};

// Value at height x: clamped to the end values outside the column, linear
// inside. Nothing for an empty column or when no pair of levels brackets x
// (NaN heights).
std::optional<double> interp_at_height(Column values, Column z, double x);

// (u(top) - u(bottom), v(top) - v(bottom)). NaN with fewer than two levels.
Wind bulk_shear(Column u, Column v, Column z, double bottom, double top);

// Height-weighted (trapezoid) layer mean. NaN with fewer than two levels.
Wind mean_wind(Column u, Column v, Column z, double bottom, double top);

// Equal-weight mean of the two layer ends and the levels inside the layer;
// (0, 0) for an empty column.
Wind mean_wind_npw(Column u, Column v, Column z, double bottom, double top);

// Mean of u and v sampled every 1 pressure unit through the layer (at most
// 2500 samples); falls back to mean_wind_npw on columns that cannot be
// resampled, and gives (0, 0) for an invalid layer or column.
Wind mean_wind_npw_pressure_resampled(Column u, Column v, Column z, double bottom, double top, Column p);

// Bunkers right and left movers from resampled 0-6000, 0-500 and 5500-6000 m
// means.
BunkersResult bunkers_storm_motion_npw_pressure_resampled(Column u, Column v, Column z, Column p);

// Storm-relative helicity from the lowest level up to `top` metres for the
// storm motion (cu, cv).
SrhResult storm_relative_helicity(Column u, Column v, Column z, double top, double cu, double cv);

}  // namespace wrf::met::wind
