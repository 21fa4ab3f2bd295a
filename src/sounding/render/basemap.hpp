// Basemap lines for the locator map: coastlines, borders, state and county lines read from
// shapefiles found on disk, handed out as styled layers. Everything is optional; nothing here
// reports an error to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wrf::sounding {

// (longitude, latitude) pairs in degrees, in file order.
using Polyline = std::vector<std::pair<double, double>>;

struct StyledLonLatLayer {
    std::vector<Polyline> lines;
    std::uint32_t width = 1;  // 2 or more: drawn in the bright basemap colour
};

// Where basemaps are looked for. The defaults are the process environment, the installed
// package's own assets folder and the source tree the program was built from.
struct BasemapSources {
    std::function<std::optional<std::string>(const char*)> env;
    std::optional<std::string> package_assets;  // <package>/assets
    std::optional<std::string> workspace_root;  // the source tree
    static BasemapSources system();
};

// The first existing directory for a basemap subdirectory: $TORVEN_BASEMAP_DIR/name,
// $TORVEN_ASSETS_DIR/basemap/name, <package assets>/basemap/name, <root>/assets/basemap/name,
// <root>/plovet-fresh/assets/basemap/name.
std::optional<std::string> workspace_basemap_subdir(const std::string& name, const BasemapSources& src);
// $USERPROFILE (else $HOME)/.local/share/cartopy/shapefiles/natural_earth, when it exists.
std::optional<std::string> cartopy_natural_earth_root(const BasemapSources& src);
std::vector<std::string> default_conus_feature_paths(const BasemapSources& src);

// Polyline parts and polygon rings of a shapefile, or the reason it could not be read.
std::variant<std::vector<Polyline>, std::string> load_lines_from_shapefile(const std::string& path);

std::vector<StyledLonLatLayer> build_conus_features(const BasemapSources& src);
// The layers of the system sources, built on the first call and kept; each call returns a copy.
std::vector<StyledLonLatLayer> load_styled_basemap_features_for();

}  // namespace wrf::sounding
