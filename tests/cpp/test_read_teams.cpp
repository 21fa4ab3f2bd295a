// Large reads give the same values whatever team runs them: the calling thread alone, or one
// thread growing the result while the others convert (classic) or inflate chunks (NetCDF-4).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <bit>
#include <map>
#include <random>

#include "cdf_writer.hpp"
#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"
#include "core/io/read_team.hpp"
#include "core/simd/convert.hpp"
#include "test_hdf5_util.hpp"

using namespace wrf;

namespace {

// Each test repeats its reads once per team size, so any difference between the single-thread
// route and the routes with one or two helper threads shows up as a mismatch against the same
// expected values.
constexpr int kTeams[] = {1, 2, 3};

// NaN never compares equal to itself, so elements that are NaN on both sides are accepted here,
// while everything else must match exactly.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

TEST(ReadTeams, ClassicSlabsOfManyPiecesEqualTheirFloats) {
    using namespace wrftest;
    // 4.3 MB a slab: four 1 MiB pieces and a partial one.
    const uint32_t nz = 45, ny = 101, nx = 237, nrec = 2, n = nz * ny * nx;
    // Time is given length 0 and the record count goes to write_cdf1 separately; T and T2 list
    // Time first and so vary along it, while FIX does not.
    std::vector<Dim> dims = {{"Time", 0}, {"bottom_top", nz}, {"south_north", ny}, {"west_east", nx}};
    // The slab works out as n = 45 * 101 * 237 = 1,077,165 floats, or 4,308,660 bytes: four full
    // 1,048,576-byte pieces plus a partial piece of 114,356 bytes.
    std::vector<float> rec(nrec * n), fix(n);
    // The prime period 9973 and the offset of period 7 keep the values from repeating in step with
    // the row or plane lengths, so a piece placed at the wrong offset would show.
    for (uint32_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<float>(i % 9973) * 0.37f - static_cast<float>(i % 7);
    // Scaling by 2^-(i % 29) gives values down to 2^-28 with many different exponents, all of them
    // exact floats, so widening can be compared with ==.
    for (uint32_t i = 0; i < n; ++i) fix[i] = std::ldexp(static_cast<float>(i % 1001), -static_cast<int>(i % 29));
    std::vector<Var> vars = {{"FIX", {1, 2, 3}, fix}, {"T", {0, 1, 2, 3}, rec}, {"T2", {0, 2, 3}, std::vector<float>(nrec * ny * nx, 2)}};
    const std::string path = write_cdf1(temp_path("teams.nc"), dims, vars, nrec);
    auto f = ClassicNetcdfFile::open(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(f.ok()) << f.error().display();
    for (int team : kTeams) {
        FixedReadTeam fixed(team);
        SCOPED_TRACE("team " + std::to_string(team));
        for (uint32_t t = 0; t < nrec; ++t) {
            // The same record is read through both the double and the float path, and each must
            // match the written floats exactly.
            auto d = (*f)->read_f64_slice("T", t);
            auto s = (*f)->read_f32_slice("T", t);
            ASSERT_TRUE(d.ok() && s.ok());
            ASSERT_EQ(d->size(), n);
            ASSERT_EQ(s->size(), n);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ((*d)[i], static_cast<double>(rec[t * n + i])) << "t " << t << " element " << i;
                ASSERT_EQ((*s)[i], rec[t * n + i]) << "t " << t << " element " << i;
            }
        }
        // FIX has no Time dimension, yet slice 0 must still return all n elements.
        auto d = (*f)->read_f64_slice("FIX", 0);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d->size(), n);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ((*d)[i], static_cast<double>(fix[i])) << "element " << i;
    }
}

// Every sliced fixture dataset (deflated, shuffled, checksummed, partly unwritten chunks...)
// read a time at a time under each team equals h5py.
TEST(ReadTeams, Hdf5SlicesEqualH5py) {
    HDF5_NEED_FIXTURES();
    std::ifstream in(hdf5_test::fixture_dir() + "/manifest.tsv");
    std::map<std::string, std::unique_ptr<Hdf5File>> files;
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::size_t a = 0;
        // The line is split on tabs; the text after the last tab is pushed separately below.
        for (std::size_t b; (b = line.find('\t', a)) != std::string::npos; a = b + 1) col.push_back(line.substr(a, b - a));
        col.push_back(line.substr(a));
        // Column 0 is the file, 1 the dataset, 2 its comma-separated shape, 3 a flag where only
        // "1" rows are checked, and 5 the file of expected doubles.
        if (col.size() < 6 || col[3] != "1") continue;
        SCOPED_TRACE(col[0] + ":" + col[1].substr(0, 40));
        // Open files are cached by name, so a file with several datasets is opened once.
        auto& f = files[col[0]];
        if (!f) {
            auto r = Hdf5File::open(hdf5_test::fixture_dir() + "/" + col[0]);
            ASSERT_TRUE(r.ok()) << r.error().display();
            f = std::move(*r);
        }
        auto raw = hdf5_test::slurp(hdf5_test::fixture_dir() + "/" + col[5]);
        std::vector<double> want(raw.size() / 8);
        // The expected file is raw doubles in host byte order; any trailing bytes short of 8 are
        // ignored.
        std::memcpy(want.data(), raw.data(), want.size() * 8);
        // The leading dimension counts the times: a shape of "4,10,20" gives nt = 4.
        const std::size_t nt = std::stoull(col[2].substr(0, col[2].find(',')));
        // The max with 1 avoids dividing by zero when nt is 0, in which case the time loop does
        // not run at all.
        const std::size_t slab = want.size() / std::max<std::size_t>(nt, 1);
        for (int team : kTeams) {
            FixedReadTeam fixed(team);
            for (std::size_t t = 0; t < nt; ++t) {
                auto s = f->read_f64_slice(col[1], t);
                ASSERT_TRUE(s.ok()) << s.error().display();
                ASSERT_EQ(s->size(), slab);
                for (std::size_t i = 0; i < slab; ++i)
                    ASSERT_TRUE(same((*s)[i], want[t * slab + i])) << "team " << team << " t " << t << " element " << i;
            }
        }
        ++checked;
    }
    // Requiring more than ten checked datasets keeps a missing or empty manifest from passing
    // silently.
    EXPECT_GT(checked, 10);
}

// The NetCDF-4 path widens shuffled floats without unshuffling them first: every bit pattern
// (NaNs, infinities, subnormals included), runs of any length from any element on.
TEST(ReadTeams, ShuffledFloatsWidenAsTheirUnshuffledValues) {
    // Four byte planes of 1000 bytes each: plane k holds byte k of every float, so element e is
    // spread over planes[e], planes[1000 + e], planes[2000 + e] and planes[3000 + e].
    const std::size_t plane = 1000;
    std::vector<std::uint8_t> planes(4 * plane);
    std::mt19937 rng(5);
    // Random bytes reach every kind of bit pattern, including NaNs, infinities and subnormals.
    for (auto& b : planes) b = static_cast<std::uint8_t>(rng());
    for (std::size_t first : {0, 1, 13, 500}) {
        for (std::size_t n : {0, 1, 15, 16, 17, 100, 487}) {
            // One extra slot preset to -1.0 sits after the run and catches writes past its end.
            std::vector<double> got(n + 1, -1.0);
            simd::le_shuffled_f32_to_f64(planes.data(), plane, first, got.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t e = first + i;
                // The low bytes promote to int, and shifts of 8 and 16 fit in it; the top byte is
                // cast to uint32_t first because 255 << 24 would overflow int.
                const std::uint32_t u = planes[e] | planes[plane + e] << 8 | planes[2 * plane + e] << 16 |
                                        static_cast<std::uint32_t>(planes[3 * plane + e]) << 24;
                const double want = static_cast<double>(std::bit_cast<float>(u));
                // Bytes are compared rather than values, so NaN payloads must match exactly too.
                ASSERT_EQ(std::memcmp(&got[i], &want, 8), 0) << "first " << first << " n " << n << " i " << i;
            }
            EXPECT_EQ(got[n], -1.0) << "wrote past the run";
        }
    }
}
