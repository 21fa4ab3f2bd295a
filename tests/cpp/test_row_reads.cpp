// Reads of a band of rows (every level of rows j0 .. j0 + rows of one time) from both readers:
// the same values as the whole slice there, at the grid's edges and across NetCDF-4 chunk
// boundaries, and the errors of bands that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"
#include "test_hdf5_util.hpp"

namespace {

// Rows [j0, j0 + rows) of every level of a slice of shape [..., ny, nx].
std::vector<double> rows_of(const std::vector<double>& slice, std::size_t levels, std::size_t ny, std::size_t nx,
                            std::size_t j0, std::size_t rows) {
    // Output is level-major, rows inside levels. With ny = 7, nx = 9, j0 = 6, rows = 1 and two
    // levels it copies slice[54..62] then slice[117..125].
    std::vector<double> out;
    for (std::size_t k = 0; k < levels; ++k)
        for (std::size_t j = j0; j < j0 + rows; ++j)
            for (std::size_t i = 0; i < nx; ++i) out.push_back(slice[(k * ny + j) * nx + i]);
    return out;
}

// Templated so the same checks run on the classic reader and the HDF5 reader, each against its own
// whole slice.
template <class File>
void check_every_band(const File& f, const char* var, std::size_t t) {
    SCOPED_TRACE(std::string(var) + " t " + std::to_string(t));
    const auto shape = *f.dataset_shape(var);
    const std::size_t ny = shape[shape.size() - 2], nx = shape.back();
    std::size_t levels = 1;
    // Multiplies the dimensions between Time and ny. T with shape [3, 3, 7, 9] gives 3, while a
    // [Time, ny, nx] variable skips the loop and keeps 1.
    for (std::size_t k = 1; k + 2 < shape.size(); ++k) levels *= shape[k];
    auto slice = f.read_f64_slice(var, t);
    ASSERT_TRUE(slice.ok()) << slice.error().display();
    // Covers every start including ny and every length down to zero. With ny = 7 that is 36 bands,
    // empty ones included.
    for (std::size_t j0 = 0; j0 <= ny; ++j0)
        for (std::size_t rows = 0; j0 + rows <= ny; ++rows) {
            const auto want = rows_of(*slice, levels, ny, nx, j0, rows);
            // The extra element, preset to -1, catches any write past the band's end.
            std::vector<double> got(want.size() + 1, -1.0);  // one past the band stays untouched
            auto st = f.read_f64_rows(var, t, j0, rows, got.data());
            ASSERT_TRUE(st.ok()) << st.error().display();
            EXPECT_EQ(got.back(), -1.0) << j0 << "+" << rows;
            got.pop_back();
            ASSERT_EQ(got, want) << j0 << "+" << rows;
        }
}

const std::vector<std::pair<const char*, const char*>> kPairs = {
    {"wrf_nc4.nc", "wrf_classic.nc"},
    {"wrf_nc4_fixed.nc", "wrf_classic_fixed.nc"},
    {"wrf_nc4_rows.nc", "wrf_classic_rows.nc"},
};

}  // namespace

TEST(RowReads, EveryBandEqualsTheSliceInBothForms) {
    HDF5_NEED_FIXTURES();
    for (const auto& [nc4, cls] : kPairs) {
        SCOPED_TRACE(nc4);
        auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/" + nc4);
        ASSERT_TRUE(h.ok()) << h.error().display();
        auto c = wrf::ClassicNetcdfFile::open(hdf5_test::fixture_dir() + "/" + cls);
        ASSERT_TRUE(c.ok()) << c.error().display();
        for (const char* v : {"T", "U", "LU_INDEX"})
            for (std::size_t t : {0, 2}) {
                check_every_band(**c, v, t);
                check_every_band(**h, v, t);
            }
    }
}

TEST(RowReads, RowBlockIsTheChunkExtentAlongY) {
    HDF5_NEED_FIXTURES();
    auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4_rows.nc");
    ASSERT_TRUE(h.ok()) << h.error().display();
    // With T's ny of 7, a block of 3 rows splits the grid into chunks at rows 0–2, 3–5 and 6, so
    // the bands in the first test cross chunk edges.
    EXPECT_EQ(*(*h)->row_block("T"), 3u);
    EXPECT_EQ(*(*h)->row_block("U"), 3u);
    auto r = (*h)->row_block("NOPE");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "variable not found in WRF file: NOPE");
}

TEST(RowReads, BandsThatDoNotFitAreErrors) {
    HDF5_NEED_FIXTURES();
    struct Case {
        const char* var;
        std::size_t t, j0, rows;
        std::string classic, nc4;  // the messages, or empty when the same as the classic one
    };
    const std::vector<Case> cases = {
        {"T", 0, 6, 2, "dimension mismatch: rows 6 to 8 out of range for variable `T` shape [3, 3, 7, 9]", ""},
        {"T", 0, 8, 0, "dimension mismatch: rows 8 to 8 out of range for variable `T` shape [3, 3, 7, 9]", ""},
        {"T", 3, 0, 1, "NetCDF error: time_index 3 out of range for variable `T` shape [3, 3, 7, 9]",
         "NetCDF error: time_index 3 out of range for shape [3, 3, 7, 9]"},
        {"HGT", 0, 0, 1, "dimension mismatch: variable `HGT` has shape [7, 9], expected [Time, ..., ny, nx]", ""},
        {"XTIME", 0, 0, 1, "dimension mismatch: variable `XTIME` has shape [3], expected [Time, ..., ny, nx]", ""},
        {"NOPE", 0, 0, 1, "variable not found in WRF file: NOPE", ""},
    };
    auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/wrf_nc4_rows.nc");
    auto c = wrf::ClassicNetcdfFile::open(hdf5_test::fixture_dir() + "/wrf_classic_rows.nc");
    ASSERT_TRUE(h.ok() && c.ok());
    // One buffer, larger than any band of these shapes, serves every case, since none should
    // succeed.
    std::vector<double> buf(1000);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.var) + " " + std::to_string(k.j0) + "+" + std::to_string(k.rows));
        auto a = (*c)->read_f64_rows(k.var, k.t, k.j0, k.rows, buf.data());
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().display(), k.classic);
        auto b = (*h)->read_f64_rows(k.var, k.t, k.j0, k.rows, buf.data());
        ASSERT_FALSE(b.ok());
        // The HDF5 reader's message is checked against its own text where it differs, and
        // otherwise against the classic one.
        EXPECT_EQ(b.error().display(), k.nc4.empty() ? k.classic : k.nc4);
    }
}
