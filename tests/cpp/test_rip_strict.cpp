// The strict wrf-python CAPE and helicity variables on small synthetic files:
// option rejection, field checks, failing columns, caching, file order and
// the helicity's storm-motion turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cdf_writer.hpp"
#include "core/diag/strict_rip.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"
#include "test_rip_support.hpp"

namespace {

// Describes one synthetic file: 3 by 2 columns (nxy = 6, which several tests hard-code) and 30
// mass levels by default.
struct Grid {
    std::size_t nx = 3, ny = 2, nz = 30;
    std::size_t nz_stag_written = 0;  // 0: nz + 1
    double lat = 30.0;
    // Multiplies every V value, so -1 mirrors the wind across the west-east axis.
    double v_sign = 1.0;
    // Writes the levels in reverse order in the file, so sounding level k lands at file level nz -
    // 1 - k.
    bool top_down = false;
    // Edits the float arrays (file order, level-major) before writing.
    std::function<void(std::vector<float>& t, std::vector<float>& p, std::vector<float>& phb)> edit;
};

// Builds a one-time CDF-1 file from per-column soundings, writes it to a temporary path, opens it,
// deletes the path and readies the time-0 cache. If the open fails, it records a non-fatal failure
// and returns null, so the caller's ASSERT_TRUE(f) ends the test.
std::unique_ptr<wrf::WrfFile> make_file(const std::string& name, const Grid& g) {
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz, nxy = nx * ny;
    const std::size_t nzs = g.nz_stag_written ? g.nz_stag_written : nz + 1;
    std::vector<float> T(nz * nxy), P(nz * nxy), PB(nz * nxy), QV(nz * nxy), PH(nzs * nxy, 0.0f), PHB(nzs * nxy);
    std::vector<float> U(nz * ny * (nx + 1)), V(nz * (ny + 1) * nx);
    std::vector<float> HGT(nxy, 0.0f), PSFC(nxy), XLAT(nxy, static_cast<float>(g.lat));
    // The default sounding supplies the heights that drive the wind profile, which is identical in
    // every column.
    riptest::Column c0 = riptest::sounding({.n = nz});
    for (std::size_t c = 0; c < nxy; ++c) {
        // Column c is 0.7 K warmer and 0.001 kg/kg moister at sea level than column c - 1; column
        // 5 starts at 301.5 K and 0.017 kg/kg.
        riptest::Column col = riptest::sounding({.n = nz, .t0 = 298.0 + 0.7 * c, .q0 = 0.012 + 0.001 * c});
        PSFC[c] = 101000.0f;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t fk = g.top_down ? nz - 1 - k : k;
            const double ppa = col.p[k] * 100.0;
            PB[fk * nxy + c] = static_cast<float>(0.9 * ppa);
            // The perturbation is taken against the base after the base is rounded to float, so PB
            // + P comes back close to the full pressure in Pa.
            P[fk * nxy + c] = static_cast<float>(ppa - static_cast<float>(0.9 * ppa));
            // T holds potential temperature minus 300 K, with theta = t * (1000 / p)^(287 /
            // 1004.5) and p in hPa; at 1000 hPa theta equals t.
            T[fk * nxy + c] = static_cast<float>(col.t[k] * std::pow(1000.0 / col.p[k], 287.0 / 1004.5) - 300.0);
            QV[fk * nxy + c] = static_cast<float>(col.q[k]);
        }
        for (std::size_t k = 0; k < nzs; ++k) {
            const std::size_t fk = g.top_down ? nzs - 1 - k : k;
            // PHB is g times the interface height and PH stays zero, so geopotential comes from
            // PHB alone; min(k, nz) keeps the index within the nz + 1 interfaces when more
            // staggered levels are written.
            PHB[fk * nxy + c] = static_cast<float>(9.81 * col.zw[std::min(k, nz)]);
        }
    }
    // A veering wind, the same in every column.
    for (std::size_t k = 0; k < nz; ++k) {
        // a is height divided by 4000 m, used as an angle in radians: U = 12 cos a and V = 12 sin
        // a keep the speed at 12 m/s while the direction turns, with all U at the ground and all V
        // near 6283 m.
        const double a = c0.z[k] / 4000.0;
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i <= nx; ++i) U[(k * ny + j) * (nx + 1) + i] = static_cast<float>(12.0 * std::cos(a));
        for (std::size_t j = 0; j <= ny; ++j)
            for (std::size_t i = 0; i < nx; ++i)
                V[(k * (ny + 1) + j) * nx + i] = static_cast<float>(g.v_sign * 12.0 * std::sin(a));
    }
    // Edits run on the finished arrays, so they index in file order: level fk of column c is at fk
    // * nxy + c.
    if (g.edit) g.edit(T, P, PHB);

    using wrftest::Dim;
    using wrftest::Var;
    const std::vector<Dim> dims = {{"Time", 0},
                                   {"bottom_top", static_cast<uint32_t>(nz)},
                                   {"bottom_top_stag", static_cast<uint32_t>(nzs)},
                                   {"south_north", static_cast<uint32_t>(ny)},
                                   {"west_east", static_cast<uint32_t>(nx)},
                                   {"south_north_stag", static_cast<uint32_t>(ny + 1)},
                                   {"west_east_stag", static_cast<uint32_t>(nx + 1)}};
    // Each variable lists its dimensions by position in dims, so {0, 1, 3, 4} means Time,
    // bottom_top, south_north, west_east; U and V each swap in one staggered horizontal dimension.
    const std::vector<Var> vars = {
        {"T", {0, 1, 3, 4}, T},        {"P", {0, 1, 3, 4}, P},      {"PB", {0, 1, 3, 4}, PB},
        {"QVAPOR", {0, 1, 3, 4}, QV},  {"PH", {0, 2, 3, 4}, PH},    {"PHB", {0, 2, 3, 4}, PHB},
        {"U", {0, 1, 3, 6}, U},        {"V", {0, 1, 5, 4}, V},      {"HGT", {0, 3, 4}, HGT},
        {"PSFC", {0, 3, 4}, PSFC},     {"XLAT", {0, 3, 4}, XLAT},
    };
    const std::string path = wrftest::write_cdf1(wrftest::temp_path("rip_" + name + ".nc"), dims, vars, 1);
    auto f = wrf::WrfFile::open(path);
    std::remove(path.c_str());
    EXPECT_TRUE(f.ok()) << f.error().display();
    if (!f.ok()) return nullptr;
    (*f)->prepare_cache_for_time(0);
    return std::move(f).value();
}

using ComputeFn = wrf::Result<std::vector<double>> (*)(const wrf::WrfFile&, std::size_t, const wrf::ComputeOpts&);

// Requires a failure with exactly this kind and the full message text; ctx labels which case
// failed.
void expect_error(const wrf::Result<std::vector<double>>& r, wrf::ErrKind kind, const std::string& msg,
                  const std::string& ctx) {
    ASSERT_FALSE(r.ok()) << ctx;
    EXPECT_EQ(r.error().kind, kind) << ctx;
    EXPECT_EQ(r.error().msg, msg) << ctx;
}

// Equality that counts two NaNs as equal, for results where NaN marks missing values.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// All eight strict CAPE entry points must reject each parcel option set with the same error. The
// second case assigns lake_interp, top_m and parcel_type in that order but expects parcel_type,
// top_m, lake_interp, so the function, not the order of assignment, fixes the order of the list.
TEST(RipStrict, ParcelOptionsAreRejected) {
    auto f = make_file("opts", {});
    ASSERT_TRUE(f);
    const ComputeFn cape_fns[] = {wrf::compute_cape2d_wrfpython,   wrf::compute_mcape_wrfpython,
                                  wrf::compute_mcin_wrfpython,     wrf::compute_lcl_wrfpython,
                                  wrf::compute_lfc_wrfpython,      wrf::compute_cape3d_wrfpython,
                                  wrf::compute_cape3d_only_wrfpython, wrf::compute_cin3d_wrfpython};
    const std::string prefix = "strict wrf-python CAPE fixes parcel semantics and does not accept: ";
    const struct {
        std::function<void(wrf::ComputeOpts&)> set;
        const char* names;
    } cases[] = {
        {[](wrf::ComputeOpts& o) { o.parcel_type = "sb"; }, "parcel_type"},
        {[](wrf::ComputeOpts& o) { o.lake_interp = 1.0; o.top_m = 3000; o.parcel_type = "ml"; },
         "parcel_type, top_m, lake_interp"},
        {[](wrf::ComputeOpts& o) {
             o.parcel_dewpoint = 20;
             o.parcel_temperature = 25;
             o.parcel_pressure = 1000;
         },
         "parcel_pressure, parcel_temperature, parcel_dewpoint"},
    };
    for (const auto& tc : cases) {
        wrf::ComputeOpts o;
        tc.set(o);
        for (ComputeFn fn : cape_fns) expect_error(fn(*f, 0, o), wrf::ErrKind::InvalidParam, prefix + tc.names, tc.names);
    }
    // Options outside the parcel definition are not this family's concern.
    wrf::ComputeOpts other;
    other.depth_m = 1000;
    other.storm_motion_type = "bunkers_rm";
    // depth_m and storm_motion_type must not make a CAPE request fail.
    EXPECT_TRUE(wrf::compute_mcape_wrfpython(*f, 0, other).ok());
}

// Units are refused on the four-plane cape2d aggregate, whose planes carry different units, but
// accepted on a single component.
TEST(RipStrict, UnitsOnlyForTheComponents) {
    auto f = make_file("units", {});
    ASSERT_TRUE(f);
    wrf::ComputeOpts o;
    o.units = "J/kg";
    expect_error(wrf::compute_cape2d_wrfpython(*f, 0, o), wrf::ErrKind::InvalidParam,
                 "cape2d_wrfpython is a mixed-unit aggregate; request mcape_wrfpython, mcin_wrfpython, lcl_wrfpython, "
                 "or lfc_wrfpython for unit conversion",
                 "units");
    // Checked before the parcel options.
    o.parcel_type = "sb";
    auto r = wrf::compute_cape2d_wrfpython(*f, 0, o);
    ASSERT_FALSE(r.ok());
    // rfind at position 0 tests that the message starts with the units text, which shows the units
    // check runs before the parcel-option check.
    EXPECT_EQ(r.error().msg.rfind("cape2d_wrfpython is a mixed-unit aggregate", 0), 0u);
    wrf::ComputeOpts u;
    u.units = "J/kg";
    EXPECT_TRUE(wrf::compute_mcape_wrfpython(*f, 0, u).ok());
}

// The helicity rejects any storm-motion override with one message, and accepts depth_m only when
// it is finite and strictly between 0 and 10000 m. The expected texts show how the value is
// printed: 12000.25 in full, NaN as NaN and infinity as inf.
TEST(RipStrict, SrhOptionErrors) {
    auto f = make_file("srhopts", {});
    ASSERT_TRUE(f);
    const std::string motion =
        "srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for custom or Bunkers motion";
    wrf::ComputeOpts sm;
    sm.storm_motion = wrf::StormMotionUniform{5, 5};
    expect_error(wrf::compute_srh_wrfpython(*f, 0, sm), wrf::ErrKind::InvalidParam, motion, "storm_motion");
    wrf::ComputeOpts smm;
    smm.storm_motion_method = wrf::StormMotionMethod::PressureWeighted;
    expect_error(wrf::compute_srh_wrfpython(*f, 0, smm), wrf::ErrKind::InvalidParam, motion, "storm_motion_method");

    const struct {
        double depth;
        const char* text;
    } bad[] = {{10000, "10000"}, {0, "0"}, {-1.5, "-1.5"}, {12000.25, "12000.25"}, {NAN, "NaN"}, {INFINITY, "inf"}};
    for (const auto& b : bad) {
        wrf::ComputeOpts o;
        o.depth_m = b.depth;
        expect_error(wrf::compute_srh_wrfpython(*f, 0, o), wrf::ErrKind::InvalidParam,
                     std::string("srh_wrfpython depth_m must be finite and in (0, 10000) m, got ") + b.text, b.text);
    }
    for (double ok : {9999.999, 0.5, 1000.0}) {
        wrf::ComputeOpts o;
        o.depth_m = ok;
        EXPECT_TRUE(wrf::compute_srh_wrfpython(*f, 0, o).ok()) << ok;
    }
}

TEST(RipStrict, FieldShapeErrors) {
    // A single mass level is refused as a shape error by both the 2D and the 3D CAPE requests.
    auto flat = make_file("nz1", {.nz = 1});
    ASSERT_TRUE(flat);
    for (ComputeFn fn : {wrf::compute_cape2d_wrfpython, wrf::compute_cape3d_wrfpython})
        expect_error(fn(*flat, 0, {}), wrf::ErrKind::DimMismatch,
                     "strict wrf-python CAPE requires at least two vertical levels", "nz = 1");

    // Geopotential written on mass levels instead of the staggered grid.
    auto unstag = make_file("unstag", {.nz_stag_written = 30});
    ASSERT_TRUE(unstag);
    // PH written on 30 levels holds 30 * 6 = 180 values where (30 + 1) * 6 = 186 are expected.
    for (ComputeFn fn : {wrf::compute_cape2d_wrfpython, wrf::compute_cape3d_wrfpython})
        expect_error(fn(*unstag, 0, {}), wrf::ErrKind::DimMismatch,
                     "strict wrf-python CAPE expected 186 values for PH, got 180", "PH");
    expect_error(wrf::compute_srh_wrfpython(*unstag, 0, {}), wrf::ErrKind::DimMismatch,
                 "srh_wrfpython expected 186 values for PH, got 180", "srh PH");
}

// Spoils two columns at once. The error must name column 2, the lower index, even though column
// 4's fault lies at a lower level, and neither CAPE stack may stay cached after the failure.
TEST(RipStrict, FailingColumnNamesTheLowestIndex) {
    Grid g;
    g.edit = [](std::vector<float>& t, std::vector<float>& p, std::vector<float>&) {
        const std::size_t nxy = 6;
        p[2 * nxy + 4] = p[1 * nxy + 4] + 20000.0f;  // column 4: pressure rises at level 2
        t[5 * nxy + 2] = NAN;             // column 2: no temperature at level 5
    };
    auto f = make_file("failcol", g);
    ASSERT_TRUE(f);
    expect_error(wrf::compute_mcape_wrfpython(*f, 0, {}), wrf::ErrKind::Compute,
                 "strict wrf-python cape_2d failed: column 2: invalid RIP CAPE input at vertical level 5", "2d");
    expect_error(wrf::compute_cin3d_wrfpython(*f, 0, {}), wrf::ErrKind::Compute,
                 "strict wrf-python cape_3d failed: column 2: invalid RIP CAPE input at vertical level 5", "3d");
    EXPECT_FALSE(f->cached_field("cape2d_wrfpython_stack_0"));
    EXPECT_FALSE(f->cached_field("cape3d_wrfpython_stack_0"));
    // Helicity columns never fail the request.
    EXPECT_TRUE(wrf::compute_srh_wrfpython(*f, 0, {}).ok());
}

// The first full request caches the stack. Each component must then equal its slice of that cache
// and read nothing more from the file, which the unchanged reads_issued count shows.
TEST(RipStrict, StacksAreCachedAndSliced) {
    auto f = make_file("stacks", {});
    ASSERT_TRUE(f);
    const std::size_t nxy = 6, nz = 30;
    auto all2 = wrf::compute_cape2d_wrfpython(*f, 0, {});
    ASSERT_TRUE(all2.ok()) << all2.error().display();
    ASSERT_EQ(all2->size(), 4 * nxy);
    wrf::Field cached = f->cached_field("cape2d_wrfpython_stack_0");
    ASSERT_TRUE(cached);
    const auto reads = f->reads_issued();
    const ComputeFn parts[] = {wrf::compute_mcape_wrfpython, wrf::compute_mcin_wrfpython,
                               wrf::compute_lcl_wrfpython, wrf::compute_lfc_wrfpython};
    for (std::size_t i = 0; i < 4; ++i) {
        auto r = parts[i](*f, 0, {});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, std::vector<double>(cached->begin() + i * nxy, cached->begin() + (i + 1) * nxy));
    }
    EXPECT_EQ(f->reads_issued(), reads);

    auto all3 = wrf::compute_cape3d_wrfpython(*f, 0, {});
    ASSERT_TRUE(all3.ok());
    // The 3D stack holds CAPE on all nz levels followed by CIN: 2 * 30 * 6 = 360 values.
    ASSERT_EQ(all3->size(), 2 * nz * nxy);
    auto cape = wrf::compute_cape3d_only_wrfpython(*f, 0, {});
    auto cin = wrf::compute_cin3d_wrfpython(*f, 0, {});
    ASSERT_TRUE(cape.ok() && cin.ok());
    // The CAPE-only and CIN results must match the two halves of the full stack, with NaN matching
    // NaN.
    EXPECT_TRUE(std::equal(cape->begin(), cape->end(), all3->begin(), same));
    EXPECT_TRUE(std::equal(cin->begin(), cin->end(), all3->begin() + nz * nxy, same));
    bool any_cape = false;
    for (std::size_t c = 0; c < nxy; ++c) {
        EXPECT_EQ((*cape)[(nz - 1) * nxy + c], 0.0);  // the top level never starts a parcel
        EXPECT_EQ((*cin)[(nz - 1) * nxy + c], 0.0);
        // Index c is the lowest level, where at least one of the warm, moist columns must exceed
        // 100.
        any_cape |= (*cape)[c] > 100.0;
    }
    EXPECT_TRUE(any_cape);
    // Every value is already single precision.
    for (double v : *all3) EXPECT_TRUE(std::isnan(v) || v == static_cast<double>(static_cast<float>(v)));
}

// The same soundings written bottom-up and top-down must give identical 2D and 3D stacks, so the
// order of levels in the file does not change the results.
TEST(RipStrict, TopDownFileGivesTheSameLevels) {
    auto up = make_file("up", {});
    auto down = make_file("down", {.top_down = true});
    ASSERT_TRUE(up && down);
    for (ComputeFn fn : {wrf::compute_cape2d_wrfpython, wrf::compute_cape3d_wrfpython}) {
        auto a = fn(*up, 0, {});
        auto b = fn(*down, 0, {});
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_TRUE(std::equal(a->begin(), a->end(), b->begin(), b->end(), same));
    }
}

// Apart from latitude, the north and equator files are identical, so their equal helicity shows
// that latitude 0 is handled as in the north. The southern file also mirrors V, and its helicity
// must be the negative of the northern value within a relative 1e-4.
TEST(RipStrict, SrhStormMotionTurnsWithTheHemisphere) {
    auto north = make_file("north", {.lat = 25.0});
    auto equator = make_file("equator", {.lat = 0.0});
    auto south = make_file("south", {.lat = -25.0, .v_sign = -1.0});
    ASSERT_TRUE(north && equator && south);
    auto n = wrf::compute_srh_wrfpython(*north, 0, {});
    auto e = wrf::compute_srh_wrfpython(*equator, 0, {});
    auto s = wrf::compute_srh_wrfpython(*south, 0, {});
    ASSERT_TRUE(n.ok() && e.ok() && s.ok());
    for (std::size_t c = 0; c < n->size(); ++c) {
        EXPECT_NE((*n)[c], 0.0);
        EXPECT_EQ((*e)[c], (*n)[c]);  // latitude 0 turns as in the north
        // The mirror image in the south, turned the other way, mirrors the helicity.
        EXPECT_NEAR((*s)[c], -(*n)[c], 1e-4 * std::abs((*n)[c]));
    }
    // A shallower layer gives a different, still single-precision, value.
    wrf::ComputeOpts o;
    o.depth_m = 1000;
    auto shallow = wrf::compute_srh_wrfpython(*north, 0, o);
    ASSERT_TRUE(shallow.ok());
    // A 1000 m layer must change column 0's value and still return a number that a float can hold
    // exactly.
    EXPECT_NE((*shallow)[0], (*n)[0]);
    EXPECT_EQ((*shallow)[0], static_cast<double>(static_cast<float>((*shallow)[0])));
}

// Scaling PHB scales the heights: with the default 20000 m top, a factor of 0.1 leaves about 2000
// m and gives 0, while 0.45 leaves about 9000 m, which is still evaluated but differs from the
// plain file.
TEST(RipStrict, SrhColumnsThatCannotBeEvaluatedAreZero) {
    // Each case spoils column 1 alone: its helicity is 0, the others keep
    // exactly the values of the unspoilt file.
    const std::size_t nxy = 6, nz = 30;
    const struct {
        const char* name;
        std::function<void(std::vector<float>&)> spoil;
    } cases[] = {
        {"falling", [&](std::vector<float>& phb) { phb[6 * nxy + 1] = phb[4 * nxy + 1]; }},
        {"nan_height", [&](std::vector<float>& phb) { phb[10 * nxy + 1] = NAN; }},
        {"below_3km",
         [&](std::vector<float>& phb) {
             for (std::size_t k = 0; k <= nz; ++k) phb[k * nxy + 1] *= 0.1f;  // top near 2 km
         }},
        {"below_10km",
         [&](std::vector<float>& phb) {
             for (std::size_t k = 0; k <= nz; ++k) phb[k * nxy + 1] *= 0.45f;  // top near 9 km: still evaluated
         }},
    };
    auto plain = make_file("plain", {});
    ASSERT_TRUE(plain);
    auto base = wrf::compute_srh_wrfpython(*plain, 0, {});
    ASSERT_TRUE(base.ok());
    for (const auto& tc : cases) {
        Grid g;
        // tc is captured by reference, which holds because make_file calls edit before it returns.
        g.edit = [&](std::vector<float>&, std::vector<float>&, std::vector<float>& phb) { tc.spoil(phb); };
        auto f = make_file(tc.name, g);
        ASSERT_TRUE(f);
        auto r = wrf::compute_srh_wrfpython(*f, 0, {});
        ASSERT_TRUE(r.ok()) << tc.name;
        for (std::size_t c = 0; c < nxy; ++c) {
            if (c != 1) {
                EXPECT_EQ((*r)[c], (*base)[c]) << tc.name << " column " << c;
                EXPECT_NE((*r)[c], 0.0) << tc.name << " column " << c;
            } else if (std::string(tc.name) == "below_10km") {
                EXPECT_NE((*r)[c], 0.0) << tc.name;
                EXPECT_NE((*r)[c], (*base)[c]) << tc.name;
            } else {
                EXPECT_EQ((*r)[c], 0.0) << tc.name;
            }
        }
    }
}
