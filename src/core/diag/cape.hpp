// CAPE family on the grid: surface-based, mixed-layer and most-unstable CAPE,
// CIN, LCL, LFC and EL heights, layer-limited and custom-parcel CAPE, 3-D
// CAPE, the effective inflow layer and the most-unstable mixing ratio.
//
// The CAPE stacks, the effective-layer grid and the mixing-ratio grid are kept
// in the file's per-time cache, so a chain of requests at one time (and the
// composites built on them) lift every column once per parcel and option set.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

// Registry entries.
Result<std::vector<double>> compute_sbcape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_sbcin(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mlcape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mlcin(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mucape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mucin(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_sb3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ml3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mu3cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_sb6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ml6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mu6cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lcl(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lfc(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_el(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cape2d(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cape3d(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cape_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cin_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_effective_inflow_layer(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_effective_inflow_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// "sb", "ml" or "mu" for a parcel_type text (see parcel_kind_token); a text that names no
// kind is the surface parcel here, and the rows reject it before they get this far.
std::string normalize_parcel_kind(std::string_view text);

// Cache-key parts: "full" / "none" when absent, else the bit pattern in hex.
std::string cape_top_key_part(std::optional<double> top_m);
std::string lake_key_part(std::optional<double> lake_interp);

// The four grids CAPE, CIN, LCL height, LFC height (ny*nx each), held by
// reference to one shared array of 4*ny*nx values.
struct CapeStack {
    Field data;
    std::size_t ncol = 0;

    std::span<const double> grid(std::size_t i) const { return {data->data() + i * ncol, ncol}; }
    std::span<const double> cape() const { return grid(0); }
    std::span<const double> cin() const { return grid(1); }
    std::span<const double> lcl() const { return grid(2); }
    std::span<const double> lfc() const { return grid(3); }
};

// One array of the four grids in that order.
std::vector<double> pack_cape_stack(std::span<const double> cape, std::span<const double> cin,
                                    std::span<const double> lcl, std::span<const double> lfc);

// CAPE stack of one parcel kind (any parcel_type text) with an optional
// height limit (m AGL); cached under "cape_stack_{kind}_{top}_{lake}".
Result<CapeStack> compute_cape_fields(const WrfFile& f, std::size_t t, std::string_view kind,
                                      std::optional<double> top_m, std::optional<double> lake_interp);

// The stack for the options: the custom parcel when parcel_pressure,
// parcel_temperature and parcel_dewpoint are given (not cached), else
// compute_cape_fields with parcel_type (default "sb"), top_m and lake_interp.
// A partial or out-of-range custom parcel is an InvalidParam.
Result<CapeStack> resolve_cape_fields(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// CAPE grid of the stack for `kind` with top_m replaced by limit_m.
Result<std::vector<double>> compute_limited_cape(const WrfFile& f, std::size_t t, const ComputeOpts& o,
                                                 std::string_view kind, double limit_m);

// The effective inflow layer of one column.
struct EffectiveLayer {
    std::size_t base_index;  // in the surface-augmented column (0 = surface)
    double base_height;      // m AGL
    double top_height;       // m AGL
    double cape;             // largest CAPE among the layer's levels, J/kg
    std::optional<double> el_height;  // m AGL, EL of that parcel
};

// Six values per column, column after column: base index, base height, top
// height, effective CAPE, EL found (1/0), EL height; six NaN without a layer.
class EffectiveLayerGrid {
public:
    static constexpr std::size_t kValues = 6;

    // Nothing unless data holds exactly 6*ncol values.
    static std::optional<EffectiveLayerGrid> from_stacked(Field data, std::size_t ncol);

    std::optional<EffectiveLayer> layer(std::size_t column) const;
    std::size_t columns() const { return ncol_; }
    const Field& data() const { return data_; }

private:
    EffectiveLayerGrid(Field data, std::size_t ncol) : data_(std::move(data)), ncol_(ncol) {}
    Field data_;
    std::size_t ncol_;
};

// Cached under "effective_layer_stack_{t}_{lake}"; reads lake_interp.
Result<EffectiveLayerGrid> effective_inflow_layer_grid(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// Mixing ratio (g/kg) of the most-unstable parcel (highest theta-e within
// 300 hPa of the surface); cached under "mu_parcel_mixing_ratio_{t}_{lake}".
Result<Field> mu_parcel_mixing_ratio_field(const WrfFile& f, std::size_t t, const ComputeOpts& o);

}  // namespace wrf
