// RIP's pseudoadiabat lookup table: temperature by theta-e and pressure.
// The table is carried in the program as packed base64 text and decoded once
// per process on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace wrf::met {

inline constexpr std::size_t kPsadiN = 150;

struct PseudoadiabatTable {
    std::array<double, kPsadiN> thte{};  // K, increasing
    std::array<double, kPsadiN> prs{};   // hPa, decreasing (1100 .. 40)
    std::vector<double> temps;           // K, [theta-e j][pressure i]; > 1e9 marks missing
    double at(std::size_t j, std::size_t i) const { return temps[j * kPsadiN + i]; }
};

// Reads unsigned LEB128 varints (at most 10 bytes) from a byte string.
class VarintCursor {
public:
    explicit VarintCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::uint64_t> read_uvar();
    Result<std::int64_t> read_zigzag();
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Standard-alphabet base64; whitespace is skipped.
Result<std::vector<std::uint8_t>> decode_pseudoadiabat_base64(std::string_view text);
// n fixed-point values: the first plain, then running zigzag deltas.
Result<std::vector<double>> decode_delta_series(VarintCursor& cur, std::size_t n);
// The whole packed table, checked for header, shape and exact consumption.
Result<PseudoadiabatTable> decode_lookup_table(std::string_view base64_text);

// The packed text compiled into the program.
std::string_view packed_pseudoadiabat_text();

// The process-wide decoded table, or the decoding error text.
struct PseudoadiabatCell {
    std::optional<PseudoadiabatTable> table;
    std::string error;
};
const PseudoadiabatCell& pseudoadiabat_cell();

// Temperature (K) on the pseudoadiabat of theta-e thte (K) at p (hPa):
// bilinear in the table, dry formula at or above the table's top pressure.
Result<double> pseudoadiabat_temperature(const PseudoadiabatTable& tab, double thte, double p);

// The same lookup in steps, for a parcel that keeps its theta-e while the
// pressure falls: the theta-e cell once, then the pressure cell by walking up
// from the previous one. Both give the cells of the bisection above.
std::size_t theta_e_cell(const PseudoadiabatTable& tab, double thte);
std::size_t pressure_cell_from(const PseudoadiabatTable& tab, double p, std::size_t start);
// p above the table's top pressure; j, i from the two functions above.
Result<double> pseudoadiabat_in_cell(const PseudoadiabatTable& tab, std::size_t j, std::size_t i, double thte,
                                     double p);

}  // namespace wrf::met
