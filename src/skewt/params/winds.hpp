// Wind analysis of a sounding profile: shear, layer-mean and storm-relative
// winds, helicity, Bunkers and Corfidi motions, critical angle. Winds in knots.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "skewt/params/profile.hpp"

namespace wrf::skewt::winds {

struct WindError {
    enum class Kind {
        Missing,        // a missing quantity: "wind", "pressure", "pressure at 6 km", ...
        InvalidArg,     // "{} is missing or invalid" with the argument's name
        TooFewPoints,   // carries the count
        Failure,        // a text
    };
    Kind kind;
    std::string text;     // label, argument name or failure text
    std::size_t count = 0;

    std::string display() const;

    static WindError missing(std::string what) { return {Kind::Missing, std::move(what)}; }
    static WindError invalid(std::string arg) { return {Kind::InvalidArg, std::move(arg)}; }
    static WindError too_few(std::size_t n) { return {Kind::TooFewPoints, {}, n}; }
    static WindError failure(std::string t) { return {Kind::Failure, std::move(t)}; }
};

template <class T>
using WindResult = Expected<T, WindError>;

struct Helicity {
    double total;     // m2/s2
    double positive;
    double negative;
};

struct StormMotions {
    WindUV first;   // right mover (Bunkers) / upshear (Corfidi)
    WindUV second;  // left mover / downshear
};

// (top - bottom) wind between two pressures.
WindResult<WindUV> wind_shear(const Profile& prof, double pbot, double ptop);
// Pressure-weighted layer mean sampled every |dp| hPa, minus (stu, stv).
WindResult<WindUV> mean_wind(const Profile& prof, double pbot, double ptop, double dp = -1.0, double stu = 0.0,
                             double stv = 0.0);
// Plain (not weighted) layer mean, minus (stu, stv).
WindResult<WindUV> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp = -1.0, double stu = 0.0,
                                 double stv = 0.0);
// Storm-relative layer mean wind.
WindResult<WindUV> sr_wind(const Profile& prof, double pbot, double ptop, double stu, double stv, double dp = -1.0);
// Storm-relative helicity between two heights above ground (m).
WindResult<Helicity> helicity(const Profile& prof, double lower, double upper, double stu, double stv,
                              double dp = -1.0, bool exact = true);
// Bunkers right and left movers from the 0-6 km winds alone.
WindResult<StormMotions> non_parcel_bunkers_motion(const Profile& prof);
// The same, and mean_wind(prof, surface, 6 km) from the same samples when it
// gets that far (*mean_0_6km left empty otherwise).
WindResult<StormMotions> non_parcel_bunkers_motion(const Profile& prof,
                                                   std::optional<WindResult<WindUV>>* mean_0_6km);
// Corfidi MCS motions: first = upshear, second = downshear.
WindResult<StormMotions> corfidi_mcs_motion(const Profile& prof);
// Angle (degrees) between the 0-500 m shear and the storm inflow.
WindResult<double> critical_angle(const Profile& prof, double stu, double stv);

}  // namespace wrf::skewt::winds
