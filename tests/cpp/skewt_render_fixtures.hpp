// Small sounding fixtures for the renderer tests: level arrays as a forecaster
// would read them off a radiosonde (hPa, m above sea level, C, direction/knots).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "skewt/params/profile.hpp"

namespace render_fixtures {

struct Levels {
    std::vector<double> pres, hght, tmpc, dwpc, wdir, wspd;
};

// A loaded-gun supercell sounding over the southern Plains: moist boundary
// layer under a capping inversion, steep mid-level lapse rates, winds veering
// from south-southeast to west-southwest and strengthening with height.
inline Levels supercell() {
    return {
        {965, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100},
        {345, 480, 705, 935, 1420, 1940, 2490, 3080, 3710, 4380, 5100, 5880, 6730, 7660, 8690, 9850, 11170, 12720,
         14650, 17300},
        {29.0, 26.5, 24.0, 22.0, 19.5, 15.5, 11.5, 7.5, 3.2, -1.0, -6.0, -11.5, -17.5, -24.5, -32.5, -41.5, -51.0, -58.0,
         -62.0, -68.0},
        {20.0, 19.5, 18.5, 17.5, 13.5, 6.5, 0.5, -4.5, -8.0, -13.0, -19.0, -25.0, -30.0, -35.0, -42.0, -51.0, -61.0,
         -68.0, -73.0, -80.0},
        {150, 160, 170, 185, 200, 215, 225, 230, 235, 240, 245, 250, 250, 255, 255, 260, 260, 265, 265, 270},
        {15, 22, 28, 32, 35, 38, 40, 42, 45, 48, 52, 56, 62, 68, 75, 82, 90, 78, 60, 40},
    };
}

inline wrf::skewt::Profile make(const Levels& l, std::string station = "OUN", std::string time = "2026-05-03 00Z",
                               double lat = 35.2) {
    wrf::skewt::StationInfo st{std::move(station), std::move(time), lat, -97.4, l.hght.front()};
    auto r = wrf::skewt::Profile::make(l.pres, l.hght, l.tmpc, l.dwpc, l.wdir, l.wspd, {}, st);
    if (!r) std::abort();
    return std::move(r).value();
}

// The same thermodynamics with one wind at every level: no shear, so no
// Bunkers right mover.
inline Levels no_shear() {
    Levels l = supercell();
    for (auto& d : l.wdir) d = 240;
    for (auto& s : l.wspd) s = 30;
    return l;
}

// Thermodynamics only: no wind at all.
inline Levels no_wind() {
    Levels l = supercell();
    l.wdir.clear();
    l.wspd.clear();
    return l;
}

// Stops at 300 hPa, 9.5 km above the ground.
inline Levels shallow() {
    Levels l = supercell();
    for (auto* v : {&l.pres, &l.hght, &l.tmpc, &l.dwpc, &l.wdir, &l.wspd}) v->resize(16);
    return l;
}

}  // namespace render_fixtures
