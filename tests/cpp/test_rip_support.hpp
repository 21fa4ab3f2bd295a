// Idealised soundings for the RIP solver tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace riptest {

struct Column {
    std::vector<double> p, t, q, z;  // hPa, K, kg/kg, m; lowest level first
    std::vector<double> zw;          // n + 1 interface heights
};

struct SoundingSpec {
    std::size_t n = 30;
    double t0 = 300.0;       // K at sea level
    double q0 = 0.016;       // kg/kg at sea level
    double p0 = 1010.0;      // hPa at sea level
    double terrain = 0.0;    // m
    double top = 20000.0;    // m, model top
    double warm_aloft = 0.0; // K added above 2 km
};

// A standard-atmosphere temperature profile (6.5 K/km up to 11 km, then
// isothermal), hydrostatic pressure, and moisture decaying with a 2 km scale.
inline Column sounding(const SoundingSpec& s = {}) {
    Column c;
    for (std::size_t k = 0; k <= s.n; ++k)
        c.zw.push_back(s.terrain + (s.top - s.terrain) * std::pow(static_cast<double>(k) / s.n, 1.3));
    const double lapse = 0.0065, t11 = s.t0 - lapse * 11000.0;
    const double p11 = s.p0 * std::pow(t11 / s.t0, 9.81 / (287.0 * lapse));
    for (std::size_t k = 0; k < s.n; ++k) {
        const double h = 0.5 * (c.zw[k] + c.zw[k + 1]);
        const double tk = h < 11000.0 ? s.t0 - lapse * h : t11;
        const double pk = h < 11000.0 ? s.p0 * std::pow(tk / s.t0, 9.81 / (287.0 * lapse))
                                      : p11 * std::exp(-9.81 * (h - 11000.0) / (287.0 * t11));
        c.z.push_back(h);
        c.t.push_back(tk + (h > 2000.0 ? s.warm_aloft : 0.0));
        c.p.push_back(pk);
        c.q.push_back(s.q0 * std::exp(-h / 2000.0));
    }
    return c;
}

}  // namespace riptest
