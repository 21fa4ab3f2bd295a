// Entraining CAPE on the grid: ECAPE, NCAPE and the entraining parcel's
// CAPE, CIN, LFC and EL (m AGL) of every column, from one computation kept
// in the file's per-time cache, so the six rows (and the composites built
// on them) lift every column once per option set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

// The six planes ECAPE, NCAPE, CAPE, CIN, LFC, EL (ny*nx each), held by
// reference to one shared array of 6*ny*nx values.
struct EcapeFields {
    static constexpr std::size_t kPlanes = 6;
    Field data;
    std::size_t ncol = 0;

    std::span<const double> plane(std::size_t i) const { return {data->data() + i * ncol, ncol}; }
    std::span<const double> ecape() const { return plane(0); }
    std::span<const double> ncape() const { return plane(1); }
    std::span<const double> cape() const { return plane(2); }
    std::span<const double> cin() const { return plane(3); }
    std::span<const double> lfc() const { return plane(4); }
    std::span<const double> el() const { return plane(5); }
};

// Validates the options and returns the planes for time t, from the cache
// when it holds them. Failed columns are zero, or with ecape_strict an error.
Result<EcapeFields> compute_ecape_fields(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// "ecape_stack_{parcel}_{motion}_{rate}_{pseudo}_{lake}_{vector}_{strict}";
// nothing for a per-column storm motion, which is never cached. The options
// must have passed the checks of compute_ecape_fields.
std::optional<std::string> ecape_cache_key(const ComputeOpts& o);

// Times compute_ecape_fields has lifted the columns (not served from the
// cache) in this process.
std::uint64_t ecape_fields_computed();

// Registry rows.
Result<std::vector<double>> compute_ecape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ncape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_cin(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_lfc(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_el(const WrfFile& f, std::size_t t, const ComputeOpts& o);

}  // namespace wrf
