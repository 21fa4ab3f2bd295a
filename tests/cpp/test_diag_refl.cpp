// Reflectivity, cloud and vorticity diagnostics on the smallest grids they accept and on
// the Katrina file: sizes, error kinds, and no reads outside the fields (run under ASan).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdf_writer.hpp"
#include "core/diag/reflectivity.hpp"
#include "core/diag/vorticity.hpp"
#include "core/io/wrf_file.hpp"

using namespace wrf;

namespace {

using ComputeFn = std::function<Result<std::vector<double>>(const WrfFile&, std::size_t, const ComputeOpts&)>;

// One diagnostic under test. `is_3d` says whether the result holds one value per model level or
// one per column, and `components` counts the planes it returns. The expected length is therefore
// components * ny * nx, times nz when `is_3d` is set.
struct Row {
    const char* name;
    ComputeFn fn;
    bool is_3d;
    std::size_t components;
};

// Both the small-grid test and the Katrina test loop over this table. `cloudfrac` is the only row
// that returns more than one plane per column (three).
const std::vector<Row> kRows = {
    {"dbz", compute_dbz, true, 1},       {"maxdbz", compute_maxdbz, false, 1},
    {"ctt", compute_ctt, false, 1},      {"cloudfrac", compute_cloudfrac, false, 3},
    {"avo", compute_avo, true, 1},       {"pvo", compute_pvo, true, 1},
    {"uhel", compute_uhel, false, 1},
};

// A complete small file with varied values on every staggering.
std::string write_grid(const std::string& name, uint32_t nz, uint32_t ny, uint32_t nx) {
    using namespace wrftest;
    // Time is given length 0, which in netCDF classic marks the unlimited record dimension. Each
    // variable below names its dimensions by their index in this list: 0 Time, 1 bottom_top, 2
    // bottom_top_stag, 3 south_north, 4 south_north_stag, 5 west_east, 6 west_east_stag.
    std::vector<Dim> dims = {{"Time", 0},          {"bottom_top", nz},     {"bottom_top_stag", nz + 1},
                             {"south_north", ny},  {"south_north_stag", ny + 1}, {"west_east", nx},
                             {"west_east_stag", nx + 1}};
    // Fills n floats from a function of the flat index, so every field can vary point to point
    // without storing a table.
    auto field = [](std::size_t n, std::function<float(std::size_t)> f) {
        std::vector<float> d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = f(i);
        return d;
    };
    // `m` counts mass points, `plane` the points of one horizontal level, and `ws` the points on
    // the nz + 1 vertically staggered levels used by PH, PHB and W.
    const std::size_t m = std::size_t{nz} * ny * nx, plane = std::size_t{ny} * nx;
    const std::size_t ws = std::size_t{nz + 1} * plane;
    // Base pressure drops 9000 Pa per level (i / plane is the level), so nz = 4 gives 100000,
    // 91000, 82000 and 73000 Pa. PHB rises 9810 per staggered level, close to 1 km each. Fields
    // that cycle with i % 3, i % 5, i % 7 and so on make neighbouring points differ. QCLOUD is
    // nonzero at every fourth point only.
    std::vector<Var> vars = {
        {"T", {0, 1, 3, 5}, field(m, [](std::size_t i) { return 5.0f + 0.5f * static_cast<float>(i % 7); })},
        {"P", {0, 1, 3, 5}, field(m, [](std::size_t) { return 0.0f; })},
        {"PB", {0, 1, 3, 5}, field(m, [&](std::size_t i) { return 100000.0f - 9000.0f * static_cast<float>(i / plane); })},
        {"QVAPOR", {0, 1, 3, 5}, field(m, [](std::size_t i) { return 0.001f * static_cast<float>(i % 5); })},
        {"QRAIN", {0, 1, 3, 5}, field(m, [](std::size_t i) { return 0.0005f * static_cast<float>(i % 3); })},
        {"QCLOUD", {0, 1, 3, 5}, field(m, [](std::size_t i) { return (i % 4 == 0) ? 1e-4f : 0.0f; })},
        {"PH", {0, 2, 3, 5}, field(ws, [](std::size_t) { return 0.0f; })},
        {"PHB", {0, 2, 3, 5}, field(ws, [&](std::size_t i) { return 9810.0f * static_cast<float>(i / plane); })},
        {"HGT", {0, 3, 5}, field(plane, [](std::size_t) { return 0.0f; })},
        {"T2", {0, 3, 5}, field(plane, [](std::size_t) { return 290.0f; })},
        {"U", {0, 1, 3, 6}, field(std::size_t{nz} * ny * (nx + 1), [](std::size_t i) { return static_cast<float>(i % 11); })},
        {"V", {0, 1, 4, 5}, field(std::size_t{nz} * (ny + 1) * nx, [](std::size_t i) { return static_cast<float>(i % 13); })},
        {"W", {0, 2, 3, 5}, field(ws, [](std::size_t i) { return 1.0f + static_cast<float>(i % 3); })},
        {"MAPFAC_U", {0, 3, 6}, field(std::size_t{ny} * (nx + 1), [](std::size_t) { return 1.0f; })},
        {"MAPFAC_V", {0, 4, 5}, field(std::size_t{ny + 1} * nx, [](std::size_t) { return 1.0f; })},
        {"MAPFAC_M", {0, 3, 5}, field(plane, [](std::size_t) { return 1.0f; })},
        {"F", {0, 3, 5}, field(plane, [](std::size_t) { return 1e-4f; })},
    };
    return write_cdf1(temp_path(name), dims, vars, 1);
}

// Grid sizes in the order the writer takes them: levels, rows, columns.
struct GridCase {
    uint32_t nz, ny, nx;
};

}  // namespace

TEST(DiagReflGrid, SmallestGridsGiveFullSizedResults) {
    // The list includes a single-level grid and a 2x2 grid, the smallest sizes these diagnostics
    // accept.
    for (GridCase g : {GridCase{1, 2, 2}, GridCase{2, 2, 3}, GridCase{2, 4, 4}, GridCase{3, 5, 6}, GridCase{4, 3, 7}}) {
        const std::string path = write_grid("refl_grid.nc", g.nz, g.ny, g.nx);
        auto f = WrfFile::open(path);
        ASSERT_TRUE(f.ok()) << f.error().display();
        const std::size_t plane = std::size_t{g.ny} * g.nx;
        for (const Row& row : kRows) {
            // Names the diagnostic and grid size in any failure message, since one loop covers
            // every pairing.
            SCOPED_TRACE(std::string(row.name) + " nz=" + std::to_string(g.nz) + " ny=" + std::to_string(g.ny) +
                         " nx=" + std::to_string(g.nx));
            (*f)->prepare_cache_for_time(0);
            auto r = row.fn(**f, 0, ComputeOpts{});
            // The only expected failure: pvo on a one-level grid must refuse with DimMismatch
            // instead of returning a result.
            if (std::string(row.name) == "pvo" && g.nz == 1) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().kind, ErrKind::DimMismatch);
                continue;
            }
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->size(), row.components * plane * (row.is_3d ? g.nz : 1));
            // Every value, including those at the grid edges, must be finite; a NaN here would
            // show a read outside a field.
            for (double v : *r) EXPECT_TRUE(std::isfinite(v));
        }
        // Each grid reuses the same file name, so the file is removed before the next size is
        // written.
        std::filesystem::remove(path);
    }
}

TEST(DiagReflGrid, UhelFrameAndMinimumGrid) {
    // On a 4x4 grid only column (1, 1) is integrated; a 3-column grid integrates none.
    for (GridCase g : {GridCase{4, 4, 4}, GridCase{4, 4, 3}}) {
        const std::string path = write_grid("refl_uh.nc", g.nz, g.ny, g.nx);
        auto f = WrfFile::open(path);
        ASSERT_TRUE(f.ok());
        // The 0 to 100000 m layer spans every level of the test grid, so the whole column is
        // integrated.
        ComputeOpts o;
        o.bottom_m = 0.0;
        o.top_m = 100000.0;
        auto r = compute_uhel(**f, 0, o);
        ASSERT_TRUE(r.ok());
        // Results are stored row by row, c = row * nx + col, so column (1, 1) of the 4-wide grid
        // is c = 5. That is the only entry left unchecked. On the 3-wide grid every entry must be
        // zero.
        for (std::size_t c = 0; c < r->size(); ++c)
            if (!(g.nx == 4 && c == 1 * g.nx + 1)) EXPECT_EQ((*r)[c], 0.0) << c;
        std::filesystem::remove(path);
    }
}

TEST(DiagReflPoint, FloorAndNaN) {
    // With all mixing-ratio arguments zero, or a NaN in the first or second argument, the point
    // value falls to the -30 floor rather than to NaN or -inf.
    const refl::DbzSwitches sw;
    EXPECT_EQ(refl::dbz_point(300.0, 1e5, 0.0, 0.0, 0.0, 0.0, sw), -30.0);
    EXPECT_EQ(refl::dbz_point(NAN, 1e5, 0.0, 1e-3, 0.0, 0.0, sw), -30.0);
    EXPECT_EQ(refl::dbz_point(300.0, NAN, 0.0, 1e-3, 0.0, 0.0, sw), -30.0);
}

TEST(DiagReflKatrina, AllRowsAndMaxOfColumn) {
    const std::string path = std::string(WRF_SHARED_DATA) + "/wrfout_katrina_classic.nc";
    // The shared Katrina output is optional; without it the test is skipped rather than failed.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared WRF data not available: " << path;
    auto f = WrfFile::open(path);
    ASSERT_TRUE(f.ok());
    (*f)->prepare_cache_for_time(0);
    // The 3-D results are level-major: level k of column c sits at k * plane + c.
    const std::size_t nz = (*f)->nz(), plane = (*f)->ny() * (*f)->nx();
    for (const Row& row : kRows) {
        auto r = row.fn(**f, 0, ComputeOpts{});
        ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().display();
        EXPECT_EQ(r->size(), row.components * plane * (row.is_3d ? nz : 1)) << row.name;
    }
    ComputeOpts o;
    // The same optional switches are passed to both dbz and maxdbz so the two can be compared
    // value for value.
    o.use_varint = true;
    o.use_liqskin = true;
    auto dbz = compute_dbz(**f, 0, o);
    auto mdbz = compute_maxdbz(**f, 0, o);
    ASSERT_TRUE(dbz.ok() && mdbz.ok());
    // maxdbz must equal the exact maximum of the dbz column, compared with EXPECT_EQ and not
    // within a tolerance.
    for (std::size_t c = 0; c < plane; ++c) {
        double m = -INFINITY;
        for (std::size_t k = 0; k < nz; ++k) m = std::max(m, (*dbz)[k * plane + c]);
        EXPECT_EQ((*mdbz)[c], m);
    }
}
