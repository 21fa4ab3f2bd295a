// The final sounding image: entraining-parcel sums, map extent, marker, title, value texts,
// colour rules and the table rows.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "skewt/render/full_sounding.hpp"
#include "sounding/assembly.hpp"
#include "sounding/layout.hpp"
#include "sounding/tables.hpp"

using namespace wrf::sounding;

namespace {

// Builds a parcel result with only the height and buoyancy profiles and the CAPE set; the default
// CAPE of 1.0 makes the too-few-samples cases below return NaN unless a test passes 0.
plumeline::EcapeParcelResult parcel(std::vector<double> z, std::vector<double> b, double cape = 1.0) {
    plumeline::EcapeParcelResult r;
    r.profile.height = std::move(z);
    r.profile.buoyancy = std::move(b);
    r.cape = cape;
    return r;
}

TEST(SoundingAssembly, PositiveBuoyancyToDepth) {
    // A sign change inside a segment counts only the positive triangle.
    EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(parcel({0, 100}, {-1, 1}), 3000), 25.0);
    // Mirrored case: buoyancy falls from 1 to -1 and crosses zero at 50 m, so the positive part is
    // again 0.5 * 50 * 1 = 25.
    EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(parcel({0, 100}, {1, -1}), 3000), 25.0);
    // Buoyancy negative at both ends: no positive area at all, so exactly 0.
    EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(parcel({0, 100}, {-1, -2}), 3000), 0.0);
    // The top inside a segment: the part below it, buoyancy interpolated at the top.
    EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(parcel({500, 1000, 4000}, {0, 2, 2}), 3000), 0.5 * 500 * 2 + 2500 * 2);
    // Heights measured from the first sample.
    const auto r = parcel({1000, 2000, 5000, 8000}, {0.1, 0.3, 0.2, -0.1});
    // Depths count from the first sample at 1000 m, so 3000 reaches 4000 m and 6000 reaches 7000
    // m; between them buoyancy falls from 0.2 at 5000 m to 0 at 7000 m (interpolated toward -0.1
    // at 8000 m), so the extra span only adds area.
    const double c3 = positive_buoyancy_to_depth(r, 3000), c6 = positive_buoyancy_to_depth(r, 6000);
    EXPECT_GT(c3, 0);
    EXPECT_GE(c6, c3);
    // Too few samples: 0 for a parcel without CAPE, else unknown.
    EXPECT_EQ(positive_buoyancy_to_depth(parcel({0}, {1}, 0.0), 3000), 0.0);
    // Two heights but one buoyancy sample count as too few here; with a CAPE of 5 the answer must
    // be NaN, not 0.
    EXPECT_TRUE(std::isnan(positive_buoyancy_to_depth(parcel({0, 1}, {1}, 5.0), 3000)));
    // Non-finite samples are skipped, not summed.
    EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(parcel({0, 100, 200}, {1, NAN, 1}), 3000), 0.0);
}

// A two-level column is fed straight to the entraining parcel, bypassing the sounding assembly.
TEST(SoundingAssembly, TooFewLevelsGiveNoEntrainingValues) {
    EcapeProfileInputs in;
    in.pressure_pa = {100000, 90000};
    in.height_m = {0, 1000};
    in.temperature_k = {300, 293};
    in.dewpoint_k = {290, 285};
    in.u_ms = in.v_ms = {1, 2};
    in.surface_height_m = 0;
    const EcapeSummary s = verified_ecape_parcel(in, plumeline::CapeType::SurfaceBased);
    // Rejected by the parcel model or not: never a made-up number for an LFC or EL it did not find.
    if (std::isnan(s.ecape)) {
        EXPECT_TRUE(std::isnan(s.cape));
        EXPECT_TRUE(std::isnan(s.lfc_agl));
    }
    // Checked whatever the ECAPE outcome: two levels never yield an equilibrium level.
    EXPECT_TRUE(std::isnan(s.el_agl));
}

TEST(SoundingLayout, MapExtent) {
    // A point at 60 N: 1.25 degrees of latitude, widened by the aspect ratio over cos(60).
    const MapBounds p = locator_bounds(60.0, 10.0, 0, 0);
    // The half-width is 1.25 * 1.0300429... / cos(60) = about 2.575 degrees; the factor equals 480
    // / 466, the map area's pixel width over height, taken from the corner projections below.
    EXPECT_NEAR(p.east - 10.0, 1.25 * 1.0300429184549356 / 0.5, 1e-9);
    EXPECT_NEAR(p.north - 60.0, 1.25, 1e-12);
    // Huge boxes are capped at 16 x 24 degrees.
    const MapBounds big = locator_bounds(35.0, -100.0, 20.0, 40.0);
    // The 20 x 40 degree request is cut to 16 degrees of latitude.
    EXPECT_DOUBLE_EQ(big.north - big.south, 16.0);
    // ...and to 24 degrees of longitude.
    EXPECT_DOUBLE_EQ(big.east - big.west, 24.0);
    // Near the pole the latitudes stop at 89.
    EXPECT_DOUBLE_EQ(locator_bounds(88.5, 0, 0, 0).north, 89.0);
    // Corners project to the map area's corners; NaN to 0.
    EXPECT_EQ(project(p, p.north, p.west), (std::pair<std::int32_t, std::int32_t>{1188, 110}));
    EXPECT_EQ(project(p, p.south, p.east), (std::pair<std::int32_t, std::int32_t>{1668, 576}));
    // A NaN latitude yields a y of 0 instead of an undefined cast.
    EXPECT_EQ(project(p, NAN, p.west).second, 0);
}

// Reads one RGBA pixel: rows of width pixels, four bytes each, with no bounds check.
Color at(const RgbaImage& img, int x, int y) {
    const std::uint8_t* q = img.pixels.data() + 4 * (std::size_t(y) * img.width + x);
    return Color{q[0], q[1], q[2], q[3]};
}
// Compares all four channels, so a colour with a different alpha counts as different.
bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

TEST(SoundingLayout, MarkerAndItsLabel) {
    // Same size as the final image, so the marker lands inside the map area.
    RgbaImage img(2400, 1800);
    const MapBounds b{0, 10, 0, 10};
    // Marks the centre of the 0..10 box; the checks below walk outward from the projected pixel.
    draw_locator_marker(img, b, 5, 5);
    const auto [x, y] = project(b, 5, 5);
    EXPECT_TRUE(same(at(img, x, y), palette::red));
    EXPECT_TRUE(same(at(img, x + 4, y), palette::red));  // the ticks start 5 pixels out
    EXPECT_TRUE(same(at(img, x + 6, y + 6), palette::red));
    EXPECT_EQ(at(img, x + 7, y + 7).a, 0);  // between disc and ring
    bool ring = false;                      // the ring crosses the diagonal near radius 12
    for (int d : {8, 9}) ring |= same(at(img, x + d, y + 8), palette::text) || same(at(img, x + d, y + 9), palette::text);
    EXPECT_TRUE(ring);
    EXPECT_TRUE(same(at(img, x - 18, y), palette::text));  // ticks
    EXPECT_TRUE(same(at(img, x, y + 18), palette::text));
    // The ticks end at 18 pixels out; one pixel further is still transparent.
    EXPECT_EQ(at(img, x - 19, y).a, 0);
    // Outside the bounds or not finite: nothing.
    RgbaImage none(2400, 1800);
    draw_locator_marker(none, b, 11, 5);
    draw_locator_marker(none, b, NAN, 5);
    // Every byte still zero means neither out-of-bounds nor NaN input drew anything.
    EXPECT_EQ(std::count(none.pixels.begin(), none.pixels.end(), 0), static_cast<long>(none.pixels.size()));
    // Near the right edge of the map the POI label starts at x 1610.
    RgbaImage edge(2400, 1800);
    // A point near the east edge of the box, where the label would run past the map.
    draw_locator_marker(edge, b, 5, 9.9);
    // 9999 stays if no label pixel is found, which fails the first check.
    int first = 9999;
    for (int yy = 0; yy < 1800; ++yy)
        for (int xx = 1600; xx < 2400; ++xx)
            if (edge.pixels[4 * (std::size_t(yy) * 2400 + xx) + 3] && yy < project(b, 5, 9.9).second - 4)
                first = std::min(first, xx);
    // The label is pushed to start within a few pixels of x 1610.
    EXPECT_GE(first, 1610);
    EXPECT_LT(first, 1616);
}

TEST(SoundingTables, TextsAndColourRules) {
    // Rounds to the given number of decimals and appends the unit after a space.
    EXPECT_EQ(fmt_unit(1234.4, "J/kg", 0), "1234 J/kg");
    EXPECT_EQ(fmt_unit(1.875, "in", 2), "1.88 in");
    // Non-finite values become a bare dash pair, without the unit.
    EXPECT_EQ(fmt_unit(NAN, "m", 0), "--");
    EXPECT_EQ(fmt_num(-INFINITY, 1), "--");
    EXPECT_EQ(fmt_num(0.123, 2), "0.12");
    for (auto [v, d, want] : {std::tuple{-0.3, 0, "0"}, {-0.004, 2, "0.00"}, {-0.0, 1, "0.0"}, {-0.6, 0, "-1"},
                              {-10.0, 0, "-10"}, {-0.05, 1, "-0.1"}})
        EXPECT_EQ(fmt_num(v, d), want) << v;
    // One colour rule, an input and the colour it must give.
    struct Case {
        Color (*rule)(double);
        double v;
        Color want;
    };
    // Pairs straddle thresholds: lapse 8.5 is red but 8.49 orange, CINH -50 orange but -49 green,
    // shear 59 yellow but 60 red, and a NaN CAPE shows muted.
    const Case cases[] = {
        {lapse_color, 8.5, palette::red},     {lapse_color, 8.49, palette::orange}, {lapse_color, 6.4, palette::text},
        {cinh_color, -50, palette::orange},   {cinh_color, -49, palette::green},    {cinh_color, -100, palette::red},
        {cape_color, 4000, palette::red},     {cape_color, 999, palette::text},     {cape_color, NAN, palette::muted},
        {shear_color, 59, palette::yellow},   {shear_color, 60, palette::red},      {ship_color, 1.5, palette::yellow},
        {supercell_color, 4, palette::orange}, {srh_color, 75, palette::yellow},    {composite_color, 2, palette::orange},
    };
    for (const auto& c : cases) EXPECT_TRUE(same(c.rule(c.v), c.want)) << c.v;
}

TEST(SoundingTables, RowsWithoutValuesShowDashes) {
    // Value-initialised table; every section is then filled with NaN except the surface row and
    // the 6 km wind.
    TableData t{};
    // The surface row carries an NCAPE of 0.5 and a CINH of -5, checked as text below.
    t.parcels = {ParcelRow{"Surface", 1, 0.5, 2, 3, 4, -5, 6, 7, 8},
                 parcel_row("Mixed-Layer", EcapeSummary{}, wrf::skewt::parcel::ParcelResult{}),
                 parcel_row("Most-Unstable", EcapeSummary{}, wrf::skewt::parcel::ParcelResult{})};
    for (auto& s : t.shear) s = ShearRow{"Eff Inflow", NAN, NAN, NAN, NAN, NAN, NAN};
    for (auto& l : t.lapse_rates) l = LapseRateRow{"Sfc-3km", NAN};
    for (auto& m : t.motions) m = MotionRow{"Bunkers RM", NAN, 10};
    t.thermo.fill(NAN);
    t.composites.fill(NAN);
    t.wind_1km = {NAN, NAN};
    // A known wind, shown as direction/speed with no decimals.
    t.wind_6km = {250, 40};
    int dashes = 0, shear_cells = 0;
    for (const TableCell& c : table_cells(t)) {
        if (c.section == "SHEAR / HELICITY") {
            EXPECT_EQ(c.text, "--");
            ++shear_cells;
        }
        // Lapse-rate cells keep their unit even when the value is missing.
        if (c.section == "LAPSE RATES") EXPECT_EQ(c.text, "-- C/km");
        if (c.section == "COMPOSITES" || c.section == "THERMODYNAMICS") EXPECT_EQ(c.text, "--") << c.row;
        if (c.row == "Bunkers RM") EXPECT_EQ(c.text, "--");
        if (c.row == "6km wind") EXPECT_EQ(c.text, "250/40");
        if (c.row == "Surface" && c.column == "NCAPE") EXPECT_EQ(c.text, "0.50");
        if (c.row == "Surface" && c.column == "CINH") EXPECT_EQ(c.text, "-5");
        dashes += c.text == "--";
    }
    // Every shear cell is a dash, and the count pins the section at 8 * 5 = 40 cells.
    EXPECT_EQ(shear_cells, 8 * 5);
    EXPECT_GT(dashes, 60);
}

TEST(SoundingTables, ParcelRowFallsBackToTheLiftedParcel) {
    wrf::skewt::parcel::ParcelResult p;
    p.cape = 1500, p.cape_3km = 80, p.cape_6km = 700, p.cin = -20, p.lcl_hght = 900, p.lfc_hght = 1200,
    p.el_hght = 11000;
    EcapeSummary failed;  // the entraining runs failed: all NaN
    const ParcelRow a = parcel_row("Surface", failed, p);
    EXPECT_TRUE(std::isnan(a.ecape) && std::isnan(a.ncape));
    EXPECT_EQ(a.cape, 1500);
    EXPECT_EQ(a.cape3, 80);
    EXPECT_EQ(a.cinh, -20);
    EXPECT_EQ(a.lfc, 1200);
    // When the entraining runs succeed, their CAPE and EL (1400, 10500) replace the lifted
    // parcel's (1500, 11000).
    EcapeSummary ok{1000, 50, 1400, -25, 90, 650, 1300, 10500};
    const ParcelRow b = parcel_row("Surface", ok, p);
    EXPECT_EQ(b.ecape, 1000);
    EXPECT_EQ(b.cape, 1400);
    EXPECT_EQ(b.el, 10500);
    EXPECT_EQ(b.lcl, 900);  // always the lifted parcel's
}

TEST(SoundingTables, DownTIsTheSurfaceEndOfTheTrace) {
    wrf::skewt::parcel::DcapeResult d;
    d.pressure_trace = {1000, 900, 800, 700};
    d.temperature_trace = {18.5, 12, 6, 1};  // surface first, the source last
    // With the surface first, the first temperature is taken.
    EXPECT_EQ(downdraft_surface_temperature(d), 18.5);
    std::reverse(d.pressure_trace.begin(), d.pressure_trace.end());
    std::reverse(d.temperature_trace.begin(), d.temperature_trace.end());
    // Reversed trace: still 18.5, so the end at the higher pressure is chosen, not a fixed index.
    EXPECT_EQ(downdraft_surface_temperature(d), 18.5);
    // An empty trace has no surface end and gives NaN.
    EXPECT_TRUE(std::isnan(downdraft_surface_temperature(wrf::skewt::parcel::DcapeResult{})));
}

TEST(SoundingLayout, TitleAndSmallImages) {
    auto prof = wrf::skewt::Profile::from_uv({1000, 900, 800}, {0, 900, 1900}, {20, 12, 5}, {10, 5, 0}, {0, 5, 10},
                                             {5, 5, 5}, {}, wrf::skewt::StationInfo{"  WRF ", "", NAN, NAN, NAN});
    ASSERT_TRUE(prof.ok());
    // The station name is trimmed of spaces before it goes into the title.
    EXPECT_EQ(title_text(*prof), "kestrix Sounding Analysis - WRF");
    prof->station.time = "2024-05-20_18:00:00";
    EXPECT_EQ(title_text(*prof), "kestrix Sounding Analysis - WRF - 2024-05-20_18:00:00");
    prof->station.station = " ";
    prof->station.time = "";
    // A blank station and an empty time drop both suffixes.
    EXPECT_EQ(title_text(*prof), "kestrix Sounding Analysis");
    // An image smaller than the layout is left alone; its PNG round trip keeps every pixel.
    RgbaImage small(300, 200);
    // k * 7 wraps modulo 256, giving a varied pattern that any lossy step would disturb.
    for (std::size_t k = 0; k < small.pixels.size(); ++k) small.pixels[k] = static_cast<std::uint8_t>(k * 7);
    const auto png = encode_png(small);
    ASSERT_TRUE(png.ok());
    // 300 x 200 is smaller than the layout, so the table repaint must return the image unchanged.
    const auto again = replace_title_and_table(*png, *prof, wrf::skewt::compute_all_params(*prof), {}, {});
    ASSERT_TRUE(again.ok());
    const auto back = decode_png(*again);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->pixels, small.pixels);
    // Three bytes are not a PNG and must fail, not crash.
    EXPECT_FALSE(decode_png({1, 2, 3}).ok());
}

}  // namespace

namespace {

// A warm, moist, veering column of 25 levels (hPa, m, C, C, m/s).
SoundingColumn simple_column() {
    SoundingColumn c;
    for (int k = 0; k < 25; ++k) {
        // 25 levels from 1000 to 100 hPa in steps of 37.5.
        const double p = 1000.0 - 37.5 * k;
        // Standard-atmosphere height for the pressure, in metres above sea level.
        const double z = 44330.0 * (1.0 - std::pow(p / 1013.25, 0.1903));
        // Temperature falls 6.8 C per km from 28 C at the surface.
        const double t = 28.0 - 0.0068 * z;
        c.pressure_hpa.push_back(p);
        c.height_m_msl.push_back(z);
        c.temperature_c.push_back(t);
        // Dewpoint depression grows from 4 C by 2 C per km, keeping the low levels moist.
        c.dewpoint_c.push_back(t - 4.0 - 0.002 * z);
        // u grows and v shrinks with height, so the wind veers.
        c.u_ms.push_back(2.0 + 0.003 * z);
        c.v_ms.push_back(6.0 - 0.0004 * z);
    }
    c.metadata.lat = 35.0;
    c.metadata.lon = -97.5;
    c.metadata.valid_time = "2024-05-20_18:00:00";
    c.metadata.selection = "point_ij";
    return c;
}

TEST(SoundingLayout, OneEncodeGivesTheSamePixelsAsTheRepaintedBaseImage) {
    auto ns = NativeSounding::from_column(simple_column());
    ASSERT_TRUE(ns.ok()) << ns.error().display();
    // Renders the whole picture straight to pixels, without a PNG step.
    const RgbaImage direct = render_final_image(*ns);
    ASSERT_EQ(direct.width, 2400u);
    ASSERT_EQ(direct.height, 1800u);
    // The route through the encoded base image gives exactly the same picture.
    const auto base = wrf::skewt::render::render_full_sounding(ns->profile, ns->params);
    ASSERT_TRUE(base.ok());
    // Repaints title and table onto the encoded base image, the route that decodes and re-encodes.
    const auto repainted = replace_title_and_table(*base, ns->profile, ns->params, ns->ecape_parcels, ns->metadata);
    ASSERT_TRUE(repainted.ok());
    const auto a = decode_png(*repainted);
    ASSERT_TRUE(a.ok());
    // Both routes must give identical bytes, not just similar images.
    EXPECT_EQ(a->pixels, direct.pixels);
    // And the one encode is lossless.
    const auto png = render_full_png(*ns);
    ASSERT_TRUE(png.ok());
    const auto b = decode_png(*png);
    ASSERT_TRUE(b.ok());
    // Decoding the single-encode PNG gives back the direct pixels exactly.
    EXPECT_EQ(b->pixels, direct.pixels);
}

TEST(SoundingAssembly, ColumnToAnalysedSounding) {
    auto ns = NativeSounding::from_column(simple_column());
    ASSERT_TRUE(ns.ok());
    // The station name comes out as WRF.
    EXPECT_EQ(ns->profile.station.station, "WRF");
    EXPECT_EQ(ns->profile.station.time, "2024-05-20_18:00:00");
    EXPECT_DOUBLE_EQ(ns->profile.station.lat, 35.0);
    // m/s to knots.
    EXPECT_NEAR(ns->profile.u[0], simple_column().u_ms[0] * 1.9438444924406046, 1e-12);
    for (const EcapeSummary& e : ns->ecape_parcels) {
        EXPECT_GT(e.cape, 0);
        EXPECT_GE(e.cape_0_6km, e.cape_0_3km);
        EXPECT_LE(e.ecape, e.cape);
    }
    // The surface-based ECAPE in the parameters is the first of the entraining parcels.
    EXPECT_EQ(ns->params.sb_ecape, ns->ecape_parcels[0].ecape);
    // Only two levels: still analysed, every entraining value unknown.
    SoundingColumn two = simple_column();
    // Truncates all six level arrays together so they stay the same length.
    for (auto* v : {&two.pressure_hpa, &two.height_m_msl, &two.temperature_c, &two.dewpoint_c, &two.u_ms, &two.v_ms})
        v->resize(2);
    auto t = NativeSounding::from_column(two);
    ASSERT_TRUE(t.ok());
    for (const EcapeSummary& e : t->ecape_parcels) EXPECT_TRUE(std::isnan(e.ecape) && std::isnan(e.cape));
    // A column failing validation keeps its error.
    SoundingColumn bad = simple_column();
    // One NaN temperature at index 3 must fail validation with that index in the message.
    bad.temperature_c[3] = NAN;
    auto b = NativeSounding::from_column(bad);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().display(), "field `temperature_c` contains invalid data: non-finite value at index 3");
}

}  // namespace
