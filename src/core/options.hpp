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

// The keyword options of a computation, in signature order: the one table the option
// record, the keyword list, the signature text and the argument conversion are made from.
// X(name, C++ type, how Python gives it): str, float and bool arrive as such; text is a str
// read into its type afterwards; storm is the storm-motion argument. FIRST is the first row.
#define WRF_OPTION_TABLE(FIRST, X)                              \
    FIRST(units, std::string, str)                              \
    X(parcel_type, std::string, str)                            \
    X(storm_motion, StormMotion, storm)                         \
    X(storm_motion_method, StormMotionMethod, text)             \
    /* "bunkers_rm", "bunkers_lm" or "mean_wind" */             \
    X(storm_motion_type, std::string, text)                     \
    X(entrainment_rate, double, float)                          \
    X(pseudoadiabatic, bool, bool)                              \
    X(top_m, double, float)                                     \
    X(bottom_m, double, float)                                  \
    X(depth_m, double, float)                                   \
    X(parcel_pressure, double, float)                           \
    X(parcel_temperature, double, float)                        \
    X(parcel_dewpoint, double, float)                           \
    X(bottom_p, double, float)                                  \
    X(top_p, double, float)                                     \
    X(layer_type, std::string, str)                             \
    X(use_virtual, bool, bool)                                  \
    X(lake_interp, double, float)                               \
    X(use_varint, bool, bool)                                   \
    X(use_liqskin, bool, bool)                                  \
    X(ecape_strict, bool, bool)

struct ComputeOpts {
#define WRF_OPTION_FIELD(name, type, how) std::optional<type> name;
    WRF_OPTION_TABLE(WRF_OPTION_FIELD, WRF_OPTION_FIELD)
#undef WRF_OPTION_FIELD
};

// Position of each option in signature order: kOpt_units == 0, ...
enum OptionIndex : std::size_t {
#define WRF_OPTION_INDEX(name, type, how) kOpt_##name,
    WRF_OPTION_TABLE(WRF_OPTION_INDEX, WRF_OPTION_INDEX)
#undef WRF_OPTION_INDEX
    kOptionCount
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
