// The NetCDF-4 Katrina file read by our HDF5 reader equals its classic copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"

namespace {

// A set WRF_SHARED_DATA environment variable wins over the compiled-in WRF_SHARED_DATA directory;
// otherwise the macro's value is returned.
std::string shared_data() {
    const char* e = std::getenv("WRF_SHARED_DATA");
    return e ? e : WRF_SHARED_DATA;
}

struct Pair {
    std::unique_ptr<wrf::Hdf5File> h5;
    std::unique_ptr<wrf::ClassicNetcdfFile> nc;
};

// Returns an empty Pair, with both pointers null, when either Katrina file is missing, so the
// tests skip instead of failing. When both files exist but one will not open, the failure is
// recorded by EXPECT_TRUE and the Pair is still empty.
Pair open_pair() {
    const auto dir = std::filesystem::path(shared_data());
    const auto nc4 = dir / "wrfout_katrina_nc4.nc", cls = dir / "wrfout_katrina_classic.nc";
    if (!std::filesystem::exists(nc4) || !std::filesystem::exists(cls)) return {};
    auto h = wrf::Hdf5File::open(nc4.string());
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().display());
    auto c = wrf::ClassicNetcdfFile::open(cls.string());
    EXPECT_TRUE(c.ok());
    if (!h.ok() || !c.ok()) return {};
    return {std::move(*h), std::move(*c)};
}

// Checking only h5 is enough, because open_pair fills both pointers or neither.
#define SKIP_WITHOUT_DATA(p) \
    if (!(p).h5) GTEST_SKIP() << "Katrina files not found under WRF_SHARED_DATA (" << shared_data() << ")"

TEST(Hdf5Katrina, EveryVariableAtEveryTimeEqualsClassic) {
    auto p = open_pair();
    SKIP_WITHOUT_DATA(p);
    std::size_t compared = 0;
    // The classic file's variable list drives the loop, so a dataset that exists only in the
    // NetCDF-4 file is never visited. Char variables are skipped here and compared as raw bytes in
    // the other test.
    for (const auto& v : p.nc->vars()) {
        if (v.type == wrf::NcType::Char) continue;
        if (!p.h5->has_dataset(v.name)) {
            // The classic copy alone carries these.
            EXPECT_TRUE(v.name == "COSALPHA" || v.name == "SINALPHA") << v.name;
            continue;
        }
        auto shape_c = p.nc->dataset_shape(v.name);
        auto shape_h = p.h5->dataset_shape(v.name);
        ASSERT_TRUE(shape_h.ok()) << shape_h.error().display();
        ASSERT_EQ(*shape_c, *shape_h) << v.name;
        // A variable of rank 2 or more is read one leading index at a time. For example, T with
        // shape [3, 3, 7, 9] gives nt 3. A variable of rank 0 or 1 is read once, as slice 0.
        const std::size_t nt = shape_c->size() >= 2 ? (*shape_c)[0] : 1;
        for (std::size_t t = 0; t < nt; ++t) {
            auto a = p.nc->read_f64_slice(v.name, t);
            auto b = p.h5->read_f64_slice(v.name, t);
            ASSERT_TRUE(a.ok() && b.ok()) << v.name << " " << (b.ok() ? "" : b.error().display());
            ASSERT_EQ(a->size(), b->size()) << v.name;
            // The values must match exactly, not within a tolerance. NaN never equals itself, so
            // two NaNs at the same index count as a match.
            for (std::size_t i = 0; i < a->size(); ++i)
                ASSERT_TRUE((*a)[i] == (*b)[i] || (std::isnan((*a)[i]) && std::isnan((*b)[i])))
                    << v.name << " t=" << t << " i=" << i;
            // Single precision from both readers: the same values narrowed.
            auto a32 = p.nc->read_f32_slice(v.name, t);
            auto b32 = p.h5->read_f32_slice(v.name, t);
            ASSERT_TRUE(a32.ok() && b32.ok()) << v.name;
            ASSERT_EQ(a32->size(), a->size()) << v.name;
            ASSERT_EQ(b32->size(), a->size()) << v.name;
            for (std::size_t i = 0; i < a->size(); ++i) {
                // The reference is the double from the classic reader narrowed with static_cast.
                // Both float readers must therefore round it the same way, and NaN must stay NaN.
                const float want = static_cast<float>((*a)[i]);
                ASSERT_TRUE(((*a32)[i] == want && (*b32)[i] == want) || (std::isnan(want) && std::isnan((*a32)[i]) &&
                                                                         std::isnan((*b32)[i])))
                    << v.name << " t=" << t << " i=" << i;
            }
            // The count is of (variable, time) slices, not of variables.
            ++compared;
        }
        // One past the last time is refused by both.
        if (shape_c->size() >= 2) EXPECT_FALSE(p.h5->read_f64_slice(v.name, nt).ok()) << v.name;
    }
    // Keeps the test from passing when the loop finds almost nothing to compare.
    EXPECT_GT(compared, 100u);
}

TEST(Hdf5Katrina, TimesAndGlobalAttributesEqualClassic) {
    auto p = open_pair();
    SKIP_WITHOUT_DATA(p);
    auto a = p.nc->read_u8("Times");
    auto b = p.h5->read_u8("Times");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    std::size_t numeric = 0;
    for (const auto& att : p.nc->global_attrs()) {
        auto x = p.nc->global_attr_f64(att.name);
        auto y = p.h5->global_attr_f64(att.name);
        // Both readers must agree on whether an attribute reads as a double. When they both fail,
        // they must fail with the same error kind.
        ASSERT_EQ(x.ok(), y.ok()) << att.name << " " << (y.ok() ? "" : y.error().display());
        if (x.ok()) {
            EXPECT_EQ(*x, *y) << att.name;
            ++numeric;
        } else {
            EXPECT_EQ(x.error().kind, y.error().kind) << att.name;
        }
    }
    // Makes sure that numeric attributes were actually compared.
    EXPECT_GT(numeric, 20u);
    auto dims = p.h5->dimension_names("T");
    ASSERT_TRUE(dims.ok());
    // The NetCDF-4 file must give T's dimension names in the classic order, with Time first.
    EXPECT_EQ(*dims, (std::vector<std::string>{"Time", "bottom_top", "south_north", "west_east"}));
}

}  // namespace
