// Every fixture dataset read by our reader equals h5py's values exactly,
// through every storage layout and chunk index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"
#include "test_hdf5_util.hpp"

namespace {

// One manifest row: the fixture file, the dataset, its storage kind, the file of expected values,
// the shape, and whether the first axis is time.
struct Check {
    std::string file, dataset, storage, bin;
    std::vector<std::size_t> shape;
    bool sliced = false;
};

std::vector<Check> manifest() {
    std::vector<Check> out;
    // If the manifest cannot be opened, no rows are read and the size check in the test fails.
    std::ifstream in(hdf5_test::fixture_dir() + "/manifest.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream ls(line);
        Check c;
        std::string shape, sliced;
        // The columns are file, dataset, shape, sliced, storage and bin, each separated by a tab.
        std::getline(ls, c.file, '\t');
        std::getline(ls, c.dataset, '\t');
        std::getline(ls, shape, '\t');
        std::getline(ls, sliced, '\t');
        std::getline(ls, c.storage, '\t');
        std::getline(ls, c.bin, '\t');
        std::istringstream ss(shape);
        std::string d;
        while (std::getline(ss, d, ',')) c.shape.push_back(std::stoull(d));
        c.sliced = sliced == "1";
        out.push_back(c);
    }
    return out;
}

// NaN never compares equal, so two NaNs are treated as a match here.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(Hdf5Fixtures, EveryDatasetEqualsH5py) {
    HDF5_NEED_FIXTURES();
    const auto checks = manifest();
    ASSERT_GT(checks.size(), 60u);
    std::map<std::string, std::unique_ptr<wrf::Hdf5File>> files;
    for (const auto& c : checks) {
        SCOPED_TRACE(c.file + ":" + c.dataset.substr(0, 40));
        // Each fixture file is opened once and reused for all of its rows.
        auto& f = files[c.file];
        if (!f) {
            auto r = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/" + c.file);
            ASSERT_TRUE(r.ok()) << r.error().display();
            f = std::move(*r);
        }
        ASSERT_TRUE(f->has_dataset(c.dataset));
        auto kind = f->storage_kind(c.dataset);
        ASSERT_TRUE(kind.ok()) << kind.error().display();
        EXPECT_EQ(*kind, c.storage);
        auto shape = f->dataset_shape(c.dataset);
        ASSERT_TRUE(shape.ok()) << shape.error().display();
        EXPECT_EQ(*shape, c.shape);
        EXPECT_EQ(*f->is_time_sliced(c.dataset), c.sliced);
        auto raw = hdf5_test::slurp(hdf5_test::fixture_dir() + "/" + c.bin);
        // The .bin file holds raw doubles in host byte order; any trailing bytes fewer than eight
        // are dropped.
        std::vector<double> want(raw.size() / 8);
        std::memcpy(want.data(), raw.data(), want.size() * 8);
        auto all = f->read_f64(c.dataset);
        ASSERT_TRUE(all.ok()) << all.error().display();
        ASSERT_EQ(all->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same((*all)[i], want[i])) << "element " << i;
        // The single-precision read: the same values narrowed, fill values included.
        const std::size_t nslice = c.sliced ? c.shape[0] : 1, per = want.size() / std::max<std::size_t>(nslice, 1);
        // Empty datasets skip the f32 reads.
        for (std::size_t t = 0; t < nslice && !want.empty(); ++t) {
            auto f32 = f->read_f32_slice(c.dataset, t);
            ASSERT_TRUE(f32.ok()) << f32.error().display();
            ASSERT_EQ(f32->size(), per);
            for (std::size_t i = 0; i < per; ++i)
                ASSERT_TRUE(same((*f32)[i], static_cast<float>(want[t * per + i]))) << "f32 t " << t << " element " << i;
        }
        if (!c.sliced) continue;
        const std::size_t slab = want.size() / c.shape[0];
        // Each time slice must equal its stretch of the full read: slice t covers elements t *
        // slab to (t + 1) * slab - 1.
        for (std::size_t t = 0; t < c.shape[0]; ++t) {
            auto s = f->read_f64_slice(c.dataset, t);
            ASSERT_TRUE(s.ok()) << s.error().display();
            ASSERT_EQ(s->size(), slab);
            for (std::size_t i = 0; i < slab; ++i) ASSERT_TRUE(same((*s)[i], want[t * slab + i])) << "t " << t;
        }
        // One past the last time index must fail, with the same message from the f32 read as from
        // the f64 read.
        auto past = f->read_f64_slice(c.dataset, c.shape[0]);
        ASSERT_FALSE(past.ok());
        auto past32 = f->read_f32_slice(c.dataset, c.shape[0]);
        ASSERT_FALSE(past32.ok());
        EXPECT_EQ(past32.error().display(), past.error().display());
        std::ostringstream shp;
        // rfind(..., 0) returning 0 checks that the message starts with this prefix.
        EXPECT_EQ(past.error().display().rfind("NetCDF error: time_index " + std::to_string(c.shape[0]) +
                                                   " out of range for shape [", 0),
                  0u);
    }
}

TEST(Hdf5Fixtures, GlobalAttributes) {
    HDF5_NEED_FIXTURES();
    for (const char* file : {"layouts_earliest.h5", "layouts_latest.h5"}) {
        SCOPED_TRACE(file);
        auto r = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/" + file);
        ASSERT_TRUE(r.ok()) << r.error().display();
        auto& f = **r;
        EXPECT_EQ(*f.global_attr_f64("DX"), 3000.0);
        EXPECT_EQ(*f.global_attr_f64("I16"), -12.0);
        EXPECT_EQ(*f.global_attr_f64("U64"), 1099511627776.0);
        EXPECT_EQ(*f.global_attr_f64("ARRAY"), 1.25);  // first element
        // Thirty attributes have names longer than 100 characters; attribute i holds i + 0.5.
        for (int i = 0; i < 30; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "attr_%02d_", i);
            auto v = f.global_attr_f64(name + std::string(100, 'x'));
            ASSERT_TRUE(v.ok()) << name;
            EXPECT_EQ(*v, i + 0.5);
        }
        // Only the latest-layout fixture has BIG.
        if (std::string(file) == "layouts_latest.h5") EXPECT_EQ(*f.global_attr_f64("BIG"), 0.5);
        auto text = f.global_attr_f64("TEXT");
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind, wrf::ErrKind::AttrType);
        EXPECT_EQ(text.error().display(), "unexpected attribute type: 'TEXT' is not numeric");
        auto missing = f.global_attr_f64("NOPE");
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().display(), "global attribute not found: NOPE");
        auto nv = f.read_f64_slice("NOPE", 0);
        ASSERT_FALSE(nv.ok());
        EXPECT_EQ(nv.error().display(), "variable not found in WRF file: NOPE");
        EXPECT_FALSE(f.has_dataset("NOPE"));
    }
}

// The NetCDF-4 file and its classic twin give identical reads, including
// the static 2-D HGT (no Time axis) whatever the time index.
TEST(Hdf5Fixtures, NetCdf4EqualsClassicTwin) {
    HDF5_NEED_FIXTURES();
    for (const auto& [nc4, cls] : {std::pair{"wrf_nc4.nc", "wrf_classic.nc"},
                                   std::pair{"wrf_nc4_fixed.nc", "wrf_classic_fixed.nc"}}) {
        SCOPED_TRACE(nc4);
        auto h = wrf::Hdf5File::open(hdf5_test::fixture_dir() + "/" + nc4);
        ASSERT_TRUE(h.ok()) << h.error().display();
        auto c = wrf::ClassicNetcdfFile::open(hdf5_test::fixture_dir() + "/" + cls);
        ASSERT_TRUE(c.ok()) << c.error().display();
        for (const char* v : {"T", "U", "HGT", "LU_INDEX", "XTIME", "ZNU"}) {
            SCOPED_TRACE(v);
            ASSERT_EQ(*(*h)->dataset_shape(v), *(*c)->dataset_shape(v));
            // Indices past the time extent are included, and both readers must agree on success;
            // HGT has no Time axis, so it reads at any index.
            for (std::size_t t : {0, 1, 2, 3, 7}) {
                auto a = (*c)->read_f64_slice(v, t);
                auto b = (*h)->read_f64_slice(v, t);
                ASSERT_EQ(a.ok(), b.ok()) << "t " << t << " " << (b.ok() ? "" : b.error().display());
                if (a.ok()) EXPECT_EQ(*a, *b) << "t " << t;
                auto a32 = (*c)->read_f32_slice(v, t);
                auto b32 = (*h)->read_f32_slice(v, t);
                // The f32 reads must succeed or fail together with the f64 read at the same index.
                ASSERT_EQ(a32.ok(), a.ok()) << "t " << t;
                ASSERT_EQ(b32.ok(), b.ok()) << "t " << t;
                if (!a.ok()) continue;
                EXPECT_EQ(*a32, *b32) << "t " << t;
                ASSERT_EQ(a32->size(), a->size());
                // Each f32 value must equal the f64 value narrowed with static_cast<float>.
                for (std::size_t i = 0; i < a->size(); ++i) ASSERT_EQ((*a32)[i], static_cast<float>((*a)[i])) << i;
            }
        }
        EXPECT_EQ(*(*h)->read_u8("Times"), *(*c)->read_u8("Times"));
        EXPECT_EQ(*(*h)->global_attr_f64("DX"), 3000.0);
        EXPECT_FALSE(*(*h)->is_time_sliced("HGT"));
        EXPECT_EQ(*(*h)->dimension_names("HGT"), (std::vector<std::string>{"south_north", "west_east"}));
    }
}

}  // namespace
