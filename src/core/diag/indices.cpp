#include "core/diag/indices.hpp"
#include "core/diag/ingredients.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <omp.h>

#include "core/diag/cape.hpp"
#include "core/met/moisture.hpp"
#include "core/met/thermo.hpp"

#if defined(__x86_64__) && defined(__GLIBC__)
#include <emmintrin.h>
// glibc's vector math library: two lanes per call, within a few ulp.
extern "C" __m128d _ZGVbN2v_exp(__m128d);
extern "C" __m128d _ZGVbN2v_log(__m128d);
#define WRF_VECTOR_MATH 1
#endif

namespace wrf {

namespace {

using diag::cache_holds;
using diag::need;

using Vec = std::vector<double>;
using Span = std::span<const double>;
namespace th = met::thermo;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kKappa = th::kKappa;
constexpr double kC2K = th::kZeroCelsius;

// Dewpoint (degC) of mixing ratio q (kg/kg) at p (hPa).
double dewpoint_c(double p_hpa, double q) { return dewpoint_from_vapor_pressure(vapor_pressure(p_hpa, q)); }

// Bolton saturation vapour pressure, hPa.
double es_bolton(double t_c) { return 6.112 * std::exp(17.67 * t_c / (t_c + 243.5)); }

// Sample count of a layer b..c at 1 hPa: ceil(b - c) steps, so 101 samples for
// 100 hPa even when b - c carries rounding from b - 100.
long layer_steps(double b, double c) { return static_cast<long>(std::ceil((b - c) - 1e-9)); }

bool clean_column(Span p, Span a, Span b) {
    const std::size_t n = p.size();
    if (n < 2 || a.size() != n || b.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i]) || !std::isfinite(a[i]) || !std::isfinite(b[i])) return false;
        if (i > 0 && !(p[i] < p[i - 1])) return false;
    }
    return true;
}

// Two column quantities at one pressure. On a clean column (finite values,
// pressure strictly falling) the first bracketing pair is found with a cursor
// that only moves up, so a run of non-increasing pressures costs one pass;
// restart() before a pressure above the previous one. Other columns take the
// plain scan per value.
struct Sampler {
    Span p, a, b;
    bool clean;
    std::size_t k = 1;

    Sampler(Span p_, Span a_, Span b_) : p(p_), a(a_), b(b_), clean(clean_column(p_, a_, b_)) {}
    void restart() { k = 1; }

    void at(double P, double& va, double& vb) {
        if (!clean) {
            va = indices::value_at_pressure(p, a, P);
            vb = indices::value_at_pressure(p, b, P);
            return;
        }
        const std::size_t n = p.size();
        if (!(P <= p[0])) {
            va = vb = kNaN;
            return;
        }
        while (k < n && p[k] > P) ++k;
        if (k >= n) {
            va = vb = kNaN;
            return;
        }
        const double p0 = p[k - 1], p1 = p[k];
        if (std::fabs(p1 - p0) < 1e-9) {
            va = a[k - 1];
            vb = b[k - 1];
            return;
        }
        va = a[k - 1] + (a[k] - a[k - 1]) * (P - p0) / (p1 - p0);
        vb = b[k - 1] + (b[k] - b[k - 1]) * (P - p0) / (p1 - p0);
    }
};

double mean_mixr_on(Sampler& s, double b, double c) {
    if (!std::isfinite(b) || !std::isfinite(c) || b <= c) return kNaN;
    const long m = layer_steps(b, c);
    double sum = 0.0;
    long cnt = 0;
    s.restart();
    for (long i = 0; i <= m; ++i) {
        const double P = std::max(b - static_cast<double>(i), c);
        double t, td;
        s.at(P, t, td);
        const double w = th::mixing_ratio(P, td);
        if (std::isfinite(w)) {
            sum += w;
            ++cnt;
        }
    }
    return cnt > 0 ? sum / static_cast<double>(cnt) : kNaN;
}

double mean_rh_on(Sampler& s, double b, double c) {
    if (!std::isfinite(b) || !std::isfinite(c) || b <= c) return kNaN;
    const long m = layer_steps(b, c);
    double num = 0.0, den = 0.0;
    s.restart();
    for (long i = 0; i <= m; ++i) {
        const double P = std::max(b - static_cast<double>(i), c);
        double t, td;
        s.at(P, t, td);
        const double rh = std::min(100.0 * es_bolton(td) / es_bolton(t), 100.0);
        if (std::isfinite(rh)) {
            num += P * rh;
            den += P;
        }
    }
    return den != 0.0 ? num / den : kNaN;
}

// Equivalent potential temperature (K) of the ranking formula. theta at the
// LCL equals theta at the start (the LCL pressure is defined through it), so
// theta_e = (T + 273.15) exp(kappa ln(1000/P) + w Lv / (cp T_LCL)): one
// logarithm and one exponential per sample instead of two powers and an
// exponential. Only the ranking of layer means depends on it.
double theta_e_k(double P, double T, double Td) {
    const double w = th::mixing_ratio(P, Td);
    const double tl = th::lcl_temperature(T, Td);
    const double tlk = tl + kC2K;
    const double lv = (2500.0 - 2.37 * tl) * 1000.0;
    constexpr double kLn1000 = 6.907755278982137;
    return (T + kC2K) * std::exp(kKappa * (kLn1000 - std::log(P)) + (w / 1000.0) * lv / (th::kCpThetaE * tlk));
}

// Mean theta-e (degC) of the samples A, A - 1, ... (m + 1 of them, the last
// clamped at c); NaN when none is finite. The source search evaluates about a
// hundred samples for each of some twenty layers per column, so the samples
// are gathered first and their logarithms and exponentials taken two at a time.
double layer_theta_e_mean(Sampler& s, double A, double c, long m) {
    constexpr long kMax = 128;
    double sum = 0.0;
    long cnt = 0;
    s.restart();
    if (m + 2 > kMax || m < 0) {
        for (long i = 0; i <= m; ++i) {
            const double P = std::max(A - static_cast<double>(i), c);
            double tt, td;
            s.at(P, tt, td);
            const double e = theta_e_k(P, tt, td) - kC2K;
            if (std::isfinite(e)) {
                sum += e;
                ++cnt;
            }
        }
        return cnt > 0 ? sum / static_cast<double>(cnt) : kNaN;
    }
    alignas(16) double P[kMax], T[kMax], TD[kMax], X[kMax];
    const long n = m + 1;
    for (long i = 0; i < n; ++i) {
        P[i] = std::max(A - static_cast<double>(i), c);
        s.at(P[i], T[i], TD[i]);
    }
    // The moisture exponent w Lv / (cp T_LCL) of every sample (no calls: the compiler vectorises it).
    for (long i = 0; i < n; ++i) {
        const double w = th::mixing_ratio(P[i], TD[i]);
        const double tl = th::lcl_temperature(T[i], TD[i]);
        X[i] = (w / 1000.0) * ((2500.0 - 2.37 * tl) * 1000.0) / (th::kCpThetaE * (tl + kC2K));
    }
    constexpr double kLn1000 = 6.907755278982137;
#ifdef WRF_VECTOR_MATH
    const long even = n & ~1L;
    const __m128d kappa = _mm_set1_pd(kKappa), ln1000 = _mm_set1_pd(kLn1000);
    for (long i = 0; i < even; i += 2) {
        const __m128d lp = _ZGVbN2v_log(_mm_load_pd(P + i));
        const __m128d arg = _mm_add_pd(_mm_mul_pd(kappa, _mm_sub_pd(ln1000, lp)), _mm_load_pd(X + i));
        _mm_store_pd(X + i, _ZGVbN2v_exp(arg));
    }
    for (long i = even; i < n; ++i) X[i] = std::exp(kKappa * (kLn1000 - std::log(P[i])) + X[i]);
#else
    for (long i = 0; i < n; ++i) X[i] = std::exp(kKappa * (kLn1000 - std::log(P[i])) + X[i]);
#endif
    for (long i = 0; i < n; ++i) {
        const double e = (T[i] + kC2K) * X[i] - kC2K;
        if (std::isfinite(e)) {
            sum += e;
            ++cnt;
        }
    }
    return cnt > 0 ? sum / static_cast<double>(cnt) : kNaN;
}

// Ranking theta-e (degC) of n points, the arithmetic of layer_theta_e_mean.
void theta_e_points(const double* P, const double* T, const double* TD, double* out, long n) {
    for (long i = 0; i < n; ++i) {
        const double w = th::mixing_ratio(P[i], TD[i]);
        const double tl = th::lcl_temperature(T[i], TD[i]);
        out[i] = (w / 1000.0) * ((2500.0 - 2.37 * tl) * 1000.0) / (th::kCpThetaE * (tl + kC2K));
    }
    constexpr double kLn1000 = 6.907755278982137;
    long i = 0;
#ifdef WRF_VECTOR_MATH
    const __m128d kappa = _mm_set1_pd(kKappa), ln1000 = _mm_set1_pd(kLn1000);
    for (; i + 2 <= n; i += 2) {
        const __m128d lp = _ZGVbN2v_log(_mm_loadu_pd(P + i));
        const __m128d arg = _mm_add_pd(_mm_mul_pd(kappa, _mm_sub_pd(ln1000, lp)), _mm_loadu_pd(out + i));
        _mm_storeu_pd(out + i, _ZGVbN2v_exp(arg));
    }
#endif
    for (; i < n; ++i) out[i] = std::exp(kKappa * (kLn1000 - std::log(P[i])) + out[i]);
    for (long j = 0; j < n; ++j) out[j] = (T[j] + kC2K) * out[j] - kC2K;
}

// DCAPE source: the middle of the 100 hPa layer with the lowest mean theta-e
// among those starting at a level within 400 hPa of the ground; every layer's
// mean evaluated. The reference the pruned search below must agree with.
double dcape_source_exhaustive(Sampler& s, Span p) {
    const std::size_t n = p.size();
    const double p0 = p[0];
    double best = kInf, ps = kNaN;
    for (std::size_t k = 0; k < n; ++k) {
        const double A = p[k];
        if (!std::isfinite(A) || !(A >= p0 - 400.0)) continue;
        const double c = A - 100.0;
        const double mean = layer_theta_e_mean(s, A, c, layer_steps(A, c));
        if (mean < best) {
            best = mean;
            ps = A - 50.0;
        }
    }
    return ps;
}

// The same source with far fewer samples. Each layer mean is a sum of 101
// theta-e samples 1 hPa apart; on a clean column it is first estimated from
// theta-e at nodes at most kNodeStep hPa apart (each model layer cut into at
// least two equal cells). The samples of the piecewise-linear interpolant L
// sum to its integral plus half its end values, within |slope change| / 8 per
// node between; L stays within d^2 |f''| / 8 of theta-e on a cell of width d,
// |f''| taken as four times the model layer's largest second difference (its
// temperature and dewpoint are linear in p, theta-e smooth; on 100 000 model
// layers of real and synthetic columns the error stayed under 0.26 of it). A
// layer whose lower bound lies above the smallest upper bound cannot hold the
// minimum; the rest, usually one, are compared by their exact means in order,
// as the exhaustive search does: same source, same value.
constexpr double kNodeStep = 4.0;
constexpr long kMaxNodes = 1024, kMaxLayers = 256;

double dcape_source(Sampler& s, Span p) {
    const std::size_t n = p.size();
    if (!s.clean || n < 2) return dcape_source_exhaustive(s, p);
    const Span t = s.a, td = s.b;
    const double p0 = p[0];
    std::size_t nl = 0;  // layers: the levels within 400 hPa of the ground
    while (nl < n && p[nl] >= p0 - 400.0) ++nl;
    const double lo = p[nl - 1] - 100.0;  // the lowest sample of any layer
    if (nl > static_cast<std::size_t>(kMaxLayers) || !(p[n - 1] < lo)) return dcape_source_exhaustive(s, p);

    // Nodes from the ground up to the first level at or under `lo` hPa; lev[k] is level k's node.
    alignas(16) double x[kMaxNodes], f[kMaxNodes], a1[kMaxNodes], a2[kMaxNodes];
    long lev[kMaxNodes];
    long nn = 0, nlev = 0;
    for (std::size_t k = 0;; ++k) {
        if (nn + 1 > kMaxNodes) return dcape_source_exhaustive(s, p);
        lev[nlev++] = nn;
        x[nn] = p[k];
        a1[nn] = t[k];
        a2[nn] = td[k];
        ++nn;
        if (p[k] <= lo) break;
        const double w = p[k] - p[k + 1];
        const long m = std::max(2L, static_cast<long>(std::ceil(w / kNodeStep)));
        if (nn + m > kMaxNodes) return dcape_source_exhaustive(s, p);
        for (long j = 1; j < m; ++j) {
            const double r = static_cast<double>(j) / static_cast<double>(m);
            x[nn] = p[k] - w * r;
            a1[nn] = t[k] + (t[k + 1] - t[k]) * r;
            a2[nn] = td[k] + (td[k + 1] - td[k]) * r;
            ++nn;
        }
    }
    theta_e_points(x, a1, a2, f, nn);
    for (long j = 0; j < nn; ++j)
        if (!std::isfinite(f[j])) return dcape_source_exhaustive(s, p);

    // Prefix sums over the nodes from the ground: I the integral of L, Q the slope
    // changes, E the interpolation bound times the samples a cell can hold.
    double* I = a1;
    double* E = a2;
    double Q[kMaxNodes];
    I[0] = Q[0] = E[0] = 0.0;
    double slope = 0.0;
    for (long j = 0; j + 1 < nn; ++j) {
        const double dx = x[j] - x[j + 1], df = f[j + 1] - f[j];
        I[j + 1] = I[j] + dx * 0.5 * (f[j] + f[j + 1]);
        const double next = df / dx;
        Q[j + 1] = Q[j] + (j > 0 ? std::fabs(next - slope) : 0.0);
        slope = next;
    }
    for (long g = 0; g + 1 < nlev; ++g) {
        const long a = lev[g], b = lev[g + 1];
        double d2 = 0.0;
        for (long j = a + 1; j < b; ++j) d2 = std::max(d2, std::fabs(f[j - 1] - 2.0 * f[j] + f[j + 1]));
        // 4 |f''| d^2 / 8 with |f''| = d2 / d^2; a cell of width d holds at most d + 1 samples.
        const double per_cell = 0.5 * d2 * (x[a] - x[a + 1] + 1.0);
        for (long j = a; j < b; ++j) E[j + 1] = E[j] + per_cell;
    }

    double mean[kMaxLayers], err[kMaxLayers];
    double upper = kInf;
    long jc = 0;
    for (std::size_t k = 0; k < nl; ++k) {
        const long ja = lev[k];
        const double A = x[ja], c = A - 100.0;
        if (jc < ja) jc = ja;
        while (jc + 1 < nn && x[jc + 1] >= c) ++jc;
        double lc = f[jc], part = 0.0;
        if (x[jc] > c && jc + 1 < nn) {
            const double r = (x[jc] - c) / (x[jc] - x[jc + 1]);
            lc = f[jc] + (f[jc + 1] - f[jc]) * r;
            part = (x[jc] - c) * 0.5 * (f[jc] + lc);
        }
        const long top = std::min(jc + 1, nn - 1);
        mean[k] = (I[jc] - I[ja] + part + 0.5 * (f[ja] + lc)) / 101.0;
        err[k] = (E[top] - E[ja] + (Q[top] - Q[std::min(ja + 1, top)]) / 8.0) / 101.0 + 1e-6;
        upper = std::min(upper, mean[k] + err[k]);
    }
    if (!std::isfinite(upper)) return dcape_source_exhaustive(s, p);
    long only = -1, count = 0;
    for (std::size_t k = 0; k < nl; ++k)
        if (mean[k] - err[k] <= upper) {
            only = static_cast<long>(k);
            ++count;
        }
    if (count == 1) return p[static_cast<std::size_t>(only)] - 50.0;
    double best = kInf, ps = kNaN;
    for (std::size_t k = 0; k < nl; ++k) {
        if (!(mean[k] - err[k] <= upper)) continue;
        const double A = p[k], c = A - 100.0;
        const double m = layer_theta_e_mean(s, A, c, layer_steps(A, c));
        if (m < best) {
            best = m;
            ps = A - 50.0;
        }
    }
    return ps;
}

double dcape_on(Sampler& s, Span p, Span t, Span z) {
    const std::size_t n = p.size();
    if (n < 2 || t.size() != n || z.size() != n || s.b.size() != n) return 0.0;
    const double ps = dcape_source(s, p);
    if (!std::isfinite(ps)) return 0.0;
    std::size_t start = n;
    for (std::size_t i = n; i-- > 0;) {
        if (p[i] >= ps) {
            start = i;
            break;
        }
    }
    if (start == n || start == 0) return 0.0;
    double te, tdp;
    s.restart();
    s.at(ps, te, tdp);
    double tp = th::wet_bulb_temperature(ps, te, tdp);
    double zc = indices::value_at_pressure(p, z, ps);
    double h = ps, sum = 0.0;
    for (std::size_t j = start; j-- > 0;) {
        const double P = p[j], te2 = t[j], z2 = z[j];
        const double theta = (tp + kC2K) * std::pow(1000.0 / h, kKappa) - kC2K;
        const double thm = theta - th::wobus(theta) + th::wobus(tp);
        const double tp2 = th::satlift(P, thm);
        if (std::isfinite(te) && std::isfinite(te2) && std::isfinite(zc) && std::isfinite(z2))
            sum += (z2 - zc) * 0.5 * 9.81 * ((tp - te) / (te + kC2K) + (tp2 - te2) / (te2 + kC2K));
        tp = tp2;
        te = te2;
        zc = z2;
        h = P;
    }
    return std::isfinite(sum) ? std::max(sum, 0.0) : 0.0;
}

// Pressure (hPa) where the temperature first crosses `value`, from the bottom.
double pressure_at_temperature(Span p, Span t, double value) {
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        const double t0 = t[k], t1 = t[k + 1];
        if (!((t0 <= value && value <= t1) || (t1 <= value && value <= t0))) continue;
        if (std::fabs(t1 - t0) < 1e-9) return p[k];
        return p[k] + (p[k + 1] - p[k]) * (value - t0) / (t1 - t0);
    }
    return kNaN;
}

// ---- Base fields ----

struct Model {
    Field p, t, q, z;
    std::size_t nz = 0, ncol = 0;
};

// Model pressure (hPa), temperature (degC) and QVAPOR; height AGL on request.
Result<Model> read_model(const WrfFile& f, std::size_t t, bool height) {
    Model m;
    m.nz = f.nz();
    m.ncol = f.ny() * f.nx();
    const std::size_t n = m.nz * m.ncol;
    WRF_TRY(m.p, f.pressure_hpa(t));
    WRF_TRY(m.t, f.temperature_c(t));
    WRF_TRY(m.q, f.qvapor(t));
    WRF_CHECK(need(m.p, n, "pressure"));
    WRF_CHECK(need(m.t, n, "temperature"));
    WRF_CHECK(need(m.q, n, "QVAPOR"));
    if (height) {
        WRF_TRY(m.z, f.height_agl(t));
        WRF_CHECK(need(m.z, n, "height AGL"));
    }
    return m;
}

struct Surface {
    Field psfc;
    Vec t2, q2;  // K, kg/kg; lake-corrected when asked for
};

Result<Surface> read_surface(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    Surface s;
    WRF_TRY(s.psfc, f.psfc(t));
    WRF_TRY(s.t2, f.t2_for_opts(t, o));
    WRF_TRY(s.q2, f.q2_for_opts(t, o));
    WRF_CHECK(need(s.psfc, ncol, "PSFC"));
    WRF_CHECK(need(s.t2, ncol, "T2"));
    WRF_CHECK(need(s.q2, ncol, "Q2"));
    return s;
}

// Column buffers of every worker, allocated before a parallel region (run
// with workers() threads): the region allocates nothing and cannot throw.
class WorkerBuffers {
public:
    WorkerBuffers(std::size_t n, std::size_t arrays)
        : n_(n), k_(arrays), workers_(std::max(omp_get_max_threads(), 1)),
          data_(n * arrays * static_cast<std::size_t>(workers_)) {}
    int workers() const { return workers_; }
    std::span<double> array(std::size_t which) {
        const auto w = static_cast<std::size_t>(omp_get_thread_num());
        return {data_.data() + (w * k_ + which) * n_, n_};
    }

private:
    std::size_t n_, k_;
    int workers_;
    Vec data_;
};

// One worker's view of a column.
struct Scratch {
    std::span<double> p, t, td, z;
    explicit Scratch(WorkerBuffers& b) : p(b.array(0)), t(b.array(1)), td(b.array(2)), z(b.array(3)) {}
};

// Surface-augmented column c: the surface point, then every model level;
// dewpoints capped at the temperature.
void fill_augmented(const Model& m, const Surface& s, std::size_t c, Scratch& w) {
    const double ps = (*s.psfc)[c] / 100.0;
    const double ts = s.t2[c] - kC2K;
    const double tds = dewpoint_c(ps, s.q2[c]);
    w.p[0] = ps;
    w.t[0] = ts;
    w.td[0] = tds > ts ? ts : tds;
    w.z[0] = 0.0;
    const double* P = m.p->data();
    const double* T = m.t->data();
    const double* Q = m.q->data();
    const double* Z = m.z ? m.z->data() : nullptr;
    for (std::size_t k = 0; k < m.nz; ++k) {
        const std::size_t i = k * m.ncol + c;
        const double td = dewpoint_c(P[i], Q[i]);
        w.p[k + 1] = P[i];
        w.t[k + 1] = T[i];
        w.td[k + 1] = td > T[i] ? T[i] : td;
        w.z[k + 1] = Z ? Z[i] : kNaN;
    }
}

// One value per column from the surface-augmented column, in parallel.
template <class Fn>
Result<Vec> augmented_index(const WrfFile& f, std::size_t t, const ComputeOpts& o, bool height, Fn fn) {
    WRF_TRY(auto m, read_model(f, t, height));
    WRF_TRY(auto s, read_surface(f, t, o));
    const std::size_t n = m.nz + 1, ncol = m.ncol;
    Vec out(ncol, kNaN);
    const auto nc = static_cast<std::int64_t>(ncol);
    WorkerBuffers bufs(n, 4);
#pragma omp parallel num_threads(bufs.workers())
    {
        Scratch w(bufs);
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t ci = 0; ci < nc; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            fill_augmented(m, s, c, w);
            Sampler smp(w.p, w.t, w.td);
            out[c] = fn(smp, w);
        }
    }
    return out;
}

// ---- Lapse rates ----

Result<Vec> lapse_rate(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx(), n3 = nz * ncol;
    const bool virt = o.use_virtual.value_or(false);
    WRF_TRY(auto tc, f.temperature_c(t));
    WRF_CHECK(need(tc, n3, "temperature"));
    WRF_TRY(auto z, f.height_agl(t));
    WRF_CHECK(need(z, n3, "height AGL"));
    Field q;
    if (virt) {
        WRF_TRY(q, f.qvapor(t));
        WRF_CHECK(need(q, n3, "QVAPOR"));
    }
    auto level_t = [&](std::size_t i) {
        const double tt = (*tc)[i];
        return virt ? (1.0 + th::kVirtualFactor * std::max((*q)[i], 0.0)) * (tt + kC2K) - kC2K : tt;
    };
    Vec out(ncol, 0.0);
    if (nz == 0) return out;

    if (o.bottom_p || o.top_p) {
        const double pb = o.bottom_p.value_or(700.0), pt = o.top_p.value_or(500.0);
        WRF_TRY(auto p, f.pressure_hpa(t));
        WRF_CHECK(need(p, n3, "pressure"));
        auto at = [&](std::size_t c, double P, double& T, double& Z) {
            for (std::size_t k = 1; k < nz; ++k) {
                const std::size_t i0 = (k - 1) * ncol + c, i1 = k * ncol + c;
                const double p0 = (*p)[i0], p1 = (*p)[i1];
                if (p1 < P && P <= p0) {
                    const double f1 = (P - p0) / (p1 - p0);
                    const double t0 = level_t(i0);
                    T = t0 + (level_t(i1) - t0) * f1;
                    Z = (*z)[i0] + ((*z)[i1] - (*z)[i0]) * f1;
                    return;
                }
            }
            // Outside the column (under the ground or above the model top) there is no
            // layer: the lowest level in its place would give a lapse rate of some other layer.
            T = kNaN;
            Z = kNaN;
        };
        for (std::size_t c = 0; c < ncol; ++c) {
            double tb, zb, tt, zt;
            at(c, pb, tb, zb);
            at(c, pt, tt, zt);
            const double dz = std::fabs(zt - zb) / 1000.0;
            if (std::isnan(dz))
                out[c] = kNaN;
            else if (dz > 0.01)
                out[c] = -(tt - tb) / dz;
        }
        return out;
    }

    const double bottom = o.bottom_m.value_or(0.0), top = o.top_m.value_or(3000.0);
    const double dz = (top - bottom) / 1000.0;
    if (!(dz > 0.01)) return out;
    // The 2-m temperature stands for heights below 10 m; read only when such a bound can occur.
    const bool with_surface = !o.bottom_m || *o.bottom_m < 10.0;
    Vec ts;
    if (with_surface) {
        WRF_TRY(auto t2, f.t2_for_opts(t, o));
        WRF_CHECK(need(t2, ncol, "T2"));
        ts.resize(ncol);
        if (virt) {
            WRF_TRY(auto q2, f.q2_for_opts(t, o));
            WRF_CHECK(need(q2, ncol, "Q2"));
            for (std::size_t c = 0; c < ncol; ++c)
                ts[c] = (1.0 + th::kVirtualFactor * std::max(q2[c], 0.0)) * t2[c] - kC2K;
        } else {
            for (std::size_t c = 0; c < ncol; ++c) ts[c] = t2[c] - kC2K;
        }
    }
    auto at = [&](std::size_t c, double x) {
        if (x < 10.0 && with_surface) return ts[c];
        if (x <= (*z)[c]) return level_t(c);
        for (std::size_t k = 1; k < nz; ++k) {
            const std::size_t i1 = k * ncol + c;
            if ((*z)[i1] >= x) {
                const std::size_t i0 = i1 - ncol;
                const double z0 = (*z)[i0], t0 = level_t(i0);
                return t0 + (level_t(i1) - t0) * (x - z0) / ((*z)[i1] - z0);
            }
        }
        return level_t((nz - 1) * ncol + c);
    };
    for (std::size_t c = 0; c < ncol; ++c) out[c] = -(at(c, top) - at(c, bottom)) / dz;
    return out;
}

}  // namespace

// ---- Column operations ----

namespace indices {

double value_at_pressure(Span p, Span x, double P) {
    const std::size_t n = p.size();
    if (n < 2 || x.size() != n) return kNaN;
    for (std::size_t k = 1; k < n; ++k) {
        const double p0 = p[k - 1], p1 = p[k], x0 = x[k - 1], x1 = x[k];
        if (!std::isfinite(p0) || !std::isfinite(p1) || !std::isfinite(x0) || !std::isfinite(x1)) continue;
        if (!((p0 <= P && P <= p1) || (p1 <= P && P <= p0))) continue;
        if (std::fabs(p1 - p0) < 1e-9) return x0;
        return x0 + (x1 - x0) * (P - p0) / (p1 - p0);
    }
    return kNaN;
}

double layer_mean_mixing_ratio(Span p, Span td, double b, double c) {
    Sampler s(p, td, td);
    return mean_mixr_on(s, b, c);
}

double layer_mean_rh(Span p, Span t, Span td, double b, double c) {
    Sampler s(p, t, td);
    return mean_rh_on(s, b, c);
}

double downdraft_cape(Span p, Span t, Span td, Span z) {
    if (t.size() != p.size() || td.size() != p.size()) return 0.0;
    Sampler s(p, t, td);
    return dcape_on(s, p, t, z);
}

double downdraft_source_pressure(Span p, Span t, Span td, bool exhaustive) {
    if (p.empty() || t.size() != p.size() || td.size() != p.size()) return kNaN;
    Sampler s(p, t, td);
    return exhaustive ? dcape_source_exhaustive(s, p) : dcape_source(s, p);
}

double haines_index(Span p, Span t, Span q) {
    const std::size_t n = std::min({p.size(), t.size(), q.size()});
    double t950 = kNaN, t850 = kNaN, q850 = kNaN;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double p0 = p[k], p1 = p[k + 1];
        if (p0 >= 950.0 && 950.0 > p1) t950 = t[k + 1] + (t[k] - t[k + 1]) * (950.0 - p1) / (p0 - p1);
        if (p0 >= 850.0 && 850.0 > p1) {
            t850 = t[k + 1] + (t[k] - t[k + 1]) * (850.0 - p1) / (p0 - p1);
            q850 = q[k + 1] + (q[k] - q[k + 1]) * (850.0 - p1) / (p0 - p1);
        }
    }
    // A level under the ground has no temperature; 0 degC there would make up an index.
    if (!std::isfinite(t950) || !std::isfinite(t850) || !std::isfinite(q850)) return kNaN;
    const double td850 = dewpoint_c(850.0, q850);
    const double stab = t950 - t850, dep = t850 - td850;
    const double a = stab <= 3.0 ? 1.0 : (stab <= 7.0 ? 2.0 : 3.0);
    const double b = dep <= 5.0 ? 1.0 : (dep <= 9.0 ? 2.0 : 3.0);
    return a + b;
}

double fosberg_index(double t2_k, double q2, double psfc_pa, double u10, double v10) {
    const double t = t2_k - kC2K;
    const double q = std::max(q2, 0.0);
    const double e = (psfc_pa / 100.0) * q / (q + 0.622);
    const double rh = std::clamp(100.0 * e / es_bolton(t), 0.0, 100.0);
    const double tf = t * 9.0 / 5.0 + 32.0;
    double emc;
    if (rh <= 10.0)
        emc = 0.03229 + 0.281073 * rh - 0.000578 * rh * tf;
    else if (rh <= 50.0)
        emc = 2.22749 + 0.160107 * rh - 0.01478 * tf;
    else
        emc = 21.0606 + 0.005565 * rh * rh - 0.00035 * rh * tf - 0.483199 * rh;
    const double u = std::sqrt(u10 * u10 + v10 * v10) / 0.44704;
    const double m = std::max(emc / 30.0, 0.0);
    const double eta = 1.0 - 2.0 * m + 1.5 * m * m - 0.5 * m * m * m;
    return std::clamp(eta * std::sqrt(1.0 + u * u) * 10.0 / 3.0, 0.0, 100.0);
}

double hot_dry_windy(double t2_k, double q2, double psfc_pa, double u10, double v10) {
    const double t = t2_k - kC2K;
    const double q = std::max(q2, 0.0);
    const double e = (psfc_pa / 100.0) * q / (q + 0.622);
    const double es = es_bolton(t);
    double vpd = std::max(es - e, 0.0);
    if (!(vpd > 0.0)) {
        vpd = th::vapor_pressure(t) * (1.0 - std::min(std::max(100.0 * e / es, 0.0), 100.0) / 100.0);
        if (!(vpd > 0.0)) vpd = 0.0;
    }
    return std::sqrt(u10 * u10 + v10 * v10) * vpd;
}

}  // namespace indices

// ---- Registry rows ----

Result<Vec> compute_lapse_rate(const WrfFile& f, std::size_t t, const ComputeOpts& o) { return lapse_rate(f, t, o); }

Result<Vec> compute_lapse_rate_0_3km(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    ComputeOpts c = o;
    c.bottom_m = 0.0;
    c.top_m = 3000.0;
    return lapse_rate(f, t, c);
}

Result<Vec> compute_lapse_rate_700_500(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    ComputeOpts c = o;
    c.bottom_p = 700.0;
    c.top_p = 500.0;
    return lapse_rate(f, t, c);
}

Result<Vec> compute_freezing_level(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    const std::size_t nz = f.nz(), ncol = f.ny() * f.nx();
    WRF_TRY(auto tc, f.temperature_c(t));
    WRF_TRY(auto z, f.height_agl(t));
    WRF_CHECK(need(tc, nz * ncol, "temperature"));
    WRF_CHECK(need(z, nz * ncol, "height AGL"));
    Vec out(ncol, 0.0);
    for (std::size_t c = 0; c < ncol; ++c) {
        for (std::size_t k = 0; k + 1 < nz; ++k) {
            const std::size_t i0 = k * ncol + c, i1 = i0 + ncol;
            const double t0 = (*tc)[i0], t1 = (*tc)[i1];
            if (t0 >= 0.0 && t1 < 0.0) {
                out[c] = (*z)[i0] + ((*z)[i1] - (*z)[i0]) * (0.0 - t0) / (t1 - t0);
                break;
            }
        }
    }
    return out;
}

Result<Vec> compute_wet_bulb_0(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto m, read_model(f, t, true));
    const std::size_t nz = m.nz, ncol = m.ncol;
    const double *P = m.p->data(), *T = m.t->data(), *Q = m.q->data(), *Z = m.z->data();
    Vec out(ncol, 0.0);
    const auto nc = static_cast<std::int64_t>(ncol);
#pragma omp parallel for schedule(dynamic, 64)
    for (std::int64_t ci = 0; ci < nc; ++ci) {
        const auto c = static_cast<std::size_t>(ci);
        if (nz < 2) continue;
        auto wb = [&](std::size_t i) { return th::wet_bulb_temperature(P[i], T[i], dewpoint_c(P[i], Q[i])); };
        double w0 = wb(c);
        for (std::size_t k = 0; k + 1 < nz; ++k) {
            const std::size_t i0 = k * ncol + c, i1 = i0 + ncol;
            const double w1 = wb(i1);
            if (w0 >= 0.0 && w1 < 0.0) {
                out[c] = Z[i0] + (Z[i1] - Z[i0]) * (0.0 - w0) / (w1 - w0);
                break;
            }
            w0 = w1;
        }
    }
    return out;
}

Result<Vec> compute_k_index(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch&) {
        double t850, td850, t700, td700, t500, td500;
        s.restart();
        s.at(850.0, t850, td850);
        s.at(700.0, t700, td700);
        s.at(500.0, t500, td500);
        return (t850 - t500) + td850 - (t700 - td700);
    });
}

Result<Vec> compute_total_totals(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch&) {
        double t850, td850, t500, td500;
        s.restart();
        s.at(850.0, t850, td850);
        s.at(500.0, t500, td500);
        return (td850 - t500) + (t850 - t500);
    });
}

Result<Vec> compute_mean_mixr(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false,
                           [](Sampler& s, const Scratch& w) { return mean_mixr_on(s, w.p[0], w.p[0] - 100.0); });
}

Result<Vec> compute_low_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false,
                           [](Sampler& s, const Scratch& w) { return mean_rh_on(s, w.p[0], w.p[0] - 100.0); });
}

Result<Vec> compute_mid_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch&) { return mean_rh_on(s, 700.0, 500.0); });
}

Result<Vec> compute_dgz_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch& w) {
        const double a = pressure_at_temperature(w.p, w.t, -12.0);
        const double b = pressure_at_temperature(w.p, w.t, -17.0);
        if (!std::isfinite(a) || !std::isfinite(b)) return kNaN;
        return mean_rh_on(s, std::max(a, b), std::min(a, b));
    });
}

Result<Vec> compute_lcl_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto s, read_surface(f, t, o));
    const std::size_t ncol = f.ny() * f.nx();
    Vec out(ncol);
#pragma omp parallel for schedule(static)
    for (std::int64_t ci = 0; ci < static_cast<std::int64_t>(ncol); ++ci) {
        const auto c = static_cast<std::size_t>(ci);
        const double ts = s.t2[c] - kC2K;
        const double td = dewpoint_c((*s.psfc)[c] / 100.0, s.q2[c]);
        out[c] = th::lcl_temperature(ts, td > ts ? ts : td);
    }
    return out;
}

Result<Vec> compute_convective_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch& w) {
        const double p0 = w.p[0];
        const double wbar = mean_mixr_on(s, p0, p0 - 100.0);
        if (!std::isfinite(wbar)) return kNaN;
        const double count = std::ceil(std::max(p0 - 100.0, 0.0));
        s.restart();
        for (double i = 0.0; i < count; i += 1.0) {
            const double P = p0 - i;
            double tt, td;
            s.at(P, tt, td);
            const double ws = th::mixing_ratio(P, tt);
            if (std::isfinite(ws) && ws <= wbar) {
                const double theta = (tt + kC2K) * std::pow(1000.0 / P, kKappa);
                return theta * std::pow(p0 / 1000.0, kKappa) - kC2K;
            }
        }
        return kNaN;
    });
}

Result<Vec> compute_max_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return augmented_index(f, t, o, false, [](Sampler& s, const Scratch& w) {
        const double p0 = w.p[0], h = p0 - 100.0;
        if (!(h > 0.0)) return kNaN;
        double th_, td;
        s.restart();
        s.at(h, th_, td);
        if (std::isnan(th_)) return kNaN;
        return (th_ + kC2K + 2.0) * std::pow(p0 / h, kKappa) - kC2K;
    });
}

Result<Vec> compute_theta_w(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto m, read_model(f, t, false));
    const std::size_t n = m.nz * m.ncol;
    const double *P = m.p->data(), *T = m.t->data(), *Q = m.q->data();
    Vec out(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t ii = 0; ii < static_cast<std::int64_t>(n); ++ii) {
        const auto i = static_cast<std::size_t>(ii);
        out[i] = th::wet_bulb_potential_temperature(P[i], T[i], dewpoint_c(P[i], Q[i]));
    }
    return out;
}

Result<Vec> compute_haines(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto m, read_model(f, t, false));
    const std::size_t nz = m.nz, ncol = m.ncol;
    Vec out(ncol, kNaN);
    WorkerBuffers bufs(nz, 4);
#pragma omp parallel num_threads(bufs.workers())
    {
        Scratch w(bufs);
#pragma omp for schedule(static)
        for (std::int64_t ci = 0; ci < static_cast<std::int64_t>(ncol); ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t i = k * ncol + c;
                w.p[k] = (*m.p)[i];
                w.t[k] = (*m.t)[i];
                w.td[k] = (*m.q)[i];
            }
            out[c] = indices::haines_index(w.p, w.t, w.td);
        }
    }
    return out;
}

// Surface fire-weather indices use the model's own 2-m fields, never the lake correction.
template <class Fn>
Result<Vec> surface_index(const WrfFile& f, std::size_t t, Fn fn) {
    const std::size_t ncol = f.ny() * f.nx();
    WRF_TRY(auto t2, f.t2(t));
    WRF_TRY(auto q2, f.q2(t));
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto u, f.u10(t));
    WRF_TRY(auto v, f.v10(t));
    WRF_CHECK(need(t2, ncol, "T2"));
    WRF_CHECK(need(q2, ncol, "Q2"));
    WRF_CHECK(need(ps, ncol, "PSFC"));
    WRF_CHECK(need(u, ncol, "U10"));
    WRF_CHECK(need(v, ncol, "V10"));
    Vec out(ncol);
#pragma omp parallel for schedule(static)
    for (std::int64_t ci = 0; ci < static_cast<std::int64_t>(ncol); ++ci) {
        const auto c = static_cast<std::size_t>(ci);
        out[c] = fn((*t2)[c], (*q2)[c], (*ps)[c], (*u)[c], (*v)[c]);
    }
    return out;
}

Result<Vec> compute_fosberg(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    return surface_index(f, t, indices::fosberg_index);
}

Result<Vec> compute_hdw(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    return surface_index(f, t, indices::hot_dry_windy);
}

Result<Field> dcape_field(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t ncol = f.ny() * f.nx();
    const FieldKey key = FieldKey::with_options("dcape", {std::to_string(t), lake_key_part(o.lake_interp)});
    if (Field hit = f.cached_field(key); hit && hit->size() == ncol) return hit;
    WRF_TRY(auto out, augmented_index(f, t, o, true, [](Sampler& s, const Scratch& w) {
                return dcape_on(s, w.p, w.t, w.z);
            }));
    return f.store_cached_field(key, std::move(out));
}

Result<Vec> compute_dcape(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(auto d, dcape_field(f, t, o));
    return Vec(*d);
}

}  // namespace wrf
