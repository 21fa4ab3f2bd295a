/*
 * Holds the fixed table of named variables and answers name lookups against it. Each row pairs a
 * lower-case canonical name and its aliases with a description, units, a compute function and an
 * is_3d flag. The rows live in one namespace-scope vector that is never changed after
 * construction. registry() hands out a view of that vector, and get_var_def returns a pointer to
 * one of its rows. Because both refer into the same storage, the view and the pointers stay valid
 * for the rest of the program and are never freed by callers. Rows with a null compute pointer are
 * still listed and still found by name, so any caller must test compute before calling it.
 */
#include "core/registry.hpp"

#include "core/diag/basic.hpp"
#include "core/diag/cape.hpp"
#include "core/diag/ecape.hpp"
#include "core/diag/helicity.hpp"
#include "core/diag/reflectivity.hpp"
#include "core/diag/vorticity.hpp"
#include "core/diag/strict_rip.hpp"
#include "core/text.hpp"

namespace wrf {

namespace {

// Rows whose compute function is null answer with "not available yet".
const std::vector<VarDef> kVars = {
    {"pressure", {}, "Full model pressure", "hPa", compute_pressure_hpa, true},
    {"pres", {"p", "pressure_pa"}, "Full model pressure", "Pa", compute_pressure, true},
    {"height", {"z", "height_msl"}, "Model height MSL", "m", compute_height, true},
    {"height_agl", {"z_agl"}, "Model height AGL", "m", compute_height_agl, true},
    {"geopt", {"geopotential"}, "Full geopotential", "m2/s2", compute_geopt, true},
    {"terrain", {"ter", "hgt"}, "Terrain height", "m", compute_terrain, false},
    {"t2", {"t2m", "temperature_2m"}, "2-m temperature", "K", compute_t2, false},
    {"tv2m", {"virtual_temperature_2m"}, "2-m virtual temperature", "K", compute_tv2m, false},
    {"temp", {"tk"}, "Temperature", "K", compute_temp, true},
    {"tc", {"temp_c"}, "Temperature in Celsius", "degC", compute_tc, true},
    {"theta", {"th", "potential_temperature"}, "Potential temperature", "K", compute_theta, true},
    {"ua", {"u_destag"}, "U-wind (destaggered)", "m/s", compute_ua, true},
    {"va", {"v_destag"}, "V-wind (destaggered)", "m/s", compute_va, true},
    {"wa", {"w_destag"}, "W-wind (destaggered)", "m/s", compute_wa, true},
    {"lat", {"xlat", "latitude"}, "Latitude", "degrees", compute_lat, false},
    {"lon", {"xlong", "longitude"}, "Longitude", "degrees", compute_lon, false},
    {"theta_e", {"eth"}, "Equivalent potential temperature", "K", compute_theta_e, true},
    {"tv", {"virtual_temperature"}, "Virtual temperature", "K", compute_tv, true},
    {"twb", {"wet_bulb"}, "Wet-bulb temperature", "K", compute_twb, true},
    {"td", {"dp", "dewpoint"}, "Dewpoint temperature", "degC", compute_td, true},
    {"rh", {"relative_humidity"}, "Relative humidity", "%", compute_rh, true},
    {"slp", {"sea_level_pressure", "mslp"}, "Sea-level pressure", "hPa", compute_slp, false},
    {"omega", {"vertical_velocity_pressure"}, "Vertical velocity in pressure coordinates", "Pa/s", compute_omega, true},
    {"pw", {"precipitable_water"}, "Precipitable water", "mm", compute_pw, false},
    {"rh2m", {"rh2", "relative_humidity_2m"}, "2-m relative humidity", "%", compute_rh2m, false},
    {"dp2m", {"td2", "td2m", "dewpoint_2m"}, "2-m dewpoint temperature", "degC", compute_dp2m, false},
    {"mixing_ratio", {"qvapor", "water_vapor_mixing_ratio"}, "Water vapor mixing ratio", "kg/kg", compute_mixing_ratio, true},
    {"specific_humidity", {"q"}, "Specific humidity", "kg/kg", compute_specific_humidity, true},
    {"sbcape", {"surface_based_cape"}, "Surface-based CAPE", "J/kg", compute_sbcape, false},
    {"sbcin", {"surface_based_cin"}, "Surface-based CIN", "J/kg", compute_sbcin, false},
    {"mlcape", {"mixed_layer_cape"}, "Mixed-layer CAPE", "J/kg", compute_mlcape, false},
    {"mlcin", {"mixed_layer_cin"}, "Mixed-layer CIN", "J/kg", compute_mlcin, false},
    {"mucape", {"most_unstable_cape"}, "Native SPC-style MUCAPE: max-theta-e level in the lowest 300 hPa", "J/kg", compute_mucape, false},
    {"mucin", {"most_unstable_cin"}, "Most-unstable CIN", "J/kg", compute_mucin, false},
    {"sb3cape", {"surface_based_3cape", "surface_based_0_3km_cape"}, "Surface-based CAPE in the lowest 3 km", "J/kg", compute_sb3cape, false},
    {"ml3cape", {"3cape", "mixed_layer_3cape", "mixed_layer_0_3km_cape"}, "Mixed-layer CAPE in the lowest 3 km", "J/kg", compute_ml3cape, false},
    {"mu3cape", {"most_unstable_3cape", "most_unstable_0_3km_cape"}, "Most-unstable CAPE in the lowest 3 km", "J/kg", compute_mu3cape, false},
    {"sb6cape", {"surface_based_6cape", "surface_based_0_6km_cape"}, "Surface-based CAPE in the lowest 6 km", "J/kg", compute_sb6cape, false},
    {"ml6cape", {"6cape", "mixed_layer_6cape", "mixed_layer_0_6km_cape"}, "Mixed-layer CAPE in the lowest 6 km", "J/kg", compute_ml6cape, false},
    {"mu6cape", {"most_unstable_6cape", "most_unstable_0_6km_cape"}, "Most-unstable CAPE in the lowest 6 km", "J/kg", compute_mu6cape, false},
    {"lcl", {"lcl_height"}, "Lifted condensation level height AGL", "m", compute_lcl, false},
    {"lfc", {"lfc_height"}, "Level of free convection height AGL", "m", compute_lfc, false},
    {"el", {"el_height", "equilibrium_level"}, "Equilibrium level height AGL", "m", compute_el, false},
    {"cape2d", {"cape_2d"}, "CAPE/CIN/LCL/LFC (backward-compat tuple)", "J/kg", compute_cape2d, false},
    {"cape3d", {"cape_3d"}, "3-D CAPE field", "J/kg", compute_cape3d, true},
    {"cape2d_wrfpython", {"cape_2d_wrfpython", "cape2d_ncar"}, "Strict NCAR wrf-python cape_2d [MCAPE, MCIN, LCL, LFC]", "J/kg", compute_cape2d_wrfpython, false},
    {"mcape_wrfpython", {"mcape_ncar"}, "Strict NCAR MCAPE: max theta-e below 3 km AGL with a 500 m pressure-weighted mean", "J/kg", compute_mcape_wrfpython, false},
    {"mcin_wrfpython", {"mcin_ncar"}, "Strict NCAR wrf-python maximum-parcel CIN magnitude", "J/kg", compute_mcin_wrfpython, false},
    {"lcl_wrfpython", {"lcl_ncar"}, "Strict NCAR wrf-python maximum-parcel LCL height AGL", "m", compute_lcl_wrfpython, false},
    {"lfc_wrfpython", {"lfc_ncar"}, "Strict NCAR wrf-python maximum-parcel LFC height AGL", "m", compute_lfc_wrfpython, false},
    {"cape3d_wrfpython", {"cape_3d_wrfpython", "cape3d_ncar"}, "Strict NCAR wrf-python levelwise [CAPE, CIN]", "J/kg", compute_cape3d_wrfpython, true},
    {"cape3d_only_wrfpython", {"cape_3d_only_wrfpython"}, "Strict NCAR wrf-python levelwise CAPE component", "J/kg", compute_cape3d_only_wrfpython, true},
    {"cin3d_wrfpython", {"cin_3d_wrfpython"}, "Strict NCAR wrf-python levelwise CIN component", "J/kg", compute_cin3d_wrfpython, true},
    {"wspd", {"wind_speed"}, "Wind speed", "m/s", compute_wspd, true},
    {"wdir", {"wind_direction"}, "Wind direction", "degrees", compute_wdir, true},
    {"uvmet", {"earth_rotated_wind"}, "U/V wind rotated to earth coordinates", "m/s", compute_uvmet, true},
    {"uvmet10", {"earth_rotated_wind_10m"}, "10-m U/V wind rotated to earth coordinates", "m/s", compute_uvmet10, false},
    {"wspd10", {"wind_speed_10m"}, "10-m wind speed", "m/s", compute_wspd10, false},
    {"wdir10", {"wind_direction_10m"}, "10-m wind direction", "degrees", compute_wdir10, false},
    {"srh1", {"srh_0_1km"}, "0-1 km storm-relative helicity (Bunkers)", "m2/s2", compute_srh1, false},
    {"srh3", {"srh_0_3km"}, "0-3 km storm-relative helicity (Bunkers)", "m2/s2", compute_srh3, false},
    {"srh", {"storm_relative_helicity", "helicity"}, "Storm-relative helicity (configurable depth, Bunkers)", "m2/s2", compute_srh, false},
    {"srh_wrfpython", {"srh_ncar", "srh_rip", "srh_wrfpython_rip"}, "Storm-relative helicity (strict NCAR wrf-python RIP algorithm)", "m2/s2", compute_srh_wrfpython, false},
    {"shear_0_1km", {"bulk_shear_1km", "shr01"}, "0-1 km bulk wind shear", "m/s", compute_shear_0_1km, false},
    {"shear_0_6km", {"bulk_shear_6km", "shr06"}, "0-6 km bulk wind shear", "m/s", compute_shear_0_6km, false},
    {"bunkers_rm", {"bunkers_right"}, "Bunkers right-moving supercell motion", "m/s", compute_bunkers_rm, false},
    {"bunkers_lm", {"bunkers_left"}, "Bunkers left-moving supercell motion", "m/s", compute_bunkers_lm, false},
    {"mean_wind_0_6km", {"mean_wind_6km"}, "0-6 km mean wind", "m/s", compute_mean_wind_0_6km, false},
    {"avo", {"absolute_vorticity"}, "Absolute vorticity", "10-5 s-1", compute_avo, true},
    {"pvo", {"potential_vorticity"}, "Potential vorticity", "PVU", compute_pvo, true},
    {"dbz", {"reflectivity"}, "Simulated reflectivity", "dBZ", compute_dbz, true},
    {"maxdbz", {"max_reflectivity", "composite_reflectivity", "mdbz"}, "Maximum (composite) reflectivity", "dBZ", compute_maxdbz, false},
    {"ctt", {"cloud_top_temperature"}, "Cloud-top temperature", "degC", compute_ctt, false},
    {"cloudfrac", {"cloud_fraction"}, "Cloud fraction (low/mid/high)", "%", compute_cloudfrac, false},
    {"uhel", {"updraft_helicity"}, "Updraft helicity", "m2/s2", compute_uhel, false},
    {"stp", {"significant_tornado_parameter"}, "Significant Tornado Parameter (fixed or effective via layer_type)", "dimensionless", nullptr, false},  // composites: compute_stp_generic
    {"stp_fixed", {}, "STP fixed-layer (Varnholt et al. 2003)", "dimensionless", nullptr, false},  // composites: compute_stp
    {"stp_effective", {"stp_eff"}, "STP effective-layer", "dimensionless", nullptr, false},  // composites: compute_stp_effective
    {"scp", {"supercell_composite_parameter"}, "Supercell Composite Parameter (effective SRH + EBWD)", "dimensionless", nullptr, false},  // composites: compute_scp
    {"ehi", {"energy_helicity_index"}, "Energy-Helicity Index", "dimensionless", nullptr, false},  // composites: compute_ehi
    {"ecape_scp", {"entraining_scp", "experimental_ecape_scp"}, "Experimental SCP analog using ECAPE for the buoyancy term", "dimensionless", nullptr, false},  // composites: compute_ecape_scp
    {"ecape_ehi", {"entraining_ehi", "experimental_ecape_ehi"}, "Experimental EHI analog using ECAPE for the buoyancy term", "dimensionless", nullptr, false},  // composites: compute_ecape_ehi
    {"tehi", {"tornadic_0_1km_ehi"}, "SPC beta Tornadic 0-1 km EHI", "dimensionless", nullptr, false},  // composites: compute_tehi
    {"tts", {"tornadic_tilting_stretching", "tornadic_tilting_and_stretching"}, "SPC beta Tornadic Tilting and Stretching", "dimensionless", nullptr, false},  // composites: compute_tts
    {"vtp_mod", {"modified_violent_tornado_parameter"}, "Modified Violent Tornado Parameter", "dimensionless", nullptr, false},  // composites: compute_vtp_mod
    {"critical_angle", {"crit_angle"}, "Critical angle", "degrees", nullptr, false},  // composites: compute_critical_angle
    {"ship", {"significant_hail_parameter"}, "Significant Hail Parameter", "dimensionless", nullptr, false},  // composites: compute_ship
    {"bri", {"bulk_richardson_number"}, "Bulk Richardson Number", "dimensionless", nullptr, false},  // composites: compute_bri
    {"dcape", {"downdraft_cape"}, "Downdraft CAPE", "J/kg", nullptr, false},  // indices: compute_dcape
    {"dcp", {"derecho_composite_parameter"}, "Derecho Composite Parameter", "dimensionless", nullptr, false},  // composites: compute_dcp
    {"wndg", {"wind_damage_parameter"}, "Wind Damage Parameter", "dimensionless", nullptr, false},  // composites: compute_wndg
    {"esp", {"enhanced_stretching_potential"}, "Enhanced Stretching Potential", "dimensionless", nullptr, false},  // composites: compute_esp
    {"mmp", {"mcs_maintenance_probability"}, "MCS Maintenance Probability", "dimensionless", nullptr, false},  // composites: compute_mmp
    {"lapse_rate_700_500", {"lr75"}, "700-500 hPa lapse rate", "degC/km", nullptr, false},  // indices: compute_lapse_rate_700_500
    {"lapse_rate_0_3km", {"lr03"}, "0-3 km AGL lapse rate", "degC/km", nullptr, false},  // indices: compute_lapse_rate_0_3km
    {"freezing_level", {"fzlev"}, "Freezing level height AGL", "m", nullptr, false},  // indices: compute_freezing_level
    {"wet_bulb_0", {"wb0", "wet_bulb_zero"}, "Wet-bulb zero height AGL", "m", nullptr, false},  // indices: compute_wet_bulb_0
    {"k_index", {"kindex"}, "K Index", "dimensionless", nullptr, false},  // indices: compute_k_index
    {"total_totals", {"totals_totals", "t_totals", "tot_tots"}, "Total Totals Index", "dimensionless", nullptr, false},  // indices: compute_total_totals
    {"mean_mixr", {"mean_mixing_ratio", "low_level_mean_mixr"}, "Mean mixing ratio in the lowest 100 hPa", "g/kg", nullptr, false},  // indices: compute_mean_mixr
    {"low_rh", {"low_level_rh", "mean_low_rh"}, "Mean RH in the lowest 100 hPa", "%", nullptr, false},  // indices: compute_low_rh
    {"mid_rh", {"mid_level_rh", "mean_mid_rh"}, "Mean RH from 700-500 hPa", "%", nullptr, false},  // indices: compute_mid_rh
    {"dgz_rh", {"dendritic_growth_zone_rh"}, "Mean RH through the dendritic growth zone", "%", nullptr, false},  // indices: compute_dgz_rh
    {"lcl_temp", {"lcl_temperature"}, "LCL temperature", "degC", nullptr, false},  // indices: compute_lcl_temp
    {"convective_temp", {"conv_t", "convt"}, "Convective temperature", "degC", nullptr, false},  // indices: compute_convective_temp
    {"max_temp", {"forecast_max_temp", "maxt"}, "Forecast maximum surface temperature", "degC", nullptr, false},  // indices: compute_max_temp
    {"theta_w", {"wet_bulb_potential_temperature"}, "Wet-bulb potential temperature", "K", nullptr, true},  // indices: compute_theta_w
    {"fosberg", {"fwi", "fosberg_fire_weather_index"}, "Fosberg Fire Weather Index", "dimensionless", nullptr, false},  // indices: compute_fosberg
    {"haines", {"haines_index"}, "Haines Index", "dimensionless", nullptr, false},  // indices: compute_haines
    {"hdw", {"hot_dry_windy"}, "Hot-Dry-Windy Index", "dimensionless", nullptr, false},  // indices: compute_hdw
    {"cape", {}, "CAPE (configurable parcel_type or custom parcel, supports top_m)", "J/kg", compute_cape_generic, false},
    {"cin", {}, "CIN (configurable parcel_type or custom parcel, supports top_m)", "J/kg", compute_cin_generic, false},
    {"effective_inflow", {"eff_inflow", "effective_inflow_layer"}, "Effective inflow layer base/top heights AGL", "m", compute_effective_inflow_layer, false},
    {"effective_cape", {"eff_cape"}, "MUCAPE within effective inflow layer", "J/kg", compute_effective_inflow_cape, false},
    {"ecape", {"entraining_cape"}, "Entraining CAPE from plumeline", "J/kg", compute_ecape, false},
    {"ncape", {"normalized_cape"}, "Normalized CAPE from plumeline", "J/kg", compute_ncape, false},
    {"ecape_cape", {"entraining_parcel_cape"}, "Entraining parcel CAPE from plumeline", "J/kg", compute_ecape_cape, false},
    {"ecape_cin", {"ecin", "entraining_parcel_cin"}, "Entraining parcel CIN from plumeline", "J/kg", compute_ecape_cin, false},
    {"ecape_lfc", {"entraining_parcel_lfc"}, "Entraining parcel LFC from plumeline", "m", compute_ecape_lfc, false},
    {"ecape_el", {"entraining_parcel_el"}, "Entraining parcel EL from plumeline", "m", compute_ecape_el, false},
    {"effective_srh", {"srh_eff", "eff_srh"}, "SRH over effective inflow layer (Bunkers)", "m2/s2", compute_effective_srh, false},
    {"ebwd", {"effective_bulk_wind_difference", "effective_bulk_shear"}, "Effective bulk wind difference", "m/s", nullptr, false},  // composites: compute_effective_bulk_wind_difference
    {"bulk_shear", {"shear"}, "Bulk wind shear (configurable bottom_m / top_m)", "m/s", compute_bulk_shear, false},
    {"mean_wind", {}, "Mean wind (configurable bottom_m / top_m)", "m/s", compute_mean_wind, false},
    {"lapse_rate", {"lr"}, "Lapse rate (configurable bottom_m / top_m, use_virtual)", "degC/km", nullptr, false},  // indices: compute_lapse_rate
};

}  // namespace

// The const vector converts implicitly to a span over its own storage, so no rows are copied. The
// span lists every row in table order, including those whose compute is null.
std::span<const VarDef> registry() { return kVars; }

// Returns a non-owning pointer into kVars, or nullptr. The search is a linear walk over every row
// and its aliases, which is fine for a table of this size.
const VarDef* get_var_def(std::string_view name) {
    // Every name and alias in the table is written in lower case, so lower-casing only the query
    // is enough to make the match case-insensitive. For example, "MSLP" becomes "mslp", which
    // matches an alias of the slp row. The owned string outlives the loop, and each string_view in
    // the table compares against it by content.
    const std::string q = utf8_lower(name);
    // The first row in table order that matches wins. Within a row the canonical name is tested
    // before its aliases, but an alias on an earlier row beats the canonical name of a later row.
    // A name repeated across rows would therefore always resolve to the earlier row.
    for (const auto& row : kVars) {
        if (row.name == q) return &row;
        for (const auto& a : row.aliases)
            if (a == q) return &row;
    }
    // A null result means the text matched no name or alias at all. A row that exists but has no
    // compute function is returned as a valid pointer, so "unknown variable" and "not available
    // yet" stay distinguishable to the caller.
    return nullptr;
}

}  // namespace wrf
