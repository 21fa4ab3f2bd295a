/*
 * Reduces wind profiles given against height. Every public function first cuts its arrays to their
 * common length and then works on raw pointers through interp_n, which clamps outside the column
 * and interpolates linearly inside. Bulk shear, the trapezoid mean and helicity draw their end
 * values from interp_n, while the equal-weight means and the Bunkers motion go through npw_mean,
 * whose pressure-resampled variant falls back to it when a column cannot be resampled.
 */
#include "core/met/wind.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wrf::met::wind {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The shorter length keeps every read inside every array.
std::size_t common(Column a, Column b) { return std::min(a.size(), b.size()); }
std::size_t common(Column a, Column b, Column c) { return std::min({a.size(), b.size(), c.size()}); }

// interp_at_height over the first n entries.
std::optional<double> interp_n(const double* values, const double* z, std::size_t n, double x) {
    if (n == 0) return std::nullopt;
    // The end clamps come first; the loop then returns at the first level at or above x. A NaN x
    // fails every comparison and falls through to nullopt.
    if (x <= z[0]) return values[0];
    if (x >= z[n - 1]) return values[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (x <= z[i + 1]) {
            // z[i] < x <= z[i+1] here, so the span is positive.
            const double f = (x - z[i]) / (z[i + 1] - z[i]);
            return values[i] + f * (values[i + 1] - values[i]);
        }
    }
    return std::nullopt;
}

double interp_or_nan(const double* values, const double* z, std::size_t n, double x) {
    return interp_n(values, z, n, x).value_or(kNaN);
}

Wind npw_mean(const double* u, const double* v, const double* z, std::size_t n, double bottom, double top) {
    if (n == 0) return {0.0, 0.0};
    // Both layer ends always count, even when they lie outside the column (clamped); the fallbacks
    // apply only when interp_n finds no bracket.
    double su = interp_n(u, z, n, bottom).value_or(u[0]) + interp_n(u, z, n, top).value_or(u[n - 1]);
    double sv = interp_n(v, z, n, bottom).value_or(v[0]) + interp_n(v, z, n, top).value_or(v[n - 1]);
    // Levels at 0, 1000, 2000 and 3000 m with a 500-2500 m layer give the two interpolated ends
    // plus 1000 and 2000, so count = 4.
    double count = 2.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (z[i] > bottom && z[i] < top) {
            su += u[i];
            sv += v[i];
            count += 1.0;
        }
        // The early stop relies on heights rising upward.
        if (z[i] >= top) break;
    }
    return {su / count, sv / count};
}

}  // namespace

std::optional<double> interp_at_height(Column values, Column z, double x) {
    return interp_n(values.data(), z.data(), common(values, z), x);
}

Wind bulk_shear(Column u, Column v, Column z, double bottom, double top) {
    const std::size_t n = common(u, v, z);
    if (n < 2) return {kNaN, kNaN};
    return {interp_or_nan(u.data(), z.data(), n, top) - interp_or_nan(u.data(), z.data(), n, bottom),
            interp_or_nan(v.data(), z.data(), n, top) - interp_or_nan(v.data(), z.data(), n, bottom)};
}

Wind mean_wind(Column u, Column v, Column z, double bottom, double top) {
    const std::size_t n = common(u, v, z);
    if (n < 2) return {kNaN, kNaN};
    const double ub = interp_or_nan(u.data(), z.data(), n, bottom);
    const double vb = interp_or_nan(v.data(), z.data(), n, bottom);
    // The trapezoid sum runs from the interpolated bottom through the interior levels to the
    // interpolated top.
    double prev_z = bottom, prev_u = ub, prev_v = vb;
    double su = 0.0, sv = 0.0, sdz = 0.0;
    auto add = [&](double zz, double uu, double vv) {
        const double dz = zz - prev_z;
        su += 0.5 * (prev_u + uu) * dz;
        sv += 0.5 * (prev_v + vv) * dz;
        sdz += dz;
        prev_z = zz;
        prev_u = uu;
        prev_v = vv;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (z[i] > bottom && z[i] < top) add(z[i], u[i], v[i]);
    }
    add(top, interp_or_nan(u.data(), z.data(), n, top), interp_or_nan(v.data(), z.data(), n, top));
    // A zero-depth layer (top == bottom) returns the bottom value instead of dividing by zero.
    if (std::fabs(sdz) < 1e-10) return {ub, vb};
    return {su / sdz, sv / sdz};
}

Wind mean_wind_npw(Column u, Column v, Column z, double bottom, double top) {
    return npw_mean(u.data(), v.data(), z.data(), common(u, v, z), bottom, top);
}

Wind mean_wind_npw_pressure_resampled(Column u, Column v, Column z, double bottom, double top, Column p) {
    const std::size_t n = u.size();
    if (!std::isfinite(bottom) || !std::isfinite(top) || bottom > top || n < 2 || v.size() != n || z.size() != n ||
        p.size() != n) {
        return {0.0, 0.0};
    }
    // Resampling needs finite values, positive pressures, strictly rising z and strictly falling
    // p; any failure falls back to the plain equal-weight mean.
    bool resample = true;
    for (std::size_t i = 0; i < n && resample; ++i) {
        if (!std::isfinite(u[i]) || !std::isfinite(v[i]) || !std::isfinite(z[i]) || !std::isfinite(p[i]) ||
            !(p[i] > 0.0)) {
            resample = false;
        } else if (i > 0 && !(z[i] > z[i - 1] && p[i] < p[i - 1])) {
            resample = false;
        }
    }
    if (!resample) return mean_wind_npw(u, v, z, bottom, top);

    // ln p is interpolated linearly in height, clamped to the end pressures.
    auto pressure_at = [&](double h) {
        if (h <= z[0]) return p[0];
        if (h >= z[n - 1]) return p[n - 1];
        std::size_t i = 1;
        while (i < n - 1 && z[i] < h) ++i;
        const double f = (h - z[i - 1]) / (z[i] - z[i - 1]);
        return std::exp(std::log(p[i - 1]) + f * (std::log(p[i]) - std::log(p[i - 1])));
    };
    const double pb = pressure_at(bottom);
    const double pt = pressure_at(top);
    if (!std::isfinite(pb) || !std::isfinite(pt) || pt >= pb) return mean_wind_npw(u, v, z, bottom, top);
    // One sample per pressure unit from pb downward: pb = 1000 and pt = 950 give 51 samples, at
    // 1000, 999, ..., 950.
    const double count = std::ceil(pb - pt + 1.0);
    // count - 1 < pb keeps the last sample pb - (count - 1) positive, so std::log(q) is defined.
    if (!(count >= 1.0 && count <= kMaxPressureSamples && count - 1.0 < pb)) {
        return mean_wind_npw(u, v, z, bottom, top);
    }

    const auto samples = static_cast<int>(count);
    std::size_t k = 1;
    double su = 0.0, sv = 0.0;
    for (int j = 0; j < samples; ++j) {
        const double q = pb - j;
        while (k < n - 1 && p[k] > q) ++k;
        const double l0 = std::log(p[k - 1]);
        const double f = (std::log(q) - l0) / (std::log(p[k]) - l0);
        su += u[k - 1] + f * (u[k] - u[k - 1]);
        sv += v[k - 1] + f * (v[k] - v[k - 1]);
    }
    return {su / count, sv / count};
}

BunkersResult bunkers_storm_motion_npw_pressure_resampled(Column u, Column v, Column z, Column p) {
    const Wind mean = mean_wind_npw_pressure_resampled(u, v, z, 0.0, kMeanLayerTop, p);
    const Wind low = mean_wind_npw_pressure_resampled(u, v, z, 0.0, kLowLayerTop, p);
    const Wind high = mean_wind_npw_pressure_resampled(u, v, z, kHighLayerBottom, kMeanLayerTop, p);
    const double su = high.u - low.u;
    const double sv = high.v - low.v;
    const double s = std::hypot(su, sv);
    // Below the floor, all three results equal the mean wind.
    if (s < kNpwShearFloor) return {mean, mean, mean};
    // (sv, -su) / s turns the shear 90 degrees clockwise: a shear of (10, 0) gives du = 0 and dv =
    // -7.5, so the right mover is 7.5 m/s south of the mean.
    const double du = kBunkersDeviation * sv / s;
    const double dv = kBunkersDeviation * -su / s;
    return {{mean.u + du, mean.v + dv}, {mean.u - du, mean.v - dv}, mean};
}

SrhResult storm_relative_helicity(Column u, Column v, Column z, double top, double cu, double cv) {
    const std::size_t n = common(u, v, z);
    SrhResult out{0.0, 0.0, 0.0};
    if (n == 0) return out;
    std::size_t points = 0;
    double last_z = kNaN, pu = 0.0, pv = 0.0;
    auto add = [&](double uu, double vv) {
        if (points > 0) {
            // A cross product of consecutive storm-relative winds; a zero term is added to
            // negative, which leaves it unchanged.
            const double term = (uu - cu) * (pv - cv) - (vv - cv) * (pu - cu);
            if (term > 0.0) {
                out.positive += term;
            } else {
                out.negative += term;
            }
        }
        ++points;
        pu = uu;
        pv = vv;
    };
    const double z0 = z[0];
    for (std::size_t i = 0; i < n; ++i) {
        // Levels from the lowest height up to and including top are used.
        if (z0 <= z[i] && z[i] <= top) {
            add(u[i], v[i]);
            last_z = z[i];
        }
    }
    // An interpolated point at top closes the layer when the highest level used lies below it.
    if (points > 0 && top > last_z) {
        const auto ut = interp_n(u.data(), z.data(), n, top);
        const auto vt = interp_n(v.data(), z.data(), n, top);
        if (ut && vt) add(*ut, *vt);
    }
    // Fewer than two points form no pair, so every sum is zero.
    if (points < 2) return {0.0, 0.0, 0.0};
    out.total = out.positive + out.negative;
    return out;
}

}  // namespace wrf::met::wind
