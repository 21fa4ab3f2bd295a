// Basemap lines: shapefile records to polylines, directory search and layer styling.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sounding/render/basemap.hpp"

namespace fs = std::filesystem;
using namespace wrf::sounding;

namespace {

struct Part {
    std::vector<double> x, y;
};

// Writes a shapefile of one record type; each record is a list of parts.
void write_shp(const fs::path& path, int type, const std::vector<std::vector<Part>>& records) {
    fs::create_directories(path.parent_path());
    SHPHandle h = SHPCreate(path.string().c_str(), type);
    ASSERT_NE(h, nullptr) << path;
    for (const auto& rec : records) {
        std::vector<int> starts;
        std::vector<double> x, y;
        for (const auto& p : rec) {
            starts.push_back(static_cast<int>(x.size()));
            x.insert(x.end(), p.x.begin(), p.x.end());
            y.insert(y.end(), p.y.begin(), p.y.end());
        }
        SHPObject* o = SHPCreateObject(type, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                       static_cast<int>(x.size()), x.data(), y.data(), nullptr, nullptr);
        SHPWriteObject(h, -1, o);
        SHPDestroyObject(o);
    }
    SHPClose(h);
}

// A shapefile of n two-point polylines starting at longitude lon0.
void write_lines(const fs::path& path, int n, double lon0) {
    std::vector<std::vector<Part>> recs;
    for (int k = 0; k < n; ++k) recs.push_back({Part{{lon0 + k, lon0 + k + 0.5}, {30.0, 31.0}}});
    write_shp(path, SHPT_ARC, recs);
}

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               (std::string("wrf_basemap_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

BasemapSources sources(std::map<std::string, std::string> env) {
    BasemapSources s;
    s.env = [env](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    return s;
}

std::vector<Polyline> lines_of(const std::string& path) {
    auto r = load_lines_from_shapefile(path);
    EXPECT_TRUE(std::holds_alternative<std::vector<Polyline>>(r)) << path;
    return std::holds_alternative<std::vector<Polyline>>(r) ? std::get<std::vector<Polyline>>(r)
                                                              : std::vector<Polyline>{};
}

TEST(SoundingBasemap, RecordsBecomePolylines) {
    TempDir d;
    // A polygon with an outer ring and a hole: two polylines, as stored, no closing point added.
    write_shp(d.path / "poly.shp", SHPT_POLYGON,
              {{Part{{0, 0, 4, 4, 0}, {0, 4, 4, 0, 0}}, Part{{1, 2, 2, 1}, {1, 1, 2, 1}}}});
    const auto poly = lines_of((d.path / "poly.shp").string());
    ASSERT_EQ(poly.size(), 2u);
    EXPECT_EQ(poly[0].size(), 5u);
    EXPECT_EQ(poly[1], (Polyline{{1, 1}, {2, 1}, {2, 2}, {1, 1}}));

    // One-point parts are dropped; two records in file order.
    write_shp(d.path / "arc.shp", SHPT_ARC,
              {{Part{{5}, {6}}, Part{{-97.5, -97.25, -97.0}, {35.0, 35.5, 35.25}}}, {Part{{10, 11}, {12, 13}}}});
    const auto arc = lines_of((d.path / "arc.shp").string());
    ASSERT_EQ(arc.size(), 2u);
    EXPECT_EQ(arc[0], (Polyline{{-97.5, 35.0}, {-97.25, 35.5}, {-97.0, 35.25}}));
    EXPECT_EQ(arc[1], (Polyline{{10, 12}, {11, 13}}));

    // Points, multipoints and the 3-D and measured line types are not lines here.
    write_shp(d.path / "pts.shp", SHPT_MULTIPOINT, {{Part{{1, 2, 3}, {1, 2, 3}}}});
    write_shp(d.path / "arcz.shp", SHPT_ARCZ, {{Part{{1, 2, 3}, {1, 2, 3}}}});
    write_shp(d.path / "polym.shp", SHPT_POLYGONM, {{Part{{0, 1, 1, 0}, {0, 0, 1, 0}}}});
    for (const char* f : {"pts.shp", "arcz.shp", "polym.shp"}) EXPECT_TRUE(lines_of((d.path / f).string()).empty()) << f;

    // A missing or damaged file is the reader's error, not a crash.
    EXPECT_TRUE(std::holds_alternative<std::string>(load_lines_from_shapefile((d.path / "none.shp").string())));
    std::ofstream(d.path / "junk.shp") << "not a shapefile at all, just some bytes of text";
    std::ofstream(d.path / "junk.shx") << "nor is this an index";
    EXPECT_TRUE(std::holds_alternative<std::string>(load_lines_from_shapefile((d.path / "junk.shp").string())));
}

TEST(SoundingBasemap, DamagedRecordDiscardsTheFile) {
    TempDir d;
    write_lines(d.path / "cut.shp", 3, -100);
    // Cut the last record short: its index entry now points past the end of the file.
    const auto size = fs::file_size(d.path / "cut.shp");
    fs::resize_file(d.path / "cut.shp", size - 20);
    auto r = load_lines_from_shapefile((d.path / "cut.shp").string());
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_NE(std::get<std::string>(r).find("cut.shp"), std::string::npos);
}

std::vector<std::pair<std::size_t, std::uint32_t>> shape_of(const std::vector<StyledLonLatLayer>& layers) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    for (const auto& l : layers) out.emplace_back(l.lines.size(), l.width);
    return out;
}

TEST(SoundingBasemap, LayerSetsFromTheDirectories) {
    TempDir d;
    using Shape = std::vector<std::pair<std::size_t, std::uint32_t>>;
    // Nothing anywhere: one empty layer of width 2.
    EXPECT_EQ(shape_of(build_conus_features(sources({}))), (Shape{{0, 2}}));

    // A full 10m set under TORVEN_BASEMAP_DIR: states, borders, coast, lakes, each count distinct.
    const fs::path a = d.path / "a" / "natural_earth_10m";
    write_lines(a / "ne_10m_coastline.shp", 4, -100);
    write_lines(a / "ne_10m_lakes.shp", 1, -90);
    write_lines(a / "ne_10m_admin_0_boundary_lines_land.shp", 3, -80);
    write_lines(a / "ne_10m_admin_1_states_provinces_lines.shp", 2, -70);
    // A 110m set and another 10m set under TORVEN_ASSETS_DIR/basemap.
    const fs::path b = d.path / "b" / "basemap";
    write_lines(b / "natural_earth_110m" / "ne_110m_coastline.shp", 7, -100);
    write_lines(b / "natural_earth_10m" / "ne_10m_coastline.shp", 9, -100);
    auto both = sources({{"TORVEN_BASEMAP_DIR", (d.path / "a").string()}, {"TORVEN_ASSETS_DIR", (d.path / "b").string()}});
    EXPECT_EQ(shape_of(build_conus_features(both)), (Shape{{2, 2}, {3, 2}, {4, 2}, {1, 1}}));
    // Only the assets directory: its 10m set wins over its 110m set.
    EXPECT_EQ(shape_of(build_conus_features(sources({{"TORVEN_ASSETS_DIR", (d.path / "b").string()}}))),
              (Shape{{9, 2}}));
    // Without lakes: the other layers, no lakes layer.
    fs::remove(a / "ne_10m_lakes.shp");
    EXPECT_EQ(shape_of(build_conus_features(both)), (Shape{{2, 2}, {3, 2}, {4, 2}}));

    // County lines come first, width 1.
    write_lines(d.path / "a" / "us_counties_5m" / "cb_2023_us_county_5m.shp", 5, -95);
    EXPECT_EQ(shape_of(build_conus_features(both)), (Shape{{5, 1}, {2, 2}, {3, 2}, {4, 2}}));
}

TEST(SoundingBasemap, PackageAssetsAfterTheVariablesAndTheShippedCountries) {
    TempDir d;
    write_lines(d.path / "pkg" / "assets" / "basemap" / "natural_earth_110m" / "ne_110m_coastline.shp", 6, 0);
    write_lines(d.path / "env" / "natural_earth_110m" / "ne_110m_coastline.shp", 2, 0);
    auto s = sources({});
    s.package_assets = (d.path / "pkg" / "assets").string();
    s.workspace_root = WRF_SOURCE_DIR;
    EXPECT_EQ(workspace_basemap_subdir("natural_earth_110m", s), (d.path / "pkg/assets/basemap/natural_earth_110m").string());
    EXPECT_EQ(build_conus_features(s).front().lines.size(), 6u);
    auto e = s;
    e.env = sources({{"TORVEN_BASEMAP_DIR", (d.path / "env").string()}}).env;
    EXPECT_EQ(build_conus_features(e).front().lines.size(), 2u);

    // The set shipped in the source tree: country polygons only, drawn as their rings.
    auto shipped = sources({});
    shipped.workspace_root = WRF_SOURCE_DIR;
    const auto layers = build_conus_features(shipped);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].width, 2u);
    EXPECT_GT(layers[0].lines.size(), 200u);
    bool near_florida = false;
    for (const auto& l : layers[0].lines)
        for (const auto& [lon, lat] : l) {
            ASSERT_TRUE(std::abs(lon) <= 180.0 + 1e-9 && std::abs(lat) <= 90.0 + 1e-9);  // Russia ends at 180 + 1e-14
            near_florida |= lon > -82.5 && lon < -79.5 && lat > 25.0 && lat < 27.5;
        }
    EXPECT_TRUE(near_florida);
}

TEST(SoundingBasemap, SharedNaturalEarthFallback) {
    TempDir d;
    const fs::path ne = d.path / "user" / ".local/share/cartopy/shapefiles/natural_earth";
    write_lines(ne / "physical" / "ne_10m_coastline.shp", 3, -100);
    write_lines(ne / "cultural" / "ne_50m_admin_1_states_provinces_lines.shp", 2, -100);
    fs::create_directories(d.path / "home");
    // USERPROFILE wins over HOME; the missing land-borders file adds nothing.
    auto s = sources({{"USERPROFILE", (d.path / "user").string()}, {"HOME", (d.path / "home").string()}});
    EXPECT_EQ(cartopy_natural_earth_root(s), ne.string());
    EXPECT_EQ(default_conus_feature_paths(s).size(), 3u);
    EXPECT_EQ(shape_of(build_conus_features(s)), (std::vector<std::pair<std::size_t, std::uint32_t>>{{5, 2}}));
    auto h = sources({{"HOME", (d.path / "home").string()}});
    EXPECT_EQ(cartopy_natural_earth_root(h), std::nullopt);
    EXPECT_TRUE(default_conus_feature_paths(h).empty());
    // A natural_earth_110m directory with none of the files: the fallback layer.
    fs::create_directories(d.path / "empty" / "natural_earth_110m");
    auto f = sources({{"TORVEN_BASEMAP_DIR", (d.path / "empty").string()}, {"USERPROFILE", (d.path / "user").string()}});
    EXPECT_EQ(shape_of(build_conus_features(f)), (std::vector<std::pair<std::size_t, std::uint32_t>>{{5, 2}}));
}

}  // namespace
