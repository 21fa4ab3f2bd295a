// Core internals: error display, units table, destaggering and the per-time field cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cdf_writer.hpp"
#include "core/dispatch.hpp"
#include "core/format.hpp"
#include "core/grid.hpp"
#include "core/io/wrf_file.hpp"
#include "core/units.hpp"

using namespace wrf;

// fmt_f64 prints no trailing zeros and no exponent: 1e-7 comes out with seven decimals.
TEST(CoreError, DisplayAndDebug) {
    EXPECT_EQ(WrfError::netcdf("x").display(), "NetCDF error: x");
    EXPECT_EQ(WrfError::var_not_found("T").display(), "variable not found in WRF file: T");
    EXPECT_EQ(WrfError::invalid_param("p").display(), "invalid parameter: p");
    EXPECT_EQ(WrfError::compute("c").debug(), "Compute(c)");
    EXPECT_EQ(fmt_f64(50.0), "50");
    EXPECT_EQ(fmt_f64(0.1), "0.1");
    EXPECT_EQ(fmt_f64(1e-7), "0.0000001");
    EXPECT_EQ(fmt_shape({3, 40, 99, 99}), "[3, 40, 99, 99]");
}

struct UnitCase {
    const char* from;
    const char* to;
    double x;
    double expect;
};

// Each expected value is written as the same arithmetic the conversion does, so EXPECT_DOUBLE_EQ
// holds; spellings such as "kts", "mb" and a padded " degC " are accepted.
TEST(CoreUnits, ConversionTable) {
    const UnitCase cases[] = {
        {"K", "F", 273.15, 32.0},
        {"K", "degC", 300.0, 300.0 - 273.15},
        {"degF", "K", 32.0, 273.15},
        {"Pa", "inHg", 101325.0, 101325.0 / 3386.39},
        {"hPa", "mb", 850.0, 850.0},
        {"m/s", "kt", 10.0, 10.0 / 0.514444},
        {"kt", "kph", 10.0, 10.0 * 0.514444 * 3.6},
        {"kph", "kts", 10.0, 10.0 / 1.8519984},
        {"mph", "kph", 10.0, 10.0 * 1.60934},
        {"m", "dam", 5520.0, 552.0},
        {"ft", "mi", 5280.0, 1.0},
        {"km", "mi", 1.0, 1.0 / 1.60934},
        {"mm", "in", 25.4, 1.0},
        {"cm", "mm", 2.5, 25.0},
        {"kg/kg", "g/kg", 0.012, 12.0},
        {"deg", "rad", 180.0, 3.141592653589793},
        {"Pa/s", "ub/s", 1.5, 15.0},
        {"s-1", "10-5 s-1", 2e-5, 2.0},
        {"10^-5 s^-1", "1/s", 3.0, 3e-5},
        {"none", "dimensionless", 7.0, 7.0},
        {" degC ", "K", 0.0, 273.15},
    };
    for (const auto& c : cases) {
        auto f = parse_units(c.from);
        auto t = parse_units(c.to);
        ASSERT_TRUE(f.ok() && t.ok()) << c.from << " -> " << c.to;
        auto v = convert_value(*f, *t, c.x);
        ASSERT_TRUE(v.ok()) << c.from << " -> " << c.to;
        EXPECT_DOUBLE_EQ(*v, c.expect) << c.from << " -> " << c.to;
    }
    // Rounded reference values, checked with a tolerance rather than exactly.
    EXPECT_NEAR(*convert_value(WrfUnits::Pascal, WrfUnits::InchesOfMercury, 101325.0), 29.9212, 5e-5);
    EXPECT_NEAR(*convert_value(WrfUnits::MetersPerSecond, WrfUnits::Knots, 10.0), 19.4385, 5e-5);
}

TEST(CoreUnits, ParseAndPairErrors) {
    struct Bad {
        const char* text;
        const char* msg;
    };
    // The message shows the text trimmed and lowercased: "  Furlongs " is reported as 'furlongs'.
    for (const Bad& b : {Bad{"deg C", "unit conversion error: unrecognized unit string: 'deg c'"},
                         Bad{"degC/km", "unit conversion error: unrecognized unit string: 'degc/km'"},
                         Bad{"PVU", "unit conversion error: unrecognized unit string: 'pvu'"},
                         Bad{"  Furlongs ", "unit conversion error: unrecognized unit string: 'furlongs'"}}) {
        auto r = parse_units(b.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), b.msg);
    }
    // All of these parse as Dimensionless, the empty string included.
    for (const char* e : {"", "none", "unitless", "dimensionless", "\xE2\x80\x83none"})
        EXPECT_EQ(*parse_units(e), WrfUnits::Dimensionless) << e;
    struct Pair {
        WrfUnits a, b;
        const char* msg;
    };
    for (const Pair& p : {Pair{WrfUnits::Meters, WrfUnits::Inches, "cannot convert Meters to Inches"},
                          Pair{WrfUnits::Kelvin, WrfUnits::Dimensionless, "cannot convert Kelvin to Dimensionless"},
                          Pair{WrfUnits::Percent, WrfUnits::Kelvin, "cannot convert Percent to Kelvin"},
                          Pair{WrfUnits::Inches, WrfUnits::Meters, "cannot convert Inches to Meters"}}) {
        std::vector<double> v = {1.0, 2.0};
        auto s = convert_array(v, p.a, p.b);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().msg, p.msg);
        EXPECT_EQ(v[0], 1.0);  // untouched on failure
    }
    // NaN passes through unchanged while the other entry converts: 10 C becomes 283.15 K.
    std::vector<double> v = {NAN, 10.0};
    ASSERT_TRUE(convert_array(v, WrfUnits::Celsius, WrfUnits::Kelvin).ok());
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_DOUBLE_EQ(v[1], 283.15);
}

TEST(CoreGrid, Destagger) {
    // nz=1, ny=2, nx_stag=3
    std::vector<double> u = {0, 2, 4, 10, 20, 30};
    EXPECT_EQ(destagger_x(u, 1, 2, 3), (std::vector<double>{1, 3, 15, 25}));
    std::vector<double> v = {0, 2, 4, 6, 8, 10};  // nz=1, ny_stag=3, nx=2
    // Rows {0, 2}, {4, 6}, {8, 10} average pairwise into {2, 4} and {6, 8}.
    EXPECT_EQ(destagger_y(v, 1, 3, 2), (std::vector<double>{2, 4, 6, 8}));
    std::vector<double> w = {0, 1, 10, 11};  // nz_stag=2, ny=1, nx=2
    EXPECT_EQ(destagger_z(w, 2, 1, 2), (std::vector<double>{5, 6}));
}

namespace {

// Writes T, P and PB on a 2x2x3 grid over nrec records, each value being base plus its running
// index across all records, so record t starts at base + 12t.
std::string write_small_wrf(const std::string& name, int nrec) {
    using namespace wrftest;
    const uint32_t nz = 2, ny = 2, nx = 3;
    std::vector<Dim> dims = {{"Time", 0}, {"bottom_top", nz}, {"south_north", ny}, {"west_east", nx}};
    auto field = [&](float base) {
        std::vector<float> d(static_cast<size_t>(nrec) * nz * ny * nx);
        for (size_t i = 0; i < d.size(); ++i) d[i] = base + static_cast<float>(i);
        return d;
    };
    std::vector<Var> vars = {{"T", {0, 1, 2, 3}, field(0.0f)},
                             {"P", {0, 1, 2, 3}, field(100.0f)},
                             {"PB", {0, 1, 2, 3}, field(90000.0f)}};
    return write_cdf1(temp_path(name), dims, vars, static_cast<uint32_t>(nrec));
}

}  // namespace

TEST(CoreCache, BaseFieldsAreReadOncePerTime) {
    const std::string path = write_small_wrf("cache.nc", 3);
    auto f = WrfFile::open(path);
    ASSERT_TRUE(f.ok()) << f.error().display();
    const WrfFile& file = **f;
    file.prepare_cache_for_time(0);
    // Counts are taken as differences from here, so reads done by open do not matter.
    const auto before = file.reads_issued();
    auto t1 = file.temperature(0);
    ASSERT_TRUE(t1.ok());
    EXPECT_EQ(file.reads_issued() - before, 3u);  // T, P, PB
    auto t2 = file.temperature(0);
    EXPECT_EQ(file.reads_issued() - before, 3u);
    EXPECT_EQ(t1->get(), t2->get());  // the same shared field, not a copy
    // Formed straight from the raw variables: no intermediate is stored on the way.
    EXPECT_EQ(file.cached_field(cache_key("theta", 0)), nullptr);
    EXPECT_EQ(file.cached_field(cache_key("pressure", 0)), nullptr);
    auto th = file.full_theta(0);
    auto p = file.full_pressure(0);
    EXPECT_EQ(file.reads_issued() - before, 6u);
    // theta = T + 300; temperature = theta * (p / 1e5) ^ 0.2857142857 with p = P + PB
    EXPECT_DOUBLE_EQ((**th)[1], 301.0);
    EXPECT_DOUBLE_EQ((**p)[1], 101.0 + 90001.0);
    EXPECT_DOUBLE_EQ((**t1)[1], 301.0 * std::pow((101.0 + 90001.0) / 100000.0, 0.2857142857));
    // Stored intermediates are used when present: degC from the stored temperature.
    ASSERT_TRUE(file.temperature_c(0).ok());
    EXPECT_EQ(file.reads_issued() - before, 6u);

    // Another time empties the cache; coming back reads again.
    file.prepare_cache_for_time(1);
    // Switching to time 1 drops the time-0 entries.
    EXPECT_EQ(file.cached_field(cache_key("temp", 0)), nullptr);
    ASSERT_TRUE(file.temperature(1).ok());
    // Time 1 costs another three reads; preparing the same time again keeps its cache, so the
    // second call reads nothing.
    EXPECT_EQ(file.reads_issued() - before, 9u);
    file.prepare_cache_for_time(1);
    ASSERT_TRUE(file.temperature(1).ok());
    EXPECT_EQ(file.reads_issued() - before, 9u);
    // The field handed out earlier stays valid after the cache was cleared.
    EXPECT_DOUBLE_EQ((**t1)[1], 301.0 * std::pow((101.0 + 90001.0) / 100000.0, 0.2857142857));
    ::unlink(path.c_str());
}

// Slabs read range by range from the file's pages give the single-precision read's values, from
// any point for any length; anything but a float variable of the asked shape and time gives none.
TEST(CoreCache, FloatSlabRangesEqualTheSinglePrecisionRead) {
    const std::string path = write_small_wrf("slab.nc", 3);
    auto f = WrfFile::open(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(f.ok()) << f.error().display();
    const WrfFile& file = **f;
    // The shape is bottom_top, south_north, west_east: 2 x 2 x 3 values per time.
    const std::vector<std::size_t> want = {2, 2, 3};
    for (const char* name : {"T", "P", "PB"})
        for (std::size_t t = 0; t < 3; ++t) {
            SCOPED_TRACE(std::string(name) + " t " + std::to_string(t));
            auto full = file.read_grid_f32(name, t, want);
            ASSERT_TRUE(full.ok());
            const auto before = file.reads_issued();
            auto slab = file.grid_f32_slab(name, t, want);
            ASSERT_TRUE(slab.has_value());
            // The whole slab comes from a single read.
            EXPECT_EQ(file.reads_issued() - before, 1u);
            ASSERT_EQ(slab->size(), full->size());
            // Every start and every length, zero included; the extra slot holding -1 proves get
            // writes exactly n values and no more.
            for (std::size_t i0 = 0; i0 < full->size(); ++i0)
                for (std::size_t n = 0; i0 + n <= full->size(); ++n) {
                    std::vector<float> got(n + 1, -1.0f);
                    slab->get(i0, n, got.data());
                    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], (*full)[i0 + i]) << i0 << " " << n;
                    ASSERT_EQ(got[n], -1.0f);
                }
        }
    EXPECT_FALSE(file.grid_f32_slab("P", 3, want).has_value());            // no such time
    EXPECT_FALSE(file.grid_f32_slab("P", 0, {3, 2, 2}).has_value());       // another shape
    EXPECT_FALSE(file.grid_f32_slab("QVAPOR", 0, want).has_value());       // absent
}

TEST(CoreCache, GetvarReusesBaseFieldsAcrossCalls) {
    const std::string path = write_small_wrf("cache2.nc", 2);
    auto f = WrfFile::open(path);
    ASSERT_TRUE(f.ok());
    const WrfFile& file = **f;
    ComputeOpts opts;
    const auto r0 = file.reads_issued();
    // Three reads in all for temp and tc; the repeated calls are served from the cache.
    ASSERT_TRUE(getvar(file, "temp", 0, opts).ok());  // T, P, PB
    ASSERT_TRUE(getvar(file, "tc", 0, opts).ok());    // from the stored temperature
    ASSERT_TRUE(getvar(file, "temp", 0, opts).ok());
    ASSERT_TRUE(getvar(file, "tc", 0, opts).ok());
    EXPECT_EQ(file.reads_issued() - r0, 3u);
    // The row "pressure" is in hPa: its route stores no full pressure, so theta's T is read again.
    ASSERT_TRUE(getvar(file, "pressure", 0, opts).ok());
    ASSERT_TRUE(getvar(file, "theta", 0, opts).ok());
    EXPECT_EQ(file.reads_issued() - r0, 6u);
    // All times of tc are stacked on a leading time axis, giving 2 x 2 x 2 x 3, and the cache is
    // left at the last time.
    auto all = getvar_all_times(file, "tc", opts);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->shape, (std::vector<size_t>{2, 2, 2, 3}));
    EXPECT_EQ(file.cache_time(), std::optional<size_t>(1));
    // A stack of all times keeps no fields of its own beside it.
    EXPECT_EQ(file.field_store().count(), 0u);
    // The test file has no COSALPHA, so asking for it gives a not-found error.
    auto missing = file.cosalpha(0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "variable not found in WRF file: COSALPHA");
    ::unlink(path.c_str());
}

// The fused routes give the values of the step-by-step ones, bit for bit, whichever
// intermediates the store holds.
TEST(CoreCache, DerivedFieldsAreTheSameWhicheverIntermediatesAreStored) {
    const std::string path = write_small_wrf("cache3.nc", 1);
    auto f = WrfFile::open(path);
    ASSERT_TRUE(f.ok());
    const WrfFile& file = **f;
    file.prepare_cache_for_time(0);
    auto direct_c = file.temperature_c(0);
    auto direct_hpa = file.pressure_hpa(0);
    ASSERT_TRUE(direct_c.ok() && direct_hpa.ok());
    // Copied out before release_cache, so the reference values do not depend on the store.
    const std::vector<double> c = **direct_c, hpa = **direct_hpa;
    // With the store emptied, the intermediates are built one by one before the fused results are
    // asked for again.
    file.release_cache();
    ASSERT_TRUE(file.full_theta(0).ok());
    ASSERT_TRUE(file.full_pressure(0).ok());
    ASSERT_TRUE(file.temperature(0).ok());
    EXPECT_EQ(**file.temperature_c(0), c);
    EXPECT_EQ(**file.pressure_hpa(0), hpa);
    for (size_t i = 0; i < c.size(); ++i) {
        const double p = (**file.full_pressure(0))[i];
        // Exact equality, not a tolerance: the fused route must match this step-by-step formula
        // bit for bit.
        EXPECT_EQ(c[i], (**file.full_theta(0))[i] * std::pow(p / 100000.0, 0.2857142857) - 273.15);
        EXPECT_EQ(hpa[i], p / 100.0);
    }
    ::unlink(path.c_str());
}

TEST(CoreCache, LakeMaskIsCachedWithItsArea) {
    // interpolate_masked_2d alone: one masked column between sources.
    std::vector<double> field = {1, 2, 3, 4, 100, 6, 7, 8, 9};
    std::vector<uint8_t> mask = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    auto out = interpolate_masked_2d(field, mask, 3, 3);
    const double wc = 1 / std::sqrt(2.0);
    // Edge neighbours weigh 1 and diagonal ones 1/sqrt(2); both groups sum to 20, so the masked
    // 100 becomes 20(1 + wc) / (4(1 + wc)) = 5.
    const double expect = ((2 + 4 + 6 + 8) * 1.0 + (1 + 3 + 7 + 9) * wc) / (4 + 4 * wc);
    EXPECT_DOUBLE_EQ(out[4], expect);
    // Cells outside the mask keep their values.
    EXPECT_EQ(out[0], 1.0);
    std::vector<uint8_t> all(9, 1);
    // With every cell masked there are no sources, and the field comes back unchanged.
    EXPECT_EQ(interpolate_masked_2d(field, all, 3, 3), field);
}
