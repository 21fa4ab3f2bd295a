#include "core/met/inflow_lift.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace wrf::met::inflow {
namespace {

using namespace thermo;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Step kinds of a layer's integration table.
constexpr std::uint8_t kStepNone = 0;    // a zero-width step: adds nothing
constexpr std::uint8_t kStepTable = 1;   // environment taken from the table
constexpr std::uint8_t kStepLookup = 2;  // midpoint on a level: looked up per lift

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The core's step grid: equal steps of at most ~10 hPa, at most 10000.
struct StepGrid {
    long steps;
    double delta;
};
StepGrid step_grid(double bottom, double top) {
    const double d = bottom - top;
    constexpr double kMaxSteps = 10000.0;
    double steps_f = 1.0;
    if (d > 10.0) steps_f = std::min(std::floor(d / 10.0) + 1.0, kMaxSteps);
    return {static_cast<long>(steps_f), d / steps_f};
}

// Two lanes of doubles (SSE2: every build and call agrees on their ABI):
// element-wise IEEE arithmetic, the scalar code's operations in the scalar
// code's order (no contraction: -ffp-contract=off).
constexpr std::size_t kW = 2;
using V = double __attribute__((vector_size(8 * kW)));
using M = long long __attribute__((vector_size(8 * kW)));

[[gnu::always_inline]] inline V load(const double* a) {
    V v;
    for (std::size_t l = 0; l < kW; ++l) v[l] = a[l];
    return v;
}

// wobus() per lane; a group on one side of the fits' boundary evaluates only its fit.
[[gnu::always_inline]] inline V wobus_v(V t) {
    const V x = t - 20.0;
    const M low = x <= 0.0;
    bool all_low = true, none_low = true;
    for (std::size_t l = 0; l < kW; ++l) {
        all_low = all_low && low[l] != 0;
        none_low = none_low && low[l] == 0;
    }
    if (all_low) return wobus_cold_fit(x);
    if (none_low) return wobus_warm_fit(x);
    return low ? wobus_cold_fit(x) : wobus_warm_fit(x);
}

// The environment's virtual temperature (K), as the excess subtracts it.
double env_virtual(double env_t, double we) { return (env_t + kZeroCelsius) * (1.0 + kVirtualFactor * we / 1000.0); }

// The parcel's virtual temperature (K) on the saturated adiabat labelled thm
// (degC) against ln p (hPa), on a grid fine enough for bilinear reads to stay
// within 0.003 K of the solver (at worst on warm adiabats near the model top;
// a tenth of a J/kg in CAPE). Indexed by ln p so that a point needs no power.
struct MoistTable {
    static constexpr double kThm0 = -80.0, kThmStep = 0.25;
    static constexpr std::size_t kRows = 601;  // labels -80 .. 70 degC
    static constexpr double kLn0 = 3.4, kLnStep = 0.007;
    static constexpr std::size_t kCols = 528;  // about 30 .. 1200 hPa
    // Per row and column: the value and the step to the next column, so a
    // read needs no subtraction (the same difference the read took).
    std::vector<double> tv;

    MoistTable() : tv(2 * kRows * kCols) {
        for (std::size_t r = 0; r < kRows; ++r) {
            const double thm = kThm0 + static_cast<double>(r) * kThmStep;
            const double wthm = wobus(thm);
            for (std::size_t c = 0; c < kCols; ++c) {
                const double x = std::exp(kLn0 + static_cast<double>(c) * kLnStep);
                const double tp = satlift_with(x, thm, wthm);
                tv[2 * (r * kCols + c)] = (tp + kZeroCelsius) * (1.0 + kVirtualFactor * mixing_ratio_of(x, tp) / 1000.0);
            }
            for (std::size_t c = 0; c < kCols; ++c) {
                double* q = tv.data() + 2 * (r * kCols + c);
                q[1] = c + 1 < kCols ? q[2] - q[0] : 0.0;
            }
        }
    }
    // Where ln p falls in a row; negative outside the table.
    static double column_of(double ln_x) {
        const double u = (ln_x - kLn0) * (1.0 / kLnStep);
        return u >= 0.0 && u < static_cast<double>(kCols - 1) ? u : -1.0;
    }
};

const MoistTable& moist_table() {
    static const MoistTable table;
    return table;
}

const double kLnReference = std::log(kReferencePressure);

// A parcel excess nearer zero than this (K, three times the table's worst
// error) could change sign between an estimate and the lift, and with it the
// equilibrium level.
constexpr double kSignGuard = 0.01;
// The same for an excess solved as the lift solves it (the same label and
// solver; the margin covers a solver started from another first guess).
constexpr double kSolvedGuard = 1e-4;
// The estimates' CAPE and CIN lie well within this (J/kg) of the lift's.
constexpr double kMargin = 5.0;

}  // namespace

ColumnLifts::ColumnLifts() { (void)moist_table(); }

ColumnLifts::Point ColumnLifts::make_point(double x, EnvValues env) {
    const double we = mixing_ratio(x, env.td);
    const double pi = std::pow(x / kReferencePressure, kKappa);
    return {x, pi, env.t, we, env_virtual(env.t, we)};
}

bool ColumnLifts::prepare(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    const std::size_t n = std::min({p.size(), t.size(), td.size()});
    n_ = 0;
    if (n < 2) return false;
    for (std::size_t k = 0; k < n; ++k) {
        // Finite, already capped, never read as Pa or K by the core, pressure strictly falling.
        if (!std::isfinite(p[k]) || !std::isfinite(t[k]) || !std::isfinite(td[k])) return false;
        if (!(td[k] <= t[k]) || p[k] > 2000.0 || t[k] > 150.0) return false;
        if (k > 0 && !(p[k] < p[k - 1])) return false;
    }
    n_ = n;
    p_ = p.data();
    t_ = t.data();
    td_ = td.data();
    lnp_.resize(n);
    level_u_.resize(n);
    level_c2_.resize(n);
    level_.resize(n);
    dry_.resize(n);
    dry_lg_.resize(n);
    dry_ok_.assign(n, 0);
    step_from_.resize(n + 1);
    steps_built_.assign(n, 0);
    step_count_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        lnp_[k] = std::log(p[k]);
        const double u = MoistTable::column_of(lnp_[k]);
        const auto c = static_cast<std::ptrdiff_t>(u);
        level_c2_[k] = u >= 0.0 ? 2 * c : -1;
        level_u_[k] = u - static_cast<double>(c);
    }
    // Level k as the EL scan of a lift from below it sees it: between k-1 and k.
    for (std::size_t k = 1; k < n; ++k) {
        const double x = p[k];
        const double li = lnp_[k - 1], lj = lnp_[k];
        EnvValues env{t[k - 1], td[k - 1]};
        if (li != lj) {
            const double f = (lnp_[k] - li) / (lj - li);
            env = {t[k - 1] + f * (t[k] - t[k - 1]), td[k - 1] + f * (td[k] - td[k - 1])};
        }
        level_[k] = make_point(x, env);
    }
    std::size_t total = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        step_from_[k] = total;
        const long s = step_grid(p[k], p[k + 1]).steps;
        step_count_[k] = static_cast<std::size_t>(s);
        total += step_count_[k];
    }
    step_from_[n - 1] = total;
    step_from_[n] = total;
    if (steps_.size() < total) {
        steps_.resize(total);
        step_lg_.resize(total);
        step_ok_.resize(total);
        est_u_.resize(total);
        est_c2_.resize(total);
        est_lg_.resize(total);
        est_lnx_.resize(total);
        est_env_.resize(total);
    }
    est_built_.assign(n, 0);
    return true;
}

// env_at_pres on the lift's column: the start point (level i again) then levels i, i+1, ...
EnvValues ColumnLifts::env_in_lift(std::size_t i, double x, double ln_x) const {
    const std::size_t n = n_;
    // The start and level i share a pressure: the first bracket of x == p[i], of zero width.
    if (x == p_[i]) return {t_[i], td_[i]};
    if (x < p_[i] && x >= p_[n - 1]) {
        std::size_t lo = i, hi = n - 2;  // smallest k with p[k+1] <= x: the first bracketing pair
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (p_[mid + 1] <= x) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        const std::size_t k = lo;
        const double li = lnp_[k], lj = lnp_[k + 1];
        if (li == lj) return {t_[k], td_[k]};
        const double f = (ln_x - li) / (lj - li);
        return {t_[k] + f * (t_[k + 1] - t_[k]), td_[k] + f * (td_[k + 1] - td_[k])};
    }
    if (x > p_[i]) return {t_[i], td_[i]};
    return {t_[n - 1], td_[n - 1]};
}

ColumnLifts::Point ColumnLifts::generic_point(std::size_t i, double x) const {
    return make_point(x, env_in_lift(i, x, std::log(x)));
}

double ColumnLifts::excess_now(std::size_t i, double x, const Trace& tr) {
    const Point pt = generic_point(i, x);
    double e;
    evaluate(&pt, 1, tr, &e);
    return e;
}

// The integration steps of the whole layer k (levels k, k+1): the core's
// piece(p[k], p[k+1]). A midpoint strictly inside the layer has the same
// bracketing pair in every lift that reaches the layer.
void ColumnLifts::ensure_layer_steps(std::size_t k) {
    if (steps_built_[k]) return;
    steps_built_[k] = 1;
    const double bottom = p_[k], top = p_[k + 1];
    const StepGrid g = step_grid(bottom, top);
    const double delta = g.delta;
    const std::size_t from = step_from_[k];
    for (long s = 0; s < g.steps; ++s) {
        const std::size_t at = from + static_cast<std::size_t>(s);
        const double pb = bottom - static_cast<double>(s) * delta;
        const double pt = bottom - static_cast<double>(s + 1) * delta;
        if (!(pt < pb)) {
            step_ok_[at] = kStepNone;
            continue;
        }
        const double x = 0.5 * (pb + pt);
        // An estimate that crossed the layer has taken the same two logs.
        const bool shared = est_built_[k] != 0;
        step_lg_[at] = shared ? est_lg_[at] : std::log(pb / pt);
        if (!(top < x && x < bottom)) {
            steps_[at] = {x, 0.0, 0.0, 0.0, 0.0};
            step_ok_[at] = kStepLookup;
            continue;
        }
        const double li = lnp_[k], lj = lnp_[k + 1];
        EnvValues env{t_[k], td_[k]};
        if (li != lj) {
            const double f = ((shared ? est_lnx_[at] : std::log(x)) - li) / (lj - li);
            env = {t_[k] + f * (t_[k + 1] - t_[k]), td_[k] + f * (td_[k + 1] - td_[k])};
        }
        steps_[at] = make_point(x, env);
        step_ok_[at] = kStepTable;
    }
}

// Parcel minus environment virtual temperature (K) at k points: the core's
// excess_at, lane by lane, with the same IEEE operations in the same order.
void ColumnLifts::evaluate(const Point* pts, std::size_t k, const Trace& tr, double* out) {
    const std::size_t cap = k + kW + 1;
    if (tp_.size() < cap) {
        tp_.resize(cap);
        lpi_.resize(cap);
        lout_.resize(cap);
    }
    double* tp = tp_.data();
    double* lpi = lpi_.data();
    std::size_t* lout = lout_.data();
    const double thm = tr.thm;
    std::size_t nm = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const double x = pts[j].x;
        if (x > tr.p_lcl) {
            tp[j] = tr.theta * pts[j].pi;
            continue;
        }
        if (std::fabs(x - kReferencePressure) <= 0.001) {
            tp[j] = thm;
            continue;
        }
        const double pi = pts[j].pi;
        lpi[nm] = pi;
        lout[nm] = j;
        ++nm;
    }
    // Groups of kW moist lanes solve the saturated adiabat together: the
    // first guess, then secant passes over every group with a lane still
    // running, so the groups' long chains of divisions overlap. A lane that
    // has converged keeps its result while the others of its group finish.
    struct Group {
        V t1, e1, pi, rate, res;
        M active;
    };
    constexpr std::size_t kGroups = 16;
    const V v_thm = thm + V{};
    for (std::size_t from = 0; from < nm; from += kGroups * kW) {
        const std::size_t lanes = std::min(kGroups * kW, nm - from);
        const std::size_t ng = (lanes + kW - 1) / kW;
        for (std::size_t l = lanes; l < ng * kW; ++l) lpi[from + l] = 1.0;
        Group gs[kGroups];
        for (std::size_t g = 0; g < ng; ++g) {
            Group& G = gs[g];
            G.pi = load(lpi + from + g * kW);
            G.t1 = (v_thm + kZeroCelsius) * G.pi - kZeroCelsius;
            G.e1 = wobus_v(G.t1) - tr.wthm;
            G.res = G.t1 - G.e1;
            G.rate = 1.0 + V{};
            M real;
            for (std::size_t l = 0; l < kW; ++l) real[l] = g * kW + l < lanes ? -1 : 0;
            G.active = real & ~((G.e1 < 0.001) & (G.e1 > -0.001));
        }
        for (int pass = 0; pass < 7; ++pass) {
            bool running = false;
            for (std::size_t g = 0; g < ng; ++g) {
                Group& G = gs[g];
                bool any = false;
                for (std::size_t l = 0; l < kW; ++l) any = any || G.active[l] != 0;
                if (!any) continue;
                running = true;
                const V t2 = G.t1 - G.e1 * G.rate;
                V e2 = (t2 + kZeroCelsius) / G.pi - kZeroCelsius;
                e2 += wobus_v(t2) - wobus_v(e2) - v_thm;
                const V de = e2 - G.e1;
                const V r = (t2 - G.t1) / de;
                const M flat = de == 0.0;
                const M done = flat | ((e2 < 0.001) & (e2 > -0.001));
                G.res = G.active ? (flat ? t2 : t2 - e2 * r) : G.res;
                G.t1 = G.active ? t2 : G.t1;
                G.e1 = G.active ? e2 : G.e1;
                G.rate = G.active ? r : G.rate;
                G.active &= ~done;
            }
            if (!running) break;
        }
        for (std::size_t l = 0; l < lanes; ++l) tp[lout[from + l]] = gs[l / kW].res[l % kW];
    }

    // Parcel minus environment virtual temperature.
    for (std::size_t j = 0; j < k; j += kW) {
        V x, env_t, we, t;
        for (std::size_t l = 0; l < kW; ++l) {
            const std::size_t q = j + l < k ? j + l : k - 1;
            x[l] = pts[q].x;
            env_t[l] = pts[q].env_t;
            we[l] = pts[q].we;
            t[l] = tp[q];
        }
        const M dry = x > tr.p_lcl;
        V wp = tr.w0 + V{};
        bool all_dry = true;
        for (std::size_t l = 0; l < kW; ++l) all_dry = all_dry && dry[l] != 0;
        if (!all_dry) {
            const V tk = t + kZeroCelsius;
            const V wm = mixing_ratio_of(x, tk - kZeroCelsius);
            t = dry ? t : tk;
            wp = dry ? wp : wm;
        }
        const V e =
            t * (1.0 + kVirtualFactor * wp / 1000.0) - (env_t + kZeroCelsius) * (1.0 + kVirtualFactor * we / 1000.0);
        for (std::size_t l = 0; l < kW && j + l < k; ++l) out[j + l] = e[l];
    }
}

LiftResult ColumnLifts::lift(std::size_t i, double cin_floor) { return run(i, cin_floor); }

ColumnLifts::Estimate ColumnLifts::estimate(std::size_t i, double cin_floor) {
    bool unsure = false;
    const LiftResult r = run_estimate(i, cin_floor, &unsure);
    if (unsure) return {{kNaN, kNaN}, true};
    return {r, false};
}

template <class Dry, class At>
double ColumnLifts::dry_ascent(std::size_t i, double plcl, Dry dry, At at) {
    const std::size_t nc = n_ - i + 1;  // the start point, then levels i..n-1
    double cur = p_[i];
    std::size_t cur_k = i;
    double sum = 0.0;
    for (std::size_t j = 0; j < nc; ++j) {
        const double x = j == 0 ? p_[i] : p_[i + j - 1];
        if (x <= plcl) break;
        if (x >= cur - 0.01) continue;
        if (x < cur) {
            const std::size_t k = j == 0 ? i : i + j - 1;
            double e, lg;
            if (cur_k != kNone && cur_k + 1 == k) {
                const std::size_t layer = cur_k;
                if (!dry_ok_[layer]) {
                    const double mid = 0.5 * (p_[layer] + p_[layer + 1]);
                    dry_lg_[layer] = std::log(p_[layer] / p_[layer + 1]);
                    dry_[layer] = generic_point(layer, mid);  // strictly inside the layer or at p[layer]
                    dry_ok_[layer] = (p_[layer + 1] < mid && mid < p_[layer]) ? 1 : 2;
                }
                e = dry_ok_[layer] == 1 ? dry(dry_[layer]) : at(0.5 * (cur + x));
                lg = dry_lg_[layer];
            } else {
                e = at(0.5 * (cur + x));
                lg = std::log(cur / x);
            }
            sum += kRd * e * lg;
            cur = x;
            cur_k = k;
        }
    }
    if (cur > plcl) sum += kRd * at(0.5 * (plcl + cur)) * std::log(cur / plcl);
    return sum;
}

LiftResult ColumnLifts::run(std::size_t i, double cin_floor) {
    const std::size_t n = n_;
    const std::size_t nc = n - i + 1;  // the lift's column: the start point, then levels i..n-1
    const double p0 = p_[i], t0 = t_[i], td0 = td_[i];
    auto cx = [&](std::size_t j) { return j == 0 ? p0 : p_[i + j - 1]; };
    auto level_of = [&](std::size_t j) { return j == 0 ? i : i + j - 1; };

    Trace tr;
    {
        const double tlcl = lcl_temperature(t0, td0);
        const double theta = theta_k(p0, t0);
        tr.p_lcl = kReferencePressure * std::pow((tlcl + kZeroCelsius) / theta, kInvKappa);
        tr.theta = theta;
        tr.w0 = mixing_ratio(p0, td0);
        tr.thm = theta_m(p0, t0, td0);
        tr.wthm = wobus(tr.thm);
    }
    const double plcl = tr.p_lcl;

    // The excess at the LCL and at every level of the EL scan.
    double e_lcl;
    level_e_.assign(nc, kNaN);
    {
        pts_.clear();
        ids_.clear();
        pts_.push_back(generic_point(i, plcl));
        for (std::size_t j = 0; j < nc; ++j) {
            const double x = cx(j);
            if (!(x < plcl - 0.01)) continue;
            pts_.push_back(j >= 2 ? level_[i + j - 1] : generic_point(i, x));
            ids_.push_back(j);
        }
        es_.resize(pts_.size());
        evaluate(pts_.data(), pts_.size(), tr, es_.data());
        e_lcl = es_[0];
        for (std::size_t q = 0; q < ids_.size(); ++q) level_e_[ids_[q]] = es_[q + 1];
    }

    // Equilibrium level: top of the highest buoyant layer at or above the LCL.
    EquilibriumLevelSearch els(plcl, e_lcl);
    for (std::size_t j = 0; j < nc; ++j) {
        const double x = cx(j);
        if (!(x < plcl - 0.01)) continue;
        els.level(x, level_e_[j]);
    }
    if (!els.buoyant) return {0.0, 0.0};
    const double el = els.el;

    // Dry ascent to the LCL; the midpoints lie below it, on the dry branch.
    const double w_dry = 1.0 + kVirtualFactor * tr.w0 / 1000.0;
    const double sum = dry_ascent(
        i, plcl,
        [&](const Point& d) {
            return (tr.theta * d.pi) * w_dry - (d.env_t + kZeroCelsius) * (1.0 + kVirtualFactor * d.we / 1000.0);
        },
        [&](double x) { return excess_now(i, x, tr); });
    double total = sum;
    double minimum = sum;
    if (minimum < cin_floor) return {kNaN, minimum};

    // Moist ascent from the LCL to the EL, level by level: the steps are
    // gathered, then evaluated and summed in order. The integral stops at
    // the EL (the core's snapshot there fixes the result), so nothing after
    // it is gathered.
    pts_.clear();
    lg_.clear();
    const double top = el;
    bool stopped = top >= plcl - 0.01;
    double last_x = plcl;
    double last_e = e_lcl;
    auto end_excess = [&](double x, std::size_t j) {
        if (same_bits(x, last_x)) return last_e;
        double e = j != kNone ? level_e_[j] : kNaN;
        if (std::isnan(e)) e = excess_now(i, x, tr);
        last_x = x;
        last_e = e;
        return e;
    };
    auto add = [&](const Point& pt, double lg) {
        pts_.push_back(pt);
        lg_.push_back(lg);
    };
    auto piece = [&](double bottom, double upper) {
        const StepGrid g = step_grid(bottom, upper);
        const double delta = g.delta;
        for (long s = 0; s < g.steps; ++s) {
            const double pb = bottom - static_cast<double>(s) * delta;
            const double pt = bottom - static_cast<double>(s + 1) * delta;
            if (!(pt < pb)) continue;
            add(generic_point(i, 0.5 * (pb + pt)), std::log(pb / pt));
        }
    };
    auto layer_piece = [&](std::size_t k) {
        ensure_layer_steps(k);
        for (std::size_t s = step_from_[k], e = s + step_count_[k]; s < e; ++s) {
            if (step_ok_[s] == kStepNone) continue;
            add(step_ok_[s] == kStepTable ? steps_[s] : generic_point(i, steps_[s].x), step_lg_[s]);
        }
    };
    // a -> b; a is level a_k when a_k != kNone, b is the lift's entry b_j when b_j != kNone.
    auto range = [&](double a, std::size_t a_k, double b, std::size_t b_j) {
        if (!(b < a)) return;
        const double ea = end_excess(a, kNone);
        const double eb = end_excess(b, b_j);
        if (ea * eb < 0.0) {
            const double h = a - (b - a) * ea / (eb - ea);
            piece(a, h);
            piece(h, b);
            return;
        }
        if (a_k != kNone && b_j != kNone && level_of(b_j) == a_k + 1) {
            layer_piece(a_k);
        } else {
            piece(a, b);
        }
        // piece(b, b) adds nothing.
    };
    if (!stopped) {
        double cur = plcl;
        std::size_t cur_k = kNone;
        for (std::size_t j = 0; j < nc; ++j) {
            const double x = cx(j);
            if (!(x < cur - 0.01)) continue;
            const bool at_level = x > el;
            const double c = at_level ? x : el;
            if (cur > top && top >= c) {
                range(cur, cur_k, top, kNone);
                stopped = true;
                break;
            }
            range(cur, cur_k, c, at_level ? j : kNone);
            cur = c;
            cur_k = at_level ? level_of(j) : kNone;
            if (std::fabs(c - top) <= 0.01) {
                stopped = true;
                break;
            }
            if (!(c > el + 0.01)) break;
        }
        if (!stopped && cur > el) range(cur, cur_k, top, kNone);
    }

    // Evaluated in blocks so that a CIN already past the floor ends the lift.
    constexpr std::size_t kBlock = 48;
    const std::size_t count = pts_.size();
    es_.resize(count);
    for (std::size_t from = 0; from < count; from += kBlock) {
        const std::size_t m = std::min(kBlock, count - from);
        evaluate(pts_.data() + from, m, tr, es_.data() + from);
        for (std::size_t q = from; q < from + m; ++q) {
            total += kRd * es_[q] * lg_[q];
            if (total < minimum) minimum = total;
        }
        if (minimum < cin_floor && from + m < count) return {kNaN, minimum};
    }
    return {std::max(total - minimum, 0.0), std::min(minimum, 0.0)};
}


// ---- Estimates: the lift's arithmetic with the moist adiabat read from the table ----

ColumnLifts::EstPoint ColumnLifts::est_point(std::size_t i, double x, double ln_x, double p_lcl) const {
    const EnvValues env = env_in_lift(i, x, ln_x);
    const double tv = env_virtual(env.t, mixing_ratio(x, env.td));
    // Only the dry branch reads pi, only the moist one the table.
    if (x > p_lcl) return {x, std::exp(kKappa * (ln_x - kLnReference)), tv, -1.0};
    return {x, 0.0, tv, MoistTable::column_of(ln_x)};
}

// An estimate's steps of the whole layer k: ensure_layer_steps' grid, with
// what an estimate reads of each step.
void ColumnLifts::ensure_est_steps(std::size_t k) {
    if (est_built_[k]) return;
    est_built_[k] = 1;
    const double bottom = p_[k], top = p_[k + 1];
    const StepGrid g = step_grid(bottom, top);
    const double delta = g.delta;
    const std::size_t from = step_from_[k];
    const double li = lnp_[k], lj = lnp_[k + 1];
    for (long s = 0; s < g.steps; ++s) {
        const std::size_t at = from + static_cast<std::size_t>(s);
        const double pb = bottom - static_cast<double>(s) * delta;
        const double pt = bottom - static_cast<double>(s + 1) * delta;
        est_lg_[at] = 0.0;
        est_env_[at] = 0.0;
        est_u_[at] = 0.0;  // a zero-width step adds nothing
        est_c2_[at] = 0;
        if (!(pt < pb)) continue;
        const double x = 0.5 * (pb + pt);
        est_lg_[at] = std::log(pb / pt);
        const double ln_x = std::log(x);
        est_lnx_[at] = ln_x;
        est_c2_[at] = -1;  // looked up per lift: on a level or outside the table
        est_env_[at] = x;
        if (!(top < x && x < bottom)) continue;
        const double u = MoistTable::column_of(ln_x);
        if (u < 0.0) continue;
        EnvValues env{t_[k], td_[k]};
        if (li != lj) {
            const double f = (ln_x - li) / (lj - li);
            env = {t_[k] + f * (t_[k + 1] - t_[k]), td_[k] + f * (td_[k + 1] - td_[k])};
        }
        est_env_[at] = env_virtual(env.t, mixing_ratio(x, env.td));
        const auto c = static_cast<std::ptrdiff_t>(u);
        est_c2_[at] = 2 * c;
        est_u_[at] = u - static_cast<double>(c);
    }
}

LiftResult ColumnLifts::run_estimate(std::size_t i, double cin_floor, bool* unsure) {
    const std::size_t n = n_;
    const std::size_t nc = n - i + 1;  // the lift's column: the start point, then levels i..n-1
    const double p0 = p_[i], t0 = t_[i], td0 = td_[i];
    auto cx = [&](std::size_t j) { return j == 0 ? p0 : p_[i + j - 1]; };
    auto level_of = [&](std::size_t j) { return j == 0 ? i : i + j - 1; };

    // The trace with exp and log in place of powers; theta at the LCL is theta.
    const double tlcl = lcl_temperature(t0, td0);
    const double theta = (t0 + kZeroCelsius) * std::exp(kKappa * (kLnReference - lnp_[i]));
    const double ln_lcl = kLnReference + kInvKappa * std::log((tlcl + kZeroCelsius) / theta);
    const double plcl = std::exp(ln_lcl);
    const double w_dry = 1.0 + kVirtualFactor * mixing_ratio(p0, td0) / 1000.0;
    const double thm = (theta - kZeroCelsius) - wobus(theta - kZeroCelsius) + wobus(tlcl);
    const double* row_lo;
    const double* row_hi;
    double w_hi;
    {
        const double u = (thm - MoistTable::kThm0) / MoistTable::kThmStep;
        if (!(u >= 0.0 && u < static_cast<double>(MoistTable::kRows - 1))) {
            *unsure = true;
            return {kNaN, kNaN};
        }
        const auto r = static_cast<std::size_t>(u);
        row_lo = moist_table().tv.data() + 2 * r * MoistTable::kCols;
        row_hi = row_lo + 2 * MoistTable::kCols;
        w_hi = u - static_cast<double>(r);
    }
    // The parcel excess above the LCL at x as the lift solves it, from the
    // lift's own label (its powers are paid only here).
    double thm_lift = kNaN, wthm_lift = kNaN;
    auto solved = [&](double x, double env_tv) __attribute__((noinline)) {  // rare: kept out of the loops
        if (std::isnan(thm_lift)) {
            thm_lift = theta_m(p0, t0, td0);
            wthm_lift = wobus(thm_lift);
        }
        const double tk = satlift_with(x, thm_lift, wthm_lift) + kZeroCelsius;
        return tk * (1.0 + kVirtualFactor * mixing_ratio_of(x, tk - kZeroCelsius) / 1000.0) - env_tv;
    };
    // From the table at the pair offset c2 and fraction f.
    auto moist_at = [&](std::ptrdiff_t c2, double f, double env_tv) {
        const double a = row_lo[c2] + f * row_lo[c2 + 1];
        const double b = row_hi[c2] + f * row_hi[c2 + 1];
        return a + w_hi * (b - a) - env_tv;
    };
    // From the table; a point outside it (a model top above 30 hPa) is solved.
    auto moist = [&](double u, double env_tv, double x) {
        if (u < 0.0) return solved(x, env_tv);
        // Signed: x86 converts between double and unsigned integers slowly.
        const auto c = static_cast<std::ptrdiff_t>(u);
        return moist_at(2 * c, u - static_cast<double>(c), env_tv);
    };
    auto excess = [&](const EstPoint& pt) {
        if (pt.x > plcl) return theta * pt.pi * w_dry - pt.env_tv;
        return moist(pt.u, pt.env_tv, pt.x);
    };
    auto excess_at = [&](double x) { return excess(est_point(i, x, std::log(x), plcl)); };

    // The excess at the LCL and at every level of the EL scan. The equilibrium
    // level follows the signs of the levels' excesses from the last clearly
    // buoyant level up: a level whose sign the table leaves in doubt is
    // solved, and one still nearer zero than kSolvedGuard could move it.
    // (The LCL's alone decides only between no CAPE and a sliver of it.)
    const double e_lcl = excess(est_point(i, plcl, ln_lcl, plcl));
    level_e_.assign(nc, kNaN);
    std::size_t last_buoyant = 0, last_doubtful = 0;
    EquilibriumLevelSearch els(plcl, e_lcl);
    for (std::size_t j = 0; j < nc; ++j) {
        const double x = cx(j);
        if (!(x < plcl - 0.01)) continue;
        double e, env_tv;
        if (j >= 2) {
            const std::size_t k = i + j - 1;
            env_tv = level_[k].env_tv;
            e = level_c2_[k] >= 0 ? moist_at(level_c2_[k], level_u_[k], env_tv) : solved(x, env_tv);
        } else {
            const EstPoint pt = est_point(i, x, std::log(x), plcl);
            env_tv = pt.env_tv;
            e = excess(pt);
        }
        double guard = kSignGuard;
        if (std::fabs(e) < guard) {
            e = solved(x, env_tv);
            guard = kSolvedGuard;
        }
        if (e >= guard) last_buoyant = j + 1;
        if (std::fabs(e) < guard) last_doubtful = j + 1;
        level_e_[j] = e;
        els.level(x, e);
    }
    if (last_doubtful > last_buoyant) {
        *unsure = true;
        return {kNaN, kNaN};
    }
    if (!els.buoyant) return {0.0, 0.0};
    const double el = els.el;

    // Dry ascent to the LCL.
    const double sum = dry_ascent(
        i, plcl, [&](const Point& d) { return theta * d.pi * w_dry - d.env_tv; }, excess_at);
    double total = sum;
    double minimum = sum;
    if (minimum < cin_floor) return {kNaN, minimum};

    // Moist ascent from the LCL to the EL, summed as it goes.
    const double top = el;
    bool stopped = top >= plcl - 0.01;
    double last_x = plcl;
    double last_e = e_lcl;
    auto end_excess = [&](double x, std::size_t j) {
        if (same_bits(x, last_x)) return last_e;
        double e = j != kNone ? level_e_[j] : kNaN;
        if (std::isnan(e)) e = excess_at(x);
        last_x = x;
        last_e = e;
        return e;
    };
    auto piece = [&](double bottom, double upper) {
        const StepGrid g = step_grid(bottom, upper);
        const double delta = g.delta;
        for (long s = 0; s < g.steps; ++s) {
            const double pb = bottom - static_cast<double>(s) * delta;
            const double pt = bottom - static_cast<double>(s + 1) * delta;
            if (!(pt < pb)) continue;
            total += kRd * excess_at(0.5 * (pb + pt)) * std::log(pb / pt);
            if (total < minimum) minimum = total;
        }
    };
    auto layer_piece = [&](std::size_t k) {
        if (!est_built_[k]) ensure_est_steps(k);
        for (std::size_t s = step_from_[k], e = s + step_count_[k]; s < e; ++s) {
            const std::ptrdiff_t c2 = est_c2_[s];
            const double ex = c2 >= 0 ? moist_at(c2, est_u_[s], est_env_[s]) : excess_at(est_env_[s]);
            total += kRd * ex * est_lg_[s];
            if (total < minimum) minimum = total;
        }
    };
    // a -> b; a is level a_k when a_k != kNone, b is the lift's entry b_j when b_j != kNone.
    auto range = [&](double a, std::size_t a_k, double b, std::size_t b_j) {
        if (!(b < a)) return;
        const double ea = end_excess(a, kNone);
        const double eb = end_excess(b, b_j);
        if (ea * eb < 0.0) {
            const double h = a - (b - a) * ea / (eb - ea);
            piece(a, h);
            piece(h, b);
            return;
        }
        if (a_k != kNone && b_j != kNone && level_of(b_j) == a_k + 1) {
            layer_piece(a_k);
        } else {
            piece(a, b);
        }
    };
    if (!stopped) {
        double cur = plcl;
        std::size_t cur_k = kNone;
        for (std::size_t j = 0; j < nc; ++j) {
            const double x = cx(j);
            if (!(x < cur - 0.01)) continue;
            const bool at_level = x > el;
            const double c = at_level ? x : el;
            if (cur > top && top >= c) {
                range(cur, cur_k, top, kNone);
                stopped = true;
                break;
            }
            // The common case, a whole layer whose ends share a sign: range() inline.
            const double eb = at_level ? level_e_[j] : kNaN;
            if (at_level && cur_k != kNone && level_of(j) == cur_k + 1 && same_bits(cur, last_x) &&
                !(last_e * eb < 0.0) && !std::isnan(eb)) {
                layer_piece(cur_k);
                last_x = x;
                last_e = eb;
            } else {
                range(cur, cur_k, c, at_level ? j : kNone);
            }
            if (minimum < cin_floor) break;
            cur = c;
            cur_k = at_level ? level_of(j) : kNone;
            if (std::fabs(c - top) <= 0.01) {
                stopped = true;
                break;
            }
            if (!(c > el + 0.01)) break;
        }
        if (!stopped && !(minimum < cin_floor) && cur > el) range(cur, cur_k, top, kNone);
    }
    if (minimum < cin_floor) return {kNaN, minimum};
    return {std::max(total - minimum, 0.0), std::min(minimum, 0.0)};
}

}  // namespace wrf::met::inflow

namespace wrf::met::inflow {

LayerSearch ColumnLifts::search(double cape_min, double cin_min) {
    LayerSearch out;
    const std::size_t n = n_;
    if (n < 2) return out;
    level_cape_.assign(n, kNaN);
    level_exact_.assign(n, 0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The estimate decides unless it lies within the margin of a threshold.
        const Estimate a = estimate(i, cin_min - kMargin);
        int verdict = -1;
        if (!a.unsure) {
            if (std::isnan(a.r.cape) || a.r.cape < cape_min - kMargin || a.r.cin < cin_min - kMargin) {
                verdict = 0;
            } else if (a.r.cape >= cape_min + kMargin && a.r.cin >= cin_min + kMargin) {
                verdict = 1;
            }
        }
        double cape = a.r.cape;
        bool ok = verdict == 1;
        if (verdict < 0) {
            const LiftResult r = lift(i, cin_min);
            ok = r.cape >= cape_min && r.cin >= cin_min;
            cape = r.cape;
            level_exact_[i] = 1;
        }
        if (ok) {
            if (!out.found) out.base = i;
            out.found = true;
            out.top = i;
            level_cape_[i] = cape;
        } else if (out.found) {
            break;
        }
    }
    if (!out.found) return out;
    // Only a level within twice the margin of the largest estimate can hold the largest CAPE.
    double most = -std::numeric_limits<double>::infinity();
    for (std::size_t i = out.base; i <= out.top; ++i) most = std::max(most, level_cape_[i]);
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = out.base; i <= out.top; ++i) {
        if (level_cape_[i] < most - 2.0 * kMargin) continue;
        if (!level_exact_[i]) {
            level_cape_[i] = lift(i, cin_min).cape;
            level_exact_[i] = 1;
        }
        if (level_cape_[i] > best) {
            best = level_cape_[i];
            out.best = i;
        }
    }
    out.best_cape = best;
    return out;
}

}  // namespace wrf::met::inflow
