// The RIP helicity row kernels against RIP's own column loop (search up the levels, stop at the
// first above 10 km): same usable columns, levels and sums to the bit, in full vectors and in
// the one-lane remainder alike.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/simd/srh_rows.hpp"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Grid {
    std::size_t nz, ny, nx;
    std::vector<float> u, v, ph, phb;
    std::vector<double> ter;  // row j only
};

struct Column {
    bool ok = false;
    std::size_t ktop = 0;
    double sdh = 0, su = 0, sv = 0;
    std::vector<float> u, v;
};

// Column i of row j as RIP walks it.
Column reference(const Grid& g, std::size_t j, std::size_t i, double depth) {
    const std::size_t nz = g.nz, ny = g.ny, nx = g.nx, nxy = nx * ny;
    Column c;
    std::vector<float> z(nz);
    c.u.resize(nz);
    c.v.resize(nz);
    const double ter = g.ter[i];
    bool ok = std::isfinite(ter);
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t ur = (k * ny + j) * (nx + 1) + i, vr = (k * (ny + 1) + j) * nx + i;
        const std::size_t lo = k * nxy + j * nx + i, hi = lo + nxy;
        c.u[k] = (g.u[ur] + g.u[ur + 1]) * 0.5f;
        c.v[k] = (g.v[vr] + g.v[vr + nx]) * 0.5f;
        z[k] = ((g.ph[lo] + g.phb[lo]) + (g.ph[hi] + g.phb[hi])) * 0.5f / 9.81f;
        ok = ok && std::isfinite(c.u[k]) && std::isfinite(c.v[k]) && std::isfinite(z[k]) && (k == 0 || z[k] > z[k - 1]);
    }
    if (!ok) return c;
    std::size_t k3 = nz, ktop = nz, k10 = nz - 2;
    for (std::size_t k = 0; k + 1 < nz; ++k) {
        const double h = static_cast<double>(z[k]) - ter;
        if (h > 10000.0) {
            k10 = k;
            break;
        }
        if (ktop == nz && h > depth) ktop = k;
        if (k3 == nz && h > 3000.0) k3 = k;
    }
    if (k3 == nz || ktop == nz) return c;
    for (std::size_t k = k3; k <= k10; ++k) {
        const double dh = static_cast<double>(z[k + 1]) - z[k];
        c.sdh += dh;
        c.su += 0.5 * dh * (static_cast<double>(c.u[k + 1]) + c.u[k]);
        c.sv += 0.5 * dh * (static_cast<double>(c.v[k + 1]) + c.v[k]);
    }
    c.ok = true;
    c.ktop = ktop;
    return c;
}

// Heights rising about 1.1 km a level from a few hundred metres, winds veering with height;
// then columns spoilt one way each, some in full vectors, some in the remainder.
Grid make_grid(std::size_t nx) {
    Grid g{14, 3, nx, {}, {}, {}, {}, {}};
    const std::size_t nz = g.nz, ny = g.ny, nxy = nx * ny;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> r(0.0f, 1.0f);
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t p = 0; p < ny * (nx + 1); ++p) g.u.push_back(2.0f + 2.5f * k + 4.0f * r(rng));
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t p = 0; p < (ny + 1) * nx; ++p) g.v.push_back(-3.0f + 1.5f * k + 4.0f * r(rng));
    for (std::size_t k = 0; k <= nz; ++k)
        for (std::size_t p = 0; p < nxy; ++p) {
            const float zf = 150.0f * (p % 5) + (1100.0f + 40.0f * r(rng)) * static_cast<float>(k);
            g.phb.push_back(9.81f * zf * 0.9f);
            g.ph.push_back(9.81f * zf * 0.1f);
        }
    for (std::size_t i = 0; i < nx; ++i) g.ter.push_back(60.0 * (i % 7));
    return g;
}

void spoil(Grid& g, std::size_t j) {
    const std::size_t nz = g.nz, ny = g.ny, nx = g.nx, nxy = nx * ny;
    auto face = [&](std::size_t k, std::size_t i) -> float& { return g.phb[k * nxy + j * nx + i]; };
    g.u[(5 * ny + j) * (nx + 1) + 3] = kInf;                 // a wind not finite
    g.v[(9 * (ny + 1) + j) * nx + 9] = kNaN;
    face(0, 12) = -kInf;                                       // -inf at the bottom level
    face(nz, 17) = kInf;                                       // +inf at the top level
    face(7, 20) = kNaN;                                        // NaN in the middle
    face(6, 25) = face(4, 25);                                 // falling
    g.ter[30] = std::nan("");                                  // no terrain
    for (std::size_t k = 0; k <= nz; ++k) {
        face(k, 33) = k < 3 ? 9.81f * 600.0f * k : 9.81f * 12000.0f * k;  // 3 km to 10 km skipped
        face(k, 36) *= 0.6f;                                   // every level below 10 km
        face(k, g.nx - 2) *= 0.05f;                            // nothing above 3 km
    }
    g.ter[g.nx - 1] = -6000.0;                                 // the lowest level already above depth
}

TEST(SimdSrh, RowsMatchRipsColumnLoopToTheBit) {
    for (const std::size_t nx : {41, 64, 7}) {
        Grid g = make_grid(nx);
        const std::size_t j = 1;
        if (nx > 36) spoil(g, j);
        for (const double depth : {3000.0, 1000.0, 6000.0}) {
            const std::size_t nz = g.nz;
            std::vector<float> u(nz * nx), v(nz * nx);
            std::vector<double> ok(nx), ktop(nx), sdh(nx), su(nx), sv(nx);
            const wrf::simd::SrhRipInputs in{g.u.data(), g.v.data(), g.ph.data(), g.phb.data(), nz, g.ny, nx};
            wrf::simd::srh_rip_layers(in, j, g.ter.data(), depth,
                                      {u.data(), v.data(), ok.data(), ktop.data(), sdh.data(), su.data(), sv.data()});
            // Helicity with an arbitrary storm motion; unusable columns marked by ktop < 0.
            std::vector<double> cu(nx), cv(nx), kt(nx), out(nx, 99.0);
            std::size_t usable = 0;
            for (std::size_t i = 0; i < nx; ++i) {
                const Column c = reference(g, j, i, depth);
                ASSERT_EQ(ok[i] != 0, c.ok) << nx << " " << depth << " column " << i;
                cu[i] = 1.5 + 0.25 * i;
                cv[i] = -2.0 + 0.125 * i;
                kt[i] = c.ok ? static_cast<double>(c.ktop) : -1.0;
                if (!c.ok) continue;
                ++usable;
                EXPECT_EQ(ktop[i], static_cast<double>(c.ktop)) << nx << " " << depth << " column " << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(sdh[i]), std::bit_cast<std::uint64_t>(c.sdh)) << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(su[i]), std::bit_cast<std::uint64_t>(c.su)) << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(sv[i]), std::bit_cast<std::uint64_t>(c.sv)) << i;
            }
            EXPECT_GT(usable, nx / 2) << nx;
            wrf::simd::srh_rip_helicity(u.data(), v.data(), nx, kt.data(), cu.data(), cv.data(), out.data());
            for (std::size_t i = 0; i < nx; ++i) {
                double want = 0.0;
                if (kt[i] >= 0) {
                    const Column c = reference(g, j, i, depth);
                    double sum = 0.0;
                    for (std::size_t k = 1; k <= c.ktop; ++k) {
                        const double u1 = c.u[k], u0 = c.u[k - 1], v1 = c.v[k], v0 = c.v[k - 1];
                        sum += ((u1 - cu[i]) * (v1 - v0)) - ((v1 - cv[i]) * (u1 - u0));
                    }
                    want = static_cast<double>(static_cast<float>(-sum));
                }
                EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want))
                    << nx << " " << depth << " column " << i;
            }
        }
    }
}

}  // namespace
