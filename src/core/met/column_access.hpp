// Internal: column accessors and the column searches shared by the parcel
// code. The parcel routines are written once against a tiny accessor
// interface (size(), p(i), t(i), td(i), z(i)) so that a surface-augmented or
// unit-converted column can be read in place instead of being copied into
// per-call working arrays.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/met/thermo.hpp"

namespace wrf::met::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain spans read in step; the common length is used.
struct SpanColumn {
    const double* p_ = nullptr;
    const double* t_ = nullptr;
    const double* td_ = nullptr;
    const double* z_ = nullptr;
    std::size_t n_ = 0;

    SpanColumn(thermo::Column p, thermo::Column t, thermo::Column td)
        : p_(p.data()), t_(t.data()), td_(td.data()), n_(std::min({p.size(), t.size(), td.size()})) {}
    SpanColumn(thermo::Column p, thermo::Column t, thermo::Column td, thermo::Column z)
        : p_(p.data()), t_(t.data()), td_(td.data()), z_(z.data()),
          n_(std::min({p.size(), t.size(), td.size(), z.size()})) {}

    std::size_t size() const { return n_; }
    double p(std::size_t i) const { return p_[i]; }
    double t(std::size_t i) const { return t_[i]; }
    double td(std::size_t i) const { return td_[i]; }
    double z(std::size_t i) const { return z_[i]; }
};

// Pressure and height only (get_height_at_pres).
struct HeightColumn {
    const double* p_;
    const double* z_;
    std::size_t n_;
    HeightColumn(thermo::Column p, thermo::Column z) : p_(p.data()), z_(z.data()), n_(std::min(p.size(), z.size())) {}
    std::size_t size() const { return n_; }
    double p(std::size_t i) const { return p_[i]; }
    double z(std::size_t i) const { return z_[i]; }
};

// A start point (index 0, height 0) followed by a column of levels, with
// optional unit conversion of the levels (Pa -> hPa by a divisor of 100,
// K -> degC by an offset of 273.15) and dewpoints capped at temperature.
struct AugmentedColumn {
    double p0, t0, td0;
    const double* p_;
    const double* t_;
    const double* td_;
    const double* z_;
    std::size_t n_;  // levels after the start point
    double pdiv = 1.0;
    double toff = 0.0;
    bool cap_td = true;

    std::size_t size() const { return n_ + 1; }
    double p(std::size_t i) const { return i == 0 ? p0 : p_[i - 1] / pdiv; }
    double t(std::size_t i) const { return i == 0 ? t0 : t_[i - 1] - toff; }
    double td(std::size_t i) const {
        if (i == 0) return td0;
        const double tt = t_[i - 1] - toff;
        const double dd = td_[i - 1] - toff;
        if (!cap_td) return dd;
        return dd <= tt ? dd : tt;  // NaN dewpoint becomes the temperature
    }
    double z(std::size_t i) const { return i == 0 ? 0.0 : z_[i - 1]; }
};

template <class C>
thermo::EnvValues env_at_pres(const C& c, double x) {
    const std::size_t n = c.size();
    if (n == 0) return {kNaN, kNaN};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double pi = c.p(i);
        const double pj = c.p(i + 1);
        if (pi >= x && x >= pj) {
            const double li = std::log(pi);
            const double lj = std::log(pj);
            if (li == lj) return {c.t(i), c.td(i)};
            const double f = (std::log(x) - li) / (lj - li);
            const double ti = c.t(i);
            const double tdi = c.td(i);
            return {ti + f * (c.t(i + 1) - ti), tdi + f * (c.td(i + 1) - tdi)};
        }
    }
    // Below the ground the lowest level is the right environment; a
    // saturated parcel's LCL can sit a rounding error below the surface.
    if (x > c.p(0)) return {c.t(0), c.td(0)};
    return {c.t(n - 1), c.td(n - 1)};
}

template <class C>
double height_at_pres(const C& c, double x) {
    const std::size_t n = c.size();
    if (n == 0) return kNaN;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double pi = c.p(i);
        const double pj = c.p(i + 1);
        if (pi >= x && x >= pj) {
            const double li = std::log(pi);
            const double lj = std::log(pj);
            const double zi = c.z(i);
            if (li == lj) return zi;
            const double f = (std::log(x) - li) / (lj - li);
            return zi + f * (c.z(i + 1) - zi);
        }
    }
    if (x >= c.p(0)) return c.z(0);
    if (x < c.p(n - 1)) return c.z(n - 1);
    return kNaN;
}

}  // namespace wrf::met::detail
