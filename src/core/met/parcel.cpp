#include "core/met/parcel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/met/column_access.hpp"
#include "core/simd/moist_lift.hpp"

namespace wrf::met::thermo {
namespace {

using detail::kNaN;
const double kLnReferencePressure = std::log(kReferencePressure);

// What the buoyancy of one lifted parcel depends on.
struct Trace {
    double p_lcl;
    double theta;  // K, dry branch
    double w0;     // g/kg, dry branch
    double thm;    // degC, moist branch
    double wthm;   // wobus(thm), fixed for the parcel
};

template <class C>
double excess_at(const C& c, double x, const Trace& tr) {
    const EnvValues env = detail::env_at_pres(c, x);
    const double we = mixing_ratio(x, env.td);
    double tp;
    double wp;
    if (x > tr.p_lcl) {
        tp = tr.theta * std::pow(x / kReferencePressure, kKappa);
        wp = tr.w0;
    } else {
        tp = satlift_with(x, tr.thm, tr.wthm) + kZeroCelsius;
        wp = mixing_ratio(x, tp - kZeroCelsius);
    }
    return tp * (1.0 + kVirtualFactor * wp / 1000.0) - (env.t + kZeroCelsius) * (1.0 + kVirtualFactor * we / 1000.0);
}

constexpr std::size_t kBatch = 64;
constexpr std::int64_t kNoHint = -1;

// Room for whole vectors of up to 8 lanes; the kernels run only the vectors that cover k
// lanes. The lanes past k (to padded_size(k)) repeat the last point, so they converge with it
// and cost no extra passes.
constexpr std::size_t kPad = kBatch + 8;
inline std::size_t padded_size(std::size_t k) { return (k + 7) / 8 * 8; }
template <class T>
void pad_tail(T* a, std::size_t k) {
    std::fill(a + k, a + padded_size(k), a[k - 1]);
}

// excess_batch on the caller's arrays of kPad values, k >= 1 points padded by pad_tail: x,
// lx (ln x, filled here unless have_lx), the guesses and hints (nullptr for none). e, tp and
// rt receive the excesses, moist temperatures and slopes.
template <class C>
void excess_lanes(const C& c, std::size_t k, const Trace& tr, const double* x, double* lx, bool have_lx,
                  const double* gt, const double* gr, const std::int64_t* hints, double* e, double* tp, double* rt) {
    const std::size_t kp = padded_size(k);
    alignas(64) double et[kPad], etd[kPad];
    if (!have_lx) simd::log_lanes(x, lx, kp);
    if (hints && c.strictly_decreasing && k > 2) {
        // The hinted layers on vector lanes (a lone point or two searches quicker); the search
        // only where a hint misses.
        alignas(64) unsigned char ok[kPad];
        if (!simd::env_lanes(c.p_, c.lnp_, c.t_, c.td_, c.size(), hints, x, lx, et, etd, ok, k)) {
            for (std::size_t j = 0; j < k; ++j) {
                if (ok[j]) continue;
                const EnvValues env = detail::env_at_pres_with(c, x[j], [&] { return lx[j]; });
                et[j] = env.t;
                etd[j] = env.td;
            }
        }
    } else {
        for (std::size_t j = 0; j < k; ++j) {
            const EnvValues env = detail::env_at_pres_with(c, x[j], [&] { return lx[j]; });
            et[j] = env.t;
            etd[j] = env.td;
        }
    }
    pad_tail(et, k);
    pad_tail(etd, k);
    const simd::ParcelLanes pr{tr.p_lcl, tr.theta, tr.w0, tr.thm, tr.wthm, kLnReferencePressure};
    simd::parcel_excess_lanes(pr, x, lx, et, etd, gt, gr, e, tp, rt, k);
}

// excess_at for k pressures at once (k <= kBatch), on vector lanes: the
// environment per point here, then the Exner factor (from ln p, equal to
// excess_at's pow to a few ulps), the satlift secant of all lanes in
// lockstep and the excess in simd::parcel_excess_lanes, each lane with
// excess_at's operations.
//
// guess_t / guess_rate (optional, per lane, NaN for none): a first estimate
// of the moist parcel temperature (degC) and of the secant's slope there,
// e.g. interpolated between levels already lifted. Such a lane starts its
// secant passes from the estimate instead of the dry adiabat, which saves
// most passes; the result meets the same convergence test. tp_out /
// rate_out (optional) receive each moist lane's temperature (degC) and last
// slope, NaN where there is none.
template <class C>
void excess_batch(const C& c, const double* xs, double* es, std::size_t k, const Trace& tr,
                  const double* ln_xs = nullptr, const double* guess_t = nullptr, const double* guess_rate = nullptr,
                  double* tp_out = nullptr, double* rate_out = nullptr, const std::int64_t* hints = nullptr) {
    if (k == 0) return;
    alignas(64) double x[kPad], lx[kPad], gt[kPad], gr[kPad], e[kPad], tp[kPad], rt[kPad];
    alignas(64) std::int64_t idx[kPad];
    auto padded = [k](auto* to, const auto* from) {
        std::copy_n(from, k, to);
        pad_tail(to, k);
    };
    padded(x, xs);
    if (ln_xs) padded(lx, ln_xs);
    if (guess_t) {
        padded(gt, guess_t);
        padded(gr, guess_rate);
    }
    if (hints) padded(idx, hints);
    excess_lanes(c, k, tr, x, lx, ln_xs != nullptr, guess_t ? gt : nullptr, guess_t ? gr : nullptr,
                 hints ? idx : nullptr, e, tp, rt);
    std::copy_n(e, k, es);
    if (tp_out) {
        std::copy_n(tp, k, tp_out);
        std::copy_n(rt, k, rate_out);
    }
}

// Integration steps queued for one batched evaluation, then added to the
// running integral in their original order.
// Equal steps of at most ~10 hPa from bottom to top. The cap only matters for absurd spans
// (mixed units); it keeps the loop bounded.
struct StepGrid {
    long steps;
    double delta;
};
inline StepGrid step_grid(double bottom, double top) {
    const double d = bottom - top;
    constexpr double kMaxSteps = 10000.0;
    double steps_f = 1.0;
    if (d > 10.0) steps_f = std::min(std::floor(d / 10.0) + 1.0, kMaxSteps);
    return {static_cast<long>(steps_f), d / steps_f};
}

// Guesses over one layer from a down to b: the parcel temperature on the
// parabola through (a, ta), (b, tb) and a third lifted point (c, tc) next to
// the layer (on the line through the first two when there is none), the
// secant slope on the line from (a, ra) to (b, rb). Lifted points lie on a
// smooth curve, so the guesses inside a model layer are close enough that
// most lanes converge at their first test.
struct Guide {
    double a, b, c;
    double wa, wb, wc;  // Lagrange weights' constant parts (wc = 0: linear)
    double inv_span;    // 1 / (b - a)
    double ta, tb, ra, rb;

    Guide(double a_, double ta_, double ra_, double b_, double tb_, double rb_, double c_, double tc_)
        : a(a_), b(b_), c(c_), inv_span(1.0 / (b_ - a_)), ta(ta_), tb(tb_), ra(ra_), rb(rb_) {
        if (std::isfinite(c_) && std::isfinite(tc_)) {
            wa = ta_ / ((a_ - b_) * (a_ - c_));
            wb = tb_ / ((b_ - a_) * (b_ - c_));
            wc = tc_ / ((c_ - a_) * (c_ - b_));
        } else {
            wa = wb = wc = 0.0;
            c = kNaN;
        }
    }
    double t(double x) const {
        if (std::isnan(c)) return ta + (x - a) * inv_span * (tb - ta);
        return wa * (x - b) * (x - c) + wb * (x - a) * (x - c) + wc * (x - a) * (x - b);
    }
    double rate(double x) const { return ra + (x - a) * inv_span * (rb - ra); }
};

template <class C>
class StepQueue {
   public:
    StepQueue(const C& c, const Trace& tr, BuoyancyRunningIntegral& r) : c_(c), tr_(tr), r_(r) {}

    // The steps of integrate_piece(bottom, top), queued, each midpoint with
    // its guesses (NaN ends leave a lane to the cold start).
    void piece(double bottom, double top, const Guide& guide, std::int64_t hint) {
        const StepGrid g = step_grid(bottom, top);
        const double delta = g.delta;
        for (long k = 0; k < g.steps; ++k) {
            const double pb = bottom - static_cast<double>(k) * delta;
            const double pt = bottom - static_cast<double>(k + 1) * delta;
            if (n_ == kBatch) flush();
            add_[n_] = pt < pb;
            if (add_[n_]) {
                const double x = 0.5 * (pb + pt);
                x_[n_] = x;
                gt_[n_] = guide.t(x);
                gr_[n_] = guide.rate(x);
                hint_[n_] = hint;
            } else {
                x_[n_] = kNaN;
            }
            pb_[n_] = pb;
            pt_[n_] = pt;
            ++n_;
        }
    }

    // integrate_known_ends, queued; the guide's points seed the steps'
    // guesses, hint is the level probably just below the layer (kNoHint).
    void range(double a, double ea, double b, double eb, const Guide& guide, std::int64_t hint) {
        const double h = (ea * eb < 0.0) ? a - (b - a) * ea / (eb - ea) : b;
        piece(a, h, guide, hint);
        piece(h, b, guide, hint);
    }

    void flush() {
        alignas(64) double es[kPad];
        simd::ln_ratio_lanes(pb_, pt_, lg_, n_);
        std::size_t m = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            if (!add_[i]) continue;
            x_[m] = x_[i];  // compacted in place: m <= i
            gt_[m] = gt_[i];
            gr_[m] = gr_[i];
            hint_[m] = hint_[i];
            ++m;
        }
        if (m > 0) {
            pad_tail(x_, m);
            pad_tail(gt_, m);
            pad_tail(gr_, m);
            pad_tail(hint_, m);
            alignas(64) double lx[kPad], tp[kPad], rt[kPad];
            excess_lanes(c_, m, tr_, x_, lx, false, gt_, gr_, hint_, es, tp, rt);
        }
        m = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            if (add_[i]) r_.total += kRd * es[m++] * lg_[i];
            if (r_.total < r_.minimum) {
                r_.minimum = r_.total;
                r_.p_minimum = pt_[i];
            }
        }
        n_ = 0;
    }

   private:
    const C& c_;
    const Trace& tr_;
    BuoyancyRunningIntegral& r_;
    std::size_t n_ = 0;
    // Room for the padded lanes.
    alignas(64) double x_[kPad] = {};
    alignas(64) double gt_[kPad];
    alignas(64) double gr_[kPad];
    alignas(64) std::int64_t hint_[kPad];
    double lg_[kBatch];
    double pb_[kBatch];
    double pt_[kBatch];
    bool add_[kBatch];
};

// Equal steps of at most ~10 hPa from bottom up to top, midpoint rule in ln p.
template <class C>
void integrate_piece(const C& c, double bottom, double top, const Trace& tr, BuoyancyRunningIntegral& r) {
    const StepGrid g = step_grid(bottom, top);
    const double delta = g.delta;
    for (long k = 0; k < g.steps; ++k) {
        const double pb = bottom - static_cast<double>(k) * delta;
        const double pt = bottom - static_cast<double>(k + 1) * delta;
        if (pt < pb) {
            const double m = 0.5 * (pb + pt);
            r.total += kRd * excess_at(c, m, tr) * std::log(pb / pt);
        }
        if (r.total < r.minimum) {
            r.minimum = r.total;
            r.p_minimum = pt;
        }
    }
}

// One range a -> b (b < a) whose end excesses ea, eb are already known.
template <class C>
void integrate_known_ends(const C& c, double a, double ea, double b, double eb, const Trace& tr,
                          BuoyancyRunningIntegral& r) {
    const double h = (ea * eb < 0.0) ? a - (b - a) * ea / (eb - ea) : b;
    integrate_piece(c, a, h, tr, r);
    integrate_piece(c, h, b, tr, r);
}

template <class C>
void integrate_range(const C& c, double a, double b, const Trace& tr, BuoyancyRunningIntegral& r) {
    if (!(b < a)) return;  // also refuses NaN bounds
    const double ea = excess_at(c, a, tr);
    const double eb = excess_at(c, b, tr);
    integrate_known_ends(c, a, ea, b, eb, tr, r);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

template <class C>
ParcelStart mixed_layer_parcel(const C& c, double depth) {
    const std::size_t n = c.size();
    if (n == 0) return {kNaN, kNaN, kNaN};
    const double p0 = c.p(0);
    const double ptop = p0 - depth;
    const EnvValues top = detail::env_at_pres(c, ptop);
    double sum_theta = theta_k(p0, c.t(0)) + theta_k(ptop, top.t);
    double sum_td = c.td(0) + top.td;
    double sum_p = p0 + ptop;
    double weight = 2.0;
    for (std::size_t i = 1; i < n && c.p(i) > ptop; ++i) {
        const double pi = c.p(i);
        sum_theta += 2.0 * theta_k(pi, c.t(i));
        sum_td += 2.0 * c.td(i);
        sum_p += 2.0 * pi;
        weight += 2.0;
    }
    const double theta_mean = sum_theta / weight;
    const double td_mean = sum_td / weight;
    const double p_mean = sum_p / weight;
    const double w_mean = mixing_ratio(p_mean, td_mean);
    return {p0, theta_mean * std::pow(p0 / kReferencePressure, kKappa) - kZeroCelsius,
            temperature_at_mixing_ratio(w_mean, p0) - kZeroCelsius};
}

template <class C>
ParcelStart most_unstable_parcel(const C& c, double depth) {
    const std::size_t n = c.size();
    if (n == 0) return {kNaN, kNaN, kNaN};
    const double pmin = c.p(0) - depth;
    std::size_t m = 0;
    while (m < n && c.p(m) >= pmin) ++m;
    // A screen first: the same theta-e with one exp instead of three pows
    // and an exp (the Exner factors of the LCL cancel but for rounding); only
    // levels within kWindow of its maximum get the exact value. A candidate
    // whose screen strays from its exact value by more than kError sends the
    // column to the full scan.
    constexpr double kWindow = 1e-9, kError = 1e-11;
    thread_local std::vector<double> screen;  // per thread, grown once
    screen.resize(m);
    double top = -1.0;
    bool finite = true;
    for (std::size_t i = 0; i < m; ++i) {
        const double p = c.p(i), t = c.t(i), td = c.td(i);
        const double tlcl = lcl_temperature(t, td);
        const double tlcl_k = tlcl + kZeroCelsius;
        const double lv = (2500.0 - 2.37 * tlcl) * 1000.0;
        const double arg = kKappa * (kLnReferencePressure - detail::ln_p(c, i)) +
                           (mixing_ratio(p, td) / 1000.0) * lv / (kCpThetaE * tlcl_k);
        screen[i] = (t + kZeroCelsius) * std::exp(arg);
        finite &= std::isfinite(screen[i]);
        top = std::max(top, screen[i]);
    }
    // The first strictly higher value wins: ties keep the lower level.
    double best = -999.0;
    std::size_t best_i = 0;
    bool screened = finite && top > 0;
    const double cut = top * (1.0 - kWindow);
    for (std::size_t i = 0; i < m && screened; ++i) {
        if (screen[i] < cut) continue;
        const double te = theta_e_rank(c.p(i), c.t(i), c.td(i));
        screened = std::fabs(te - screen[i]) <= kError * screen[i];
        if (te > best) {
            best = te;
            best_i = i;
        }
    }
    if (!screened) {
        best = -999.0;
        best_i = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double te = theta_e_rank(c.p(i), c.t(i), c.td(i));
            if (te > best) {
                best = te;
                best_i = i;
            }
        }
    }
    return {c.p(best_i), c.t(best_i), c.td(best_i)};
}

Trace trace_of(const ParcelStart& s) {
    const double tlcl = lcl_temperature(s.t, s.td);
    const double theta = theta_k(s.p, s.t);
    const double plcl = kReferencePressure * std::pow((tlcl + kZeroCelsius) / theta, kInvKappa);
    const double thm = theta_m(s.p, s.t, s.td);
    return {plcl, theta, mixing_ratio(s.p, s.td), thm, wobus(thm)};
}

// One moist point lifted on its own: its excess, and its parcel temperature
// and secant slope for the guesses of the steps beside it.
struct Lifted {
    double e, t, rate;
};

template <class C>
Lifted lift_point(const C& c, double x, const Trace& tr) {
    Lifted out;
    excess_batch(c, &x, &out.e, 1, tr, nullptr, nullptr, nullptr, &out.t, &out.rate);
    return out;
}

// level_e (3n values) receives the excess at every level the EL scan
// evaluates (NaN elsewhere), then the parcel temperatures and secant slopes
// there; the moist ascent reuses them as layer ends and guesses.
template <class C>
CapeCinResult cape_cin(const C& w, const ParcelStart& start, double top_m, bool use_top, double* level_e) {
    const std::size_t n = w.size();
    const Trace tr = trace_of(start);
    const double plcl = tr.p_lcl;
    const double lcl_height = detail::height_at_pres(w, plcl);

    // Equilibrium level: top of the highest buoyant layer at or above the LCL.
    double* level_t = level_e + n;
    double* level_rate = level_t + n;
    const Lifted at_lcl = lift_point(w, plcl, tr);
    const double e_lcl = at_lcl.e;
    EquilibriumLevelSearch els(plcl, e_lcl);
    {
        // The levels above the LCL, lifted in three rounds when the column's
        // pressures fall strictly: every fourth from the dry adiabat, then
        // the ones halfway between and then the rest from guesses on the
        // parabola through lifted neighbours, which mostly converge at once.
        thread_local std::vector<std::uint32_t> above;  // grows to the longest column, once per thread
        above.clear();
        for (std::size_t i = 0; i < n; ++i) {
            level_e[i] = kNaN;
            level_t[i] = kNaN;
            level_rate[i] = kNaN;
            if (w.p(i) < plcl - 0.01) above.push_back(static_cast<std::uint32_t>(i));
        }
        const std::size_t m = above.size();
        const bool guided = w.strictly_decreasing && m > 2;
        double xs[kBatch];
        double ln_xs[kBatch];  // ln p of the levels, known already
        double gt[kBatch];
        double gr[kBatch];
        double es[kBatch];
        double ts[kBatch];
        double rs[kBatch];
        std::size_t ids[kBatch];
        std::int64_t hs[kBatch];  // a level's layer lies just below it
        std::size_t k = 0;
        bool with_guess = false;
        auto run = [&] {
            excess_batch(w, xs, es, k, tr, ln_xs, with_guess ? gt : nullptr, with_guess ? gr : nullptr, ts, rs, hs);
            for (std::size_t j = 0; j < k; ++j) {
                level_e[ids[j]] = es[j];
                level_t[ids[j]] = ts[j];
                level_rate[ids[j]] = rs[j];
            }
            k = 0;
        };
        auto queue = [&](std::size_t q) {
            const std::size_t i = above[q];
            xs[k] = w.p(i);
            ln_xs[k] = detail::ln_p(w, i);
            ids[k] = i;
            hs[k] = static_cast<std::int64_t>(i) - 1;
            if (++k == kBatch) run();
        };
        auto cold = [&](std::size_t q) { return !guided || q % 4 == 0 || q + 1 == m; };
        with_guess = false;
        for (std::size_t q = 0; q < m; ++q)
            if (cold(q)) queue(q);
        if (k > 0) run();
        if (guided) {
            with_guess = true;
            for (const std::size_t d : {std::size_t{2}, std::size_t{1}}) {
                for (std::size_t q = d; q + 1 < m; q += 2 * d) {
                    if (cold(q)) continue;
                    const std::size_t qa = q - d;
                    const std::size_t qb = std::min(q + d, m - 1);
                    const std::size_t qc = q + 3 * d < m ? q + 3 * d : (q >= 3 * d ? q - 3 * d : m);
                    const std::size_t ia = above[qa], ib = above[qb];
                    const double cx = qc < m ? w.p(above[qc]) : kNaN;
                    const double ct = qc < m ? level_t[above[qc]] : kNaN;
                    const Guide g(w.p(ia), level_t[ia], level_rate[ia], w.p(ib), level_t[ib], level_rate[ib], cx, ct);
                    const double x = w.p(above[q]);
                    gt[k] = g.t(x);
                    gr[k] = g.rate(x);
                    queue(q);
                }
                if (k > 0) run();
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double x = w.p(i);
        if (!(x < plcl - 0.01)) continue;
        els.level(x, level_e[i]);
    }
    if (!els.buoyant) return {0.0, 0.0, lcl_height, kNaN};
    const double el = els.el;

    // Dry ascent to the LCL: one midpoint per model layer. Buoyancy here
    // only sets the starting level of the running minimum.
    // The midpoints go through the vector lanes in batches, summed in order.
    double cur = start.p;
    double sum = 0.0;
    {
        double mids[kBatch], lgs[kBatch], es[kBatch];
        std::int64_t hs[kBatch];  // the layer a midpoint probably lies in
        std::size_t nd = 0;
        auto flush = [&] {
            excess_batch(w, mids, es, nd, tr, nullptr, nullptr, nullptr, nullptr, nullptr, hs);
            for (std::size_t j = 0; j < nd; ++j) sum += kRd * es[j] * lgs[j];
            nd = 0;
        };
        auto add = [&](double mid, double lg, std::int64_t hint) {
            mids[nd] = mid;
            lgs[nd] = lg;
            hs[nd] = hint;
            if (++nd == kBatch) flush();
        };
        std::int64_t below = kNoHint;  // the level at cur
        for (std::size_t i = 0; i < n; ++i) {
            const double x = w.p(i);
            if (x <= plcl) break;
            if (x >= cur - 0.01) continue;
            if (x < cur) {
                add(0.5 * (cur + x), std::log(cur / x), static_cast<std::int64_t>(i) - 1);
                cur = x;
                below = static_cast<std::int64_t>(i);
            }
        }
        if (cur > plcl) add(0.5 * (plcl + cur), std::log(cur / plcl), below);
        if (nd > 0) flush();
    }
    BuoyancyRunningIntegral r{sum, sum, plcl};

    double top = el;
    if (use_top) {
        double plim = w.p(n - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double zi = w.z(i);
            const double zj = w.z(i + 1);
            if (zi <= top_m && top_m <= zj) {
                const double pi = w.p(i);
                plim = (zj == zi) ? pi : pi + (w.p(i + 1) - pi) * (top_m - zi) / (zj - zi);
                break;
            }
        }
        if (plim > el) top = plim;
    }

    StepQueue<C> queue(w, tr, r);
    bool snapped = false;
    double snap_total = 0.0;
    double snap_min = 0.0;
    auto snapshot = [&] {
        queue.flush();
        snapped = true;
        snap_total = r.total;
        snap_min = r.minimum;
    };
    if (top >= plcl - 0.01) snapshot();

    // Each layer's top excess is the next layer's bottom one, and at model
    // levels the EL scan has it already; the excess is a pure function of
    // the pressure, so reusing it changes nothing.
    double last_x = plcl;
    Lifted last = at_lcl;
    auto end_point = [&](double x, std::size_t level) {
        if (same_bits(x, last_x)) return last;
        Lifted l{kNaN, kNaN, kNaN};
        if (level < n) l = {level_e[level], level_t[level], level_rate[level]};
        if (std::isnan(l.e)) l = lift_point(w, x, tr);
        last_x = x;
        last = l;
        return l;
    };
    // The lifted point below the current layer, the parabola's third point;
    // the first layer takes the level above it instead.
    double below_x = kNaN;
    double below_t = kNaN;
    auto range = [&](double a, double b, std::size_t b_level, std::int64_t hint) {
        if (!(b < a)) return;  // also refuses NaN bounds
        const Lifted la = end_point(a, n);
        const Lifted lb = end_point(b, b_level);
        double cx = below_x;
        double ct = below_t;
        if (std::isnan(cx) && b_level + 1 < n) {
            cx = w.p(b_level + 1);
            ct = level_t[b_level + 1];
        }
        queue.range(a, la.e, b, lb.e, Guide(a, la.t, la.rate, b, lb.t, lb.rate, cx, ct), hint);
        below_x = a;
        below_t = la.t;
    };

    // Moist ascent from the LCL to the EL, level by level.
    cur = plcl;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = w.p(i);
        if (!(x < cur - 0.01)) continue;
        const bool at_level = x > el;
        const double c = at_level ? x : el;
        // The layer between levels i - 1 and i, as a rule.
        const std::int64_t hint = static_cast<std::int64_t>(i) - 1;
        if (!snapped && cur > top && top >= c) {
            range(cur, top, n, hint);
            snapshot();
            cur = top;
        }
        range(cur, c, at_level ? i : n, hint);
        cur = c;
        if (!snapped && std::fabs(c - top) <= 0.01) snapshot();
        if (!(c > el + 0.01)) break;
    }
    if (cur > el) {
        if (!snapped && cur > top && top >= el) {
            range(cur, top, n, kNoHint);
            snapshot();
            cur = top;
        }
        range(cur, el, n, kNoHint);
    }
    queue.flush();

    const double total = snapped ? snap_total : r.total;
    const double minimum = snapped ? snap_min : r.minimum;
    return {std::max(total - minimum, 0.0), std::min(minimum, 0.0), lcl_height,
            detail::height_at_pres(w, r.p_minimum)};
}

template <class C>
ElResult el_of(const C& c) {
    ElResult out;
    const std::size_t n = c.size();
    if (n < 2) return out;
    const ParcelStart s{c.p(0), c.t(0), c.td(0)};
    const Trace tr = trace_of(s);
    auto buoyancy = [&](std::size_t i) {
        const double pi = c.p(i);
        double tv_parcel;
        if (pi > tr.p_lcl) {
            tv_parcel = tr.theta * std::pow(pi / kReferencePressure, kKappa) * (1.0 + kVirtualFactor * tr.w0 / 1000.0);
        } else {
            const double tp = satlift_with(pi, tr.thm, tr.wthm);
            tv_parcel = (tp + kZeroCelsius) * (1.0 + kVirtualFactor * mixing_ratio(pi, tp) / 1000.0);
        }
        const double tv_env = (c.t(i) + kZeroCelsius) * (1.0 + kVirtualFactor * mixing_ratio(pi, c.td(i)) / 1000.0);
        return tv_parcel - tv_env;
    };
    std::size_t j = 0;
    while (j + 1 < n && !(c.p(j + 1) <= tr.p_lcl)) ++j;
    if (j + 1 >= n) return out;
    bool seen_buoyant = false;
    double bj = buoyancy(j);
    for (; j + 1 < n; ++j) {
        const double bk = buoyancy(j + 1);
        if (bj > 0.0 && bk <= 0.0 && seen_buoyant) {
            const double f = -bj / (bk - bj);
            out.found = true;
            out.p = c.p(j) + f * (c.p(j + 1) - c.p(j));
            out.t = c.t(j) + f * (c.t(j + 1) - c.t(j));
        }
        if (bk > 0.0) seen_buoyant = true;
        bj = bk;
    }
    return out;
}

}  // namespace

ParcelKind parcel_kind_from_text(std::string_view kind) {
    if (kind == "ml") return ParcelKind::MixedLayer;
    if (kind == "mu") return ParcelKind::MostUnstable;
    return ParcelKind::Surface;
}

ParcelStart get_mixed_layer_parcel(Column p, Column t, Column td, double depth) {
    return mixed_layer_parcel(detail::SpanColumn(p, t, td), depth);
}

ParcelStart get_most_unstable_parcel(Column p, Column t, Column td, double depth) {
    return most_unstable_parcel(detail::SpanColumn(p, t, td), depth);
}

double parcel_temperature_excess(Column p, Column t, Column td, double x, double p_lcl, double theta, double w0,
                                 double thm) {
    return excess_at(detail::SpanColumn(p, t, td), x, Trace{p_lcl, theta, w0, thm, wobus(thm)});
}

void integrate_moist_pressure_range(Column p, Column t, Column td, double a, double b, double p_lcl, double theta,
                                    double w0, double thm, BuoyancyRunningIntegral& r) {
    integrate_range(detail::SpanColumn(p, t, td), a, b, Trace{p_lcl, theta, w0, thm, wobus(thm)}, r);
}

CapeCinResult cape_cin_core(Column p, Column t, Column td, Column z, ParcelKind kind, double p0, double t0,
                            double td0, double ml_depth, double mu_depth, double top_m, bool use_top) {
    detail::AugmentedColumn w{};
    // Units are judged on the surface values alone.
    if (p0 > 2000.0) {
        p0 /= 100.0;
        w.pdiv = 100.0;
    }
    if (t0 > 150.0) {
        t0 -= kZeroCelsius;
        td0 -= kZeroCelsius;
        w.toff = kZeroCelsius;
    }
    w.p0 = p0;
    w.t0 = t0;
    w.td0 = td0 <= t0 ? td0 : t0;
    w.p_ = p.data();
    w.t_ = t.data();
    w.td_ = td.data();
    w.z_ = z.data();
    w.n_ = std::min({p.size(), t.size(), td.size(), z.size()});
    w.cap_td = true;

    // Working copy in per-thread storage: the integral searches the column
    // a few hundred times.
    thread_local detail::PreparedStorage storage;
    double* level_e = nullptr;
    const detail::PreparedColumn c = storage.prepare(w, true, 3, &level_e);

    ParcelStart start{w.p0, w.t0, w.td0};
    if (kind == ParcelKind::MixedLayer) {
        start = mixed_layer_parcel(c, ml_depth);
    } else if (kind == ParcelKind::MostUnstable) {
        start = most_unstable_parcel(c, mu_depth);
    }
    return cape_cin(c, start, top_m, use_top, level_e);
}

CapeCinResult cape_cin_core(Column p, Column t, Column td, Column z, std::string_view kind, double p0, double t0,
                            double td0, double ml_depth, double mu_depth, double top_m, bool use_top) {
    return cape_cin_core(p, t, td, z, parcel_kind_from_text(kind), p0, t0, td0, ml_depth, mu_depth, top_m, use_top);
}

ElResult el(Column p, Column t, Column td) { return el_of(detail::SpanColumn(p, t, td)); }

ElResult el(const ParcelStart& start, Column p, Column t, Column td) {
    detail::AugmentedColumn c{};
    c.p0 = start.p;
    c.t0 = start.t;
    c.td0 = start.td;
    c.p_ = p.data();
    c.t_ = t.data();
    c.td_ = td.data();
    c.z_ = nullptr;
    c.n_ = std::min({p.size(), t.size(), td.size()});
    c.cap_td = false;
    return el_of(c);
}

}  // namespace wrf::met::thermo
