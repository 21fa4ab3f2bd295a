/*
 * Computes convective diagnostics for one sounding column: a lifted parcel's CAPE, CIN, LFC and
 * EL, plus NCAPE and the entraining ECAPE. calc_ecape_values turns dewpoint into specific humidity
 * inside an EcapeWorkspace and validates the column. It then picks the parcel origin, derives a
 * storm motion and the storm-relative inflow speed, and lifts an undilute parcel. From that
 * ascent's CAPE, NCAPE and ECAPE it derives an entrainment rate and lifts a second, entraining
 * parcel. lift writes the parcel profile into the workspace, and summarize and ncape read it, so
 * they must follow each lift. The workspace's humidity column and NCAPE integrand are reused
 * across calls.
 */
#include "ecape/plumeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plumeline {

namespace {

using Span = std::span<const double>;

// Parcel model.
constexpr double kG = 9.81;
constexpr double kRd = 287.04;
constexpr double kRv = 461.5;
// Equals kRd / kRv.
constexpr double kEps = 0.6219718309859156;
constexpr double kCpd = 1005.0;
constexpr double kCpv = 1870.0;
constexpr double kCpl = 4190.0;
constexpr double kCpi = 2106.0;
// Vertical step of each parcel ascent.
constexpr double kStep = 20.0;            // m
// With 20 m steps this caps an ascent at 20000 * 20 m = 400 km above its start.
constexpr std::size_t kMaxSamples = 20001;  // the start and at most 20000 steps

// Input conversions (a different constant set, kept apart on purpose).
constexpr double kEpsIn = 0.6219569100577033;
// Equals 2/7.
constexpr double kKappaMl = 0.2857142857142857;
constexpr double kKappaStart = 0.2856119402985075;

// Latent heats fall linearly with temperature for vaporization and rise for fusion; lv(273.15)
// gives 2.501e6 J/kg.
double lv(double t) { return 2501000.0 - 2320.0 * (t - 273.15); }
double lf(double t) { return 333000.0 + 2084.0 * (t - 273.15); }

// Ice fraction ramps linearly from 0 at 273.15 K to 1 at 253.15 K, so 263.15 K gives 0.5.
double ice_fraction(double t) {
    if (t >= 273.15) return 0.0;
    if (t <= 253.15) return 1.0;
    return (t - 273.15) / (-19.99999999999997);
}
// Slope of the ramp above, -1/20 per K, and 0 outside it.
double ice_fraction_deriv(double t) { return (t >= 273.15 || t <= 253.15) ? 0.0 : -0.05000000000000007; }

// Both saturation pressures are in Pa and equal 611.2 Pa at 273.15 K, where the power and
// exponential terms are 1.
double esl(double t) {
    return 611.2 * std::pow(t / 273.15, -5.027085590465872) * std::exp(6792.4333694474535 * (t - 273.15) / (273.15 * t));
}
double esi(double t) {
    return 611.2 * std::pow(t / 273.15, -0.5113759479956663) *
           std::exp(5558.967280606717 * (t - 273.15) / (273.15 * t));
}
// Mixing ratio from vapour pressure; the floor on p - es keeps the denominator positive when es
// reaches p.
double rsat(double es, double p) { return kEps * es / std::max(p - es, 1e-9); }

// hPa, for dewpoint -> humidity.
double es_input(double t) {
    // At t = 273.16 K both factors are 1, giving 6.112 hPa.
    return 611.2 * std::pow(273.16 / t, 5.112034278982349) *
           std::exp((9155.220383657928 - (2500840.0 - 2359.3219881343607 * (t - 273.16)) / t) / 461.52311572606084) /
           100.0;
}
// Specific humidity from dewpoint (K) at pressure (hPa).
double q_from_td(double p_hpa, double td) {
    const double e = es_input(td);
    // Mixing ratio w; the return converts it to specific humidity w / (1 + w).
    const double w = kEpsIn * e / (p_hpa - e);
    return w / (1.0 + w);
}
// Dewpoint (degC) of a vapour pressure (hPa).
double td_c_from_e(double e) {
    // A non-positive pressure has no logarithm, so the result is absolute zero in degC; e = 6.112
    // hPa gives l = 0 and 0 degC.
    if (e <= 0.0) return -273.15;
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
}

// Position in a strictly increasing column; successive queries move the
// cursor a few levels at most, so an ascent costs O(steps + levels).
class Walker {
public:
    // The column must hold at least two levels, since pressure() always reads a pair.
    explicit Walker(Span z) : z_(z) {}
    // i with z[i] < x <= z[i+1]; requires z[0] < x < z[n-1].
    std::size_t bracket(double x) {
        // The forward loop stops at n - 2 so that z[i+1] is always valid.
        const std::size_t n = z_.size();
        while (i_ + 2 < n && z_[i_ + 1] < x) ++i_;
        while (i_ > 0 && z_[i_] >= x) --i_;
        return i_;
    }
    // interp_profile_at_height
    double at(Span f, double x) {
        // Values outside the column are clamped to the end levels rather than extrapolated.
        const std::size_t n = z_.size();
        if (x <= z_[0]) return f[0];
        if (x >= z_[n - 1]) return f[n - 1];
        const std::size_t i = bracket(x);
        const double dz = z_[i + 1] - z_[i];
        if (dz < 1e-12) return f[i];
        return f[i] + (f[i + 1] - f[i]) * (x - z_[i]) / dz;
    }
    // interp_pressure_to_height: linear, extrapolated from the end pairs.
    double pressure(Span p, double x) {
        // Outside the column the first or last pair is used, so heights above the top extrapolate
        // the pressure trend.
        const std::size_t n = z_.size();
        std::size_t i;
        if (x <= z_[0]) i = 0;
        else if (x >= z_[n - 1]) i = n - 2;
        else i = bracket(x);
        const double dz = z_[i + 1] - z_[i];
        if (dz < 1e-12) return p[i];
        return p[i] + (p[i + 1] - p[i]) * (x - z_[i]) / dz;
    }

private:
    Span z_;
    // Cursor kept between calls; one Walker should follow one monotonic pass for the cost to stay
    // small.
    std::size_t i_ = 0;
};

// k0 is the origin level; any set optional overrides that level's value, which the mixed-layer
// start uses for all three.
struct Start {
    std::size_t k0 = 0;
    std::optional<double> theta0, q0, z0;
};

// el stays empty when no sample is buoyant; summarize sets lfc to the lowest height when no
// inhibition is found.
struct Summary {
    double cape = 0, cin = 0;
    double lfc = 0;
    std::optional<double> el;
};

struct Storm {
    double u = 0, v = 0;
};

struct Reference {
    double ecape = 0, ncape = 0;
};

// Trims ASCII whitespace, lowercases A-Z and maps spaces and hyphens to underscores, so "
// Most-Unstable " becomes "most_unstable".
std::string normalized_option_token(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    std::string out(text.substr(b, e - b));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == ' ' || c == '-') c = '_';
    }
    return out;
}

bool any_of(const std::string& tok, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (tok == w) return true;
    return false;
}

}  // namespace


// One column's environment and the ascents through it.
struct Lifter {
    // q is the specific humidity derived from td in the workspace; the options and workspace are
    // held by reference and must outlive the Lifter.
    Span z, p, t, td, q, u, v;
    std::size_t n;
    const EcapeParcelOptions& o;
    EcapeWorkspace& ws;

    Start resolve_origin() const;
    std::size_t most_unstable_level() const;
    Start mixed_layer_start() const;
    void lift(const Start& s, double lambda, bool pseudo);
    Summary summarize() const;
    double weighted_mean(Span field, double bottom, double depth) const;
    Storm storm_motion() const;
    double inflow_speed(const Storm& sm) const;
    double ncape(const Summary& s);
};

// Pressure-weighted mean of a field over a height layer: trapezoids in pressure divided by the
// pressure span. Bounds pt=500 hPa with f=10 and pb=1000 hPa with f=20 give 500*15/500 = 15.
double Lifter::weighted_mean(Span field, double bottom, double depth) const {
    // Heights are taken above the lowest level.
    auto p_at = [&](double h) {
        const double x = h + z[0];
        if (x < z[0]) return p[0];
        if (x > z[n - 1]) return p[n - 1];
        // A fresh Walker per query starts its cursor at the bottom.
        return Walker(z).pressure(p, x);
    };
    const double pb = p_at(bottom);
    const double pt = p_at(bottom + depth);
    // A level within this relative tolerance of a bound stands in for it, so no zero-width
    // duplicate point is added.
    const double tol_b = std::abs(pb) * 1e-5 + 1e-8;
    const double tol_t = std::abs(pt) * 1e-5 + 1e-8;
    // The field at a pressure, linear in ln p, clamped to the end values.
    auto f_at = [&](double pr) {
        // Pressures decrease upward, so this scan finds the pair with p[k] >= pr > p[k+1].
        if (pr >= p[0]) return field[0];
        if (pr <= p[n - 1]) return field[n - 1];
        std::size_t k = 0;
        while (k + 2 < n && p[k + 1] > pr) ++k;
        const double a = std::log(p[k]), b = std::log(p[k + 1]);
        return field[k] + (field[k + 1] - field[k]) * (std::log(pr) - a) / (b - a);
    };
    bool top_matched = false, bottom_matched = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::abs(p[k] - pt) <= tol_t) top_matched = true;
        if (std::abs(p[k] - pb) <= tol_b) bottom_matched = true;
    }
    // Pressures ascending: the top bound, the levels inside, the bottom bound.
    double first = 0, prev_p = 0, prev_f = 0, integral = 0;
    std::size_t count = 0;
    auto add = [&](double pr, double fv) {
        if (count == 0) first = fv;
        else integral += (pr - prev_p) * (prev_f + fv) * 0.5;
        prev_p = pr;
        prev_f = fv;
        ++count;
    };
    // Adding in ascending pressure keeps every trapezoid width positive.
    if (!top_matched) add(pt, f_at(pt));
    for (std::size_t k = n; k-- > 0;) {
        const bool inside = (p[k] >= pt && p[k] <= pb) || std::abs(p[k] - pt) <= tol_t || std::abs(p[k] - pb) <= tol_b;
        if (inside) add(p[k], field[k]);
    }
    if (!bottom_matched) add(pb, f_at(pb));
    // Fewer than two points give no interval to integrate.
    if (count < 2) return field[0];
    const double span = pb - pt;
    if (std::abs(span) <= 1e-12) return first;
    return integral / span;
}

Storm Lifter::storm_motion() const {
    // An explicit motion needs both components; one alone is ignored.
    if (o.storm_u && o.storm_v) return {*o.storm_u, *o.storm_v};
    const double um = weighted_mean(u, 0.0, 6000.0), vm = weighted_mean(v, 0.0, 6000.0);
    const double ulo = weighted_mean(u, 0.0, 500.0), vlo = weighted_mean(v, 0.0, 500.0);
    const double uhi = weighted_mean(u, 5500.0, 500.0), vhi = weighted_mean(v, 5500.0, 500.0);
    // Shear vector from the 0-500 m mean to the 5.5-6 km mean wind.
    const double su = uhi - ulo, sv = vhi - vlo;
    const double mag = std::hypot(su, sv);
    Storm right{um, vm}, left{um, vm};
    // The deviation of 7.5 is applied perpendicular to the shear: shear su=10, sv=0 gives right
    // (um, vm-7.5) and left (um, vm+7.5). Zero shear leaves both at the mean wind.
    if (mag >= 1e-12) {
        right = {um + 7.5 * sv / mag, vm - 7.5 * su / mag};
        left = {um - 7.5 * sv / mag, vm + 7.5 * su / mag};
    }
    // RightMoving and UserDefined both fall to the right mover.
    switch (o.storm_motion_type) {
        case StormMotionType::LeftMoving: return left;
        case StormMotionType::MeanWind: return {um, vm};
        default: return right;
    }
}

double Lifter::inflow_speed(const Storm& sm) const {
    // Heights are above the lowest level, 0-1000 m by default, bounds included.
    const double bottom = o.inflow_bottom.value_or(0.0), top = o.inflow_top.value_or(1000.0);
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double h = z[k] - z[0];
        if (h >= bottom && h <= top) {
            sum += std::hypot(u[k] - sm.u, v[k] - sm.v);
            ++count;
        }
    }
    // Plain mean over levels, not weighted by depth; no level in the layer gives 0.
    return count ? sum / static_cast<double>(count) : 0.0;
}

double Lifter::ncape(const Summary& s) {
    // Needs an EL above the LFC; the negated comparison also rejects NaN.
    if (!s.el || !(s.lfc < *s.el)) return 0.0;
    auto nearest = [&](double x) {
        std::size_t best = 0;
        double d = std::abs(z[0] - x);
        for (std::size_t k = 1; k < n; ++k) {
            const double dk = std::abs(z[k] - x);
            if (dk < d) {
                d = dk;
                best = k;
            }
        }
        return best;
    };
    const std::size_t a = nearest(s.lfc), b = nearest(*s.el);
    // At least one level must lie strictly between the LFC and EL levels.
    if (b <= a + 1) return 0.0;
    auto mse = [&](std::size_t k) { return 2501000.0 * q[k] + kG * z[k] + kCpd * t[k]; };
    // Integrand from the running mean of the moist static energy above the
    // lowest level and the saturated moist static energy.
    std::vector<double>& f = ws.f_;
    // acc holds the trapezoid integral of moist static energy from the lowest level, doubled;
    // halving it and dividing by height gives the layer mean hbar.
    double acc = 0, hprev = mse(0);
    // The running mean is updated for every level below b, but the integrand is only needed from a
    // on.
    for (std::size_t k = 0; k < b; ++k) {
        double hbar = hprev;
        if (k > 0) {
            const double hk = mse(k);
            acc += (z[k] - z[k - 1]) * (hprev + hk);
            hprev = hk;
            hbar = acc * 0.5 / (z[k] - z[0]);
        }
        if (k < a) continue;
        const double r = rsat(esl(t[k]), p[k]);
        const double hs = 2.501e6 * (r / (1.0 + r)) + kG * z[k] + kCpd * t[k];
        // Writes into the workspace buffer, which reserve sized to at least n levels.
        f[k] = -(kG / (kCpd * t[k])) * (hbar - hs);
    }
    double sum = 0;
    // Trapezoids from level a up to b-1, the last level written above.
    for (std::size_t i = a; i + 2 <= b; ++i) sum += (z[i + 1] - z[i]) * (f[i] + f[i + 1]) * 0.5;
    // Negative totals are reported as zero.
    return std::max(sum, 0.0);
}

// The target pressure is 300 hPa below the lowest level, so 1000 hPa gives 700 hPa; the search
// covers the levels up to the nearest one.
std::size_t Lifter::most_unstable_level() const {
    // The search ends at the level closest to 300 hPa above the lowest one.
    const double target = p[0] / 100.0 - 300.0;
    std::size_t m = 0;
    double d = std::abs(p[0] / 100.0 - target);
    for (std::size_t k = 1; k < n; ++k) {
        const double dk = std::abs(p[k] / 100.0 - target);
        if (dk < d) {
            d = dk;
            m = k;
        }
    }
    std::size_t best = 0;
    double best_te = 0;
    for (std::size_t k = 0; k <= m; ++k) {
        // Bolton (1980) equivalent potential temperature.
        const double ph = p[k] / 100.0, tk = t[k], tdk = td[k];
        const double e = es_input(tdk);
        // Temperature at the lifting condensation level from temperature and dewpoint.
        const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
        const double r = std::max(kEpsIn * e / (ph - e), 0.0);
        const double th_dl = tk * std::pow(1000.0 / std::max(ph - e, 1e-6), kKappaMl) * std::pow(tk / tl, 0.28 * r);
        const double te = th_dl * std::exp((3036.0 / tl - 1.78) * r * (1.0 + 0.448 * r));
        // Strict comparison keeps the lowest level on ties.
        if (k == 0 || te > best_te) {
            best_te = te;
            best = k;
        }
    }
    return best;
}

Start Lifter::mixed_layer_start() const {
    // The option is in Pa and is converted to hPa; the default layer is 100 hPa deep.
    const double depth = o.mixed_layer_depth ? *o.mixed_layer_depth / 100.0 : 100.0;
    const double p0 = p[0] / 100.0;
    double sum_th = 0, sum_q = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = p[k] / 100.0;
        // Keeps levels within the layer, e.g. 1000 to 900 hPa; the negation also drops NaN
        // pressures.
        if (!(ph >= p0 - depth)) continue;
        sum_th += t[k] * std::pow(1000.0 / ph, kKappaMl);
        sum_q += q[k];
        ++count;
    }
    // The floor at one avoids dividing by zero when no level qualifies.
    const double c = static_cast<double>(std::max<std::size_t>(count, 1));
    const double th = sum_th / c, qm = sum_q / c;
    // Mean specific humidity to mixing ratio, then to vapour pressure in hPa at the lowest level.
    const double w = qm / (1.0 - qm);
    const double e = p0 * w / (w + kEpsIn);
    const double td_ml = td_c_from_e(e);
    const double t_ml = th * std::pow(p0 / 1000.0, kKappaMl) - 273.15;
    Start s;
    s.k0 = 0;
    // q0 goes through dewpoint with the input constants instead of taking the mean q directly.
    s.q0 = q_from_td(p0, td_ml + 273.15);
    // lift converts theta0 back to temperature with the same exponent, so the start temperature
    // round-trips at p0.
    s.theta0 = (t_ml + 273.15) * std::pow(1000.0 / p0, kKappaStart);
    s.z0 = z[0];
    return s;
}

// An explicit origin pressure wins over an origin height, which wins over the cape type.
Start Lifter::resolve_origin() const {
    Start s;
    if (o.origin_pressure) {
        const double pp = *o.origin_pressure;
        // Pressures at or below ground level start at level 0.
        if (pp >= p[0]) return s;
        s.k0 = n - 2;
        for (std::size_t k = 1; k < n; ++k)
            if (p[k] <= pp) {
                // k0 is the level just below the first level at or above the target: p = 1000,
                // 900, 800 hPa and target 850 hPa give k0 = 1. A target above the top falls back
                // to n - 2.
                s.k0 = k - 1;
                break;
            }
        return s;
    }
    // Heights work the same way, with z increasing.
    if (o.origin_height) {
        const double h = *o.origin_height;
        if (h <= z[0]) return s;
        s.k0 = n - 2;
        for (std::size_t k = 1; k < n; ++k)
            if (z[k] >= h) {
                s.k0 = k - 1;
                break;
            }
        return s;
    }
    // SurfaceBased and any other type start at the lowest level with its own values.
    switch (o.cape_type) {
        case CapeType::MostUnstable: s.k0 = most_unstable_level(); return s;
        case CapeType::MixedLayer: return mixed_layer_start();
        default: return s;
    }
}

// Returns dT/dz of a saturated, entraining parcel with liquid and ice mixed by the ice fraction;
// T0 and q0 are the environment values at the new height and Q is the total-water tendency.
double saturated_adiabatic_lapse_rate(double T, double qt, double p, double T0, double q0, double lambda,
                                      double es_l, double es_i, double Q) {
    const double om = ice_fraction(T), dom = ice_fraction_deriv(T);
    const double qsl = (1.0 - qt) * rsat(es_l, p), qsi = (1.0 - qt) * rsat(es_i, p);
    const double qs = (1.0 - om) * qsl + om * qsi;
    const double tv = T * (1.0 - qt + qs / kEps);
    const double tv0 = T0 * (1.0 - q0 + q0 / kEps);
    const double r0 = kRv * q0 + kRd * (1.0 - q0);
    const double b = kG * (tv - tv0) / tv0;
    const double Lv = lv(T), Lf = lf(T), Ls = Lv + Lf;
    const double L = Lv + om * Lf;
    const double cpm = kCpd * (1.0 - qt) + kCpv * qs + kCpl * (1.0 - om) * (qt - qs) + kCpi * om * (qt - qs);
    const double s = kEps * (1.0 - qt) + qs;
    const double ql = qsl / (1.0 - qsl / s), qi = qsi / (1.0 - qsi / s);
    const double qm = (1.0 - om) * ql + om * qi;
    const double lm = (1.0 - om) * Lv * ql + om * Ls * qi;
    const double num = kG * (1.0 + qm * L / (r0 * T0)) + b + lambda * (T - T0) * (cpm - dom * Lf * (qt - qs)) -
                       L * (qs / (1.0 - qt) * Q - lambda * (qs - q0));
    // The last term accounts for saturation changing with temperature, through division by Rv T^2.
    const double den = cpm - dom * (Lf * (qt - qs) - L * (qsi - qsl)) + L * lm / (kRv * T * T);
    return -num / den;
}

void Lifter::lift(const Start& s, double lambda, bool pseudo) {
    ParcelProfile& pr = ws.prof_;
    pr.pressure.clear();
    pr.height.clear();
    pr.temperature.clear();
    pr.qv.clear();
    pr.qt.clear();
    pr.buoyancy.clear();
    Walker w(z);
    // An explicit start height is placed by interpolated or extrapolated pressure.
    double zz = s.z0 ? *s.z0 : z[s.k0];
    double pp = w.pressure(p, zz);
    double T = s.theta0 ? *s.theta0 * std::pow(pp / 100000.0, kKappaStart) : t[s.k0];
    double qv = s.q0 ? *s.q0 : q[s.k0];
    double qt = qv;
    auto push = [&] {
        pr.pressure.push_back(pp);
        pr.height.push_back(zz);
        pr.temperature.push_back(T);
        pr.qv.push_back(qv);
        pr.qt.push_back(qt);
    };
    push();
    // The loop runs while pp >= p_top, so the final sample lies one step above the top pressure.
    const double p_top = p[n - 1];
    double kept_tendency = 0;  // total-water tendency of the last saturated pseudoadiabatic step
    while (pp >= p_top) {
        const double te = w.at(t, zz);
        const double om = ice_fraction(T);
        const double es_l = esl(T), es_i = esi(T);
        const double qsat = (1.0 - qt) * (om * rsat(es_i, pp) + (1.0 - om) * rsat(es_l, pp));
        // Hydrostatic step using the environment temperature at the step's start.
        pp = pp * std::exp(-kStep * 0.28449 / (8.314 * te));
        zz += kStep;
        const double te2 = w.at(t, zz), qe2 = w.at(q, zz);
        double dtdz;
        // Unsaturated branch; saturation is judged at the step's starting pressure.
        if (qsat > qv) {
            const double tvp = T * (1.0 - qv + qv / kEps);
            const double tve = te2 * (1.0 - qe2 + qe2 / kEps);
            const double b = kG * (tvp - tve) / tve;
            const double cpm = (1.0 - qv) * kCpd + qv * kCpv;
            // With no buoyancy, no moisture and lambda 0 this is -g/cpd, about -0.00976 K/m, or
            // -0.195 K per 20 m step.
            dtdz = -(kG / kCpd) * (1.0 + b / kG) / (cpm / kCpd) - lambda * (T - te2);
            // Entrainment relaxes vapour toward the environment at rate lambda per metre.
            qv = qv - lambda * (qv - qe2) * kStep;
            qt = qv;
        } else {
            // The pseudoadiabatic path reuses the tendency kept from its previous saturated step.
            const double Q = pseudo ? kept_tendency : -lambda * (qt - qe2);
            dtdz = saturated_adiabatic_lapse_rate(T, qt, pp, te2, qe2, lambda, es_l, es_i, Q);
            // Uses the vapour pressures of the step's starting temperature at the new pressure.
            const double qsat2 = (1.0 - qt) * (om * rsat(es_i, pp) + (1.0 - om) * rsat(es_l, pp));
            if (pseudo) {
                // Condensate is dropped, so total water follows saturation.
                kept_tendency = (qsat2 - qv) / kStep;
                qv = qt = qsat2;
            } else {
                // The reversible path keeps condensate, mixing total water with the environment,
                // and caps vapour at total water.
                qt = qt + kStep * (-lambda * (qt - qe2));
                qv = std::min(qsat2, qt);
            }
        }
        T += kStep * dtdz;
        push();
        // The cap matches the capacity reserve gave each profile vector.
        if (pr.height.size() >= kMaxSamples) break;
    }
    // Density-temperature buoyancy against the environment at each sample.
    Walker wb(z);
    // A second walker restarts at the bottom, since the first one's cursor ended at the top.
    const std::size_t m = pr.height.size();
    for (std::size_t k = 0; k < m; ++k) {
        const double te = wb.at(t, pr.height[k]), qe = wb.at(q, pr.height[k]);
        const double tve = te * (1.0 - qe + qe / kEps);
        // Density temperature T (qv/eps + 1 - qt) against the environment's virtual temperature,
        // scaled by g.
        pr.buoyancy.push_back(kG * (pr.temperature[k] * (pr.qv[k] / kEps + 1.0 - pr.qt[k]) - tve) / tve);
    }
}

Summary Lifter::summarize() const {
    const ParcelProfile& pr = ws.prof_;
    // The parcel's inhibition counts only below the environment's minimum of moist static energy.
    std::size_t kmin = 0;
    // Finds the level of minimum environmental moist static energy.
    double hmin = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double h = 2501000.0 * q[k] + kG * z[k] + kCpd * t[k];
        if (k == 0 || h < hmin) {
            hmin = h;
            kmin = k;
        }
    }
    const double zmin = z[kmin];
    Summary s;
    bool lfc_found = false;
    const std::size_t m = pr.height.size();
    // Scans from the top sample down to the second; each sample weighs the height step below it,
    // and sample 0 is never counted.
    for (std::size_t k = m; k-- > 1;) {
        const double b = pr.buoyancy[k];
        const double weight = (pr.height[k] - pr.height[k - 1]) * b;
        if (b > 0) {
            // The highest buoyant sample is the EL.
            if (!s.el) s.el = pr.height[k];
            // CAPE sums positive pieces only above the first inhibition found from the top.
            if (!lfc_found) s.cape += weight;
        }
        // CIN sums every negative piece below the minimum-energy height; the highest of them marks
        // the LFC.
        if (pr.height[k] < zmin && b < 0) {
            s.cin += weight;
            if (!lfc_found) {
                s.lfc = pr.height[k];
                lfc_found = true;
            }
        }
    }
    // With no inhibition the LFC defaults to the lowest level's height.
    if (!lfc_found) s.lfc = z[0];
    return s;
}

// The EL is floored at 1 m; an EL of 10000 m gives about 0.00846.
double ecape_psi(double el) { return 136.43741124065926 / (1.6133333333333335 * std::max(el, 1.0)); }

// Closed-form larger root of a quadratic in ECAPE; the squared inflow speed is floored at 1e-9 to
// avoid division by zero.
double ecape_from_relation(double cape, double ncape, double vsr, double psi) {
    const double v2 = std::max(vsr * vsr, 1e-9);
    const double a = 4.0 * psi / v2;
    const double c = 2.0 * psi / v2;
    return v2 / 2.0 + (-1.0 - psi - c * ncape) / a +
           std::sqrt((1.0 + psi + c * ncape) * (1.0 + psi + c * ncape) + (8.0 * psi / v2) * (cape - psi * ncape)) / a;
}

namespace {

// ECAPE of one lifted parcel, 0 where the relation does not apply.
double ecape_of(const Summary& s, double ncape, double vsr) {
    // No EL, non-positive or NaN psi or inflow speed, and negative or NaN roots all give 0.
    if (!s.el) return 0.0;
    const double psi = ecape_psi(*s.el);
    if (!(psi > 0) || !(vsr > 0)) return 0.0;
    const double e = ecape_from_relation(s.cape, ncape, vsr, psi);
    return e >= 0 ? e : 0.0;
}

// Checks run in order: empty, lengths, then per level finiteness and monotonicity, returning the
// first failure.
std::optional<EcapeError> validate_profile(Span z, Span p, Span t, Span q, Span u, Span v) {
    const std::size_t n = z.size();
    if (n == 0) return EcapeError{EcapeErrorKind::EmptyProfile, {}, {}};
    if (t.size() != n || p.size() != n || q.size() != n || u.size() != n || v.size() != n)
        return EcapeError{EcapeErrorKind::LengthMismatch, {}, {}};
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(z[k]) || !std::isfinite(p[k]) || !std::isfinite(t[k]) || !std::isfinite(q[k]) ||
            !std::isfinite(u[k]) || !std::isfinite(v[k]))
            return EcapeError{EcapeErrorKind::NonFiniteValue, {}, {}};
        if (k == 0) continue;
        if (z[k] <= z[k - 1]) return EcapeError{EcapeErrorKind::HeightNotIncreasing, {}, {}};
        if (p[k] >= p[k - 1]) return EcapeError{EcapeErrorKind::PressureNotDecreasing, {}, {}};
    }
    return std::nullopt;
}

}  // namespace

EcapeWorkspace::EcapeWorkspace(std::size_t max_levels) { reserve(max_levels); }

void EcapeWorkspace::reserve(std::size_t max_levels) {
    // Buffers only grow, so a workspace can serve columns of different sizes.
    if (q_.size() < max_levels) {
        q_.resize(max_levels);
        f_.resize(max_levels);
    }
    // Reserving kMaxSamples lets lift's push_back calls run without reallocating.
    for (auto* v : {&prof_.pressure, &prof_.height, &prof_.temperature, &prof_.qv, &prof_.qt, &prof_.buoyancy})
        v->reserve(kMaxSamples);
}

Expected<EcapeValues> calc_ecape_values(EcapeWorkspace& ws, Span z, Span p, Span t, Span td, Span u, Span v,
                                        const EcapeParcelOptions& o) {
    const std::size_t n = z.size();
    // Limits the humidity loop to the shorter inputs so it stays in bounds; a length mismatch then
    // fails validation through q.
    const std::size_t nq = std::min({n, td.size(), p.size()});
    ws.reserve(n);
    for (std::size_t k = 0; k < nq; ++k) ws.q_[k] = q_from_td(p[k] / 100.0, td[k]);
    const Span q(ws.q_.data(), nq);
    // Non-finite dewpoints show up as non-finite q here.
    if (auto e = validate_profile(z, p, t, q, u, v)) return *e;
    if (o.cape_type == CapeType::UserDefined) return EcapeError{EcapeErrorKind::UnsupportedParcelType, {}, {}};
    // Clearing first leaves an empty profile on the early returns below.
    for (auto* vec : {&ws.prof_.pressure, &ws.prof_.height, &ws.prof_.temperature, &ws.prof_.qv, &ws.prof_.qt,
                      &ws.prof_.buoyancy})
        vec->clear();

    EcapeValues out;
    // An empty profile was rejected above, so this is the single-level case.
    if (n < 2) {
        // Nothing to lift through: only the storm motion is defined.
        const bool explicit_motion = o.storm_u && o.storm_v;
        out.storm_u = explicit_motion ? *o.storm_u : u[0];
        out.storm_v = explicit_motion ? *o.storm_v : v[0];
        return out;
    }

    Lifter L{z, p, t, td, q, u, v, n, o, ws};
    const Start start = L.resolve_origin();
    const Storm sm = L.storm_motion();
    const double vsr = L.inflow_speed(sm);
    out.storm_u = sm.u;
    out.storm_v = sm.v;
    // Pseudoadiabatic ascent is the default.
    const bool pseudo = o.pseudoadiabatic.value_or(true);

    // Run 1: the undilute parcel.
    L.lift(start, 0.0, pseudo);
    const Summary s1 = L.summarize();
    const double ncape1 = L.ncape(s1);
    const double ecape1 = ecape_of(s1, ncape1, vsr);

    // Clears the profile and reports no ECAPE, LFC or EL, keeping the undilute NCAPE and CIN.
    auto zero_result = [&](double cape) {
        for (auto* vec : {&ws.prof_.pressure, &ws.prof_.height, &ws.prof_.temperature, &ws.prof_.qv, &ws.prof_.qt,
                          &ws.prof_.buoyancy})
            vec->clear();
        out.lfc.reset();
        out.el.reset();
        out.ecape = 0;
        out.ncape = ncape1;
        out.cape = cape;
        out.cin = s1.cin;
        return out;
    };

    double lambda = 0;
    if (o.entrainment_rate) {
        const double rate = *o.entrainment_rate;
        // A non-finite rate would make the whole ascent non-finite.
        if (!std::isfinite(rate)) return zero_result(0.0);
        // A positive undilute CAPE takes the rate with negatives clamped to 0; without CAPE only a
        // zero rate continues, reporting the undilute run.
        if (s1.cape > 0) lambda = std::max(rate, 0.0);
        else if (rate == 0.0) lambda = 0.0;
        else return zero_result(0.0);
    } else {
        // No undilute CAPE means no derived rate.
        if (!(s1.cape > 0)) return zero_result(0.0);
        const double z0 = start.z0 ? *start.z0 : z[start.k0];
        // Without an EL above the start, lambda stays 0 and the undilute run is reported.
        if (s1.el && *s1.el > z0) {
            const double c = std::max(s1.cape, 1e-9);
            // Example: CAPE 2000, ECAPE 1000 and inflow 10 give et = 0.5 - 100/4000 = 0.475; NCAPE
            // 200 and a depth of 10000 m give den = 0.575 * 10000 and rate = 2 * 0.525 / 5750,
            // about 1.83e-4 per m.
            const double et = ecape1 / c - vsr * vsr / (2.0 * c);
            const double den = (et + ncape1 / c) * std::max(*s1.el - z0, 1e-9);
            const double rate = 2.0 * (1.0 - et) / den;
            // No inflow and no NCAPE leave the rate undefined: keep the undilute CAPE and CIN.
            if (!(den > 0) || !std::isfinite(rate)) return zero_result(s1.cape);
            // A negative rate becomes no entrainment.
            lambda = std::max(rate, 0.0);
        }
    }

    // Run 2: the entraining parcel (the same ascent again when nothing is entrained).
    Summary s2 = s1;
    // With lambda 0 the first ascent's profile stays in the workspace and its results are reused.
    double ncape2 = ncape1, ecape2 = ecape1;
    if (lambda != 0.0) {
        L.lift(start, lambda, pseudo);
        s2 = L.summarize();
        ncape2 = L.ncape(s2);
        ecape2 = ecape_of(s2, ncape2, vsr);
    }
    // The LFC is reported only with positive CAPE and an EL.
    out.el = s2.el;
    // A parcel that never rises freely has no LFC.
    if (s2.cape > 0 && s2.el) out.lfc = s2.lfc;
    out.ecape = ecape2;
    out.ncape = ncape2;
    out.cape = s2.cape;
    out.cin = s2.cin;
    return out;
}

Expected<EcapeParcelResult> calc_ecape_parcel(Span z, Span p, Span t, Span td, Span u, Span v,
                                              const EcapeParcelOptions& options) {
    // The workspace is local, so the profile comes from the ascent just run; the zero-result
    // returns leave it empty.
    EcapeWorkspace ws(z.size());
    auto r = calc_ecape_values(ws, z, p, t, td, u, v, options);
    if (!r.ok()) return r.error();
    EcapeParcelResult out;
    out.lfc = r->lfc;
    out.el = r->el;
    out.profile = ws.profile();
    out.ecape = r->ecape;
    out.ncape = r->ncape;
    out.cape = r->cape;
    out.cin = r->cin;
    out.storm_u = r->storm_u;
    out.storm_v = r->storm_v;
    return out;
}

Expected<CapeType> CapeType::parse_normalized(std::string_view text) {
    // Spellings are compared after normalization, so "Surface Based" matches "surface_based".
    const std::string tok = normalized_option_token(text);
    if (any_of(tok, {"sb", "surface", "surfacebased", "surface_based"})) return CapeType(SurfaceBased);
    if (any_of(tok, {"mu", "mostunstable", "most_unstable"})) return CapeType(MostUnstable);
    if (any_of(tok, {"ml", "mixedlayer", "mixed_layer"})) return CapeType(MixedLayer);
    if (any_of(tok, {"user", "user_defined"})) return CapeType(UserDefined);
    // The error keeps the caller's raw text and the option name.
    return EcapeError{EcapeErrorKind::InvalidOption, std::string(text), "cape_type"};
}

Expected<StormMotionType> StormMotionType::parse_normalized(std::string_view text) {
    const std::string tok = normalized_option_token(text);
    if (any_of(tok, {"rm", "right", "right_moving", "bunkers_rm", "bunkers_right"})) return StormMotionType(RightMoving);
    if (any_of(tok, {"lm", "left", "left_moving", "bunkers_lm", "bunkers_left"})) return StormMotionType(LeftMoving);
    if (any_of(tok, {"mw", "mean", "meanwind", "mean_wind"})) return StormMotionType(MeanWind);
    // "custom" is accepted as well.
    if (any_of(tok, {"user", "custom", "user_defined"})) return StormMotionType(UserDefined);
    return EcapeError{EcapeErrorKind::InvalidOption, std::string(text), "storm_motion_type"};
}

std::string EcapeError::message() const {
    switch (kind) {
        case EcapeErrorKind::LengthMismatch: return "profile arrays differ in length";
        case EcapeErrorKind::EmptyProfile: return "profile is empty";
        case EcapeErrorKind::PressureNotDecreasing: return "pressure is not strictly decreasing";
        case EcapeErrorKind::HeightNotIncreasing: return "height is not strictly increasing";
        case EcapeErrorKind::NonFiniteValue: return "profile holds a non-finite value";
        case EcapeErrorKind::UnsupportedParcelType: return "user-defined parcel type is not supported";
        // For option "cape_type" and value "xx" this gives "invalid cape_type 'xx'".
        case EcapeErrorKind::InvalidOption: return "invalid " + option + " '" + value + "'";
    }
    // Reached only for a kind outside the listed enumerators.
    return "unknown error";
}

}  // namespace plumeline
