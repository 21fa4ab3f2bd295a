/*
 * Turns the built-in pseudoadiabat lookup text into a table and reads temperatures from it. The
 * text is base64-decoded, checked for an 8-byte "RIPCAPE1" header, then read through a
 * VarintCursor as two delta-coded axes followed by kPsadiN rows rebuilt from third differences;
 * any leftover byte fails. pseudoadiabat_cell decodes once and keeps either the table or the error
 * message for every later caller. Lookups pick a theta-e cell by bisection and a pressure cell by
 * bisection or a forward walk, then interpolate bilinearly; pressures at or above the table's top
 * use the dry formula instead.
 */
#include "core/met/rip_table.hpp"
#include "core/constants.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/format.hpp"

namespace wrf::met {

namespace {

constexpr char kPacked[] =
#include "core/met/psadilookup_packed.inc"
    ;

// Every stored value is an integer in units of 1e-5, so a raw 1234567 decodes to 12.34567.
constexpr double kFixedScale = 100000.0;  // five decimals
// Table entries above this mark missing data; pseudoadiabat_in_cell refuses any cell touching one.
constexpr double kMissingAbove = 1e9;
constexpr double kRdOverCp = constants::kRdWrf / constants::kCpWrf;

WrfError fail(const char* msg) { return WrfError::compute(msg); }

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool base64_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Little-endian base-128: each byte gives its low 7 bits, and a set high bit means another byte
// follows; e.g. 0x96 0x01 gives 0x16 + (1 << 7) = 150.
Result<std::uint64_t> VarintCursor::read_uvar() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= bytes_.size()) return fail("truncated pseudoadiabat varint");
        const std::uint8_t b = bytes_[pos_++];
        // The tenth byte carries only bit 63.
        if (i == 9 && b > 1) return fail("pseudoadiabat varint overflow");
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return fail("pseudoadiabat varint overflow");  // unreachable: the tenth byte is 0 or 1
}

Result<std::int64_t> VarintCursor::read_zigzag() {
    WRF_TRY(const std::uint64_t u, read_uvar());
    // Zigzag decoding: even u maps to u/2 and odd u to -(u+1)/2, so 4 → 2, 1 → -1, 3 → -2.
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<std::vector<std::uint8_t>> decode_pseudoadiabat_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Four base64 characters carry three bytes; the extra 3 covers a final partial group.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : text) {
        // Whitespace is skipped anywhere; after a '=' only more '=' or whitespace may follow.
        if (base64_space(c)) continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) return fail("invalid character in pseudoadiabat base64");
        if (padded) return fail("invalid data after pseudoadiabat base64 padding");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Once 8 or more bits are pending, the top byte is emitted and only the leftover low bits
        // stay in acc.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits from a final partial group must be zero or the text is rejected.
    if (acc != 0) return fail("non-zero trailing bits in pseudoadiabat base64");
    return out;
}

Result<std::vector<double>> decode_delta_series(VarintCursor& cur, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    if (n == 0) return out;
    WRF_TRY(const std::uint64_t first, cur.read_uvar());
    // The first value is unsigned and must fit int64; later ones are signed steps added to it.
    if (first > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("pseudoadiabat grid delta overflow");
    std::int64_t x = static_cast<std::int64_t>(first);
    out.push_back(static_cast<double>(x) / kFixedScale);
    for (std::size_t k = 1; k < n; ++k) {
        WRF_TRY(const std::int64_t d, cur.read_zigzag());
        if (__builtin_add_overflow(x, d, &x)) return fail("pseudoadiabat grid delta overflow");
        out.push_back(static_cast<double>(x) / kFixedScale);
    }
    return out;
}

namespace {

// One table row: x0, then first, second and running third differences. An
// overflow is named after the difference being applied.
Status decode_row(VarintCursor& cur, std::vector<double>& out) {
    WRF_TRY(const std::uint64_t first, cur.read_uvar());
    if (first > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("pseudoadiabat value overflow");
    // Example with raw integers 10, 12, 15, 19: x0 = 10, d1 = 2 gives 12, d2 = 1 makes d1 = 3 and
    // gives 15, d3 = 0 makes d1 = 4 and gives 19.
    std::int64_t x = static_cast<std::int64_t>(first);
    out.push_back(static_cast<double>(x) / kFixedScale);
    WRF_TRY(std::int64_t d1, cur.read_zigzag());
    if (__builtin_add_overflow(x, d1, &x)) return fail("pseudoadiabat first-difference overflow");
    out.push_back(static_cast<double>(x) / kFixedScale);
    WRF_TRY(std::int64_t d2, cur.read_zigzag());
    if (__builtin_add_overflow(d1, d2, &d1)) return fail("pseudoadiabat second-difference overflow");
    if (__builtin_add_overflow(x, d1, &x)) return fail("pseudoadiabat first-difference overflow");
    out.push_back(static_cast<double>(x) / kFixedScale);
    for (std::size_t k = 3; k < kPsadiN; ++k) {
        WRF_TRY(const std::int64_t d3, cur.read_zigzag());
        if (__builtin_add_overflow(d2, d3, &d2)) return fail("pseudoadiabat third-difference overflow");
        if (__builtin_add_overflow(d1, d2, &d1)) return fail("pseudoadiabat second-difference overflow");
        if (__builtin_add_overflow(x, d1, &x)) return fail("pseudoadiabat first-difference overflow");
        out.push_back(static_cast<double>(x) / kFixedScale);
    }
    return {};
}

}  // namespace

Result<PseudoadiabatTable> decode_lookup_table(std::string_view base64_text) {
    WRF_TRY(const auto bytes, decode_pseudoadiabat_base64(base64_text));
    // Bytes are rejected unless they begin with the 8-byte header.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "RIPCAPE1", 8) != 0)
        return fail("built-in pseudoadiabat table has an invalid header");
    VarintCursor cur(std::span<const std::uint8_t>(bytes).subspan(8));
    // Theta-e axis first, then the pressure axis, then kPsadiN rows of kPsadiN values in that
    // exact order.
    WRF_TRY(const auto thte, decode_delta_series(cur, kPsadiN));
    WRF_TRY(const auto prs, decode_delta_series(cur, kPsadiN));
    PseudoadiabatTable tab;
    tab.temps.reserve(kPsadiN * kPsadiN);
    for (std::size_t j = 0; j < kPsadiN; ++j) WRF_CHECK(decode_row(cur, tab.temps));
    // A stream with bytes left after the last row fails even if every row decoded.
    if (cur.remaining() != 0) return fail("built-in pseudoadiabat table has trailing bytes");
    if (thte.size() != kPsadiN || prs.size() != kPsadiN || tab.temps.size() != kPsadiN * kPsadiN)
        return fail("built-in pseudoadiabat table has an invalid shape");
    std::copy(thte.begin(), thte.end(), tab.thte.begin());
    std::copy(prs.begin(), prs.end(), tab.prs.begin());
    return tab;
}

// sizeof counts the string literal's terminating NUL, which is dropped here.
std::string_view packed_pseudoadiabat_text() { return {kPacked, sizeof kPacked - 1}; }

const PseudoadiabatCell& pseudoadiabat_cell() {
    // Function-local static: initialised once, thread-safely, read-only afterwards.
    static const PseudoadiabatCell cell = [] {
        PseudoadiabatCell c;
        auto r = decode_lookup_table(packed_pseudoadiabat_text());
        // On failure only the message is kept; callers must check error before using table.
        if (r.ok()) c.table = std::move(r).value();
        else c.error = r.error().msg;
        return c;
    }();
    return cell;
}

std::size_t theta_e_cell(const PseudoadiabatTable& tab, double thte) {
    // Bisection over cells 0..147; values beyond the axis land in its end cell.
    std::size_t lo = 0, hi = kPsadiN - 2;
    // Keeps tab.thte[lo] <= thte < tab.thte[hi] for values inside the axis; the loop ends when the
    // cell is one step wide.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        // Selects rather than branches: the comparison is a coin toss.
        const bool up = thte >= tab.thte[mid];
        lo = up ? mid : lo;
        hi = up ? hi : mid;
    }
    return lo;
}

std::size_t pressure_cell_from(const PseudoadiabatTable& tab, double p, std::size_t start) {
    // The last cell whose upper pressure is still >= p, at most 147. As p
    // falls the cell only moves up, so a parcel walks the axis once; a start
    // already past p begins again from the bottom.
    constexpr std::size_t kLastCell = kPsadiN - 3;  // 147, as the bisection's range
    std::size_t i = start <= kLastCell && tab.prs[start] >= p ? start : 0;
    while (i < kLastCell && tab.prs[i + 1] >= p) ++i;
    return i;
}

Result<double> pseudoadiabat_in_cell(const PseudoadiabatTable& tab, std::size_t j, std::size_t i, double thte,
                                     double p) {
    const double t00 = tab.at(j, i), t01 = tab.at(j, i + 1), t10 = tab.at(j + 1, i), t11 = tab.at(j + 1, i + 1);
    if (t00 > kMissingAbove || t01 > kMissingAbove || t10 > kMissingAbove || t11 > kMissingAbove)
        return WrfError::compute("pseudoadiabat lookup accessed missing data at " + fmt_f64(p) + " hPa, theta-e " +
                                 fmt_f64(thte) + " K");
    // Fractions inside the cell; a theta-e beyond the axis gives fj outside [0, 1], extrapolating
    // linearly from the end cell.
    const double fj = (thte - tab.thte[j]) / (tab.thte[j + 1] - tab.thte[j]);
    // Pressure falls along the axis, so with prs[i] = 1000, prs[i+1] = 990 and p = 995 this gives
    // fi = 0.5.
    const double fi = (tab.prs[i] - p) / (tab.prs[i] - tab.prs[i + 1]);
    const double gj = 1.0 - fj, gi = 1.0 - fi;
    // Term order and grouping as in RIP, so results agree to the last bit.
    const double t = gi * gj * t00 + fi * gj * t01 + gi * fj * t10 + fi * fj * t11;
    if (!std::isfinite(t))
        return WrfError::compute("non-finite pseudoadiabat temperature at " + fmt_f64(p) + " hPa, theta-e " +
                                 fmt_f64(thte) + " K");
    return t;
}

Result<double> pseudoadiabat_temperature(const PseudoadiabatTable& tab, double thte, double p) {
    // At or above the table's top pressure the parcel is treated as dry: thte * (p/1000)^(Rd/cp).
    if (p <= tab.prs[kPsadiN - 1]) return thte * std::pow(p / 1000.0, kRdOverCp);
    // Same pressure cell as pressure_cell_from from the bottom: the last index at most kPsadiN - 3
    // whose pressure is still >= p.
    std::size_t lo = 0, hi = kPsadiN - 2;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (tab.prs[mid] >= p) lo = mid;
        else hi = mid;
    }
    return pseudoadiabat_in_cell(tab, theta_e_cell(tab, thte), lo, thte, p);
}

}  // namespace wrf::met
