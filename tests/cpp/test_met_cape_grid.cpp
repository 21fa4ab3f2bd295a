// The grid CAPE driver fed with the mixing ratio instead of a dewpoint grid:
// it must give exactly what the dewpoint grid gives, across column blocks,
// top-down columns, negative mixing ratios and grids shorter than nz*ny*nx.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "core/diag/basic.hpp"
#include "core/met/composite.hpp"

namespace {

using namespace wrf::met;
using namespace wrf::met::composite;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(MetCapeGrid, MixingRatioInputMatchesDewpointGrid) {
    // 7 x 5 columns: two full blocks of columns and a partial one.
    const std::size_t nx = 7, ny = 5, nz = 20, nc = nx * ny;
    std::vector<double> p(nz * nc), t(nz * nc), q(nz * nc), td(nz * nc), z(nz * nc);
    std::vector<double> sp(nc), st(nc), sd(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        sp[c] = 1000.0 + 0.5 * c;
        st[c] = 22.0 + 0.3 * c;
        sd[c] = 17.0 + 0.2 * c;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t kk = c % 6 == 5 ? nz - 1 - k : k;  // some columns stored top-down
            const double h = 40.0 + 700.0 * k;
            const std::size_t i = kk * nc + c;
            z[i] = h;
            p[i] = sp[c] * std::exp(-h / 8000.0);
            t[i] = st[c] - 0.0068 * h + (k == 3 ? 1.5 : 0.0);
            q[i] = (c == 9 && k == 2) ? -1e-4 : (0.016 + 0.0001 * c) * std::exp(-h / 2500.0);
            td[i] = wrf::dewpoint_from_vapor_pressure(wrf::vapor_pressure(p[i], q[i]));
        }
    }
    const CapeGridInput with_td{p, t, td, z, sp, st, sd, nx, ny, nz};
    const CapeGridInput with_q{p, t, {}, z, sp, st, sd, nx, ny, nz, q};
    for (thermo::ParcelKind kind :
         {thermo::ParcelKind::Surface, thermo::ParcelKind::MixedLayer, thermo::ParcelKind::MostUnstable}) {
        const auto a = compute_cape_cin(with_td, kind, 0.0, false);
        const auto b = compute_cape_cin(with_q, kind, 0.0, false);
        EXPECT_TRUE(same_bits(a, b)) << static_cast<int>(kind);
        double total = 0.0;
        for (std::size_t c = 0; c < nc; ++c) total += a[c];
        EXPECT_GT(total, 0.0);
    }

    // Grids ending inside the top level read NaN there, whichever input is short.
    const std::size_t cut = nz * nc - 10;
    CapeGridInput short_td = with_td;
    short_td.td = std::span<const double>(td).first(cut);
    CapeGridInput short_q = with_q;
    short_q.q = std::span<const double>(q).first(cut);
    EXPECT_TRUE(same_bits(compute_cape_cin(short_td, thermo::ParcelKind::Surface, 0.0, false),
                          compute_cape_cin(short_q, thermo::ParcelKind::Surface, 0.0, false)));
    CapeGridInput short_p = with_td;
    short_p.p = std::span<const double>(p).first(cut);
    CapeGridInput short_p_q = with_q;
    short_p_q.p = short_p.p;
    std::vector<double> td_short_p = td;
    for (std::size_t i = cut; i < td.size(); ++i)
        td_short_p[i] = wrf::dewpoint_from_vapor_pressure(wrf::vapor_pressure(std::nan(""), q[i]));
    short_p.td = td_short_p;
    EXPECT_TRUE(same_bits(compute_cape_cin(short_p, thermo::ParcelKind::MixedLayer, 0.0, false),
                          compute_cape_cin(short_p_q, thermo::ParcelKind::MixedLayer, 0.0, false)));
}

}  // namespace
