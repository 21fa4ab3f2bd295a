// The strict RIP variables on the Katrina file against wrf-python's own output
// (cape_2d, cape_3d, helicity): every value identical after rounding to single
// precision, and the same missing points.
//
// The reference (NetCDF-4) is read with the program's own backends;
// WRF_RIP_REFERENCE may name another copy of it, classic or NetCDF-4.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/diag/strict_rip.hpp"
#include "core/io/backend.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace {

// Checks the strict wrf-python CAPE and helicity stacks computed from the Katrina classic WRF file
// against stored wrf-python output, point by point. SetUpTestSuite opens the model file and the
// reference once; any missing or unreadable input sets skip_, and SetUp then skips every test.
// Each test computes a stack at time 0, cuts it into planes and passes each to expect_identical
// with its offset into the matching reference variable. data_dir reads WRF_SHARED_DATA from the
// environment and falls back to the macro of that name when it is unset or empty.
std::string data_dir() {
    const char* env = std::getenv("WRF_SHARED_DATA");
    return env && *env ? env : WRF_SHARED_DATA;
}

// Opens the path for reading, so a file that exists but cannot be opened counts as absent and the
// suite skips.
bool exists(const std::string& p) { return std::ifstream(p).good(); }

// wrf-python's fill value, as stored in single precision.
// The reference marks missing values with its _FillValue, which the reader returns as NaN.
bool is_fill(double v) { return std::isnan(v) || v == static_cast<double>(9.9692099683868690e36f); }

class RipKatrina : public ::testing::Test {
protected:
    // Runs once for the whole suite; missing or unreadable inputs set skip_ instead of failing, so
    // a machine without the shared data reports skips rather than failures.
    static void SetUpTestSuite() {
        const std::string wrf_path = data_dir() + "/wrfout_katrina_classic.nc";
        const char* ref_env = std::getenv("WRF_RIP_REFERENCE");
        const std::string ref_path =
            ref_env && *ref_env ? ref_env : data_dir() + "/wrfpython_reference_katrina.nc";
        if (!exists(wrf_path)) {
            skip_ = "Katrina WRF file not found at " + wrf_path + " (set WRF_SHARED_DATA)";
            return;
        }
        if (!exists(ref_path)) {
            skip_ = "wrf-python reference not found at " + ref_path;
            return;
        }
        // The buffer is zero-filled, so a file shorter than three bytes fails the comparison; a
        // classic NetCDF file begins with "CDF", and anything else goes to the HDF5 (NetCDF-4)
        // reader.
        char magic[4] = {};
        std::ifstream(ref_path, std::ios::binary).read(magic, 4);
        if (std::memcmp(magic, "CDF", 3) == 0) {
            auto r = wrf::ClassicNetcdfFile::open(ref_path);
            if (!r.ok()) {
                skip_ = "cannot read reference: " + r.error().display();
                return;
            }
            ref_ = std::make_unique<wrf::FileBackend>(std::move(r).value());
        } else {
            auto r = wrf::Hdf5File::open(ref_path);
            if (!r.ok()) {
                skip_ = "cannot read the NetCDF-4 reference: " + r.error().display();
                return;
            }
            ref_ = std::make_unique<wrf::FileBackend>(std::move(r).value());
        }
        auto f = wrf::WrfFile::open(wrf_path);
        ASSERT_TRUE(f.ok()) << f.error().display();
        file_ = std::move(f).value();
    }
    static void TearDownTestSuite() {
        file_.reset();
        ref_.reset();
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        // Every test here works on time index 0, so that time's cache is readied before each test.
        file_->prepare_cache_for_time(0);
    }

    // Compares ours with the reference slice [offset, offset + ours.size()).
    static void expect_identical(const std::vector<double>& ours, const char* ref_var, std::size_t offset,
                                 const char* label) {
        // Reads the whole reference variable at time 0 on each call; the caller's offset picks out
        // the part that matches ours.
        auto ref = ref_->read_f64_slice(ref_var, 0);
        ASSERT_TRUE(ref.ok()) << ref.error().display();
        ASSERT_LE(offset + ours.size(), ref->size());
        std::size_t mismatches = 0, missing = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const double r = (*ref)[offset + i], o = ours[i];
            const bool ref_missing = is_fill(r);
            missing += ref_missing;
            // There is no tolerance: a fill or NaN in the reference must be NaN in ours, and any
            // other value must be exactly equal as a double.
            const bool same = ref_missing ? std::isnan(o) : (o == r);
            // Only the first ten differences are reported one by one; all of them are counted.
            if (!same && ++mismatches <= 10)
                ADD_FAILURE() << label << " index " << i << ": ours " << o << ", wrf-python "
                              << (ref_missing ? std::string("missing") : std::to_string(r));
        }
        EXPECT_EQ(mismatches, 0u) << label << ": " << mismatches << " of " << ours.size() << " values differ";
        // The counts are stored as recorded test properties, so the number of missing points is
        // visible even when every value matches.
        RecordProperty(std::string(label) + "_compared", static_cast<int>(ours.size()));
        RecordProperty(std::string(label) + "_missing", static_cast<int>(missing));
        RecordProperty(std::string(label) + "_mismatches", static_cast<int>(mismatches));
    }

    static inline std::string skip_;
    static inline std::unique_ptr<wrf::WrfFile> file_;
    static inline std::unique_ptr<wrf::FileBackend> ref_;
};

TEST_F(RipKatrina, Cape2dMatchesWrfPython) {
    auto r = wrf::compute_cape2d_wrfpython(*file_, 0, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    // cape_2d is four planes of nx*ny values in the order mcape, mcin, lcl, lfc; plane c starts at
    // c*nxy in both our stack and the reference.
    const std::size_t nxy = file_->nx() * file_->ny();
    ASSERT_EQ(r->size(), 4 * nxy);
    const char* names[4] = {"mcape", "mcin", "lcl", "lfc"};
    for (std::size_t c = 0; c < 4; ++c)
        expect_identical(std::vector<double>(r->begin() + c * nxy, r->begin() + (c + 1) * nxy), "cape_2d", c * nxy,
                         names[c]);
}

TEST_F(RipKatrina, Cape3dMatchesWrfPython) {
    auto r = wrf::compute_cape3d_wrfpython(*file_, 0, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 2 * file_->nz() * file_->nx() * file_->ny());
    // The first half of the cape_3d stack is CAPE on every level and the second half is CIN, at
    // the same offsets in the reference.
    const std::size_t half = r->size() / 2;
    expect_identical(std::vector<double>(r->begin(), r->begin() + half), "cape_3d", 0, "cape3d");
    expect_identical(std::vector<double>(r->begin() + half, r->end()), "cape_3d", half, "cin3d");
}

TEST_F(RipKatrina, SrhMatchesWrfPython) {
    auto r = wrf::compute_srh_wrfpython(*file_, 0, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    expect_identical(*r, "helicity", 0, "srh");
}

// The NetCDF-4 copy of the model file gives the same stacks bit for bit.
TEST_F(RipKatrina, Nc4FileGivesTheSameValues) {
    const std::string nc4 = data_dir() + "/wrfout_katrina_nc4.nc";
    if (!exists(nc4)) GTEST_SKIP() << nc4 << " not found";
    auto f = wrf::WrfFile::open(nc4);
    ASSERT_TRUE(f.ok()) << f.error().display();
    (*f)->prepare_cache_for_time(0);
    using Fn = wrf::Result<std::vector<double>> (*)(const wrf::WrfFile&, std::size_t, const wrf::ComputeOpts&);
    // Each of the three functions runs on both files; at every point the two results must both be
    // NaN or compare equal.
    for (Fn fn : {wrf::compute_cape2d_wrfpython, wrf::compute_cape3d_wrfpython, wrf::compute_srh_wrfpython}) {
        auto a = fn(*file_, 0, {});
        auto b = fn(**f, 0, {});
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_EQ(a->size(), b->size());
        for (std::size_t i = 0; i < a->size(); ++i)
            ASSERT_TRUE((std::isnan((*a)[i]) && std::isnan((*b)[i])) || (*a)[i] == (*b)[i]) << i;
    }
}

}  // namespace
