// Stability, moisture and composite indices of a sounding profile. Every
// result is optional: absent when it cannot be computed.
#pragma once

#include <optional>
#include <utility>

#include "skewt/params/profile.hpp"

namespace wrf::skewt::indices {

using Opt = std::optional<double>;

// C/km between two heights above ground (m), or two pressures (hPa) with by_pressure.
Opt lapse_rate(const Profile& prof, double lower, double upper, bool by_pressure);
// Max minus min theta-e (K) of the lowest 3 km when the minimum lies above the maximum, else 0.
Opt thetae_diff(const Profile& prof);
// Precipitable water (inches); pbot defaults to the surface, ptop to 400 hPa.
Opt precip_water(const Profile& prof, Opt pbot = std::nullopt, Opt ptop = std::nullopt);
// Mean mixing ratio (g/kg); default layer: the lowest 100 hPa.
Opt mean_mixratio(const Profile& prof, Opt pbot = std::nullopt, Opt ptop = std::nullopt);
// Pressure-weighted mean relative humidity (%); default layer: the lowest 100 hPa.
Opt mean_relh(const Profile& prof, Opt pbot = std::nullopt, Opt ptop = std::nullopt);
// Pressures of -12 C and -17 C, each the surface pressure when absent.
std::pair<double, double> dgz(const Profile& prof);
// Convective temperature (C).
Opt conv_t(const Profile& prof);
Opt k_index(const Profile& prof);
Opt t_totals(const Profile& prof);
// Pressure where the temperature (or, with wetbulb, the wet-bulb temperature) equals t.
Opt temp_lvl(const Profile& prof, bool wetbulb, double t);
Opt ship(double mucape, double mr, double lr, double t500, double shear, double frz);
Opt vtp_mod(double mlcape, double esrh, double ebwd, double lcl, double mlcin, double cape3, double lr);

}  // namespace wrf::skewt::indices
