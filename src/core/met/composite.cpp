/*
 * Computes per-column severe-weather diagnostics over flat 3-D grids: storm-relative helicity with
 * a Bunkers storm motion, CAPE/CIN with LCL and LFC heights, values at a pressure level, and
 * element-wise EHI and SCP. The SRH driver copies each column into a per-worker ColumnScratch,
 * turns it bottom-first, picks a Bunkers variant, then integrates with column_srh. The CAPE driver
 * gathers 16 columns at a time into level-major blocks, can derive dewpoints from q, then hands
 * each column to cape_cin_core. In both drivers, exceptions inside the OpenMP region are caught
 * per task, recorded in a ParallelFailure, and rethrown after the region ends.
 */
#include "core/met/composite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/met/moisture.hpp"
#include "core/parallel.hpp"

namespace wrf::met::composite {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expects z ascending: values outside [z[0], z[n-1]] clamp to the ends, otherwise the first
// bracketing pair is interpolated linearly, e.g. z={0,1000}, values={10,20}, x=250 gives 12.5. NaN
// results only when no pair brackets x, as with NaN or non-monotone heights.
double interp_n(const double* z, const double* values, std::size_t n, double x) {
    if (n == 0) return kNaN;
    if (x <= z[0]) return values[0];
    if (x >= z[n - 1]) return values[n - 1];
    for (std::size_t i = 1; i < n; ++i) {
        if (z[i - 1] <= x && x <= z[i]) {
            const double dz = z[i] - z[i - 1];
            // A zero-thickness pair returns the lower value instead of dividing by zero.
            if (dz == 0.0) return values[i - 1];
            return values[i - 1] + (x - z[i - 1]) / dz * (values[i] - values[i - 1]);
        }
    }
    return kNaN;
}

// The shear vector runs from the low-layer mean to the high-layer mean, and the deviation is that
// vector turned clockwise and scaled to kBunkersDeviation. For example, shear (10, 0) gives (du,
// dv) = (0, -kBunkersDeviation), so mean + d sits to the right of the shear.
wind::BunkersResult movers(wind::Wind mean, wind::Wind low, wind::Wind high, bool pressure_weighted) {
    const double su = high.u - low.u;
    const double sv = high.v - low.v;
    const double s = std::hypot(su, sv);
    // The pressure-weighted variant tests with <= and the other with <, so a shear exactly at the
    // floor is handled differently. When the test holds, the division by s below is skipped and
    // all three motions equal the mean.
    const bool no_deviation = pressure_weighted ? (s <= wind::kPwShearFloor) : (s < wind::kNpwShearFloor);
    if (no_deviation) return {mean, mean, mean};
    const double du = wind::kBunkersDeviation * sv / s;
    const double dv = wind::kBunkersDeviation * -su / s;
    return {{mean.u + du, mean.v + dv}, {mean.u - du, mean.v - dv}, mean};
}

enum class BunkersMethod { PressureWeighted, NpwResampled };

// Per-worker column buffers, sized once.
struct ColumnScratch {
    // compute_cape_cin reuses these four arrays to hold p, t, td and z, in that order.
    std::vector<double> u, v, z, p;
    explicit ColumnScratch(std::size_t nz) : u(nz), v(nz), z(nz), p(nz) {}
};

std::vector<double> srh_grid(Grid u, Grid v, Grid z, double depth, Grid pressure, Grid latitude, std::size_t nx,
                             std::size_t ny, std::size_t nz, BunkersMethod method) {
    const std::size_t ncol = nx * ny;
    std::vector<double> out(ncol, 0.0);
    // Pressure and latitude are used only with exactly the full grid size; any other length is
    // treated as absent.
    const bool has_p = pressure.size() == nz * ncol;
    const bool has_lat = latitude.size() == ncol;
    if (ncol == 0) return out;

    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<ColumnScratch> s_slot;
        // A worker whose scratch was not built leaves s_slot empty and skips every column it is
        // handed.
        fail.run([&] { s_slot.emplace(nz); });
#pragma omp for schedule(dynamic, 64)
        for (std::size_t col = 0; col < ncol; ++col) {
            if (!s_slot || fail.failed()) continue;
            try {
                ColumnScratch& s = *s_slot;
                extract_column(u, nx, ny, nz, col, s.u);
                extract_column(v, nx, ny, nz, col, s.v);
                extract_column(z, nx, ny, nz, col, s.z);
                if (has_p) extract_column(pressure, nx, ny, nz, col, s.p);
                // With fewer than two levels there is no layer to integrate, so SRH is 0.
                if (nz < 2) {
                    out[col] = 0.0;
                    continue;
                }
                // All arrays are reversed together so levels stay aligned and heights ascend, as
                // interp_n and column_srh require.
                if (s.z[nz - 1] < s.z[0]) {
                    std::reverse(s.u.begin(), s.u.end());
                    std::reverse(s.v.begin(), s.v.end());
                    std::reverse(s.z.begin(), s.z.end());
                    if (has_p) std::reverse(s.p.begin(), s.p.end());
                }
                wind::BunkersResult b;
                if (has_p && method == BunkersMethod::PressureWeighted) {
                    b = bunkers_pressure_weighted(s.u, s.v, s.z, s.p);
                } else if (has_p) {
                    b = wind::bunkers_storm_motion_npw_pressure_resampled(s.u, s.v, s.z, s.p);
                } else {
                    b = bunkers_npw(s.u, s.v, s.z);
                }
                // Without a latitude grid the right mover is always used; a negative latitude
                // selects the left mover.
                const wind::Wind storm = (has_lat && latitude[col] < 0.0) ? b.left : b.right;
                out[col] = column_srh(s.u, s.v, s.z, depth, storm.u, storm.v);
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

}  // namespace

double interp_at_height(Column z, Column values, double x) {
    return interp_n(z.data(), values.data(), std::min(z.size(), values.size()), x);
}

wind::Wind pressure_weighted_layer_mean(Column z, Column u, Column v, double bottom, double top, Column p) {
    const std::size_t n = std::min({z.size(), u.size(), v.size(), p.size()});
    const double ub = interp_n(z.data(), u.data(), n, bottom);
    const double vb = interp_n(z.data(), v.data(), n, bottom);
    double prev_u = ub, prev_v = vb, prev_p = interp_n(z.data(), p.data(), n, bottom);
    double su = 0.0, sv = 0.0, se = 0.0;
    auto add = [&](double uu, double vv, double pp) {
        const double e = std::fabs(prev_p - pp);
        su += 0.5 * (prev_u + uu) * e;
        sv += 0.5 * (prev_v + vv) * e;
        se += e;
        prev_u = uu;
        prev_v = vv;
        prev_p = pp;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // Only levels strictly inside (bottom, top) are added; the interpolated end points already
        // cover levels lying exactly on a boundary. Example: bottom 1000 hPa with u=10, one
        // interior level 900 hPa with u=20, top 800 hPa with u=30. This gives su = 15*100 + 25*100
        // = 4000 and se = 200, so the mean is 20.
        if (z[i] > bottom && z[i] < top) add(u[i], v[i], p[i]);
    }
    add(interp_n(z.data(), u.data(), n, top), interp_n(z.data(), v.data(), n, top),
        interp_n(z.data(), p.data(), n, top));
    // A layer with no pressure thickness falls back to the wind at the bottom.
    if (se <= 0.0) return {ub, vb};
    return {su / se, sv / se};
}

wind::BunkersResult bunkers_pressure_weighted(Column u, Column v, Column z, Column p) {
    return movers(pressure_weighted_layer_mean(z, u, v, 0.0, wind::kMeanLayerTop, p),
                  pressure_weighted_layer_mean(z, u, v, 0.0, wind::kLowLayerTop, p),
                  pressure_weighted_layer_mean(z, u, v, wind::kHighLayerBottom, wind::kMeanLayerTop, p), true);
}

wind::BunkersResult bunkers_npw(Column u, Column v, Column z) {
    return movers(wind::mean_wind_npw(u, v, z, 0.0, wind::kMeanLayerTop),
                  wind::mean_wind_npw(u, v, z, 0.0, wind::kLowLayerTop),
                  wind::mean_wind_npw(u, v, z, wind::kHighLayerBottom, wind::kMeanLayerTop), false);
}

// Each layer adds the cross product of the storm-relative winds at its lower and upper ends. A
// wind turning clockwise with height adds a positive amount: lower (0,1) and upper (1,0) add 1.
double column_srh(Column u, Column v, Column z, double depth, double cu, double cv) {
    const std::size_t n = std::min({u.size(), v.size(), z.size()});
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // A level at or above depth, or with a NaN height, starts no layer.
        if (!(z[i] < depth)) continue;
        const double zj = z[i + 1];
        const double ztop = (zj < depth || std::isnan(zj) || std::isnan(depth)) ? zj : depth;
        // This skips layers whose upper height is NaN or does not rise above the lower one.
        if (!(z[i] < ztop)) continue;
        double uu = u[i + 1];
        double vu = v[i + 1];
        // The layer crossing depth is cut by interpolating its upper end. For example, z=800,
        // zj=1200 and depth=1000 give f=0.5.
        if (zj > depth) {
            const double f = (depth - z[i]) / (zj - z[i]);
            uu = u[i] + f * (u[i + 1] - u[i]);
            vu = v[i] + f * (v[i + 1] - v[i]);
        }
        total += (v[i] - cv) * (uu - cu) - (u[i] - cu) * (vu - cv);
    }
    return total;
}

std::vector<double> compute_srh_with_pressure_and_latitude(Grid u, Grid v, Grid z, double depth, Grid pressure,
                                                           Grid latitude, std::size_t nx, std::size_t ny,
                                                           std::size_t nz) {
    return srh_grid(u, v, z, depth, pressure, latitude, nx, ny, nz, BunkersMethod::PressureWeighted);
}

std::vector<double> compute_srh_with_npw_bunkers_and_latitude(Grid u, Grid v, Grid z, double depth, Grid pressure,
                                                              Grid latitude, std::size_t nx, std::size_t ny,
                                                              std::size_t nz) {
    return srh_grid(u, v, z, depth, pressure, latitude, nx, ny, nz, BunkersMethod::NpwResampled);
}

std::vector<double> interp_to_pressure_level(Grid field, Grid pressure, double target, std::size_t nx,
                                             std::size_t ny, std::size_t nz) {
    const std::size_t ncol = nx * ny;
    std::vector<double> out(ncol, kNaN);
    const std::size_t need = nz * ncol;
    // Grids shorter than nz*ncol, or nz of 0, leave every output value NaN.
    if (nz == 0 || field.size() < need || pressure.size() < need) return out;
#pragma omp parallel for schedule(static)
    for (std::size_t col = 0; col < ncol; ++col) {
        // Read the column in place; a column stored top-down is walked backwards.
        const bool reversed = pressure[(nz - 1) * ncol + col] > pressure[col];
        auto idx = [&](std::size_t k) { return (reversed ? nz - 1 - k : k) * ncol + col; };
        const double p_first = pressure[idx(0)];
        const double p_last = pressure[idx(nz - 1)];
        // A target equal to either end pressure is also excluded, so it stays NaN.
        if (target >= p_first || target <= p_last) continue;
        for (std::size_t k = 1; k < nz; ++k) {
            const double pa = pressure[idx(k - 1)];
            const double pb = pressure[idx(k)];
            if (pa >= target && target >= pb) {
                const double fa = field[idx(k - 1)];
                const double fb = field[idx(k)];
                const double la = std::log(pa);
                const double lb = std::log(pb);
                // Levels with almost equal pressure are averaged instead of dividing by a
                // near-zero log difference.
                if (std::fabs(lb - la) < 1e-12) {
                    out[col] = 0.5 * (fa + fb);
                } else {
                    // Interpolation is linear in ln p. For example, pa=1000, pb=800 and target=900
                    // give a weight of ln(0.9)/ln(0.8) ≈ 0.472 toward fb.
                    out[col] = fa + (std::log(target) - la) / (lb - la) * (fb - fa);
                }
                break;
            }
        }
    }
    return out;
}

namespace {

constexpr std::size_t kCapeBlock = 16;  // columns gathered together

// Rows c0 .. c0+m-1 of every level of g into blk (level-major, kCapeBlock
// wide): one contiguous read per level instead of one strided read per value.
void gather_block(Grid g, std::size_t ncol, std::size_t nz, std::size_t c0, std::size_t m, double* blk) {
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t row = k * ncol + c0;
        double* dst = blk + k * kCapeBlock;
        // Rows that reach past the end of g are filled with NaN per value instead of being read.
        if (row + m <= g.size()) {
            for (std::size_t j = 0; j < m; ++j) dst[j] = g[row + j];
        } else {
            for (std::size_t j = 0; j < m; ++j) dst[j] = row + j < g.size() ? g[row + j] : kNaN;
        }
    }
}

}  // namespace

std::vector<double> compute_cape_cin(const CapeGridInput& in, thermo::ParcelKind kind, double top_m, bool use_top) {
    const std::size_t ncol = in.nx * in.ny;
    const std::size_t nz = in.nz;
    std::vector<double> out(4 * ncol, kNaN);
    if (ncol == 0) return out;
    // q takes the place of td only when td is empty; otherwise td is used even if q is given.
    const bool td_from_q = in.td.empty() && !in.q.empty();
    auto at = [](Grid g, std::size_t i) { return i < g.size() ? g[i] : kNaN; };
    // This is a ceiling division. For example, 40 columns make 3 blocks, and the last block has
    // m=8.
    const std::size_t nblocks = (ncol + kCapeBlock - 1) / kCapeBlock;
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<std::vector<double>> blk_slot;
        fail.run([&] { blk_slot.emplace(4 * nz * kCapeBlock); });
        std::optional<ColumnScratch> s_slot;  // u, v, z, p reused as p, t, td, z
        fail.run([&] { s_slot.emplace(nz); });
#pragma omp for schedule(dynamic, 1)
        for (std::size_t b = 0; b < nblocks; ++b) {
            if (!blk_slot || !s_slot || fail.failed()) continue;
            try {
                std::vector<double>& blk = *blk_slot;
                ColumnScratch& s = *s_slot;
                double* bp = blk.data();
                double* bt = bp + nz * kCapeBlock;
                double* btd = bt + nz * kCapeBlock;
                double* bz = btd + nz * kCapeBlock;
                const std::size_t c0 = b * kCapeBlock;
                const std::size_t m = std::min(kCapeBlock, ncol - c0);
                gather_block(in.p, ncol, nz, c0, m, bp);
                gather_block(in.t, ncol, nz, c0, m, bt);
                // q is gathered into the dewpoint block and converted in place at 560, using that
                // level's pressure.
                gather_block(td_from_q ? in.q : in.td, ncol, nz, c0, m, btd);
                gather_block(in.z, ncol, nz, c0, m, bz);
                if (td_from_q) {
                    for (std::size_t i = 0; i < nz * kCapeBlock; ++i) {
                        // Only the first m lanes of each level hold this block's data. The other
                        // lanes are skipped here and never read below.
                        if (i % kCapeBlock < m) btd[i] = wrf::dewpoint_from_vapor_pressure(wrf::vapor_pressure(bp[i], btd[i]));
                    }
                }
                // Transposes one lane of the level-major blocks into contiguous column arrays for
                // cape_cin_core.
                for (std::size_t j = 0; j < m; ++j) {
                    const std::size_t col = c0 + j;
                    for (std::size_t k = 0; k < nz; ++k) {
                        const std::size_t i = k * kCapeBlock + j;
                        s.u[k] = bp[i];
                        s.v[k] = bt[i];
                        s.z[k] = btd[i];
                        s.p[k] = bz[i];
                    }
                    // Pressure rising with index means the column is stored top-down, so all four
                    // arrays are reversed to bottom-first.
                    if (nz > 1 && s.u[nz - 1] > s.u[0]) {
                        std::reverse(s.u.begin(), s.u.end());
                        std::reverse(s.v.begin(), s.v.end());
                        std::reverse(s.z.begin(), s.z.end());
                        std::reverse(s.p.begin(), s.p.end());
                    }
                    const thermo::CapeCinResult r =
                        thermo::cape_cin_core(s.u, s.v, s.z, s.p, kind, at(in.sfc_p, col), at(in.sfc_t, col),
                                              at(in.sfc_td, col), thermo::kMixedLayerDepth, thermo::kMostUnstableDepth,
                                              top_m, use_top);
                    // The output is four planes of ncol values each: CAPE, CIN, LCL height and LFC
                    // height.
                    out[col] = r.cape;
                    out[ncol + col] = r.cin;
                    out[2 * ncol + col] = r.lcl_height;
                    out[3 * ncol + col] = r.lfc_height;
                }
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

std::vector<double> compute_ehi(Grid cape, Grid srh) {
    const std::size_t n = std::min(cape.size(), srh.size());
    std::vector<double> out(n);
    // For example, CAPE 2000 with SRH 320 gives 2000*320/160000 = 4.
    for (std::size_t i = 0; i < n; ++i) out[i] = cape[i] * srh[i] / kEhiDivisor;
    return out;
}

std::vector<double> compute_scp(Grid cape, Grid srh, Grid shear) {
    const std::size_t n = std::min({cape.size(), srh.size(), shear.size()});
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = shear[i];
        // Shear below 10 gives 0, shear above 20 gives 1, and shear in between gives s/20. For
        // example, 15 gives 0.75 and exactly 10 gives 0.5.
        const double shear_term = s < 10.0 ? 0.0 : (s > 20.0 ? 1.0 : s / 20.0);
        // CAPE is scaled by 1000 and SRH by 50. For example, CAPE 2000, SRH 100 and shear 25 give
        // 2*2*1 = 4. Negative terms become 0.
        const double c = cape[i] / 1000.0;
        const double h = srh[i] / 50.0;
        // NaN inputs stay NaN (a plain max() would turn them into 0).
        out[i] = (c > 0.0 || std::isnan(c) ? c : 0.0) * (h > 0.0 || std::isnan(h) ? h : 0.0) * shear_term;
    }
    return out;
}

void extract_column(Grid a, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t column,
                    std::span<double> out) {
    const std::size_t ncol = nx * ny;
    const std::size_t n = std::min(nz, out.size());
    for (std::size_t k = 0; k < n; ++k) {
        // Level k of a column sits ncol values after level k-1. A column index outside the grid,
        // or a short array, yields NaN.
        const std::size_t i = k * ncol + column;
        out[k] = (column < ncol && i < a.size()) ? a[i] : kNaN;
    }
}

}  // namespace wrf::met::composite
