// Reads of a range of levels (levels k0 .. k0 + nk of one time) from both readers: the same
// values as the whole single-precision slice there, across NetCDF-4 chunks that hold several
// levels (and a partial last one), and the errors of ranges that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"
#include "test_hdf5_util.hpp"

namespace {

template <class File>
void check_every_range(const File& f, const char* var, std::size_t t) {
    SCOPED_TRACE(std::string(var) + " t " + std::to_string(t));
    const auto shape = *f.dataset_shape(var);
    const std::size_t nz = shape[1];
    std::size_t level = 1;
    for (std::size_t k = 2; k < shape.size(); ++k) level *= shape[k];
    auto slice = f.read_f32_slice(var, t);
    ASSERT_TRUE(slice.ok()) << slice.error().display();
    for (std::size_t k0 = 0; k0 <= nz; ++k0)
        for (std::size_t nk = 0; k0 + nk <= nz; ++nk) {
            const std::vector<float> want(slice->begin() + k0 * level, slice->begin() + (k0 + nk) * level);
            std::vector<float> got(want.size() + 1, -1.0f);  // one past the range stays untouched
            auto st = f.read_f32_levels(var, t, k0, nk, got.data());
            ASSERT_TRUE(st.ok()) << st.error().display();
            EXPECT_EQ(got.back(), -1.0f) << k0 << "+" << nk;
            got.pop_back();
            ASSERT_EQ(got, want) << k0 << "+" << nk;
        }
}

}  // namespace

TEST(LevelReads, EveryRangeEqualsTheSliceInBothForms) {
    HDF5_NEED_FIXTURES();
    // Chunks of a whole time, of all times, and of two levels over three.
    for (const char* pair : {"", "_fixed", "_rows"}) {
        SCOPED_TRACE(pair);
        auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4" + pair + ".nc");
        ASSERT_TRUE(h.ok()) << h.error().display();
        auto c = wrf::ClassicNetcdfFile::open(hdf5_test::fixture_dir() + "/wrf_classic" + pair + ".nc");
        ASSERT_TRUE(c.ok()) << c.error().display();
        for (const char* v : {"T", "U"})
            for (std::size_t t : {0, 2}) {
                check_every_range(**c, v, t);
                check_every_range(**h, v, t);
            }
    }
    auto rows = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4_rows.nc");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*(*rows)->level_block("T"), 2u);
    auto whole = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4.nc");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*(*whole)->level_block("U"), 4u);
}

TEST(LevelReads, RangesThatDoNotFitAreErrors) {
    HDF5_NEED_FIXTURES();
    struct Case {
        const char* var;
        std::size_t t, k0, nk;
        std::string classic, nc4;  // the messages, or empty when the same as the classic one
    };
    const std::vector<Case> cases = {
        {"T", 0, 2, 2, "dimension mismatch: levels 2 to 4 out of range for variable `T` shape [3, 3, 7, 9]", ""},
        {"T", 0, 4, 0, "dimension mismatch: levels 4 to 4 out of range for variable `T` shape [3, 3, 7, 9]", ""},
        {"T", 3, 0, 1, "NetCDF error: time_index 3 out of range for variable `T` shape [3, 3, 7, 9]",
         "NetCDF error: time_index 3 out of range for shape [3, 3, 7, 9]"},
        {"LU_INDEX", 0, 0, 1, "", ""},  // [Time, ny, nx]: its rows are its levels
        {"HGT", 0, 0, 1, "dimension mismatch: variable `HGT` has shape [7, 9], expected [Time, nz, ...]", ""},
        {"XTIME", 0, 0, 1, "dimension mismatch: variable `XTIME` has shape [3], expected [Time, nz, ...]", ""},
        {"NOPE", 0, 0, 1, "variable not found in WRF file: NOPE", ""},
    };
    auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4_rows.nc");
    auto c = wrf::ClassicNetcdfFile::open(hdf5_test::fixture_dir() + "/wrf_classic_rows.nc");
    ASSERT_TRUE(h.ok() && c.ok());
    std::vector<float> buf(1000);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.var) + " " + std::to_string(k.k0) + "+" + std::to_string(k.nk));
        auto a = (*c)->read_f32_levels(k.var, k.t, k.k0, k.nk, buf.data());
        auto b = (*h)->read_f32_levels(k.var, k.t, k.k0, k.nk, buf.data());
        if (k.classic.empty()) {
            EXPECT_TRUE(a.ok() && b.ok());
            continue;
        }
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().display(), k.classic);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().display(), k.nc4.empty() ? k.classic : k.nc4);
    }
}
