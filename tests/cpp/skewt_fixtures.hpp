// Small soundings shared by the sounding-analysis tests.
#pragma once

#include <cmath>
#include <vector>

#include "skewt/params/profile.hpp"

namespace skewt_fixtures {

// Parallel level arrays, one entry per level: pressure, height, temperature, dewpoint and the wind
// components.
struct Sounding {
    std::vector<double> p, z, t, td, u, v;
};

// A warm, moist, veering supercell sounding (surface 1000 hPa, 100 m).
inline Sounding supercell() {
    Sounding s;
    s.p = {1000, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100};
    s.z = {100,  330,  560,  800,  1040, 1530, 2040,  2570,  3130,  3720, 4350,
           5020, 5750, 6540, 7410, 8370, 9460, 10730, 12250, 14150, 16800};
    s.t = {30, 27.5, 25, 23, 21, 17.5, 14, 10.5, 7, 3, -1, -5.5, -10.5, -16, -22.5, -30, -38, -47, -55, -60, -65};
    s.td = {22, 21, 20, 19, 17, 13, 8, 2, -3, -10, -15, -20, -25, -30, -35, -40, -48, -55, -65, -75, -85};
    const double wd[] = {160, 170, 180, 190, 200, 210, 220, 230, 235, 240, 245,
                         250, 250, 255, 255, 260, 260, 260, 265, 270, 270};
    const double ws[] = {10, 15, 20, 25, 28, 30, 32, 35, 38, 40, 45, 50, 55, 60, 65, 70, 75, 80, 75, 60, 50};
    for (std::size_t i = 0; i < s.p.size(); ++i) {
        // Degrees to radians; the wind blows from wd, so 180 degrees at 20 gives u of about 0 and
        // v of +20.
        const double d = wd[i] * 0.017453292519943295;
        s.u.push_back(-ws[i] * std::sin(d));
        s.v.push_back(-ws[i] * std::cos(d));
    }
    return s;
}

// Builds the profile from components with an unknown station and unwraps the result, so the arrays
// must form a valid profile.
inline wrf::skewt::Profile make(const Sounding& s) {
    auto r = wrf::skewt::Profile::from_uv(s.p, s.z, s.t, s.td, s.u, s.v, {}, wrf::skewt::StationInfo::unknown());
    return std::move(r).value();
}

}  // namespace skewt_fixtures
