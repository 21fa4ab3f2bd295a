// The embedded pseudoadiabat table: its content against RIP's published file,
// the decoder on damaged input, and the lookup's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/met/rip_table.hpp"

using wrf::met::kPsadiN;
using wrf::met::PseudoadiabatTable;

namespace {

// Reports the decoder's error text as a test failure when the cell holds no table, then hands back
// the decoded table that every test here shares.
const PseudoadiabatTable& table() {
    const auto& cell = wrf::met::pseudoadiabat_cell();
    EXPECT_TRUE(cell.table.has_value()) << cell.error;
    return *cell.table;
}

// Scales to five decimal places and rounds to an integer, so 287.123456 becomes 28712346. Values
// that differ only below the fifth decimal then compare equal.
std::int64_t fixed5(double v) { return std::llround(v * 100000.0); }

// ---- a small encoder for damaged streams ----

void uvar(std::vector<std::uint8_t>& b, std::uint64_t u) {
    // Unsigned varint: seven bits per byte, lowest group first, high bit set while more bytes
    // follow. For example 300 becomes 0xAC 0x02. The do-while still writes one 0x00 byte for zero.
    do {
        std::uint8_t byte = u & 0x7F;
        u >>= 7;
        b.push_back(u ? byte | 0x80 : byte);
    } while (u);
}
void zz(std::vector<std::uint8_t>& b, std::int64_t v) {
    // Zigzag maps signed to unsigned so small magnitudes stay short: 0→0, -1→1, 1→2, -2→3. The
    // arithmetic shift by 63 gives all ones for negatives, which flips the shifted bits.
    uvar(b, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

// Standard base64 with '=' padding, used to turn hand-built byte streams into text the decoder
// accepts.
std::string b64(const std::vector<std::uint8_t>& bytes) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Whole three-byte groups become four characters each. The one or two bytes left over are
    // handled below with padding.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += A[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The eight-byte signature the decoder checks first. The damaged-input test breaks it by changing
// byte 7.
std::vector<std::uint8_t> header() { return {'R', 'I', 'P', 'C', 'A', 'P', 'E', '1'}; }

// Header and two flat axes: the rows follow.
std::vector<std::uint8_t> with_axes() {
    // Both axes start at 100 and have kPsadiN-1 zero deltas, so they decode without error and the
    // decoder goes on to the rows. That lets each case appended after this reach the row checks.
    auto b = header();
    for (int axis = 0; axis < 2; ++axis) {
        uvar(b, 100);
        for (std::size_t k = 1; k < kPsadiN; ++k) zz(b, 0);
    }
    return b;
}

// On failure this returns an empty vector, so later size checks fail instead of dereferencing an
// empty result.
std::vector<std::uint8_t> embedded_bytes() {
    auto r = wrf::met::decode_pseudoadiabat_base64(wrf::met::packed_pseudoadiabat_text());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<std::uint8_t>{};
}

}  // namespace

TEST(RipTable, EmbeddedTableMatchesRipFile) {
    const char* path = "/usr/share/ncarg/data/asc/psadilookup.dat";
    std::ifstream in(path);
    if (!in) GTEST_SKIP() << path << " not installed (apt-get install libncarg-data)";
    std::string line;
    // Skips the file's 14 text lines before the two grid sizes.
    for (int i = 0; i < 14; ++i) std::getline(in, line);
    int nthte = 0, nprs = 0;
    in >> nthte >> nprs;
    ASSERT_EQ(nthte, 150);
    ASSERT_EQ(nprs, 150);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    // The file holds the theta-e axis, then the pressure axis, then the 150×150 temperatures: 150
    // + 150 + 22500 = 22800 numbers.
    ASSERT_EQ(v.size(), 2 * kPsadiN + kPsadiN * kPsadiN);

    const auto& tab = table();
    std::size_t bad = 0, missing_file = 0, missing_ours = 0;
    for (std::size_t k = 0; k < kPsadiN; ++k) {
        bad += fixed5(tab.thte[k]) != fixed5(v[k]);
        bad += fixed5(tab.prs[k]) != fixed5(v[kPsadiN + k]);
    }
    for (std::size_t k = 0; k < kPsadiN * kPsadiN; ++k) {
        // Flat index k is taken in the same order in the file and in temps, so no reindexing is
        // needed.
        const double file = v[2 * kPsadiN + k], ours = tab.temps[k];
        missing_file += file > 1e9;
        missing_ours += ours > 1e9;
        // An entry counts as bad when only one side is above the 1e9 missing level, or when the
        // two differ at five decimals.
        if ((file > 1e9) != (ours > 1e9) || fixed5(file) != fixed5(ours)) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    // Both sides must mark exactly 40 entries as missing, not just the same positions.
    EXPECT_EQ(missing_file, 40u);
    EXPECT_EQ(missing_ours, 40u);
}

TEST(RipTable, DecodedShapeAndAxes) {
    const auto& tab = table();
    ASSERT_EQ(tab.temps.size(), kPsadiN * kPsadiN);
    EXPECT_EQ(tab.thte.front(), 200.0);
    EXPECT_EQ(tab.thte.back(), 687.9999);
    EXPECT_EQ(tab.prs.front(), 1100.0);
    EXPECT_EQ(tab.prs.back(), 40.0);
    for (std::size_t k = 1; k < kPsadiN; ++k) {
        EXPECT_GT(tab.thte[k], tab.thte[k - 1]);
        EXPECT_LT(tab.prs[k], tab.prs[k - 1]);
    }
    // These fix the size of the embedded text and of its decoded bytes, so any change to the
    // packed data shows up here.
    EXPECT_EQ(wrf::met::packed_pseudoadiabat_text().size(), 38889u);
    EXPECT_EQ(embedded_bytes().size(), 28864u);
}

TEST(RipTable, DamagedInputs) {
    auto good = embedded_bytes();
    auto plus_byte = good;
    plus_byte.push_back(0);
    auto cut = good;
    cut.resize(good.size() - 5);
    auto wrong_sig = good;
    // Byte 7 is the last signature character, so the length stays right while the signature itself
    // is wrong.
    wrong_sig[7] = '2';

    // Nine 0xFF bytes carry 63 bits and keep going. The tenth byte, 0x02, would set bit 64, which
    // does not fit in 64 bits.
    auto varint_overflow = header();
    for (int i = 0; i < 9; ++i) varint_overflow.push_back(0xFF);
    varint_overflow.push_back(0x02);
    auto axis_first_too_big = header();
    // 2^63 is one above the int64 maximum, so an axis start this large cannot be held as a signed
    // value.
    uvar(axis_first_too_big, std::uint64_t{1} << 63);
    auto axis_delta_overflow = header();
    // The start is exactly the int64 maximum, so the first +1 delta overflows.
    uvar(axis_delta_overflow, std::numeric_limits<std::int64_t>::max());
    zz(axis_delta_overflow, 1);
    auto row_first_too_big = with_axes();
    uvar(row_first_too_big, std::uint64_t{1} << 63);
    // The difference cases each push one running sum to the int64 maximum. The next level then
    // adds 1, which names the level that overflows.
    auto first_diff = with_axes();
    uvar(first_diff, std::numeric_limits<std::int64_t>::max());
    zz(first_diff, 1);
    auto second_diff = with_axes();
    uvar(second_diff, 0);
    zz(second_diff, std::numeric_limits<std::int64_t>::max());
    zz(second_diff, 1);
    auto third_diff = with_axes();
    uvar(third_diff, 0);
    zz(third_diff, 0);
    zz(third_diff, std::numeric_limits<std::int64_t>::max());
    zz(third_diff, 1);

    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"bad character", "UklQ*0FQ", "invalid character in pseudoadiabat base64"},
        {"data after padding", "UQ==UQ==", "invalid data after pseudoadiabat base64 padding"},
        {"non-zero trailing bits", "UR==", "non-zero trailing bits in pseudoadiabat base64"},
        {"short header", b64({'R', 'I', 'P'}), "built-in pseudoadiabat table has an invalid header"},
        {"wrong signature", b64(wrong_sig), "built-in pseudoadiabat table has an invalid header"},
        {"empty", "", "built-in pseudoadiabat table has an invalid header"},
        {"trailing byte", b64(plus_byte), "built-in pseudoadiabat table has trailing bytes"},
        {"truncated table", b64(cut), "truncated pseudoadiabat varint"},
        {"varint overflow", b64(varint_overflow), "pseudoadiabat varint overflow"},
        {"axis start overflow", b64(axis_first_too_big), "pseudoadiabat grid delta overflow"},
        {"axis delta overflow", b64(axis_delta_overflow), "pseudoadiabat grid delta overflow"},
        {"row start overflow", b64(row_first_too_big), "pseudoadiabat value overflow"},
        {"first difference", b64(first_diff), "pseudoadiabat first-difference overflow"},
        {"second difference", b64(second_diff), "pseudoadiabat second-difference overflow"},
        {"third difference", b64(third_diff), "pseudoadiabat third-difference overflow"},
    };
    // decode_lookup_table takes the base64 text itself, so text errors and table errors come
    // through one call. Every failure must carry the Compute kind.
    for (const auto& c : cases) {
        auto r = wrf::met::decode_lookup_table(c.text);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().msg, c.message) << c.name;
        EXPECT_EQ(r.error().kind, wrf::ErrKind::Compute) << c.name;
    }
}

TEST(RipTable, Base64SkipsWhitespaceAndRoundTrips) {
    auto good = embedded_bytes();
    std::string spaced;
    const std::string plain = b64(good);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        spaced += plain[i];
        // A space, tab, carriage return, form feed or newline, picked by i % 5, follows every
        // seventh character. For i = 0, 7, 14, 21, 28 that gives ' ', '\r', '\n', '\t', '\f'.
        if (i % 7 == 0) spaced += " \t\r\f\n"[i % 5];
    }
    auto r = wrf::met::decode_lookup_table(spaced);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    // Equal temperatures show that the test's own b64 rebuilds text the decoder reads back to the
    // same table.
    EXPECT_EQ(r->temps, table().temps);
}

TEST(RipTable, LookupEdges) {
    const auto& tab = table();
    // R/cp, the Poisson exponent (about 0.2857) used by the dry formula checked below.
    const double gamma = 287.0 / 1004.5;

    // At and above the table's top pressure the dry formula applies, even
    // where the table would be missing.
    PseudoadiabatTable hole = tab;
    // Every entry is set above the 1e9 missing level, so any read of the table at these pressures
    // would fail.
    std::fill(hole.temps.begin(), hole.temps.end(), 8999999000.0);
    for (double p : {40.0, 30.0, 5.0}) {
        auto r = wrf::met::pseudoadiabat_temperature(hole, 350.0, p);
        ASSERT_TRUE(r.ok()) << p;
        // Exact equality: the lookup must evaluate this very expression for p ≤ 40 hPa.
        EXPECT_EQ(*r, 350.0 * std::pow(p / 1000.0, gamma));
    }
    // 40.001 hPa is below the table's top, so the table is read and the filled entries make it
    // fail.
    EXPECT_FALSE(wrf::met::pseudoadiabat_temperature(hole, 350.0, 40.001).ok());

    // A theta-e in the last interval is extrapolated from the cell at 147.
    const double th = 0.5 * (tab.thte[148] + tab.thte[149]), p = 500.0;
    std::size_t i = 0;
    while (tab.prs[i + 1] >= p) ++i;
    // The weight is measured over the 147–148 interval, so a value past thte[148] gives fj > 1.
    // This is linear extrapolation from that cell rather than a lookup in the last one.
    const double fj = (th - tab.thte[147]) / (tab.thte[148] - tab.thte[147]);
    const double fi = (tab.prs[i] - p) / (tab.prs[i] - tab.prs[i + 1]);
    EXPECT_GT(fj, 1.0);
    // Bilinear blend of the four corners of cell (147, i), with weights fi along pressure and fj
    // along theta-e.
    const double expect = (1 - fi) * (1 - fj) * tab.at(147, i) + fi * (1 - fj) * tab.at(147, i + 1) +
                          (1 - fi) * fj * tab.at(148, i) + fi * fj * tab.at(148, i + 1);
    auto r = wrf::met::pseudoadiabat_temperature(tab, th, p);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(*r, expect);
    // Beyond both axes: still a value, from the end cells.
    EXPECT_TRUE(wrf::met::pseudoadiabat_temperature(tab, 150.0, 1200.0).ok());
    EXPECT_TRUE(wrf::met::pseudoadiabat_temperature(tab, 800.0, 45.0).ok());

    // Missing entries at high theta-e and high pressure.
    auto miss = wrf::met::pseudoadiabat_temperature(tab, 680.0, 1050.0);
    ASSERT_FALSE(miss.ok());
    // The message prints the requested pressure and theta-e, not the grid values.
    EXPECT_EQ(miss.error().msg, "pseudoadiabat lookup accessed missing data at 1050 hPa, theta-e 680 K");

    // A grid node returns the table value.
    auto node = wrf::met::pseudoadiabat_temperature(tab, tab.thte[60], tab.prs[30]);
    ASSERT_TRUE(node.ok());
    // At a node fi = fj = 0, so only the corner at(60, 30) contributes.
    EXPECT_DOUBLE_EQ(*node, tab.at(60, 30));
}

TEST(RipTable, StepwiseCellsAgreeWithBisection) {
    const auto& tab = table();
    std::size_t i = 0;
    // Falling pressure walks up from the last cell; a rise starts over.
    for (double p : {1150.0, 1100.0, 1099.0, 900.0, 512.3, 300.0, 300.0, 700.0, 41.0, 40.5}) {
        // The previous cell is the starting hint. The sequence starts below the axis, repeats 300,
        // rises to 700 to force a restart, and ends just above the 40 hPa top.
        i = wrf::met::pressure_cell_from(tab, p, i);
        // 199 and 687.99995 lie just outside the theta-e axis ends, 200 and 687.9999.
        for (double th : {199.0, 300.0, 451.25, 687.99995}) {
            auto a = wrf::met::pseudoadiabat_temperature(tab, th, p);
            auto b = wrf::met::pseudoadiabat_in_cell(tab, wrf::met::theta_e_cell(tab, th), i, th, p);
            // Both routes must agree on failure as well as on the exact value.
            ASSERT_EQ(a.ok(), b.ok()) << p << " " << th;
            if (a.ok()) EXPECT_EQ(*a, *b) << p << " " << th;
        }
    }
}
