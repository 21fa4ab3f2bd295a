/*
 * Validates user compute options and normalises parcel-type spellings. option_token trims,
 * lowercases and turns spaces and hyphens into underscores, so 'Mixed Layer' and 'mixed-layer'
 * both become 'mixed_layer'. parcel_kind_token maps the accepted spellings to 'sb', 'ml' or 'mu'
 * and gives an empty string for anything else. check_options checks the parcel type, storm motion,
 * the three heights and lake_interp in turn.
 */
#include "core/options.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/text.hpp"

namespace wrf {

namespace {

// Heights above ground and layer depths: a layer beyond 100 km lies above any model top.
constexpr double kMaxHeightM = 100000.0;
// No storm moves faster than this; larger values only overflow the helicity sums.
constexpr double kMaxStormMotion = 1000.0;

// This list is used only in the error message; parcel_kind_token also accepts the forms without
// underscores, such as 'mostunstable'.
constexpr const char* kParcelTypes = "'sb', 'surface', 'surface_based', 'ml', 'mixed_layer', 'mu' or 'most_unstable'";

std::string option_token(std::string_view text) {
    std::string t = ascii_lower(utf8_trim(text));
    for (char& c : t)
        if (c == ' ' || c == '-') c = '_';
    return t;
}

// An absent option passes. lo is 0 for bottom and top and 1 for depth, and kMaxHeightM caps all
// three.
Status check_height(const char* name, const std::optional<double>& v, double lo) {
    if (!v) return {};
    if (!std::isfinite(*v)) return WrfError::invalid_param(std::string(name) + " must be finite, got " + fmt_f64(*v));
    if (*v < lo || *v > kMaxHeightM)
        return WrfError::invalid_param(std::string(name) + " must be between " + fmt_f64(lo) + " and " +
                                       fmt_f64(kMaxHeightM) + " m, got " + fmt_f64(*v));
    return {};
}

bool motion_ok(double x) { return std::isfinite(x) && std::fabs(x) <= kMaxStormMotion; }

// Built once at static initialisation and shared by both storm-motion error messages.
const std::string kMotionLimit = "must be finite and at most " + fmt_f64(kMaxStormMotion) + " m/s in magnitude";

Status check_storm_motion(const StormMotion& m) {
    if (const auto* u = std::get_if<StormMotionUniform>(&m)) {
        if (motion_ok(u->u) && motion_ok(u->v)) return {};
        return WrfError::invalid_param("storm_motion " + kMotionLimit + ", got (" + fmt_f64(u->u) + ", " +
                                       fmt_f64(u->v) + ")");
    }
    const auto& g = std::get<StormMotionGrid>(m);
    // Component 0 is u and component 1 is v; the first bad value is reported with its component
    // and flat index.
    const std::vector<double>* comps[2] = {&g.u, &g.v};
    for (int k = 0; k < 2; ++k) {
        const auto& c = *comps[k];
        for (std::size_t i = 0; i < c.size(); ++i)
            if (!motion_ok(c[i]))
                return WrfError::invalid_param("storm_motion[" + std::to_string(k) + "] " + kMotionLimit + ", got " +
                                               fmt_f64(c[i]) + " at flat index " + std::to_string(i));
    }
    return {};
}

}  // namespace

std::string parcel_kind_token(std::string_view text) {
    const std::string t = option_token(text);
    if (t == "sb" || t == "surface" || t == "surface_based" || t == "surfacebased") return "sb";
    if (t == "ml" || t == "mixed_layer" || t == "mixedlayer") return "ml";
    if (t == "mu" || t == "most_unstable" || t == "mostunstable") return "mu";
    return {};
}

WrfError parcel_type_error(std::string_view given) {
    return WrfError::invalid_param("parcel_type must be one of " + std::string(kParcelTypes) + ", got '" +
                                   std::string(given) + "'");
}

Status check_options(const ComputeOpts& o, bool row_parses_parcel_type) {
    // Only spellings that parcel_kind_token rejects reach this check, and only for rows that do
    // not parse the parcel type themselves.
    if (o.parcel_type && !row_parses_parcel_type && parcel_kind_token(*o.parcel_type).empty()) {
        // The entraining-parcel rows answer a user-defined parcel with their own advice.
        const std::string t = option_token(*o.parcel_type);
        if (t != "user" && t != "user_defined") return parcel_type_error(*o.parcel_type);
    }
    if (o.storm_motion) WRF_CHECK(check_storm_motion(*o.storm_motion));
    WRF_CHECK(check_height("bottom_m", o.bottom_m, 0.0));
    WRF_CHECK(check_height("top_m", o.top_m, 0.0));
    WRF_CHECK(check_height("depth_m", o.depth_m, 1.0));
    // Written as a negated conjunction so that NaN, infinities and negative values are all
    // rejected.
    if (o.lake_interp && !(std::isfinite(*o.lake_interp) && *o.lake_interp >= 0.0))
        return WrfError::invalid_param("lake_interp must be a finite area in km2, not negative, got " +
                                       fmt_f64(*o.lake_interp));
    return {};
}

}  // namespace wrf
