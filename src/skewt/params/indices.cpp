// Stability, moisture and composite indices of a sounding profile.
#include "skewt/params/indices.hpp"

#include <algorithm>
#include <cmath>

namespace wrf::skewt::indices {

namespace {

// Computes sounding indices from a Profile: lapse rates, theta-e difference, precipitable water,
// layer mean mixing ratio and relative humidity, temperature levels, convective temperature,
// K-index, total totals and two composite scores. The layer averages and the integral sample
// pressure at 1 hPa steps down from pbot, clamping the last sample to ptop. Each sample's bracket
// is found from the index kb carried over from the previous sample. Results that come out NaN or
// infinite become an empty optional through opt. kKappa is the exponent used by conv_t to move
// temperatures between pressures.
constexpr double kKappa = 0.28571426;

bool fin(double x) { return std::isfinite(x); }

Opt opt(double x) {
    if (!fin(x)) return std::nullopt;
    return x;
}

// Number of samples max(pbot - i, ptop), i = 0 .. ceil(pbot - ptop); 0 when
// the count would exceed the sampling bound.
long sample_count(double pbot, double ptop) {
    // Example: pbot 1000.4 and ptop 900 give ceil(100.4)+1 = 102 samples: 1000.4, 999.4, ...,
    // 900.4, then 900 from the caller's clamp.
    const double n = std::ceil(pbot - ptop) + 1.0;
    // The negated test also rejects NaN. A zero count makes precip_water return absent, and it
    // makes mean_mixratio and mean_relh loop zero times and return absent.
    if (!(n >= 1.0) || n > kMaxSamples) return 0;
    return static_cast<long>(n);
}

// The dewpoint at p for samples of descending pressure: the bracket walks
// down from the last one (kb), the value is interp_dwpc's.
double dwpc_down(const Profile& prof, double p, std::size_t& kb) {
    // kb comes in and goes back out, so each search starts where the previous sample's search
    // ended.
    const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
    kb = b.k;
    return interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
}

double mixr(double p, double td) {
    const double e = vappres(td);
    // The result is NaN or infinite when td is missing or e reaches p, and callers test it with
    // fin.
    return 1000.0 * 0.62197 * e / (p - e);
}

}  // namespace

Opt lapse_rate(const Profile& prof, double lower, double upper, bool by_pressure) {
    double p1, p2, z1, z2;
    if (by_pressure) {
        // When the profile ends below the requested upper pressure, for example a top at 550 hPa
        // with upper at 500, there is no lapse rate.
        const double ptop = prof.pres[prof.top_index];
        if (fin(ptop) && ptop > upper) return std::nullopt;
        p1 = lower;
        p2 = upper;
        z1 = prof.interp_hght(p1);
        z2 = prof.interp_hght(p2);
        if (!fin(z1) || !fin(z2)) return std::nullopt;
    } else {
        // In height mode, lower and upper are metres above ground, offset here by the surface
        // height.
        z1 = prof.sfc_hght() + lower;
        z2 = prof.sfc_hght() + upper;
        p1 = prof.pres_at_height(z1);
        p2 = prof.pres_at_height(z2);
        if (!fin(p1) || !fin(p2)) return std::nullopt;
    }
    const double t1 = prof.interp_vtmp(p1), t2 = prof.interp_vtmp(p2);
    // A separation of at least 1 m avoids dividing by nearly zero. Example: a fall of 6 C over
    // 1000 m gives -1000·(-6)/1000 = 6 C/km.
    if (!fin(t1) || !fin(t2) || std::abs(z2 - z1) < 1.0) return std::nullopt;
    return opt(-1000.0 * (t2 - t1) / (z2 - z1));
}

Opt thetae_diff(const Profile& prof) {
    const double ztop = prof.sfc_hght() + 3000.0;
    double mn = INFINITY, mx = -INFINITY, pmn = NAN, pmx = NAN;
    bool any = false;
    // Levels are read bottom up. The loop stops at the first level above 3 km AGL or with a
    // missing height, while unusable levels below that point are only skipped.
    for (std::size_t i = 0; i < prof.size(); ++i) {
        const double h = prof.hght[i];
        if (!fin(h) || h > ztop) break;
        const double p = prof.pres[i];
        if (!fin(prof.tmpc[i]) || !fin(prof.dwpc[i]) || !fin(p) || p <= 0.0) continue;
        const double te = thetae_bolton(p, prof.tmpc[i], prof.dwpc[i]);
        if (!fin(te)) continue;
        any = true;
        if (te < mn) {
            mn = te;
            pmn = p;
        }
        if (te > mx) {
            mx = te;
            pmx = p;
        }
    }
    if (!any) return std::nullopt;
    // The difference counts only when the minimum lies at lower pressure than the maximum.
    // Example: 345 K at 950 hPa and 330 K at 750 hPa give 15.
    return pmn < pmx ? mx - mn : 0.0;
}

Opt precip_water(const Profile& prof, Opt pbot_in, Opt ptop_in) {
    const double pbot = pbot_in.value_or(prof.sfc_pres());
    double ptop = ptop_in.value_or(400.0);
    const double ptopidx = prof.pres[prof.top_index];
    // When the profile ends below the requested top, the top is raised to the profile's top
    // pressure.
    if (fin(ptopidx) && ptopidx > ptop) ptop = ptopidx;
    if (!fin(pbot) || !fin(ptop) || pbot <= ptop) return std::nullopt;
    const long n = sample_count(pbot, ptop);
    if (n == 0) return std::nullopt;
    double sum = 0.0, pprev = 0.0, wprev = 0.0;
    std::size_t kb = 0;
    for (long i = 0; i < n; ++i) {
        const double p = std::max(pbot - static_cast<double>(i), ptop);
        const double w = mixr(p, dwpc_down(prof, p, kb));
        // One missing sample makes the whole integral absent, not a partial sum.
        if (!fin(w)) return std::nullopt;
        // Trapezoid over each pressure step. The constant below turns the summed hPa·g/kg into
        // inches.
        if (i > 0) sum += (pprev - p) * (wprev + w) * 0.5;
        pprev = p;
        wprev = w;
    }
    return opt(0.00040173 * sum);
}

Opt mean_mixratio(const Profile& prof, Opt pbot_in, Opt ptop_in) {
    const double pbot = pbot_in.value_or(prof.sfc_pres());
    const double ptop = ptop_in.value_or(prof.sfc_pres() - 100.0);
    if (!fin(pbot) || !fin(ptop) || ptop >= pbot) return std::nullopt;
    const long n = sample_count(pbot, ptop);
    double sum = 0.0;
    long k = 0;
    std::size_t kb = 0;
    for (long i = 0; i < n; ++i) {
        const double p = std::max(pbot - static_cast<double>(i), ptop);
        const double w = mixr(p, dwpc_down(prof, p, kb));
        // Unlike precip_water, missing samples are skipped, and the mean is taken over the k
        // usable ones.
        if (!fin(w)) continue;
        sum += w;
        ++k;
    }
    if (k == 0) return std::nullopt;
    return opt(sum / static_cast<double>(k));
}

Opt mean_relh(const Profile& prof, Opt pbot_in, Opt ptop_in) {
    const double pbot = pbot_in.value_or(prof.sfc_pres());
    const double ptop = ptop_in.value_or(prof.sfc_pres() - 100.0);
    if (!fin(pbot) || !fin(ptop) || ptop >= pbot) return std::nullopt;
    const long n = sample_count(pbot, ptop);
    double sum = 0.0, sp = 0.0;
    std::size_t kb = 0;
    for (long i = 0; i < n; ++i) {
        const double p = std::max(pbot - static_cast<double>(i), ptop);
        const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
        kb = b.k;
        const double t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
        const double td = interp_at(b, prof.pres, prof.ln_pres, prof.dwpc);
        if (!fin(t) || !fin(td)) continue;
        const double et = vappres(t);
        // A saturation vapour pressure near zero would blow up the ratio, so that sample is
        // skipped.
        if (std::abs(et) < 1e-10) continue;
        const double rh = std::min(100.0, 100.0 * vappres(td) / et);
        if (!fin(rh)) continue;
        // Each sample is weighted by its pressure, so lower samples count more in the mean.
        sum += rh * p;
        sp += p;
    }
    if (sp == 0.0) return std::nullopt;
    return opt(sum / sp);
}

Opt temp_lvl(const Profile& prof, bool wetbulb, double t) {
    const std::vector<double>& a = wetbulb ? prof.wet_bulb : prof.tmpc;
    const std::size_t n = prof.size();
    for (std::size_t i = 0; i < n; ++i)
        if (fin(a[i]) && fin(prof.pres[i]) && std::abs(a[i] - t) < 1e-10) return opt(prof.pres[i]);
    // Consecutive defined levels: a missing level does not hide the crossing.
    bool have = false;
    double a0 = 0.0, p0 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double a1 = a[k], p1 = prof.pres[k];
        if (!fin(a1) || !fin(p1)) continue;
        // A sign change of a−t between consecutive defined levels marks the crossing.
        // Interpolation is linear in ln p. Example: -10 C at 700 hPa, -20 C at 500 hPa and t = -12
        // give a fraction of 0.2, and exp(ln700 + 0.2·(ln500 − ln700)) ≈ 654 hPa.
        if (have && (a0 - t) * (a1 - t) < 0.0) {
            if (std::abs(a1 - a0) < 1e-12) return opt(p0);
            const double l0 = std::log(p0), l1 = std::log(p1);
            return opt(std::exp(l0 + (t - a0) / (a1 - a0) * (l1 - l0)));
        }
        have = true;
        a0 = a1;
        p0 = p1;
    }
    return std::nullopt;
}

std::pair<double, double> dgz(const Profile& prof) {
    const double ps = prof.sfc_pres();
    // A level that is not found falls back to surface pressure, so a profile colder than -17 C
    // throughout gives (ps, ps).
    return {temp_lvl(prof, false, -12.0).value_or(ps), temp_lvl(prof, false, -17.0).value_or(ps)};
}

Opt conv_t(const Profile& prof) {
    const Opt wbar = mean_mixratio(prof);
    if (!wbar) return std::nullopt;
    const double ps = prof.sfc_pres();
    // Searches from the surface in 1 hPa steps up to 100 hPa. For ps = 1000 that is 900 samples,
    // from 1000 to 101 hPa.
    const double n = std::min<double>(std::ceil(std::max(ps - 100.0, 0.0)), kMaxSamples);
    std::size_t kb = 0;
    for (long i = 0; i < static_cast<long>(n); ++i) {
        const double p = ps - static_cast<double>(i);
        const PresBracket b = bracket_sorted_from(prof.pres, p, kb);
        kb = b.k;
        const double t = interp_at(b, prof.pres, prof.ln_pres, prof.tmpc);
        const double et = vappres(t);
        const double ws = 1000.0 * 0.62197 * et / (p - et);
        // The first level whose saturation mixing ratio is no more than the lowest-100-hPa mean is
        // taken. Its temperature is carried dry-adiabatically to ps, since the two pow factors
        // combine to T·(ps/p)^kKappa.
        if (fin(ws) && ws <= *wbar)
            return opt(std::pow(ps / 1000.0, kKappa) * (std::pow(1000.0 / p, kKappa) * (t + 273.15)) - 273.15);
    }
    return std::nullopt;
}

Opt k_index(const Profile& prof) {
    const double t850 = prof.interp_tmpc(850.0), t700 = prof.interp_tmpc(700.0), t500 = prof.interp_tmpc(500.0);
    const double d850 = prof.interp_dwpc(850.0), d700 = prof.interp_dwpc(700.0);
    return opt(t850 - t500 + d850 - (t700 - d700));
}

Opt t_totals(const Profile& prof) {
    const double t850 = prof.interp_tmpc(850.0), t500 = prof.interp_tmpc(500.0), d850 = prof.interp_dwpc(850.0);
    return opt((t850 - t500) + (d850 - t500));
}

Opt ship(double mucape, double mr, double lr, double t500, double shear, double frz) {
    for (double x : {mucape, mr, lr, t500, shear, frz})
        if (!usable(x)) return std::nullopt;
    // Inputs are clamped first: mixing ratio to 11–13.6, t500 to at most -5.5 (so its negation is
    // at least 5.5), and shear to 7–27. The checks below then scale the value down, for example by
    // 1000/1300 when mucape is 1000.
    double v = mucape * std::clamp(mr, 11.0, 13.6) * lr * (-std::min(t500, -5.5)) * std::clamp(shear, 7.0, 27.0) /
               42000000.0;
    if (mucape < 1300.0) v *= mucape / 1300.0;
    if (lr < 5.8) v *= lr / 5.8;
    if (frz < 2400.0) v *= frz / 2400.0;
    return opt(v);
}

Opt vtp_mod(double mlcape, double esrh, double ebwd, double lcl, double mlcin, double cape3, double lr) {
    for (double x : {mlcape, esrh, ebwd, lcl, mlcin, cape3, lr})
        if (!usable(x)) return std::nullopt;
    // Each term is piecewise. Between 20 and 45 the shear term is ebwd/30, so 30 gives 1.0. The
    // lapse term is 1 at 6.5, and the cin term is 0.5 at -125.
    const double shear = ebwd <= 20.0 ? 0.0 : ebwd >= 45.0 ? 1.5 : ebwd / 30.0;
    const double cin = mlcin <= -200.0 ? 0.0 : mlcin >= -50.0 ? 1.0 : (mlcin + 200.0) / 150.0;
    const double lclt = lcl >= 1750.0 ? 0.0 : lcl <= 750.0 ? 1.0 : (1750.0 - lcl) / 750.0;
    const double lapse = lr <= 4.5 ? 0.0 : lr >= 8.5 ? 2.0 : (lr - 4.5) * 0.5;
    // The 3 km CAPE term is cape3/50, so 50 gives 1, and it is 2 from 100 up.
    const double c3 = cape3 >= 100.0 ? 2.0 : cape3 / 50.0;
    return opt(c3 * cin * lapse * (esrh / 250.0) * (mlcape / 1700.0) * shear * lclt);
}

}  // namespace wrf::skewt::indices
