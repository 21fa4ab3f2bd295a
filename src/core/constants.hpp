// Physical constants of the diagnostics, each with the reference whose value it follows.
// Several quantities have more than one value on purpose: each formula keeps the value of the
// code it reproduces, so its results match that code to the last bit.
#pragma once

namespace wrf::constants {

// Gravity, m/s2. WRF's and wrf-python's value (wrf-python constants.py G = 9.81).
inline constexpr double kGravityWrf = 9.81;
// Standard gravity, m/s2 (CGPM 1901, WMO): the sounding analysis's value.
inline constexpr double kGravityStandard = 9.80665;

// Dry-air gas constant, J/(kg K). wrf-python's Rd = 287.04 (reflectivity, slp).
inline constexpr double kRdWrfPython = 287.04;
// WRF's own R_d = 287 with cp = 1004.5 (module_model_constants.F; RIP's cape and Exner).
inline constexpr double kRdWrf = 287.0;
inline constexpr double kCpWrf = 1004.5;
// Rd / cp as wrf-python writes it for theta and temperature: 2/7 to ten places.
inline constexpr double kKappaWrfPython = 0.2857142857;

// Ratio of the gas constants of dry air and water vapour, Rd / Rv (wrf-python EPS).
inline constexpr double kEpsilon = 0.622;

// 0 degC in K (ITS-90).
inline constexpr double kZeroCelsius = 273.15;
// Reference pressure of potential temperature, Pa (WRF P1000MB).
inline constexpr double kP1000Pa = 100000.0;
// WRF's base potential temperature added to the perturbation T, K (WRF T0).
inline constexpr double kTheta0 = 300.0;
// Pa per hPa.
inline constexpr double kPaPerHpa = 100.0;

// Rd / cp in Bolton's (1980) theta-e and the grid parcel code's dry adiabat.
inline constexpr double kKappaBolton = 0.28571426;
// Dry-air gas constant as commonly tabulated (287.058 J/(kg K)): omega and the parcel
// buoyancy integral.
inline constexpr double kRdTabulated = 287.058;
// Virtual temperature Tv = T (1 + 0.61 w): the usual rounding of (1 - eps) / eps.
inline constexpr double kVirtualFactor = 0.61;
// Specific heat of dry air at constant pressure (AMS glossary, 1005.7 J/(kg K)): ranks
// parcels by theta-e only.
inline constexpr double kCpGlossary = 1005.7;

}  // namespace wrf::constants
