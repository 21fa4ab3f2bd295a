// Parcel selection and the parcel buoyancy integral of the grid CAPE family:
// CAPE, CIN, LCL and LFC heights in one pass, and the equilibrium level.
//
// Columns run from the ground upward (index 0 lowest, pressure decreasing),
// in hPa, degC and m AGL. Everything is pure and bounded, so it can be called
// per column from parallel loops; a sub-column is just a subspan.
// cape_cin_core works on a copy of the column in per-thread storage that
// grows to the longest column seen, so a thread allocates only at its first
// (or a longer) column.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "core/met/thermo.hpp"

namespace wrf::met::thermo {

// Depths every caller uses (hPa).
inline constexpr double kMixedLayerDepth = 100.0;
inline constexpr double kMostUnstableDepth = 300.0;

struct ParcelStart {
    double p;   // hPa
    double t;   // degC
    double td;  // degC
};

enum class ParcelKind : std::uint8_t { Surface, MixedLayer, MostUnstable };

// "ml" and "mu" (exactly) select the mixed-layer and most-unstable parcels;
// any other text the surface parcel.
ParcelKind parcel_kind_from_text(std::string_view kind);

// Running buoyancy integral from the parcel start upward (J/kg), its smallest
// value so far and the pressure (hPa) where that was reached.
struct BuoyancyRunningIntegral {
    double total;
    double minimum;
    double p_minimum;
};

// The equilibrium level, the top of the highest buoyant layer at or above the LCL, found by
// walking the levels above the LCL upward with their buoyancy excess.
struct EquilibriumLevelSearch {
    double prev_p, prev_e, el;
    bool buoyant;

    EquilibriumLevelSearch(double plcl, double e_lcl)
        : prev_p(plcl), prev_e(e_lcl), el(e_lcl > 0.0 ? plcl : std::numeric_limits<double>::quiet_NaN()),
          buoyant(e_lcl > 0.0) {}

    void level(double p, double e) {
        if (e > 0.0) {
            el = p;
            buoyant = true;
        } else if (buoyant) {
            if (e == 0.0) {
                el = p;
            } else if (prev_e > 0.0) {
                el = p;
                if (prev_e * e < 0.0) el = prev_p - (p - prev_p) * prev_e / (e - prev_e);
            }
        }
        prev_p = p;
        prev_e = e;
    }
};

struct CapeCinResult {
    double cape;        // J/kg, >= 0
    double cin;         // J/kg, <= 0
    double lcl_height;  // m AGL
    double lfc_height;  // m AGL; NaN where the parcel is nowhere buoyant
};

struct ElResult {
    bool found = false;
    double p = std::numeric_limits<double>::quiet_NaN();  // hPa
    double t = std::numeric_limits<double>::quiet_NaN();  // environmental degC
};

// Mixed-layer parcel over the lowest `depth` hPa: mean theta and dewpoint,
// returned at the lowest level's pressure. An empty column gives NaN.
ParcelStart get_mixed_layer_parcel(Column p, Column t, Column td, double depth);

// Level of highest theta-e within `depth` hPa of the lowest level (the lowest
// of equal maxima). Level 0 when none ranks; NaN for an empty column.
ParcelStart get_most_unstable_parcel(Column p, Column t, Column td, double depth);

// Parcel minus environment virtual temperature (K) at pressure x, for a
// parcel with LCL pressure p_lcl, potential temperature theta (K), mixing
// ratio w0 (g/kg) below the LCL and saturated-adiabat label thm (degC).
double parcel_temperature_excess(Column p, Column t, Column td, double x, double p_lcl, double theta, double w0,
                                 double thm);

// Adds the buoyancy integral from pressure a up to pressure b (a > b) to r,
// in steps of at most about 10 hPa, splitting at a sign change.
void integrate_moist_pressure_range(Column p, Column t, Column td, double a, double b, double p_lcl, double theta,
                                    double w0, double thm, BuoyancyRunningIntegral& r);

// CAPE, CIN, LCL and LFC heights of one parcel. The column (p, t, td, z) is
// augmented below by the surface point (p0, t0, td0) at height 0. Pressures
// are taken as Pa when p0 > 2000, temperatures as K when t0 > 150. With
// use_top the integration stops at top_m metres AGL or the EL, whichever is
// lower.
CapeCinResult cape_cin_core(Column p, Column t, Column td, Column z, ParcelKind kind, double p0, double t0,
                            double td0, double ml_depth, double mu_depth, double top_m, bool use_top);
CapeCinResult cape_cin_core(Column p, Column t, Column td, Column z, std::string_view kind, double p0, double t0,
                            double td0, double ml_depth, double mu_depth, double top_m, bool use_top);

// Equilibrium level of the surface parcel lifted from level 0: the last
// downward crossing of parcel buoyancy above the LCL.
ElResult el(Column p, Column t, Column td);

// The same for `start` followed by the levels (p, t, td), read in place:
// equal to el() on the concatenated arrays. Dewpoints are used as given.
ElResult el(const ParcelStart& start, Column p, Column t, Column td);

}  // namespace wrf::met::thermo
