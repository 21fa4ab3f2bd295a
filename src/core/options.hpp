// Options of one computation and the result record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace wrf {

struct StormMotionUniform {
    double u = 0, v = 0;
};
struct StormMotionGrid {
    std::vector<double> u, v;  // ny*nx each, row-major
};
using StormMotion = std::variant<StormMotionUniform, StormMotionGrid>;

enum class StormMotionMethod { PressureWeighted, NonPressureWeighted };

struct ComputeOpts {
    std::optional<std::string> units;
    std::optional<std::string> parcel_type;
    std::optional<StormMotion> storm_motion;
    std::optional<StormMotionMethod> storm_motion_method;
    std::optional<std::string> storm_motion_type;  // "bunkers_rm", "bunkers_lm" or "mean_wind"
    std::optional<double> entrainment_rate;
    std::optional<bool> pseudoadiabatic;
    std::optional<double> top_m;
    std::optional<double> bottom_m;
    std::optional<double> depth_m;
    std::optional<double> parcel_pressure;
    std::optional<double> parcel_temperature;
    std::optional<double> parcel_dewpoint;
    std::optional<double> bottom_p;
    std::optional<double> top_p;
    std::optional<std::string> layer_type;
    std::optional<bool> use_virtual;
    std::optional<double> lake_interp;
    std::optional<bool> use_varint;
    std::optional<bool> use_liqskin;
    std::optional<bool> ecape_strict;
};

// The parcel kind "sb", "ml" or "mu" that a parcel_type text names (surrounding white space
// removed, ASCII letters lower-cased, blanks and hyphens read as underscores); empty for any
// other text.
std::string parcel_kind_token(std::string_view text);
// InvalidParam for a parcel_type text that names no parcel kind, listing the accepted words.
WrfError parcel_type_error(std::string_view given);

// Rejects option values that no variable can honour: an unknown parcel_type word, a
// non-finite or impossible storm motion, layer bound or lake area. Runs before any data is read.
// row_parses_parcel_type: the row (the entraining-parcel family) judges parcel_type itself,
// with its own wording and its own order of checks.
Status check_options(const ComputeOpts& o, bool row_parses_parcel_type = false);

struct VarOutput {
    std::vector<double> data;
    std::vector<std::size_t> shape;
    std::string units;
    std::string description;
};

}  // namespace wrf
