/*
 * Computes absolute vorticity, potential vorticity and updraft helicity for one time step of a WRF
 * file. GridGeometry::from_file reads DX, DY and the grid sizes and rejects sizes whose staggered
 * products would overflow. read_vorticity_fields then checks the shapes of U, V, the three map
 * factors and F before reading them, and VorticityFields::validate checks their counts and values
 * before any arithmetic. AVO and PVO share absolute_vorticity_row: each OpenMP iteration handles
 * one (k, j) row with a per-thread scratch buffer, and ParallelFailure collects worker exceptions
 * and rethrows them after the region. Updraft helicity is a template over a source of mass-point
 * w, u, v and height, taken either from cached destaggered fields or destaggered on the fly from
 * the raw staggered ones.
 */
#include "core/diag/vorticity.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "core/parallel.hpp"

namespace wrf {

namespace vort {

namespace {

using Vec = std::vector<double>;

constexpr double kG = constants::kGravityWrf;
// Element count above which the OpenMP regions below actually run in parallel; smaller grids run
// on one thread.
constexpr std::int64_t kParallelMin = 20000;

WrfError count_error(const std::string& name, std::size_t actual, std::size_t expected) {
    return WrfError::dim_mismatch(name + " has " + std::to_string(actual) + " values for AVO/PVO, expected " +
                                  std::to_string(expected));
}

Status check_count(const char* name, const Vec& v, std::size_t expected) {
    if (v.size() != expected) return count_error(name, v.size(), expected);
    return {};
}

// The negated comparison also rejects NaN, so zero, negative and non-finite spacings all fail.
Status check_spacing(const char* name, double d) {
    if (!std::isfinite(d) || !(d > 0.0))
        return WrfError::invalid_param(std::string(name) + " must be finite and positive for AVO/PVO, got " +
                                       fmt_f64(d));
    return {};
}

// Absolute vorticity (1/s) along one row (k, j) of mass points, one-sided at the edges.
// The winds of the four staggered rows involved are divided by their map factors once, into
// a per-thread scratch of 4*nx + 2 values.
inline void absolute_vorticity_row(const GridGeometry& g, const VorticityFields& fl, std::size_t k, std::size_t j,
                                   double* scratch, double* za) {
    const std::size_t nx = g.nx, ny = g.ny, nxs = g.nx_stag;
    // Row neighbours are clamped at the edges, so the difference becomes one-sided there: with
    // ny=5, j=4 gives jp=4 and jm=3, and ddy below is 1*dy instead of 2*dy.
    const std::size_t jp = std::min(j + 1, ny - 1), jm = j > 0 ? j - 1 : 0;
    // Scratch layout: v0 and v1 take nx values each, and up and um take nx_stag = nx+1 values
    // each, for 4*nx+2 in total.
    double* v0 = scratch;
    double* v1 = v0 + nx;
    double* up = v1 + nx;
    double* um = up + nxs;
    const double* V = fl.v.data() + k * g.mv_size;
    const double* U = fl.u.data() + k * g.mu_size;
    for (std::size_t i = 0; i < nx; ++i) {
        // V rows j and j+1 are the two staggered rows bracketing mass row j; V has ny+1 rows, so
        // j+1 is always valid.
        v0[i] = V[j * nx + i] / fl.mapfac_v[j * nx + i];
        v1[i] = V[(j + 1) * nx + i] / fl.mapfac_v[(j + 1) * nx + i];
    }
    for (std::size_t i = 0; i < nxs; ++i) {
        // U is staggered in x, so each row has nx_stag values; rows jp and jm give the y
        // difference.
        up[i] = U[jp * nxs + i] / fl.mapfac_u[jp * nxs + i];
        um[i] = U[jm * nxs + i] / fl.mapfac_u[jm * nxs + i];
    }
    const double ddy = static_cast<double>(jp - jm) * g.dy;
    for (std::size_t i = 0; i < nx; ++i) {
        const std::size_t ip = std::min(i + 1, nx - 1), im = i > 0 ? i - 1 : 0;
        const double m = fl.mapfac_m[j * nx + i];
        const double mm = m * m;
        // Averages the two bracketing V rows at columns ip and im. Because the winds were divided
        // by their own map factors, the result is multiplied by m squared. At i=0, ip=1 and im=0,
        // so the divisor is 1*dx.
        const double dvdx =
            0.5 * (v0[ip] + v1[ip] - v0[im] - v1[im]) / (static_cast<double>(ip - im) * g.dx) * mm;
        // U at staggered columns i and i+1 brackets mass point i; their average is differenced
        // between rows jp and jm.
        const double dudy = 0.5 * (up[i] + up[i + 1] - um[i] - um[i + 1]) / ddy * mm;
        // Adding the Coriolis parameter F turns relative vorticity into absolute vorticity.
        za[i] = dvdx - dudy + fl.f[j * nx + i];
    }
}

}  // namespace

// When no full theta pointer is set, theta is rebuilt from the perturbation T plus a 300 K base.
double ThetaPressure::theta(std::size_t m) const { return th ? th[m] : T[m] + 300.0; }
// Likewise, full pressure comes either from p or from perturbation P plus base PB.
double ThetaPressure::pressure(std::size_t m) const { return p ? p[m] : P[m] + PB[m]; }

// True when a*b would exceed size_t; a zero factor gives a zero product, which never overflows.
bool grid_size_overflow(std::size_t a, std::size_t b) {
    return a != 0 && b > std::numeric_limits<std::size_t>::max() / a;
}

Result<GridGeometry> GridGeometry::from_file(const WrfFile& f) {
    WRF_TRY(const double dx, f.global_attr_f64("DX"));
    WRF_TRY(const double dy, f.global_attr_f64("DY"));
    GridGeometry g;
    g.nx = f.nx();
    g.ny = f.ny();
    g.nz = f.nz();
    // One-sided differences need ip != im, so a dimension of 1 would divide by a zero distance.
    if (g.nx <= 1 || g.ny <= 1)
        return WrfError::dim_mismatch("AVO/PVO require at least a 2x2 horizontal mass grid, got " +
                                      std::to_string(g.ny) + "x" + std::to_string(g.nx));
    if (g.nz == 0) return WrfError::dim_mismatch("AVO/PVO require at least one bottom_top level");
    WRF_CHECK(check_spacing("DX", dx));
    WRF_CHECK(check_spacing("DY", dy));
    g.dx = dx;
    g.dy = dy;

    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // Covers every product computed below, including the staggered sizes. The nx==max and ny==max
    // tests keep nx+1 and ny+1 from wrapping to zero.
    const bool overflow = g.nx == max || g.ny == max || grid_size_overflow(g.nx, g.ny) ||
                          grid_size_overflow(g.nx * g.ny, g.nz) || grid_size_overflow(g.nx + 1, g.ny) ||
                          grid_size_overflow((g.nx + 1) * g.ny, g.nz) || grid_size_overflow(g.nx, g.ny + 1) ||
                          grid_size_overflow(g.nx * (g.ny + 1), g.nz);
    if (overflow) return WrfError::dim_mismatch("AVO/PVO grid dimensions overflow the size type");
    g.nx_stag = g.nx + 1;
    g.ny_stag = g.ny + 1;
    g.plane = g.nx * g.ny;
    g.mass = g.plane * g.nz;
    g.mu_size = g.nx_stag * g.ny;
    g.mv_size = g.nx * g.ny_stag;
    g.u_size = g.mu_size * g.nz;
    g.v_size = g.mv_size * g.nz;
    return g;
}

Status expect_var_shape(const WrfFile& f, const std::string& name, const std::vector<std::size_t>& expected) {
    WRF_TRY(auto shape, f.dataset_shape(name));
    // A leading dimension equal to the file's time count is dropped, so the comparison is against
    // the per-time shape.
    if (shape.size() > 1 && shape.front() == f.nt()) shape.erase(shape.begin());
    if (shape != expected)
        return WrfError::dim_mismatch(name + " has shape " + fmt_shape(shape) + " for AVO/PVO, expected " +
                                      fmt_shape(expected));
    return {};
}

// All six shapes are checked before any data is read, so a mismatched file fails without I/O.
Result<VorticityFields> read_vorticity_fields(const WrfFile& f, std::size_t t, const GridGeometry& g) {
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz;
    WRF_CHECK(expect_var_shape(f, "U", {nz, ny, nx + 1}));
    WRF_CHECK(expect_var_shape(f, "V", {nz, ny + 1, nx}));
    WRF_CHECK(expect_var_shape(f, "MAPFAC_U", {ny, nx + 1}));
    WRF_CHECK(expect_var_shape(f, "MAPFAC_V", {ny + 1, nx}));
    WRF_CHECK(expect_var_shape(f, "MAPFAC_M", {ny, nx}));
    WRF_CHECK(expect_var_shape(f, "F", {ny, nx}));
    VorticityFields fl;
    WRF_TRY(fl.u, f.read_var("U", t));
    WRF_TRY(fl.v, f.read_var("V", t));
    WRF_TRY(fl.mapfac_u, f.read_var("MAPFAC_U", t));
    WRF_TRY(fl.mapfac_v, f.read_var("MAPFAC_V", t));
    WRF_TRY(fl.mapfac_m, f.read_var("MAPFAC_M", t));
    WRF_TRY(fl.f, f.read_var("F", t));
    return fl;
}

// Reports the first offending index. Map factors are divisors of the winds, so zero or non-finite
// values are rejected here.
Status validate_map_factors(const char* name, const Vec& m) {
    for (std::size_t n = 0; n < m.size(); ++n)
        if (!std::isfinite(m[n]) || !(m[n] > 0.0))
            return WrfError::invalid_param(std::string(name) + "[" + std::to_string(n) +
                                           "] must be finite and positive for AVO/PVO, got " + fmt_f64(m[n]));
    return {};
}

Status VorticityFields::validate(const GridGeometry& g) const {
    WRF_CHECK(check_count("U", u, g.u_size));
    WRF_CHECK(check_count("V", v, g.v_size));
    WRF_CHECK(check_count("MAPFAC_U", mapfac_u, g.mu_size));
    WRF_CHECK(check_count("MAPFAC_V", mapfac_v, g.mv_size));
    WRF_CHECK(check_count("MAPFAC_M", mapfac_m, g.plane));
    // F is compared with mapfac_m's size, which the line above has already checked equals plane.
    WRF_CHECK(check_count("F", f, mapfac_m.size()));
    WRF_CHECK(validate_map_factors("MAPFAC_U", mapfac_u));
    WRF_CHECK(validate_map_factors("MAPFAC_V", mapfac_v));
    WRF_CHECK(validate_map_factors("MAPFAC_M", mapfac_m));
    for (std::size_t n = 0; n < f.size(); ++n)
        if (!std::isfinite(f[n]))
            return WrfError::invalid_param("F[" + std::to_string(n) + "] must be finite for AVO/PVO, got " +
                                           fmt_f64(f[n]));
    return {};
}

// Uses the full theta and pressure arrays directly via the th and p pointers of ThetaPressure.
Result<Vec> wrf_potential_vorticity(const GridGeometry& g, const VorticityFields& fl, const Vec& theta,
                                    const Vec& p) {
    return potential_vorticity(g, fl, ThetaPressure{theta.data(), p.data()}, theta.size(), p.size());
}

Result<Vec> potential_vorticity(const GridGeometry& g, const VorticityFields& fl, const ThetaPressure& tp,
                                std::size_t theta_count, std::size_t p_count) {
    // Vertical differencing needs kp != km, so at least two levels are required.
    if (g.nz <= 1)
        return WrfError::dim_mismatch("PVO requires at least two bottom_top levels, got " + std::to_string(g.nz));
    WRF_CHECK(fl.validate(g));
    if (theta_count != g.mass) return count_error("full potential temperature", theta_count, g.mass);
    // Pressure must have as many values as theta, which was just checked to equal the mass-point
    // count.
    if (p_count != theta_count) return count_error("full pressure", p_count, theta_count);

    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz, plane = g.plane, nxs = g.nx_stag;
    const double* U = fl.u.data();
    const double* V = fl.v.data();
    const auto th = [&tp](std::size_t m) { return tp.theta(m); };
    const auto pp = [&tp](std::size_t m) { return tp.pressure(m); };
    Vec out(g.mass);
    // Flat index of the first point whose pressure difference is unusable.
    std::size_t bad = std::numeric_limits<std::size_t>::max();
    const std::int64_t rows = static_cast<std::int64_t>(nz * ny);
    ParallelFailure fail;
#pragma omp parallel reduction(min : bad) if (static_cast<std::int64_t>(g.mass) > kParallelMin)
    {
        std::optional<Vec> scratch_slot;
        // Allocation goes through fail.run; a thread whose scratch was never emplaced skips every
        // row it is given.
        fail.run([&] { scratch_slot.emplace(5 * nx + 2); });
#pragma omp for schedule(guided)
        for (std::int64_t r = 0; r < rows; ++r) {
            if (!scratch_slot || fail.failed()) continue;
            try {
                Vec& scratch = *scratch_slot;
                // za sits after the 4*nx+2 values that absolute_vorticity_row uses, hence the
                // 5*nx+2 scratch size.
                double* za = scratch.data() + 4 * nx + 2;
                // Row r maps to level k = r/ny and row j = r%ny; with ny=3, r=7 gives k=2 and j=1.
                const std::size_t k = static_cast<std::size_t>(r) / ny, j = static_cast<std::size_t>(r) % ny;
                // Levels are clamped like rows: k=0 differences levels 1 and 0, and the top level
                // differences nz-1 and nz-2.
                const std::size_t kp = std::min(k + 1, nz - 1), km = k > 0 ? k - 1 : 0;
                const std::size_t jp = std::min(j + 1, ny - 1), jm = j > 0 ? j - 1 : 0;
                absolute_vorticity_row(g, fl, k, j, scratch.data(), za);
                for (std::size_t i = 0; i < nx; ++i) {
                    const std::size_t ip = std::min(i + 1, nx - 1), im = i > 0 ? i - 1 : 0;
                    const std::size_t n = k * plane + j * nx + i, col = j * nx + i;
                    const double dp = pp(kp * plane + col) - pp(km * plane + col);
                    // The threshold is double machine epsilon. A bad point gets 0 and its index is
                    // recorded, and the whole call later returns an error instead of the output.
                    if (!std::isfinite(dp) || std::fabs(dp) <= 2.220446049250313e-16) {
                        bad = std::min(bad, n);
                        out[n] = 0.0;
                        continue;
                    }
                    const std::size_t uk = kp * g.mu_size + j * nxs + i, ukm = km * g.mu_size + j * nxs + i;
                    const std::size_t vk = kp * g.mv_size + j * nx + i, vkm = km * g.mv_size + j * nx + i;
                    // U at the two staggered columns bracketing i is averaged, then differenced
                    // between levels kp and km and divided by dp.
                    const double dudp = 0.5 * (U[uk] + U[uk + 1] - U[ukm] - U[ukm + 1]) / dp;
                    // V[vk + nx] is the same column one staggered row further, i.e. row j+1.
                    const double dvdp = 0.5 * (V[vk] + V[vk + nx] - V[vkm] - V[vkm + nx]) / dp;
                    const double dthdp = (th(kp * plane + col) - th(km * plane + col)) / dp;
                    const double m = fl.mapfac_m[col];
                    // Horizontal theta gradients use the same edge clamping as the winds and are
                    // multiplied by the mass map factor.
                    const double dthdx = (th(k * plane + j * nx + ip) - th(k * plane + j * nx + im)) /
                                         (static_cast<double>(ip - im) * g.dx) * m;
                    const double dthdy = (th(k * plane + jp * nx + i) - th(k * plane + jm * nx + i)) /
                                         (static_cast<double>(jp - jm) * g.dy) * m;
                    // Combines the baroclinic terms with absolute vorticity times dtheta/dp, then
                    // scales by -g, 10000 and 100.
                    out[n] = (dthdy * dudp + (za[i] * dthdp - dthdx * dvdp)) * (-kG) * 10000.0 * 100.0;
                }
            } catch (...) {
                fail.record();
            }
        }
    }
    // Worker exceptions were captured inside the region; they are rethrown here on the calling
    // thread.
    fail.rethrow();
    if (bad != std::numeric_limits<std::size_t>::max()) {
        // Decomposes the flat index and recomputes dp only to put the offending value in the
        // message.
        const std::size_t k = bad / plane, j = (bad % plane) / nx, i = bad % nx;
        const std::size_t kp = std::min(k + 1, nz - 1), km = k > 0 ? k - 1 : 0;
        const double dp = pp(kp * plane + j * nx + i) - pp(km * plane + j * nx + i);
        return WrfError::invalid_param("PVO pressure difference at (k=" + std::to_string(k) + ", j=" +
                                       std::to_string(j) + ", i=" + std::to_string(i) +
                                       ") must be finite and non-zero, got " + fmt_f64(dp) + " Pa");
    }
    return out;
}

}  // namespace vort

namespace {

using Vec = std::vector<double>;

// Trapezoid integral of X over [zb, zt] along one column, interpolating X to the layer bounds.
struct LayerIntegral {
    // depth is the part of [zb, zt] actually covered by the column, so integral/depth is a layer
    // mean.
    double integral = 0.0, depth = 0.0;
};

// Walks adjacent level pairs, skips pairs wholly outside [zb, zt], clips the rest to the bounds
// and adds a trapezoid. For z=1500 and 2500 with zb=2000, bot=2000, x is interpolated halfway, and
// d = min(2500, zt) - 2000.
template <class Z, class X>
inline LayerIntegral integrate_layer(std::size_t nz, double zb, double zt, Z&& z, X&& x) {
    LayerIntegral r;
    // With fewer than two levels there is no layer, so both integral and depth stay zero.
    if (nz < 2) return r;
    double zl = z(0);
    for (std::size_t k = 0; k + 1 < nz; ++k) {
        const double zu = z(k + 1);
        const double lo = zl;
        zl = zu;
        if (zu <= zb || lo >= zt) continue;
        const double top = std::min(zu, zt), bot = std::max(lo, zb), d = top - bot;
        if (d <= 0.0) continue;
        const double xl = x(k), xu = x(k + 1);
        // A thickness below 1e-6 m would make the interpolation divide by almost zero, so the
        // layer midpoint average is used instead.
        const bool flat = std::fabs(zu - lo) < 1e-6;
        const double at_bot = lo < bot ? (flat ? (xl + xu) / 2.0 : xl + (xu - xl) * (bot - lo) / (zu - lo)) : xl;
        const double at_top = zu > top ? (flat ? (xl + xu) / 2.0 : xl + (xu - xl) * (top - lo) / (zu - lo)) : xu;
        r.integral += (at_bot + at_top) / 2.0 * d;
        r.depth += d;
    }
    return r;
}

// Mass-point w, u, v and height above ground from the cached destaggered fields.
struct MassSource {
    // Cached fields are all at mass points, indexed level * plane + column.
    const double *w, *u, *v, *z;
    std::size_t plane, nx;
    double W(std::size_t k, std::size_t col) const { return w[k * plane + col]; }
    double Z(std::size_t k, std::size_t col) const { return z[k * plane + col]; }
    double U(std::size_t k, std::size_t j, std::size_t i) const { return u[k * plane + j * nx + i]; }
    double V(std::size_t k, std::size_t j, std::size_t i) const { return v[k * plane + j * nx + i]; }
};

// The same values destaggered on the fly from the raw staggered fields, with the arithmetic
// of the cached accessors, so that no full-size intermediate field is built.
struct StaggeredSource {
    const double *w, *u, *v, *ph, *phb, *ter;
    std::size_t plane, nx, ny, nx_stag, ny_stag;
    // w is staggered in z, so levels k and k+1 are averaged.
    double W(std::size_t k, std::size_t col) const { return 0.5 * (w[k * plane + col] + w[(k + 1) * plane + col]); }
    double Z(std::size_t k, std::size_t col) const {
        const std::size_t a = k * plane + col, b = a + plane;
        // Averages geopotential (PH + PHB) over the two bounding levels, divides by 9.81 and
        // subtracts terrain to get height above ground.
        return 0.5 * ((ph[a] + phb[a]) + (ph[b] + phb[b])) / 9.81 - ter[col];
    }
    double U(std::size_t k, std::size_t j, std::size_t i) const {
        // Row (k, j) of U has nx_stag values; points i and i+1 bracket mass column i.
        const double* r = u + (k * ny + j) * nx_stag;
        return 0.5 * (r[i] + r[i + 1]);
    }
    double V(std::size_t k, std::size_t j, std::size_t i) const {
        const double* r = v + (k * ny_stag + j) * nx;
        // V has ny_stag rows per level, and r[i + nx] is column i in row j+1.
        return 0.5 * (r[i] + r[i + nx]);
    }
};

struct UhelParams {
    std::size_t nx, ny, nz, plane;
    double dx, dy, zb, zt;
    // Bounds zb and zt are heights above ground in metres.
    const double* mapfac;  // null: 1 everywhere
};

// Only interior columns j in 1..ny-3 and i in 1..nx-3 are computed, and others stay 0. A column
// also stays 0 unless its layer-mean w over [zb, zt] is positive.
template <class Src>
Vec updraft_helicity(const Src& s, const UhelParams& p) {
    const std::size_t nx = p.nx, ny = p.ny, nz = p.nz, plane = p.plane;
    Vec out(plane, 0.0);
    if (nz < 2 || nx < 4 || ny < 4) return out;
    // Relative vorticity is defined on levels 1 .. nz-3 only; zero elsewhere.
    const bool have_zeta = nz > 2;
    // Vorticity is non-zero only for levels 1..nz-3; with nz=10 that is levels 1 through 7.
    const std::size_t khi = have_zeta ? nz - 3 : 0;
    // With ny=10 there are 7 rows, j=1..7, matching the column loop's i=1..nx-3.
    const std::int64_t rows = static_cast<std::int64_t>(ny - 3);
#pragma omp parallel for schedule(dynamic, 4) if (static_cast<std::int64_t>(plane * nz) > vort::kParallelMin)
    for (std::int64_t jj = 0; jj < rows; ++jj) {
        const std::size_t j = static_cast<std::size_t>(jj) + 1;
        for (std::size_t i = 1; i + 3 <= nx; ++i) {
            const std::size_t col = j * nx + i;
            const auto z = [&](std::size_t k) { return s.Z(k, col); };
            const LayerIntegral wi = integrate_layer(nz, p.zb, p.zt, z, [&](std::size_t k) { return s.W(k, col); });
            // The negated tests also skip columns whose depth or mean w is NaN.
            if (!(wi.depth > 0.0) || !(wi.integral / wi.depth > 0.0)) continue;
            const double m = p.mapfac ? p.mapfac[col] : 1.0;
            const auto h = [&](std::size_t k) {
                double zeta = 0.0;
                if (have_zeta && k >= 1 && k <= khi)
                    zeta = (s.V(k, j, i + 1) - s.V(k, j, i - 1)) / (2.0 * p.dx * m) -
                           (s.U(k, j + 1, i) - s.U(k, j - 1, i)) / (m * 2.0 * p.dy);
                return s.W(k, col) * zeta;
            };
            // Only the integral is kept; depth was needed just for the w-mean test above.
            out[col] = integrate_layer(nz, p.zb, p.zt, z, h).integral;
        }
    }
    return out;
}

// Accepts any size of at least n; extra values beyond n are ignored by the indexing.
Status need_values(std::size_t have, std::size_t n, const char* what) {
    if (have < n)
        return WrfError::dim_mismatch(std::string(what) + " has " + std::to_string(have) +
                                      " values, expected at least " + std::to_string(n));
    return {};
}

}  // namespace

// Row r = k*ny + j starts at r*nx in the mass layout, so each row is written straight into out.
// Values are scaled by 1e5.
Result<Vec> compute_avo(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto g, vort::GridGeometry::from_file(f));
    WRF_TRY(auto fl, vort::read_vorticity_fields(f, t, g));
    WRF_CHECK(fl.validate(g));
    Vec out(g.mass);
    const std::int64_t rows = static_cast<std::int64_t>(g.nz * g.ny);
    ParallelFailure fail;
#pragma omp parallel if (static_cast<std::int64_t>(g.mass) > vort::kParallelMin)
    {
        std::optional<Vec> scratch_slot;
        // AVO needs only the 4*nx+2 wind scratch, because the row result goes directly into out.
        fail.run([&] { scratch_slot.emplace(4 * g.nx + 2); });
#pragma omp for schedule(guided)
        for (std::int64_t r = 0; r < rows; ++r) {
            if (!scratch_slot || fail.failed()) continue;
            try {
                Vec& scratch = *scratch_slot;
                const std::size_t k = static_cast<std::size_t>(r) / g.ny, j = static_cast<std::size_t>(r) % g.ny;
                double* row = out.data() + static_cast<std::size_t>(r) * g.nx;
                vort::absolute_vorticity_row(g, fl, k, j, scratch.data(), row);
                for (std::size_t i = 0; i < g.nx; ++i) row[i] *= 100000.0;
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

Result<Vec> compute_pvo(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto g, vort::GridGeometry::from_file(f));
    // Repeats the two-level check before any field is read, so shallow grids fail without I/O.
    if (g.nz <= 1)
        return WrfError::dim_mismatch("PVO requires at least two bottom_top levels, got " + std::to_string(g.nz));
    WRF_TRY(auto fl, vort::read_vorticity_fields(f, t, g));
    for (const char* name : {"T", "P", "PB"}) WRF_CHECK(vort::expect_var_shape(f, name, {g.nz, g.ny, g.nx}));
    // Cached theta and pressure are used when present; otherwise both come point by point from
    // T, P and PB, without building the full-size fields.
    Field theta = f.cached_field(cache_key("theta", t)), p = f.cached_field(cache_key("pressure", t));
    // Both cached fields must be present; with just one, the point-by-point path is used.
    if (theta && p) return vort::wrf_potential_vorticity(g, fl, *theta, *p);
    WRF_TRY(auto T, f.read_var("T", t));
    WRF_TRY(auto P, f.read_var("P", t));
    WRF_TRY(auto PB, f.read_var("PB", t));
    vort::ThetaPressure tp;
    tp.T = T.data();
    tp.P = P.data();
    tp.PB = PB.data();
    // Passing the smaller of the P and PB counts makes potential_vorticity's count check fail if
    // either array is short.
    return vort::potential_vorticity(g, fl, tp, T.size(), std::min(P.size(), PB.size()));
}

Result<Vec> compute_uhel(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), plane = nx * ny, n = plane * nz;
    // The layer defaults to 2000–5000 m above ground when the options leave the bounds unset.
    UhelParams prm{nx, ny, nz, plane, f.dx(), f.dy(), opts.bottom_m.value_or(2000.0), opts.top_m.value_or(5000.0),
                   nullptr};
    // A failed MAPFAC_M read means no map factor (1 everywhere), but a read of the wrong size is
    // an error.
    const auto mapfac = [&]() -> Result<std::optional<Vec>> {
        auto r = f.read_var("MAPFAC_M", t);
        if (!r.ok()) return std::optional<Vec>{};
        if (r->size() != plane)
            return WrfError::dim_mismatch("MAPFAC_M has " + std::to_string(r->size()) + " values, expected " +
                                          std::to_string(plane));
        return std::optional<Vec>(std::move(r).value());
    };

    // Destaggered fields already cached for this time are used as they are; otherwise the raw
    // staggered fields are read and destaggered on the fly.
    Field cw = f.cached_field(cache_key("w_destag", t)), cu = f.cached_field(cache_key("u_destag", t));
    Field cv = f.cached_field(cache_key("v_destag", t)), cz = f.cached_field(cache_key("height_agl", t));
    const bool standard_stagger = f.nx_stag() == nx + 1 && f.ny_stag() == ny + 1 && f.nz_stag() == nz + 1;
    // The on-the-fly source assumes staggered sizes of nx+1, ny+1 and nz+1. So a non-standard
    // stagger, like a full cache, goes through the destaggering accessors.
    if ((cw && cu && cv && cz) || !standard_stagger) {
        WRF_TRY(auto w, f.w_destag(t));
        WRF_TRY(auto u, f.u_destag(t));
        WRF_TRY(auto v, f.v_destag(t));
        WRF_TRY(auto z, f.height_agl(t));
        WRF_CHECK(need_values(w->size(), n, "destaggered W"));
        WRF_CHECK(need_values(u->size(), n, "destaggered U"));
        WRF_CHECK(need_values(v->size(), n, "destaggered V"));
        WRF_CHECK(need_values(z->size(), n, "height above ground"));
        WRF_TRY(auto m, mapfac());
        prm.mapfac = m ? m->data() : nullptr;
        return updraft_helicity(MassSource{w->data(), u->data(), v->data(), z->data(), plane, nx}, prm);
    }

    const std::size_t nxs = nx + 1, nys = ny + 1, nzs = nz + 1;
    WRF_TRY(auto w, f.read_var("W", t));
    // W, PH and PHB have nz+1 levels per column, so they need nzs*plane values.
    WRF_CHECK(need_values(w.size(), nzs * plane, "W"));
    WRF_TRY(auto u, f.read_var("U", t));
    WRF_CHECK(need_values(u.size(), nz * ny * nxs, "U"));
    WRF_TRY(auto v, f.read_var("V", t));
    WRF_CHECK(need_values(v.size(), nz * nys * nx, "V"));
    WRF_TRY(auto ph, f.read_var("PH", t));
    WRF_TRY(auto phb, f.read_var("PHB", t));
    WRF_CHECK(need_values(std::min(ph.size(), phb.size()), nzs * plane, "PH + PHB"));
    WRF_TRY(auto ter, f.terrain(t));
    // An empty plane is rejected here together with a short terrain field.
    if (plane == 0 || ter->size() < plane)
        return WrfError::dim_mismatch("HGT has " + std::to_string(ter->size()) + " values, expected " +
                                      std::to_string(plane));
    WRF_TRY(auto m, mapfac());
    prm.mapfac = m ? m->data() : nullptr;
    return updraft_helicity(
        StaggeredSource{w.data(), u.data(), v.data(), ph.data(), phb.data(), ter->data(), plane, nx, ny, nxs, nys},
        prm);
}

}  // namespace wrf
