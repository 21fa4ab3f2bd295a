// Wind analysis of a sounding profile.
#include "skewt/params/winds.hpp"

#include <algorithm>
#include <cmath>

namespace wrf::skewt::winds {

namespace {

// Only the -9999 marker itself, to within 1e-10, is refused here, unlike usable() in the profile
// header: -9998.5 passes this check but fails usable().
constexpr double kNaN = NAN;
// Knots to m/s; helicity converts its storm-relative winds with this, so its result comes out in
// m2/s2.
constexpr double kKtToMs = 0.514444;
constexpr double kBunkersDev = 14.578833675;  // 7.5 m/s in kt

bool valid_arg(double x) { return std::isfinite(x) && std::abs(x + 9999.0) >= 1e-10; }

// interp_wind for samples of descending pressure: the bracket walks down
// from the last one (kb).
WindUV wind_down(const Profile& prof, double p, std::size_t& kb) {
    // The walk is valid only because each caller passes samples in falling pressure. kb starts at
    // 0, the highest-pressure level, which accepts any first p.
    const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
    // Later samples resume the bracket search from here, so a layer costs one pass over the levels
    // instead of one search per sample.
    kb = b.k;
    return {interp_at(b, prof.pres, prof.ln_pres, prof.u), interp_at(b, prof.pres, prof.ln_pres, prof.v)};
}

// True when at least one level has both u and v finite. Every public function checks this first,
// so a windless profile reports missing "wind" before any argument error.
bool has_wind(const Profile& prof) {
    for (std::size_t i = 0; i < prof.size(); ++i)
        if (std::isfinite(prof.u[i]) && std::isfinite(prof.v[i])) return true;
    return false;
}

// The samples pbot, pbot + s, ... (s = -|dp|) that reach about one step
// beyond ptop, restricted to the profile's pressure range (samples outside it
// are undefined anyway). Fails on a step too small for a bounded loop.
struct Samples {
    double pbot;
    double step;  // > 0, subtracted
    long first;
    long last;  // inclusive; last < first when empty
};

// Worked example: pbot 1000, ptop 500, dp -1, profile spanning 1000 to 100 hPa. Then a = 1 and
// kmax = floor(501.0001) = 501, so the samples run 1000, 999, ... 499. lo = max(0, 0 - 1) = 0 and
// hi = min(501, 900 + 1) = 501, which gives 502 samples.
WindResult<Samples> layer_samples(const Profile& prof, double pbot, double ptop, double dp) {
    const double a = std::abs(dp);
    // Only the size of dp matters; its sign is dropped. A non-finite step, or one below 1e-6, is
    // an error.
    if (!std::isfinite(a) || a < 1e-6) return WindError::invalid("dp");
    Samples s{pbot, a, 0, -1};
    // The extra a reaches one step past ptop. The 0.0001 keeps an exact multiple from being lost
    // to rounding: 1000 to 500 by 1 yields 501, not 500.
    const double kmax = std::floor((pbot - ptop + a + 0.0001) / a);
    // A ptop more than a step below pbot in pressure, or any NaN bound, gives an empty sample set,
    // not an error.
    if (!(kmax >= 0.0)) return s;
    double pmin = INFINITY, pmax = -INFINITY;
    for (double p : prof.pres)
        if (std::isfinite(p)) {
            pmin = std::min(pmin, p);
            pmax = std::max(pmax, p);
        }
    // No finite pressure in the profile: empty set.
    if (!(pmax >= pmin)) return s;
    // One step of margin on each side; those samples fall outside and are skipped.
    const double lo = std::max(0.0, std::floor((pbot - pmax) / a) - 1.0);
    const double hi = std::min(kmax, std::ceil((pbot - pmin) / a) + 1.0);
    if (hi < lo) return s;
    // Only the part of the layer that overlaps the profile is counted. A 900 hPa overlap sampled
    // every 0.1 hPa (about 9000 samples) fails here, while the same dp over a thin overlap passes.
    if (hi - lo + 1.0 > kMaxSamples) return WindError::invalid("dp");
    s.first = static_cast<long>(lo);
    s.last = static_cast<long>(hi);
    return s;
}

}  // namespace

std::string WindError::display() const {
    switch (kind) {
    case Kind::Missing: return "missing " + text;
    case Kind::InvalidArg: return text + " is missing or invalid";
    case Kind::TooFewPoints: return "too few points: " + std::to_string(count);
    case Kind::Failure: return text;
    }
    // Reached only for a kind value outside the enum.
    return text;
}

WindResult<WindUV> wind_shear(const Profile& prof, double pbot, double ptop) {
    if (!has_wind(prof)) return WindError::missing("wind");
    if (!valid_arg(pbot)) return WindError::invalid("pbot");
    if (!valid_arg(ptop)) return WindError::invalid("ptop");
    // interp_wind is NaN when the pressure is not bracketed, so a pbot below the lowest level
    // fails with missing "wind".
    const WindUV b = prof.interp_wind(pbot);
    const WindUV t = prof.interp_wind(ptop);
    if (!std::isfinite(b.u) || !std::isfinite(b.v) || !std::isfinite(t.u) || !std::isfinite(t.v))
        return WindError::missing("wind");
    return WindUV{t.u - b.u, t.v - b.v};
}

namespace {

// With `also_weighted`, the pressure-weighted mean of the same samples as
// well (its own sums, so both are what separate calls give).
WindResult<WindUV> layer_mean(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv,
                              bool weighted, std::optional<WindResult<WindUV>>* also_weighted = nullptr) {
    // Averages the winds at the layer_samples pressures, weighting each by its pressure or by 1,
    // and skips samples whose wind is undefined. The storm motion is subtracted only after
    // averaging.
    if (!has_wind(prof)) return WindError::missing("wind");
    if (!valid_arg(pbot)) return WindError::invalid("pbot");
    if (!valid_arg(ptop)) return WindError::invalid("ptop");
    if (!valid_arg(stu)) return WindError::invalid("stu");
    if (!valid_arg(stv)) return WindError::invalid("stv");
    auto smp = layer_samples(prof, pbot, ptop, dp);
    if (!smp) return smp.error();
    double su = 0.0, sv = 0.0, sw = 0.0;
    double pu = 0.0, pv = 0.0, pw = 0.0;
    std::size_t kb = 0;
    for (long k = smp->first; k <= smp->last; ++k) {
        // Each pressure is computed from its index, not accumulated, so rounding does not drift
        // over hundreds of steps.
        const double p = smp->pbot - static_cast<double>(k) * smp->step;
        const WindUV w = wind_down(prof, p, kb);
        if (!std::isfinite(w.u) || !std::isfinite(w.v)) continue;
        const double wt = weighted ? p : 1.0;
        su += w.u * wt;
        sv += w.v * wt;
        sw += wt;
        if (also_weighted) {
            pu += w.u * p;
            pv += w.v * p;
            pw += p;
        }
    }
    if (also_weighted) {
        if (pw < 1e-10)
            also_weighted->emplace(WindError::missing("wind"));
        else
            also_weighted->emplace(WindUV{pu / pw - stu, pv / pw - stv});
    }
    // Weights are positive pressures or 1. The plain mean therefore fails only when no sample was
    // used, and the weighted mean fails when the summed pressure is negligible.
    if (weighted ? sw < 1e-10 : sw == 0.0) return WindError::missing("wind");
    return WindUV{su / sw - stu, sv / sw - stv};
}

}  // namespace

WindResult<WindUV> mean_wind(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv) {
    return layer_mean(prof, pbot, ptop, dp, stu, stv, true);
}

WindResult<WindUV> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv) {
    return layer_mean(prof, pbot, ptop, dp, stu, stv, false);
}

// The same as mean_wind; only the argument order differs, with dp last.
WindResult<WindUV> sr_wind(const Profile& prof, double pbot, double ptop, double stu, double stv, double dp) {
    return mean_wind(prof, pbot, ptop, dp, stu, stv);
}

// The two heights above ground are turned into pressures. Helicity is then summed from the cross
// products of consecutive storm-relative winds in m/s, ordered from lower toward upper. Example:
// previous wind (0, 10) kt and current (10, 0) kt give 5.144 * 5.144 - 0 = +26.5 m2/s2, which is
// added to the positive part.
WindResult<Helicity> helicity(const Profile& prof, double lower, double upper, double stu, double stv, double dp,
                              bool exact) {
    if (!has_wind(prof)) return WindError::missing("wind");
    if (!valid_arg(lower)) return WindError::invalid("lower");
    if (!valid_arg(upper)) return WindError::invalid("upper");
    if (!valid_arg(stu)) return WindError::invalid("stu");
    if (!valid_arg(stv)) return WindError::invalid("stv");
    // Equal heights return zero without needing pressures at them.
    if (std::abs(lower - upper) < 1e-10) return Helicity{0.0, 0.0, 0.0};
    // lower and upper are above ground, so they are shifted by the surface height before
    // pres_at_height.
    const double zs = prof.sfc_hght();
    const double plo = prof.pres_at_height(zs + lower);
    const double pup = prof.pres_at_height(zs + upper);
    if (!std::isfinite(plo) || !std::isfinite(pup)) return WindError::missing("pressure");

    double pos = 0.0, neg = 0.0;
    std::size_t npts = 0;
    double pu = 0.0, pv = 0.0;
    // The first point only primes (pu, pv). Each later point adds one term to pos or neg by sign,
    // so n points give n - 1 terms.
    auto add = [&](double u, double v) {
        const double su = (u - stu) * kKtToMs, sv = (v - stv) * kKtToMs;
        if (npts > 0) {
            const double h = su * pv - pu * sv;
            if (h > 0.0)
                pos += h;
            else
                neg += h;
        }
        pu = su;
        pv = sv;
        ++npts;
    };
    // Exact mode uses the interpolated end winds plus every observed level strictly between them.
    // Levels exactly at an endpoint are excluded so they are not counted twice.
    if (exact) {
        const WindUV wl = prof.interp_wind(plo);
        if (!std::isfinite(wl.u) || !std::isfinite(wl.v)) return WindError::missing("wind");
        const WindUV wu = prof.interp_wind(pup);
        if (!std::isfinite(wu.u) || !std::isfinite(wu.v)) return WindError::missing("wind");
        add(wl.u, wl.v);
        for (std::size_t i = 0; i < prof.size(); ++i) {
            const double p = prof.pres[i];
            if (!std::isfinite(p) || !std::isfinite(prof.u[i]) || !std::isfinite(prof.v[i])) continue;
            if (plo > p && p > pup) add(prof.u[i], prof.v[i]);
        }
        add(wu.u, wu.v);
    } else {
        auto smp = layer_samples(prof, plo, pup, dp);
        if (!smp) return smp.error();
        std::size_t kb = 0;
        for (long k = smp->first; k <= smp->last; ++k) {
            const WindUV w = wind_down(prof, smp->pbot - static_cast<double>(k) * smp->step, kb);
            if (std::isfinite(w.u) && std::isfinite(w.v)) add(w.u, w.v);
        }
    }
    if (npts < 2) return WindError::too_few(npts);
    return Helicity{pos + neg, pos, neg};
}

WindResult<StormMotions> non_parcel_bunkers_motion(const Profile& prof) {
    return non_parcel_bunkers_motion(prof, nullptr);
}

// The 0-6 km layer is sampled every 1 hPa for a plain mean; the pressure-weighted mean of the same
// samples goes to *mean_0_6km. The movers lie kBunkersDev knots either side of the mean,
// perpendicular to the surface-to-6 km shear. Example: shear (20, 0) kt gives k = 0.729, right =
// mean + (0, -14.58) and left = mean + (0, +14.58).
WindResult<StormMotions> non_parcel_bunkers_motion(const Profile& prof,
                                                   std::optional<WindResult<WindUV>>* mean_0_6km) {
    if (!has_wind(prof)) return WindError::missing("wind");
    const double ps = prof.sfc_pres();
    const double p6 = prof.pres_at_height(prof.sfc_hght() + 6000.0);
    if (!std::isfinite(p6)) return WindError::missing("pressure at 6 km");
    auto mean = layer_mean(prof, ps, p6, -1.0, 0.0, 0.0, false, mean_0_6km);
    if (!mean) return mean.error();
    auto shear = wind_shear(prof, ps, p6);
    if (!shear) return shear.error();
    const double mag = std::hypot(shear->u, shear->v);
    // A zero shear vector has no perpendicular direction.
    if (mag < 1e-10) return WindError::failure("near-zero 0-6 km shear; Bunkers motion undefined");
    const double k = kBunkersDev / mag;
    return StormMotions{{mean->u + k * shear->v, mean->v - k * shear->u},
                        {mean->u - k * shear->v, mean->v + k * shear->u}};
}

// Upshear is the cloud-layer mean minus the 0-1.5 km mean, and downshear is the cloud-layer mean
// plus upshear. Example: cloud (30, 0) and low (10, 0) give upshear (20, 0) and downshear (50, 0).
// The cloud layer starts at the surface when the surface pressure is below 850 hPa.
WindResult<StormMotions> corfidi_mcs_motion(const Profile& prof) {
    if (!has_wind(prof)) return WindError::missing("wind");
    const double ps = prof.sfc_pres();
    auto cloud = mean_wind_npw(prof, std::min(ps, 850.0), 300.0, -1.0, 0.0, 0.0);
    if (!cloud) return cloud.error();
    const double p15 = prof.pres_at_height(prof.sfc_hght() + 1500.0);
    if (!std::isfinite(p15)) return WindError::missing("pressure at 1.5 km");
    auto low = mean_wind_npw(prof, ps, p15, -1.0, 0.0, 0.0);
    if (!low) return low.error();
    const WindUV up{cloud->u - low->u, cloud->v - low->v};
    return StormMotions{up, {cloud->u + up.u, cloud->v + up.v}};
}

// The 0-500 m shear and the inflow (storm motion minus surface wind) are compared by their dot
// product. The cosine is clamped against rounding before acos, and the factor is 180/pi. Example:
// shear (10, 0) and inflow (0, 10) give c = 0, which is 90 degrees.
WindResult<double> critical_angle(const Profile& prof, double stu, double stv) {
    if (!has_wind(prof)) return WindError::missing("wind");
    if (!valid_arg(stu)) return WindError::invalid("stu");
    if (!valid_arg(stv)) return WindError::invalid("stv");
    const double p500 = prof.pres_at_height(prof.sfc_hght() + 500.0);
    if (!std::isfinite(p500)) return WindError::missing("pressure at 500 m");
    const WindUV w5 = prof.interp_wind(p500);
    const WindUV ws = prof.interp_wind(prof.sfc_pres());
    if (!std::isfinite(w5.u) || !std::isfinite(w5.v) || !std::isfinite(ws.u) || !std::isfinite(ws.v))
        return WindError::missing("wind");
    const double shu = w5.u - ws.u, shv = w5.v - ws.v;
    const double inu = stu - ws.u, inv = stv - ws.v;
    const double ms = std::hypot(shu, shv), mi = std::hypot(inu, inv);
    if (ms < 1e-10 || mi < 1e-10) return WindError::failure("zero-length vector in critical angle calculation");
    const double c = std::clamp((shu * inu + shv * inv) / (ms * mi), -1.0, 1.0);
    return std::acos(c) * 57.29577951308232;
}

}  // namespace wrf::skewt::winds
