"""What the result of each variable looks like: its aliases and its component axis.

The aliases mirror the registry of the compiled module (src/core/registry.cpp;
a test keeps the two in step); they are needed here because the module reports
descriptions and units under the canonical names only.
"""

# Variables with a leading component axis: (dimension name, labels), named as
# wrf-python names them where it has the same variable.
_UV = ("u_v", ["u", "v"])
COMPONENTS = {
    "cape2d": ("mcape_mcin_lcl_lfc", ["mcape", "mcin", "lcl", "lfc"]),
    "cape2d_wrfpython": ("mcape_mcin_lcl_lfc", ["mcape", "mcin", "lcl", "lfc"]),
    "cape3d_wrfpython": ("cape_cin", ["cape", "cin"]),
    "uvmet": _UV,
    "uvmet10": _UV,
    "bunkers_rm": _UV,
    "bunkers_lm": _UV,
    "mean_wind_0_6km": _UV,
    "mean_wind": _UV,
    "cloudfrac": ("low_mid_high", ["low", "mid", "high"]),
    "effective_inflow": ("base_top", ["base", "top"]),
}

_ALIASES = {
    "absolute_vorticity": "avo", "bulk_richardson_number": "bri", "shear": "bulk_shear",
    "bunkers_left": "bunkers_lm", "bunkers_right": "bunkers_rm", "cape_2d": "cape2d",
    "cape2d_ncar": "cape2d_wrfpython", "cape_2d_wrfpython": "cape2d_wrfpython",
    "cape_3d": "cape3d", "cape_3d_only_wrfpython": "cape3d_only_wrfpython",
    "cape3d_ncar": "cape3d_wrfpython", "cape_3d_wrfpython": "cape3d_wrfpython",
    "cin_3d_wrfpython": "cin3d_wrfpython", "cloud_fraction": "cloudfrac",
    "conv_t": "convective_temp", "convt": "convective_temp", "crit_angle": "critical_angle",
    "cloud_top_temperature": "ctt", "reflectivity": "dbz", "downdraft_cape": "dcape",
    "derecho_composite_parameter": "dcp", "dendritic_growth_zone_rh": "dgz_rh",
    "dewpoint_2m": "dp2m", "td2": "dp2m", "td2m": "dp2m", "effective_bulk_shear": "ebwd",
    "effective_bulk_wind_difference": "ebwd", "entraining_cape": "ecape",
    "entraining_parcel_cape": "ecape_cape", "ecin": "ecape_cin",
    "entraining_parcel_cin": "ecape_cin", "entraining_ehi": "ecape_ehi",
    "experimental_ecape_ehi": "ecape_ehi", "entraining_parcel_el": "ecape_el",
    "entraining_parcel_lfc": "ecape_lfc", "entraining_scp": "ecape_scp",
    "experimental_ecape_scp": "ecape_scp", "eff_cape": "effective_cape",
    "eff_inflow": "effective_inflow", "effective_inflow_layer": "effective_inflow",
    "eff_srh": "effective_srh", "srh_eff": "effective_srh", "energy_helicity_index": "ehi",
    "el_height": "el", "equilibrium_level": "el", "enhanced_stretching_potential": "esp",
    "fosberg_fire_weather_index": "fosberg", "fwi": "fosberg", "fzlev": "freezing_level",
    "geopotential": "geopt", "haines_index": "haines", "hot_dry_windy": "hdw",
    "height_msl": "height", "z": "height", "z_agl": "height_agl", "kindex": "k_index",
    "lr": "lapse_rate", "lr03": "lapse_rate_0_3km", "lr75": "lapse_rate_700_500",
    "latitude": "lat", "xlat": "lat", "lcl_height": "lcl", "lcl_temperature": "lcl_temp",
    "lcl_ncar": "lcl_wrfpython", "lfc_height": "lfc", "lfc_ncar": "lfc_wrfpython",
    "longitude": "lon", "xlong": "lon", "low_level_rh": "low_rh", "mean_low_rh": "low_rh",
    "forecast_max_temp": "max_temp", "maxt": "max_temp", "composite_reflectivity": "maxdbz",
    "max_reflectivity": "maxdbz", "mdbz": "maxdbz", "mcape_ncar": "mcape_wrfpython",
    "mcin_ncar": "mcin_wrfpython", "low_level_mean_mixr": "mean_mixr",
    "mean_mixing_ratio": "mean_mixr", "mean_wind_6km": "mean_wind_0_6km", "mean_mid_rh": "mid_rh",
    "mid_level_rh": "mid_rh", "qvapor": "mixing_ratio", "water_vapor_mixing_ratio": "mixing_ratio",
    "3cape": "ml3cape", "mixed_layer_0_3km_cape": "ml3cape", "mixed_layer_3cape": "ml3cape",
    "6cape": "ml6cape", "mixed_layer_0_6km_cape": "ml6cape", "mixed_layer_6cape": "ml6cape",
    "mixed_layer_cape": "mlcape", "mixed_layer_cin": "mlcin", "mcs_maintenance_probability": "mmp",
    "most_unstable_0_3km_cape": "mu3cape", "most_unstable_3cape": "mu3cape",
    "most_unstable_0_6km_cape": "mu6cape", "most_unstable_6cape": "mu6cape",
    "most_unstable_cape": "mucape", "most_unstable_cin": "mucin", "normalized_cape": "ncape",
    "vertical_velocity_pressure": "omega", "p": "pres", "pressure_pa": "pres",
    "potential_vorticity": "pvo", "precipitable_water": "pw", "relative_humidity": "rh",
    "relative_humidity_2m": "rh2m", "rh2": "rh2m", "surface_based_0_3km_cape": "sb3cape",
    "surface_based_3cape": "sb3cape", "surface_based_0_6km_cape": "sb6cape",
    "surface_based_6cape": "sb6cape", "surface_based_cape": "sbcape", "surface_based_cin": "sbcin",
    "supercell_composite_parameter": "scp", "bulk_shear_1km": "shear_0_1km",
    "shr01": "shear_0_1km", "bulk_shear_6km": "shear_0_6km", "shr06": "shear_0_6km",
    "significant_hail_parameter": "ship", "mslp": "slp", "sea_level_pressure": "slp",
    "q": "specific_humidity", "helicity": "srh", "storm_relative_helicity": "srh",
    "srh_0_1km": "srh1", "srh_0_3km": "srh3", "srh_ncar": "srh_wrfpython",
    "srh_rip": "srh_wrfpython", "srh_wrfpython_rip": "srh_wrfpython",
    "significant_tornado_parameter": "stp", "stp_eff": "stp_effective", "t2m": "t2",
    "temperature_2m": "t2", "temp_c": "tc", "dewpoint": "td", "dp": "td",
    "tornadic_0_1km_ehi": "tehi", "tk": "temp", "hgt": "terrain", "ter": "terrain",
    "potential_temperature": "theta", "th": "theta", "eth": "theta_e",
    "wet_bulb_potential_temperature": "theta_w", "t_totals": "total_totals",
    "tot_tots": "total_totals", "totals_totals": "total_totals",
    "tornadic_tilting_and_stretching": "tts", "tornadic_tilting_stretching": "tts",
    "virtual_temperature": "tv", "virtual_temperature_2m": "tv2m", "wet_bulb": "twb",
    "u_destag": "ua", "updraft_helicity": "uhel", "earth_rotated_wind": "uvmet",
    "earth_rotated_wind_10m": "uvmet10", "v_destag": "va",
    "modified_violent_tornado_parameter": "vtp_mod", "w_destag": "wa", "wind_direction": "wdir",
    "wind_direction_10m": "wdir10", "wb0": "wet_bulb_0", "wet_bulb_zero": "wet_bulb_0",
    "wind_damage_parameter": "wndg", "wind_speed": "wspd", "wind_speed_10m": "wspd10",
}


def canonical(name: str) -> str:
    low = name.lower()
    return _ALIASES.get(low, low)
