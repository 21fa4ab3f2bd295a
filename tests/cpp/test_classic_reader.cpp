// Classic reader on damaged input: every truncation and many byte flips must fail cleanly
// (this suite runs under AddressSanitizer/UBSan in `make cpptest`).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "cdf_writer.hpp"
#include "core/io/classic_netcdf.hpp"
#include "core/io/wrf_file.hpp"

using namespace wrf;

namespace {

// One non-record variable HGT (3x4) and two record variables, T (2x3x4 per record) and T2 (3x4 per
// record), over two records; the bytes are read back and the file removed.
std::vector<uint8_t> valid_file_bytes() {
    using namespace wrftest;
    std::vector<Dim> dims = {{"Time", 0}, {"bottom_top", 2}, {"south_north", 3}, {"west_east", 4}};
    std::vector<float> t(2 * 2 * 3 * 4), hgt(12);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) * 0.5f;
    for (size_t i = 0; i < hgt.size(); ++i) hgt[i] = static_cast<float>(i);
    std::vector<Var> vars = {{"HGT", {2, 3}, hgt}, {"T", {0, 1, 2, 3}, t}, {"T2", {0, 2, 3}, std::vector<float>(24, 1)}};
    const std::string path = write_cdf1(temp_path("valid.nc"), dims, vars, 2);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path.c_str());
    return bytes;
}

Result<std::unique_ptr<ClassicNetcdfFile>> open_bytes(const std::vector<uint8_t>& bytes) {
    const std::string path = wrftest::temp_path("damaged.nc");
    FILE* f = std::fopen(path.c_str(), "wb");
    // An empty vector writes nothing, so cut 0 opens an empty file.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto r = ClassicNetcdfFile::open(path);
    ::unlink(path.c_str());
    return r;
}

// Reads everything a caller could ask for; errors are fine, crashes are not.
void exercise(const ClassicNetcdfFile& f) {
    for (const auto& v : f.vars()) {
        // Times 0 to 2 include one past the two records, so the error path is taken as well.
        for (std::size_t t = 0; t < 3; ++t) {
            auto r = f.read_f64_slice(v.name, t);
            if (!r.ok()) EXPECT_FALSE(r.error().msg.empty());
        }
        (void)f.read_u8(v.name);
        (void)f.dataset_shape(v.name);
    }
    (void)f.global_attr_f64("DX");
}

}  // namespace

TEST(ClassicReader, ValidFileReadsBack) {
    auto f = open_bytes(valid_file_bytes());
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ((*f)->numrecs(), 2u);
    auto t = (*f)->read_f64_slice("T", 1);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 24u);
    // Record 1 of T starts at value index 24, and the data is i * 0.5, so 12.0.
    EXPECT_EQ((*t)[0], 12.0);
    auto bad = (*f)->read_f64_slice("T", 2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "NetCDF error: time_index 2 out of range for variable `T` shape [2, 2, 3, 4]");
    EXPECT_EQ(*(*f)->global_attr_f64("DX"), 3000.0);
    EXPECT_EQ((*f)->dataset_shape("NOPE").error().display(), "variable not found in WRF file: NOPE");
    EXPECT_EQ((*f)->global_attr_f64("NOPE").error().display(), "global attribute not found: NOPE");
    auto u8 = (*f)->read_u8("T");
    ASSERT_FALSE(u8.ok());
    EXPECT_EQ(u8.error().display(), "NetCDF error: type mismatch: expected ubyte, found float for variable `T`");
}

TEST(ClassicReader, EveryTruncationFailsCleanly) {
    const auto good = valid_file_bytes();
    // Every prefix, from empty to one byte short, must fail with a NetCdf error.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        auto f = open_bytes(b);
        ASSERT_FALSE(f.ok()) << "cut at " << cut;
        EXPECT_EQ(f.error().kind, ErrKind::NetCdf);
    }
}

TEST(ClassicReader, ByteFlipsNeverCrash) {
    const auto good = valid_file_bytes();
    // A fixed seed makes every run flip the same bytes.
    std::mt19937 rng(12345);
    int opened = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        auto b = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            // Concentrate on the header, where offsets and counts live.
            const std::size_t pos = rng() % std::min<std::size_t>(b.size(), 260);
            b[pos] = static_cast<uint8_t>(rng());
        }
        auto f = open_bytes(b);
        if (f.ok()) {
            ++opened;
            exercise(**f);
        } else {
            EXPECT_EQ(f.error().kind, ErrKind::NetCdf);
        }
    }
    EXPECT_GT(opened, 0);  // some flips land in data or padding and must still read
}
