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
#include <vector>

#include "core/met/thermo.hpp"
#include "core/simd/moist_lift.hpp"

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

// A column copied once into flat arrays, with ln p of every level (vector log), for
// code that searches it many times (the parcel integral). Values are exactly
// what the source accessor returned. When the pressures are finite and
// strictly decreasing the bracketing pair is found by bisection; it is the
// same pair the linear search finds, since there is only one.
struct PreparedColumn {
    const double* p_ = nullptr;
    const double* t_ = nullptr;
    const double* td_ = nullptr;
    const double* z_ = nullptr;
    const double* lnp_ = nullptr;
    std::size_t n_ = 0;
    bool strictly_decreasing = false;

    std::size_t size() const { return n_; }
    double p(std::size_t i) const { return p_[i]; }
    double t(std::size_t i) const { return t_[i]; }
    double td(std::size_t i) const { return td_[i]; }
    double z(std::size_t i) const { return z_[i]; }
};

// Storage behind a PreparedColumn; grows, never shrinks, so a worker thread
// allocates only for its first (or a longer) column.
struct PreparedStorage {
    std::vector<double> buf;

    // Copies c (with z when with_z) and returns the view. extra_per_level
    // further doubles per level are reserved after it, returned in *extra.
    template <class C>
    PreparedColumn prepare(const C& c, bool with_z, std::size_t extra_per_level, double** extra) {
        const std::size_t n = c.size();
        const std::size_t need = (5 + extra_per_level) * n;
        if (buf.size() < need) buf.resize(need);
        double* p = buf.data();
        double* t = p + n;
        double* td = t + n;
        double* z = td + n;
        double* lnp = z + n;
        bool strict = true;
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = c.p(i);
            t[i] = c.t(i);
            td[i] = c.td(i);
            z[i] = with_z ? c.z(i) : kNaN;
            if (!std::isfinite(p[i]) || (i > 0 && !(p[i] < p[i - 1]))) strict = false;
        }
        simd::log_lanes(p, lnp, n);
        if (extra) *extra = lnp + n;
        PreparedColumn out;
        out.p_ = p;
        out.t_ = t;
        out.td_ = td;
        out.z_ = z;
        out.lnp_ = lnp;
        out.n_ = n;
        out.strictly_decreasing = strict;
        return out;
    }
};

inline constexpr std::size_t kNoBracket = static_cast<std::size_t>(-1);

// First i with p(i) >= x >= p(i+1), or kNoBracket.
template <class C>
std::size_t first_bracket(const C& c, double x) {
    const std::size_t n = c.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (c.p(i) >= x && x >= c.p(i + 1)) return i;
    }
    return kNoBracket;
}

inline std::size_t first_bracket(const PreparedColumn& c, double x) {
    const std::size_t n = c.n_;
    if (!c.strictly_decreasing) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (c.p_[i] >= x && x >= c.p_[i + 1]) return i;
        }
        return kNoBracket;
    }
    if (n < 2 || !(c.p_[0] >= x && x >= c.p_[n - 1])) return kNoBracket;
    // Smallest i with p(i+1) <= x: p(i) > x above it (or i == 0), so it is
    // the first bracketing pair.
    std::size_t lo = 0;
    std::size_t hi = n - 2;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (c.p_[mid + 1] <= x) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

template <class C>
double ln_p(const C& c, std::size_t i) {
    return std::log(c.p(i));
}

inline double ln_p(const PreparedColumn& c, std::size_t i) { return c.lnp_[i]; }

// ln_x() yields std::log(x); a caller that has it already passes it in.
template <class C, class LnX>
thermo::EnvValues env_at_pres_with(const C& c, double x, LnX ln_x) {
    const std::size_t n = c.size();
    if (n == 0) return {kNaN, kNaN};
    if (const std::size_t i = first_bracket(c, x); i != kNoBracket) {
        const double li = ln_p(c, i);
        const double lj = ln_p(c, i + 1);
        if (li == lj) return {c.t(i), c.td(i)};
        const double f = (ln_x() - li) / (lj - li);
        const double ti = c.t(i);
        const double tdi = c.td(i);
        return {ti + f * (c.t(i + 1) - ti), tdi + f * (c.td(i + 1) - tdi)};
    }
    // Below the ground the lowest level is the right environment; a
    // saturated parcel's LCL can sit a rounding error below the surface.
    if (x > c.p(0)) return {c.t(0), c.td(0)};
    return {c.t(n - 1), c.td(n - 1)};
}

template <class C>
thermo::EnvValues env_at_pres(const C& c, double x) {
    return env_at_pres_with(c, x, [x] { return std::log(x); });
}

template <class C>
double height_at_pres(const C& c, double x) {
    const std::size_t n = c.size();
    if (n == 0) return kNaN;
    if (const std::size_t i = first_bracket(c, x); i != kNoBracket) {
        const double li = ln_p(c, i);
        const double lj = ln_p(c, i + 1);
        const double zi = c.z(i);
        if (li == lj) return zi;
        const double f = (std::log(x) - li) / (lj - li);
        return zi + f * (c.z(i + 1) - zi);
    }
    if (x >= c.p(0)) return c.z(0);
    if (x < c.p(n - 1)) return c.z(n - 1);
    return kNaN;
}

}  // namespace wrf::met::detail
