// Damaged files made from valid fixtures: each gives a clear NetCDF error,
// never a crash, a hang or a huge allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/io/hdf5/chunk_index.hpp"
#include "core/io/hdf5/dataset.hpp"
#include "core/io/hdf5/group.hpp"
#include "core/io/hdf5/hdf5_file.hpp"
#include "core/io/hdf5/object_header.hpp"
#include "core/io/hdf5/superblock.hpp"
#include "test_hdf5_util.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace h5 = wrf::h5;

h5::FileView view(const Bytes& b) { return h5::FileView{b.data(), b.size()}; }

// Object header address of a root-group member.
std::uint64_t object_addr(const Bytes& b, const std::string& name) {
    // Reads the superblock, then the root object header, then the root's links; the superblock's
    // scratch data is passed only when it has some, otherwise a null pointer.
    auto f = view(b);
    auto sb = h5::read_superblock(f);
    auto root = h5::read_object_header(f, sb->root);
    auto links = h5::read_group_links(f, *root, sb->has_scratch ? &sb->scratch : nullptr);
    for (const auto& l : *links)
        if (l.name == name) return l.address;
    // Records a test failure but still returns, so the caller continues with address 0.
    ADD_FAILURE() << "no member " << name;
    return 0;
}

// File offset of the data of the first message of `type` in a member's header.
std::size_t message_offset(const Bytes& b, const std::string& name, std::uint16_t type) {
    // Subtracting the buffer's base from a message's data pointer gives a file offset, so this
    // relies on parsed messages pointing into the bytes of `b`.
    auto f = view(b);
    auto oh = h5::read_object_header(f, object_addr(b, name));
    for (const auto& m : oh->messages)
        if (m.type == type) return static_cast<std::size_t>(m.data - b.data());
    ADD_FAILURE() << "no message " << type << " in " << name;
    return 0;
}

// The first stored chunk of a dataset.
h5::ChunkRecord first_chunk(const Bytes& b, const std::string& name) {
    auto f = view(b);
    // The callback answers nullptr for every address it is asked about.
    auto info = h5::describe_dataset(f, object_addr(b, name), [](std::uint64_t) { return nullptr; });
    h5::ChunkGeometry g{info->dims, info->maxdims, info->layout.chunk, info->type.size, !info->filters.empty()};
    // Multiplying by every chunk extent turns chunk_bytes into the byte size of one whole chunk;
    // for example, extents {2, 3, 4} multiply it by 24.
    for (auto c : g.chunk) g.chunk_bytes *= c;
    auto recs = h5::collect_chunks(f, info->layout, g);
    // Throws std::out_of_range when the dataset has no stored chunk.
    return recs->at(0);
}

// Compares exactly four bytes of `sig`; `from` lets a caller skip past an earlier match. When
// nothing matches, the failure is recorded and the result equals b.size().
std::size_t find(const Bytes& b, const char* sig, std::size_t from = 0) {
    auto it = std::search(b.begin() + from, b.end(), sig, sig + 4);
    EXPECT_NE(it, b.end()) << sig;
    return static_cast<std::size_t>(it - b.begin());
}

// Copies the eight bytes of `v` in host byte order.
void put64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Re-seals the checksum after [at, at + n): the damage then reaches the checks behind it.
void seal(Bytes& b, std::size_t at, std::size_t n) {
    // Computes lookup3 over the damaged span and stores it in the four bytes right after it, so
    // the reader accepts that checksum and the damage reaches the checks further on.
    const std::uint32_t sum = h5::lookup3(b.data() + at, n);
    std::memcpy(b.data() + at + n, &sum, 4);
}

void seal_object_header(Bytes& b, std::size_t addr) {
    const std::uint8_t flags = b[addr + 5];
    // Starts after the six fixed bytes, then skips a 16-byte field when flag bit 0x20 is set and a
    // 4-byte field when bit 0x10 is set.
    const std::size_t pos = addr + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    // The low two flag bits choose a width of 1, 2, 4 or 8 bytes for the size field at `pos`.
    const unsigned w = 1u << (flags & 3);
    // The sealed span runs from `addr` through the size field plus the size it holds. For example,
    // flags 0x02 give w = 4 and pos = addr + 6, and a stored size of 200 seals 6 + 4 + 200 = 210
    // bytes.
    seal(b, addr, pos + w + h5::le_n(b.data() + pos, w) - addr);
}

// Opens the bytes and reads every dataset; returns every error message met.
std::vector<std::string> exercise(Bytes bytes) {
    std::vector<std::string> errs;
    // Every error met must be of kind NetCdf or AttrType and must carry a message; the caller
    // checks only whether one message contains its fragment.
    auto note = [&](const wrf::WrfError& e) {
        EXPECT_TRUE(e.kind == wrf::ErrKind::NetCdf || e.kind == wrf::ErrKind::AttrType) << e.debug();
        EXPECT_FALSE(e.msg.empty());
        errs.push_back(e.msg);
    };
    auto f = wrf::Hdf5File::from_bytes(std::move(bytes));
    // If opening fails, nothing else can be read, so that single error is the whole result.
    if (!f.ok()) {
        note(f.error());
        return errs;
    }
    for (const auto& name : (*f)->dataset_names()) {
        auto s = (*f)->dataset_shape(name);
        // A dataset whose shape cannot be read is not read further; the other datasets are still
        // tried.
        if (!s.ok()) {
            note(s.error());
            continue;
        }
        // Both the f64 slice read and the raw u8 read are tried, so damage can be met through
        // either path.
        auto r = (*f)->read_f64_slice(name, 0);
        if (!r.ok()) note(r.error());
        auto u = (*f)->read_u8(name);
        if (!u.ok()) note(u.error());
    }
    for (const char* a : {"DX", "TEXT", "BIG"}) {
        auto v = (*f)->global_attr_f64(a);
        // A missing attribute is expected in some fixtures, so AttrNotFound is not counted as an
        // error.
        if (!v.ok() && v.error().kind != wrf::ErrKind::AttrNotFound) note(v.error());
    }
    return errs;
}

struct Damage {
    const char* label;
    const char* file;
    std::function<void(Bytes&)> apply;
    const char* expect;  // a fragment of some error message
};

TEST(Hdf5Damaged, EachDamageGivesAClearError) {
    HDF5_NEED_FIXTURES();
    // Each row names the fixture to damage, the edit to its bytes, and a fragment that at least
    // one error message must contain.
    const std::vector<Damage> table = {
        {"bad signature", "layouts_latest.h5", [](Bytes& b) { b[1] = 'X'; }, "Not an HDF5 file"},
        {"4-byte offsets", "layouts_earliest.h5", [](Bytes& b) { b[13] = 4; },
         "Unsupported offset_size=4 length_size=8"},
        {"superblock version 9", "layouts_latest.h5", [](Bytes& b) { b[8] = 9; }, "Unsupported superblock version 9"},
        {"root header signature", "layouts_latest.h5",
         [](Bytes& b) { b[wrf::le64(b.data() + 36)] = 0x58; }, "Unsupported object header version 88"},
        {"continuation loop", "layouts_earliest.h5",
         [](Bytes& b) {
             // The root's first message becomes a continuation back to its own messages.
             const std::uint64_t root = wrf::le64(b.data() + 64);
             // The root's first message is taken to start 16 bytes past the root header's address.
             const std::size_t m = root + 16;
             b[m] = 0x10;
             b[m + 1] = 0;
             // The message's size field must allow at least 16 bytes, so that the address and
             // length written below fit inside it.
             ASSERT_GE(wrf::le16(b.data() + m + 2), 16);
             // Points the continuation back at the same message, and takes the length from the
             // four bytes at root + 8.
             put64(b, m + 8, root + 16);
             put64(b, m + 16, wrf::le32(b.data() + root + 8));
         },
         "continuation loop"},
        {"B-tree node pointing at itself", "layouts_earliest.h5",
         [](Bytes& b) {
             // Searches again from after the first "TREE" match to reach the dataset's tree.
             const std::size_t t = find(b, "TREE", find(b, "TREE") + 4);  // past the root group's tree
             b[t + 5] = 1;                                                 // claims to be internal
             const std::size_t key = 8 + 8 * 4;                            // rank-3 chunk key
             // Writes the node's own address as its first child, just past one key of 8 + 8 * 4 =
             // 40 bytes.
             put64(b, t + 24 + key, t);
         },
         "cycle"},
        {"dataspace of 2^40 elements", "layouts_latest.h5",
         [](Bytes& b) {
             // Writes a 2^40 extent into the dataspace message (type 1); the reseal below lets the
             // reader get past the checksum to the size check.
             put64(b, message_offset(b, "contiguous", 1) + 4, std::uint64_t{1} << 40);
             seal_object_header(b, object_addr(b, "contiguous"));
         },
         "exceed"},
        {"contiguous storage past the end", "layouts_latest.h5",
         [](Bytes& b) {
             // Sets the contiguous address (layout message, type 8) to 16 bytes before the end, so
             // the data starts inside the file but its size runs past the end.
             put64(b, message_offset(b, "contiguous", 8) + 2, b.size() - 16);
             seal_object_header(b, object_addr(b, "contiguous"));
         },
         "runs past the end of the file"},
        {"corrupt deflate stream", "layouts_latest.h5",
         [](Bytes& b) {
             auto c = first_chunk(b, "farray_deflate");
             // XORs every third byte of the chunk, starting at its third byte, so the stream no
             // longer inflates.
             for (std::size_t i = 2; i < c.size; i += 3) b[c.address + i] ^= 0x5A;
         },
         "corrupt deflate stream"},
        {"wrong Fletcher-32 checksum", "layouts_latest.h5",
         [](Bytes& b) { b[first_chunk(b, "fletcher").address + 3] ^= 1; }, "Fletcher-32 checksum mismatch"},
        {"unsupported filter (zstd)", "layouts_latest.h5",
         [](Bytes& b) {
             const std::size_t m = message_offset(b, "farray_deflate", 0x0B);
             // The edit below assumes a version 2 filter pipeline message.
             ASSERT_EQ(b[m], 2);
             // Version 2 descriptions of IDs >= 256 carry a name length: use an ID-1 slot layout-compatible swap.
             b[m + 2] = 4;  // deflate -> szip
             seal_object_header(b, object_addr(b, "farray_deflate"));
         },
         "filter 4 (szip) is not supported"},
        {"fractal heap signature", "layouts_latest.h5", [](Bytes& b) { b[find(b, "FRHP")] = 'X'; }, "Expected FRHP"},
        {"fractal heap doubling table", "layouts_latest.h5",
         [](Bytes& b) {
             // The checksum is then resealed over 142 bytes, so the doubling table check is
             // reached instead of the checksum check.
             b[find(b, "FRHP") + 110] = 3;
             seal(b, find(b, "FRHP"), 142);
         },
         "invalid doubling table"},
        {"v2 B-tree signature", "layouts_latest.h5", [](Bytes& b) { b[find(b, "BTHD")] = 'X'; }, "Expected BTHD"},
        {"v2 B-tree record count", "layouts_latest.h5",
         [](Bytes& b) {
             const std::size_t h = find(b, "BTHD");
             // Setting both bytes to 0xFF makes the record count 65535, the number the expected
             // message quotes.
             b[h + 24] = 0xFF;
             b[h + 25] = 0xFF;
             seal(b, h, 34);
         },
         "claims 65535 records"},
        {"fixed array signature", "layouts_latest.h5", [](Bytes& b) { b[find(b, "FAHD")] = 'X'; }, "Expected FAHD"},
        {"fixed array data block", "layouts_latest.h5", [](Bytes& b) { b[find(b, "FADB")] = 'X'; }, "Expected FADB"},
        {"extensible array signature", "layouts_latest.h5", [](Bytes& b) { b[find(b, "EAHD")] = 'X'; },
         "Expected EAHD"},
        {"extensible array index block", "layouts_latest.h5", [](Bytes& b) { b[find(b, "EAIB")] = 'X'; },
         "Expected EAIB"},
        {"superblock checksum", "layouts_latest.h5", [](Bytes& b) { b[20] ^= 1; },
         "metadata checksum mismatch in the superblock at 0x0"},
        {"object header checksum", "layouts_latest.h5",
         [](Bytes& b) { b[message_offset(b, "contiguous", 1) + 4] ^= 1; },
         "metadata checksum mismatch in the object header"},
        {"v2 B-tree header checksum", "layouts_latest.h5", [](Bytes& b) { b[find(b, "BTHD") + 6] ^= 1; },
         "metadata checksum mismatch in the v2 B-tree header"},
        {"fixed array header checksum", "layouts_latest.h5", [](Bytes& b) { b[find(b, "FAHD") + 8] ^= 1; },
         "metadata checksum mismatch in the fixed array header"},
        {"extensible array header checksum", "layouts_latest.h5", [](Bytes& b) { b[find(b, "EAHD") + 12] ^= 1; },
         "metadata checksum mismatch in the extensible array header"},
        {"local heap signature", "layouts_earliest.h5", [](Bytes& b) { b[find(b, "HEAP")] = 'X'; }, "Expected HEAP"},
        {"symbol node signature", "layouts_earliest.h5", [](Bytes& b) { b[find(b, "SNOD")] = 'X'; }, "Expected SNOD"},
    };
    // Each case starts from a fresh copy of the fixture, so one damage never leaks into the next.
    for (const auto& d : table) {
        SCOPED_TRACE(d.label);
        Bytes b = hdf5_test::slurp(hdf5_test::fixture_dir() + "/" + d.file);
        ASSERT_FALSE(b.empty());
        d.apply(b);
        auto errs = exercise(std::move(b));
        ASSERT_FALSE(errs.empty());
        const bool found = std::any_of(errs.begin(), errs.end(),
                                       [&](const std::string& e) { return e.find(d.expect) != std::string::npos; });
        // Only the first error is printed on failure, though any error may match.
        EXPECT_TRUE(found) << "first error: " << errs.front();
    }
}

// Truncated at many offsets: every failure is a NetCDF error, nothing crashes.
TEST(Hdf5Damaged, TruncatedFiles) {
    HDF5_NEED_FIXTURES();
    for (const char* file : {"layouts_earliest.h5", "layouts_latest.h5", "wrf_nc4.nc"}) {
        SCOPED_TRACE(file);
        const Bytes full = hdf5_test::slurp(hdf5_test::fixture_dir() + "/" + file);
        std::size_t failures = 0, cuts = 0;
        // The step is 1 + size / 97, which gives about 97 cuts. For example, a 10000-byte file
        // steps by 104 and cuts at 0, 104, ..., 9984, which is 97 cuts; the first cut is the empty
        // file.
        for (std::size_t cut = 0; cut < full.size(); cut += 1 + full.size() / 97) {
            ++cuts;
            auto errs = exercise(Bytes(full.begin(), full.begin() + cut));
            failures += !errs.empty();
        }
        // Every cut must give at least one error, because no prefix of a fixture holds all of its
        // data.
        EXPECT_EQ(failures, cuts);  // the data runs to the end of every fixture
    }
}

// Crash and hang inputs found by fuzzing stay here as regression cases.
TEST(Hdf5Damaged, FuzzRegressions) {
    // The directory is found relative to this source file's path, not the working directory.
    const std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../fuzz/regressions";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no fuzz regressions directory";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        // The errors are ignored; each input must only return without crashing or hanging.
        exercise(hdf5_test::slurp(e.path().string()));
    }
}

}  // namespace
