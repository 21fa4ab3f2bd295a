// Every parameter of one sounding, computed once: the record the sounding
// tables, summaries and renderers read.
//
// Conventions of ComputedParams:
// - Scalars are std::optional<double>: absent when not computable; a present
//   value is always finite. nan_or(x) gives NaN for an absent value.
// - Wind pairs (WindUV) are (u, v) in knots; a pair that could not be computed
//   is (NaN, NaN). wind_1km/wind_6km are (direction, speed) as DirSpd.
// - Parcels are full ParcelResults (NaN fields where undefined).
#pragma once

#include <cmath>
#include <optional>

#include "skewt/params/parcel.hpp"
#include "skewt/params/profile.hpp"

namespace wrf::skewt {

using OptF64 = std::optional<double>;

inline double nan_or(const OptF64& x) { return x ? *x : NAN; }

struct ComputedParams {
    parcel::ParcelResult sb_parcel;  // surface
    parcel::ParcelResult ml_parcel;  // mixed layer, 100 hPa
    parcel::ParcelResult mu_parcel;  // most unstable, 300 hPa search
    parcel::DcapeResult dcape;

    OptF64 eff_inflow_bottom;  // hPa
    OptF64 eff_inflow_top;     // hPa

    WindUV right_mover{NAN, NAN};  // Bunkers, kt
    WindUV left_mover{NAN, NAN};
    WindUV corfidi_upshear{NAN, NAN};
    WindUV corfidi_downshear{NAN, NAN};

    // Storm-relative helicity (m2/s2) with the right mover; the parts are NaN
    // when the total is absent.
    OptF64 srh_0_1km;
    double srh_0_1km_positive = NAN;
    double srh_0_1km_negative = NAN;
    OptF64 srh_0_3km;
    double srh_0_3km_positive = NAN;
    double srh_0_3km_negative = NAN;
    OptF64 effective_srh;

    WindUV shear_0_1km{NAN, NAN};  // kt, top minus surface
    WindUV shear_0_3km{NAN, NAN};
    WindUV shear_0_6km{NAN, NAN};
    WindUV shear_0_8km{NAN, NAN};
    // m/s, from the effective-layer base to half the MU equilibrium-level height above it.
    OptF64 effective_bulk_shear;
    WindUV mean_wind_0_6km{NAN, NAN};  // kt, pressure weighted

    OptF64 k_index;
    OptF64 total_totals;
    OptF64 vertical_totals;
    OptF64 cross_totals;
    OptF64 precip_water;            // inches
    OptF64 convective_temperature;  // C
    OptF64 max_temperature;         // C
    OptF64 lapse_0_3km;             // C/km
    OptF64 lapse_3_6km;
    OptF64 lapse_700_500;
    OptF64 lapse_850_500;
    OptF64 freezing_level;  // m above ground
    OptF64 wet_bulb_zero;   // m above ground

    OptF64 stp_fixed;
    OptF64 stp_cin;
    OptF64 scp;
    OptF64 ship;
    OptF64 tehi;
    OptF64 tts;
    OptF64 vtp_mod;
    OptF64 ehi_0_1km;
    OptF64 ehi_0_3km;

    OptF64 thetae_diff;      // K
    OptF64 mean_mixratio;    // g/kg
    OptF64 mean_rh;          // %
    OptF64 mean_rh_700_500;  // %
    OptF64 critical_angle;   // degrees

    DirSpd wind_1km{NAN, NAN};  // direction the wind comes from, kt
    DirSpd wind_6km{NAN, NAN};

    // Entraining-parcel slots, filled by the sounding assembly; NaN here.
    double sb_ecape = NAN, sb_ncape = NAN, sb_ecape_cape = NAN, sb_ecape_cin = NAN;
    double ml_ecape = NAN, ml_ncape = NAN, ml_ecape_cape = NAN, ml_ecape_cin = NAN;
    double mu_ecape = NAN, mu_ncape = NAN, mu_ecape_cape = NAN, mu_ecape_cin = NAN;
};

ComputedParams compute_all_params(const Profile& prof);

// The composites of compute_all_params: CAPE J/kg, SRH m2/s2, shear m/s,
// heights m, CIN J/kg. Absent unless every input is usable.
namespace composites {
OptF64 stp_fixed(OptF64 sbcape, OptF64 sb_lcl, OptF64 srh01, OptF64 shear06);
OptF64 stp_cin(OptF64 mlcape, OptF64 esrh, OptF64 ebwd, OptF64 ml_lcl, OptF64 mlcin);
OptF64 scp(OptF64 mucape, OptF64 esrh, OptF64 ebwd);
OptF64 ehi(OptF64 cape, OptF64 srh);
// tehi and tts are 0 for SB CIN < -200, ML CIN < -100 or ML LCL > 1700 m.
OptF64 tehi(OptF64 mlcape, OptF64 srh01, OptF64 ml_cape3, OptF64 shear06, OptF64 sbcin, OptF64 mlcin, OptF64 ml_lcl);
OptF64 tts(OptF64 mlcape, OptF64 srh01, OptF64 ml_cape3, OptF64 shear06, OptF64 sbcin, OptF64 mlcin, OptF64 ml_lcl);
}  // namespace composites

// C/km between two heights above ground (m), linear in height; NaN when the
// heights are within 1 m or not bracketed.
double lapse_rate_agl(const Profile& prof, double z1, double z2);

}  // namespace wrf::skewt
