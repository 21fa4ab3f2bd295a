/*
 * Finds basemap shapefiles on disk and turns their line parts and polygon rings into lon/lat
 * polylines grouped into styled layers for the locator map. BasemapSources bundles the environment
 * lookup, the package assets folder and an optional source-tree root. workspace_basemap_subdir and
 * cartopy_natural_earth_root search those places in a fixed order. build_conus_features loads
 * county, state, border, coast and lake lines from the first folder it finds and falls back to
 * other file sets when nothing loads. load_styled_basemap_features_for builds the layers once per
 * process and hands out copies, and every read failure simply yields fewer or no lines.
 */
#include "sounding/render/basemap.hpp"

#include <dlfcn.h>
#include <shapefil.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace wrf::sounding {

namespace {

// Any file system entry whose metadata can be read.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Adds a '/' between parts only when the text so far doesn't already end in one. For example,
// {"/data/", "basemap", "x"} gives "/data/basemap/x".
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return out;
}

// The folder holding the binary this code is linked into: for the installed extension
// module, the package folder.
std::optional<std::string> own_binary_dir() {
    Dl_info info{};
    // Asks the dynamic loader which loaded file contains this function's own address, then strips
    // the file name. A path with no slash yields nothing.
    if (dladdr(reinterpret_cast<void*>(&own_binary_dir), &info) == 0 || !info.dli_fname) return std::nullopt;
    std::string p = info.dli_fname;
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return p.substr(0, slash);
}

// A no-op error hook for the shapefile reader.
void quiet(const char*) {}

std::optional<std::string> env_of(const BasemapSources& src, const char* name) {
    return src.env ? src.env(name) : std::nullopt;
}

// A load error becomes an empty list, so a missing file just adds no lines.
std::vector<Polyline> lines_or_empty(const std::string& path) {
    auto r = load_lines_from_shapefile(path);
    if (auto* v = std::get_if<std::vector<Polyline>>(&r)) return std::move(*v);
    return {};
}

std::vector<Polyline> county_lines(const BasemapSources& src) {
    auto d = workspace_basemap_subdir("us_counties_5m", src);
    return d ? lines_or_empty(join({*d, "cb_2023_us_county_5m.shp"})) : std::vector<Polyline>{};
}

std::vector<Polyline> default_conus_lines(const BasemapSources& src) {
    std::vector<Polyline> out;
    for (const std::string& p : default_conus_feature_paths(src)) {
        auto l = lines_or_empty(p);
        out.insert(out.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    }
    return out;
}

}  // namespace

// The environment hook reads the live process environment at each call. The workspace root is set
// only when it was defined at build time.
BasemapSources BasemapSources::system() {
    BasemapSources s;
    s.env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    if (auto d = own_binary_dir()) s.package_assets = join({*d, "assets"});
#ifdef WRF_WORKSPACE_ROOT
    s.workspace_root = WRF_WORKSPACE_ROOT;
#endif
    return s;
}

std::optional<std::string> workspace_basemap_subdir(const std::string& name, const BasemapSources& src) {
    std::vector<std::string> cands;
    // Candidates are tried in the order pushed, and the first path that exists wins. Both
    // environment folders take precedence over the package and the source tree.
    if (auto d = env_of(src, "TORVEN_BASEMAP_DIR")) cands.push_back(join({*d, name}));
    if (auto d = env_of(src, "TORVEN_ASSETS_DIR")) cands.push_back(join({*d, "basemap", name}));
    if (src.package_assets) cands.push_back(join({*src.package_assets, "basemap", name}));
    if (src.workspace_root) {
        cands.push_back(join({*src.workspace_root, "assets", "basemap", name}));
        cands.push_back(join({*src.workspace_root, "plovet-fresh", "assets", "basemap", name}));
    }
    for (const std::string& c : cands)
        if (exists(c)) return c;
    return std::nullopt;
}

std::optional<std::string> cartopy_natural_earth_root(const BasemapSources& src) {
    // USERPROFILE is checked before HOME. The folder must exist for a root to be returned.
    auto base = env_of(src, "USERPROFILE");
    if (!base) base = env_of(src, "HOME");
    if (!base) return std::nullopt;
    const std::string p = join({*base, ".local", "share", "cartopy", "shapefiles", "natural_earth"});
    if (!exists(p)) return std::nullopt;
    return p;
}

std::vector<std::string> default_conus_feature_paths(const BasemapSources& src) {
    auto root = cartopy_natural_earth_root(src);
    if (!root) return {};
    return {join({*root, "physical", "ne_10m_coastline.shp"}),
            join({*root, "cultural", "ne_10m_admin_0_boundary_lines_land.shp"}),
            join({*root, "cultural", "ne_50m_admin_1_states_provinces_lines.shp"})};
}

std::variant<std::vector<Polyline>, std::string> load_lines_from_shapefile(const std::string& path) {
    SAHooks hooks;
    // Default file hooks are used with the error callback replaced, and failures are returned as
    // text instead of being printed.
    SASetupDefaultHooks(&hooks);
    hooks.Error = quiet;  // the reader's complaints stay off the console
    SHPHandle h = SHPOpenLL(path.c_str(), "rb", &hooks);
    if (!h) return "cannot open shapefile " + path;
    int count = 0, type = 0;
    double lo[4], hi[4];
    SHPGetInfo(h, &count, &type, lo, hi);
    std::vector<Polyline> out;
    for (int r = 0; r < count; ++r) {
        SHPObject* o = SHPReadObject(h, r);
        if (!o) {
            SHPClose(h);
            return "cannot read record " + std::to_string(r) + " of " + path;
        }
        // Only arc and polygon records contribute. Other shape types are read and discarded.
        if (o->nSHPType == SHPT_ARC || o->nSHPType == SHPT_POLYGON) {
            for (int p = 0; p < o->nParts; ++p) {
                // Part p covers vertices [panPartStart[p], next start), and the last part ends at
                // nVertices. Parts with fewer than two points or out-of-range starts are skipped.
                const int a = o->panPartStart[p], b = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
                if (a < 0 || b > o->nVertices || b - a < 2) continue;
                Polyline line;
                line.reserve(static_cast<std::size_t>(b - a));
                for (int k = a; k < b; ++k) line.emplace_back(o->padfX[k], o->padfY[k]);
                out.push_back(std::move(line));
            }
        }
        SHPDestroyObject(o);
    }
    SHPClose(h);
    return out;
}

std::vector<StyledLonLatLayer> build_conus_features(const BasemapSources& src) {
    std::string res = "10m";
    // The 10m set is preferred. When no folder for it exists, the 110m set is used and its files
    // are named with that resolution.
    auto d = workspace_basemap_subdir("natural_earth_10m", src);
    if (!d) {
        d = workspace_basemap_subdir("natural_earth_110m", src);
        res = "110m";
    }
    std::vector<StyledLonLatLayer> layers;
    if (d) {
        auto file = [&](const char* stem) { return lines_or_empty(join({*d, "ne_" + res + "_" + stem + ".shp"})); };
        auto coast = file("coastline");
        auto lakes = file("lakes");
        auto borders = file("admin_0_boundary_lines_land");
        auto states = file("admin_1_states_provinces_lines");
        auto add = [&](std::vector<Polyline>&& l, std::uint32_t w) {
            if (!l.empty()) layers.push_back({std::move(l), w});
        };
        // Measured before the moves below empty the coast and border lists.
        const bool have_outlines = !coast.empty() || !borders.empty();
        // Layers are added in draw order, so counties are drawn first and later layers are drawn
        // over them. Empty layers are dropped.
        add(county_lines(src), 1);
        add(std::move(states), 2);
        add(std::move(borders), 2);
        add(std::move(coast), 2);
        add(std::move(lakes), 1);
        // The small set shipped with the package has country polygons only: their rings are the
        // coastlines and land borders.
        if (!have_outlines) add(file("admin_0_countries"), 2);
    }
    // When no layer loaded at all, every default feature file that can be read is merged into one
    // width-2 layer, which may itself be empty.
    if (layers.empty()) layers.push_back({default_conus_lines(src), 2});
    return layers;
}

std::vector<StyledLonLatLayer> load_styled_basemap_features_for() {
    static std::once_flag once;
    static std::vector<StyledLonLatLayer> cached;
    // The build runs once per process, even when several threads call at once. Later calls copy
    // the cached layers.
    std::call_once(once, [] { cached = build_conus_features(BasemapSources::system()); });
    return cached;
}

}  // namespace wrf::sounding
