// The base sounding image from fixture soundings: structure and regions, not a golden PNG.
#include <gtest/gtest.h>

#include <spng.h>

#include <cmath>
#include <functional>
#include <vector>

#include "skewt/params/params.hpp"
#include "skewt/render/full_sounding.hpp"
#include "skewt/render/hodograph.hpp"
#include "skewt/render/skewt.hpp"
#include "skewt_render_fixtures.hpp"

namespace {

using namespace wrf::skewt::render;
using wrf::skewt::Profile;

// Runs the whole pipeline for one fixture: build the profile, compute its parameters, compose the
// image. The constructor's initializers run in declaration order, so prof must stay declared
// before params and img, which both read it.
struct Rendered {
    Profile prof;
    wrf::skewt::ComputedParams params;
    Canvas img;
    // Latitude, station and time default to the values most tests expect; station and time are
    // moved into the fixture profile, so only the title tests need to pass them.
    explicit Rendered(const render_fixtures::Levels& l, double lat = 35.2, std::string station = "OUN",
                      std::string time = "2026-05-03 00Z")
        : prof(render_fixtures::make(l, std::move(station), std::move(time), lat)),
          params(wrf::skewt::compute_all_params(prof)),
          img(compose_full_sounding(prof, params)) {}
};

// Function-local static: the supercell image is composed once, on first use, and every later
// caller reads the same const object, so no test may change it.
const Rendered& supercell() {
    static const Rendered r(render_fixtures::supercell());
    return r;
}

// Compares red, green and blue only, ignoring alpha. The lambda subtracts the smaller value from
// the larger so unsigned arithmetic never wraps: for red 230 against 255 with tol 40, the
// difference is 25 and the channel passes.
bool near_colour(Rgba got, Rgba want, unsigned tol) {
    auto d = [](unsigned a, unsigned b) { return a > b ? a - b : b - a; };
    return d(red_of(got), red_of(want)) <= tol && d(green_of(got), green_of(want)) <= tol &&
           d(blue_of(got), blue_of(want)) <= tol;
}

// Pixels of a rectangle for which the predicate holds.
std::size_t count_in(const Canvas& c, int x0, int y0, int x1, int y1, const std::function<bool(Rgba)>& pred) {
    // Counts over the half-open rectangle [x0, x1) by [y0, y1); each predicate result adds 0 or 1.
    std::size_t n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += pred(c.pixel(x, y));
    return n;
}

// The layout is 2400 by 1800: a 44-row title bar, a full-width separator at row 1164, a vertical
// one at column 1680 and, right of it, a row-644 separator between the hodograph and slinky
// panels.
TEST(SkewtImage, SizeTitleBarAndSeparators) {
    const Canvas& img = supercell().img;
    ASSERT_EQ(img.width(), 2400u);
    ASSERT_EQ(img.height(), 1800u);
    const Rgba bar = rgba(30, 30, 50), sep = rgba(50, 50, 70);
    for (int y = 0; y < 44; ++y)
        for (int x : {0, 5, 600, 1800, 2399}) EXPECT_EQ(img.pixel(x, y), bar) << x << "," << y;
    EXPECT_NE(img.pixel(5, 44), bar);
    for (int x = 0; x < 2400; ++x) EXPECT_EQ(img.pixel(x, 1164), sep) << x;
    for (int y = 44; y <= 1164; ++y) EXPECT_EQ(img.pixel(1680, y), sep) << y;
    for (int x = 1680; x < 2400; ++x) EXPECT_EQ(img.pixel(x, 644), sep) << x;
    // Every pixel is opaque.
    for (std::size_t i = 3; i < img.pixels().size(); i += 4) ASSERT_EQ(img.pixels()[i], 255) << i;
}

TEST(SkewtImage, TitleReadsStationAndTime) {
    struct Case { std::string station, time, title; };
    const Case cases[] = {{"OUN", "2026-05-03 00Z", "kestrix Sounding Analysis - OUN 2026-05-03 00Z"},
                          {"", "", "kestrix Sounding Analysis"}};
    for (const auto& k : cases) {
        const Rendered r(render_fixtures::supercell(), 35.2, k.station, k.time);
        Canvas want(2400, 44, rgba(30, 30, 50));
        // Builds the expected bar by centring the title on x = 1200; a title 400 pixels wide would
        // start at x = 1000, row 12.
        want.draw_text_scaled(k.title, 1200 - want.text_width_scaled(k.title, 1) / 2, 12, rgba(230, 230, 230), 1);
        std::size_t diff = 0;
        for (int y = 0; y < 44; ++y)
            for (int x = 0; x < 2400; ++x) diff += r.img.pixel(x, y) != want.pixel(x, y);
        EXPECT_EQ(diff, 0u) << k.title;
        // Guards against a false pass: two blank bars would also differ in zero pixels, so the
        // centre must actually hold text.
        EXPECT_GT(count_in(r.img, 900, 0, 1500, 44, [](Rgba c) { return c != rgba(30, 30, 50); }), 50u);
    }
}

TEST(SkewtImage, PanelColoursAtKnownPoints) {
    const Canvas& img = supercell().img;
    struct Case { int x, y; Rgba want; const char* what; };
    const Case cases[] = {
        {1180 + 250, 44 + 560 + 450, rgba(18, 18, 32), "side panel, below the list"},
        {1690, 150, rgba(18, 18, 32), "hodograph panel fill"},
        {2390, 1000, rgba(18, 18, 32), "slinky panel fill"},
        {2399, 700, rgba(60, 60, 85), "slinky outer outline"},
        {2398, 700, rgba(40, 40, 60), "slinky inner outline"},
        {2390, 1790, rgba(10, 10, 22), "table band background"},
        {1176 + 503, 44 + 10, rgba(50, 50, 70), "side panel outline"},
    };
    for (const auto& k : cases) EXPECT_EQ(img.pixel(k.x, k.y), k.want) << k.what;
}

// Uses the skew-T geometry for the 1680 by 1120 diagram area; its y values are shifted down 44
// rows for the title bar.
TEST(SkewtImage, TracesWhereTheProfilePutsThem) {
    const auto& r = supercell();
    const Canvas& img = r.img;
    const auto g = SkewTGeometry::of(1680, 1120);
    // Temperature at 500 hPa (-11.5 C) is red, dewpoint at 700 hPa (-4.5 C) green, on their lines.
    struct Case { double t, p; Rgba col; };
    const Case cases[] = {{-11.5, 500, rgba(255, 50, 50)}, {-4.5, 700, rgba(50, 255, 50)},
                          {24.0, 925, rgba(255, 50, 50)}, {13.5, 850, rgba(50, 255, 50)}};
    for (const auto& k : cases) {
        const int x = int(g.x(k.t, k.p)), y = int(g.y(k.p)) + 44;
        // In the 3 by 3 block around the point, at least 4 of the 9 pixels must be within 40 per
        // channel of the trace colour; the same block 40 pixels left and right must hold none.
        EXPECT_GE(count_in(img, x - 1, y - 1, x + 2, y + 2, [&](Rgba c) { return near_colour(c, k.col, 40); }), 4u)
            << k.t << " at " << k.p;
        // ... and not 40 pixels to either side.
        for (int dx : {-40, 40})
            EXPECT_EQ(count_in(img, x + dx - 1, y - 1, x + dx + 2, y + 2, [&](Rgba c) { return near_colour(c, k.col, 40); }), 0u);
    }
    // A wind barb at 500 hPa down the right edge of the plot, none in the middle.
    const Rgba barb = rgba(0, 220, 220);
    const int yb = int(g.y(500)) + 44;
    // A 42 by 29 pixel box at the plot's right edge, centred on the 500 hPa row, must hold more
    // than 15 barb-coloured pixels.
    EXPECT_GT(count_in(img, 1118, yb - 14, 1160, yb + 14, [&](Rgba c) { return near_colour(c, barb, 30); }), 15u);
    // The hodograph's ground marker: a white disc where the surface wind puts it.
    const double s = (std::min(562.0, 704.0) / 2 - 8) / 80;
    const wrf::skewt::WindUV w0 = r.prof.interp_wind(r.prof.sfc_pres());
    // The hodograph origin is at (1680 + 360, 44 + 281 + 32) = (2040, 357); v is subtracted
    // because canvas rows grow downward.
    const int hx = 1680 + int(360 + w0.u * s), hy = 44 + int(600 - 38) / 2 + 32 - int(w0.v * s);
    EXPECT_GT(count_in(img, hx - 2, hy - 2, hx + 3, hy + 3, [](Rgba c) { return c == rgba(255, 255, 255); }), 5u);
    // Slinky dots in each band the parcel rises through.
    for (Rgba dot : {rgba(255, 80, 80), rgba(80, 255, 80), rgba(80, 160, 255), rgba(200, 100, 255)})
        EXPECT_GT(count_in(img, 1682, 700, 2398, 1160, [&](Rgba c) { return c == dot; }), 40u) << std::hex << dot;
}

// Both fixtures give no hodograph data and no slinky points, so the right panels must show only
// their empty forms.
TEST(SkewtImage, NoRightMoverLeavesHodographEmptyAndSlinkyNoData) {
    for (const auto& levels : {render_fixtures::no_shear(), render_fixtures::no_wind()}) {
        const Rendered r(levels);
        EXPECT_FALSE(hodograph_data_from_profile(r.prof).has_value());
        EXPECT_TRUE(slinky_points(r.prof, r.params).empty());
        // Background only where the hodograph would be.
        EXPECT_EQ(count_in(r.img, 1681, 44, 2400, 644, [](Rgba c) { return c != rgba(10, 10, 22); }), 0u);
        // The slinky panel: frame, title and "No Data", no dots.
        const Rgba grey = rgba(140, 140, 150);
        // "No Data" is looked for as grey text near (2016, 904); the panel fill colour is excluded
        // so it cannot count as a match.
        EXPECT_GT(count_in(r.img, 2016 - 4, 904 - 2, 2016 + 60, 904 + 24, [&](Rgba c) { return near_colour(c, grey, 60) && c != rgba(18, 18, 32); }), 10u);
        for (Rgba dot : {rgba(255, 80, 80), rgba(80, 255, 80), rgba(80, 160, 255), rgba(200, 100, 255)})
            EXPECT_EQ(count_in(r.img, 1682, 646, 2398, 1162, [&](Rgba c) { return c == dot; }), 0u);
        // Same frame and text as an empty slinky drawn directly.
        Canvas want(2400, 1800, rgba(10, 10, 22));
        // Draws the empty slinky alone on a fresh canvas with the same origin (1680, 644) and size
        // 720 by 520, to compare against the composed image.
        draw_storm_slinky(want, {}, false, 1680, 644, 0, 720, 520);
        std::size_t diff = 0;
        // Rows 645 to 1163 and columns 1681 to 2399 skip the separator lines shared with the
        // neighbouring panels.
        for (int y = 645; y < 1164; ++y)
            for (int x = 1681; x < 2400; ++x) diff += r.img.pixel(x, y) != want.pixel(x, y);
        EXPECT_EQ(diff, 0u);
    }
}

// Decodes to 8-bit RGBA, so the output has width times height times 4 bytes in the same row-major
// layout as Canvas::pixels(): 17,280,000 bytes for 2400 by 1800.
std::vector<std::uint8_t> decode_rgba(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx, &ihdr);
    w = ihdr.width;
    h = ihdr.height;
    std::size_t n = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
    std::vector<std::uint8_t> out(n);
    spng_decode_image(ctx, out.data(), n, SPNG_FMT_RGBA8, 0);
    spng_ctx_free(ctx);
    return out;
}

// The PNG from render_full_sounding must decode byte for byte to the composed canvas, so encoding
// may neither alter nor drop any pixel.
TEST(SkewtImage, PngHoldsTheComposedImage) {
    const auto& r = supercell();
    auto png = render_full_sounding(r.prof, r.params);
    ASSERT_TRUE(png.ok());
    std::uint32_t w = 0, h = 0;
    const auto px = decode_rgba(*png, w, h);
    EXPECT_EQ(w, 2400u);
    EXPECT_EQ(h, 1800u);
    EXPECT_TRUE(px == r.img.pixels());
}

TEST(SkewtImage, DiagramGeometry) {
    const auto g = SkewTGeometry::of(1680, 1120);
    EXPECT_EQ(g.diagram_width, 1176);
    EXPECT_EQ(g.plot_width, 1051);
    EXPECT_EQ(g.plot_height, 1054);
    // At the bottom pressure, 1050 hPa, -40 C sits at the plot's left edge, x = 70; pressure 1050
    // maps to y = 28 + 1054 = 1082 and 100 hPa to the top, y = 28.
    EXPECT_NEAR(g.x(-40, 1050), 70.0, 1e-12);
    EXPECT_NEAR(g.y(1050), 28.0 + 1054, 1e-12);
    EXPECT_NEAR(g.y(100), 28.0, 1e-9);
    // The skew shifts -40 C at 100 hPa right by 1051 * 25 * ln(1050 / 100) / 90, about 686.5
    // pixels, so it lands near x = 756.5.
    EXPECT_NEAR(g.x(-40, 100), 70 + 1051 * 25 * std::log(10.5) / 90, 1e-9);
}

TEST(SkewtImage, PrecipitableWaterInMillimetres) {
    const auto& r = supercell();
    const SkewTParams sp = skewt_params(r.prof);
    ASSERT_TRUE(r.params.precip_water.has_value());
    // The library's integral to 400 hPa, in inches: the whole column differs by a few per cent.
    EXPECT_NEAR(sp.precip_water_mm, *r.params.precip_water * 25.4, 0.08 * *r.params.precip_water * 25.4);
    EXPECT_GT(sp.precip_water_mm, 20.0);
}

TEST(SkewtImage, SideValuesOfASupercell) {
    const SkewTParams sp = skewt_params(supercell().prof);
    // Westerly shear: the right mover lies south of the mean wind, the left mover north.
    EXPECT_LT(sp.right_mover.v, sp.mean_wind.v);
    EXPECT_GT(sp.left_mover.v, sp.mean_wind.v);
    EXPECT_NEAR(std::hypot(sp.right_mover.u - sp.mean_wind.u, sp.right_mover.v - sp.mean_wind.v), 14.5788, 1e-9);
    EXPECT_GT(sp.sb.cape, 2000.0);
    EXPECT_GT(sp.shear_6, 40.0);
    // fmt_fixed prints "NaN" for a missing value, gives 2.2 for the tie 2.25, and keeps the sign
    // of a negative value that rounds to zero.
    EXPECT_EQ(fmt_fixed(NAN, 0), "NaN");
    EXPECT_EQ(fmt_fixed(2.25, 1), "2.2");
    EXPECT_EQ(fmt_fixed(-0.4, 0), "-0");
    // Motion of magnitude 10 toward the southwest is written as coming from 045; a near-zero
    // vector gives direction 000 and speed 0.
    EXPECT_EQ(motion_text(-7.0710678118654755, -7.0710678118654755), "045/10");
    EXPECT_EQ(motion_text(0.001, 0), "000/0");
}

TEST(SkewtHodograph, ShallowProfileStopsWhereItsWindsStop) {
    const Rendered r(render_fixtures::shallow());
    auto d = hodograph_data_from_profile(r.prof);
    ASSERT_TRUE(d.has_value());
    ASSERT_FALSE(d->trace.empty());
    EXPECT_EQ(d->trace.front().z, 0.0);
    EXPECT_EQ(d->trace.back().z, 9500.0);
    // The 8-10 km layer is not there.
    ASSERT_EQ(d->sr_layers.size(), 2u);
    EXPECT_EQ(d->sr_layers[0].label, "0-2 KM SR");
    EXPECT_EQ(d->sr_layers[1].label, "4-6 KM SR");
    // Veering from south-southeast to southwest in the lowest 3 km.
    EXPECT_GT(d->temp_advection_turn, 30.0);
}

// The advection line of the hodograph panel, in the colour of its verdict.
Rgba advection_colour(double turn, double lat) {
    // Sets only the turn and the latitude, draws the hodograph on a 720 by 600 canvas, then
    // returns the first candidate colour with more than 20 exact pixels in the bottom-left strip
    // (rows 540-599, columns 0-399), or 0 if none.
    HodographData d;
    d.temp_advection_turn = turn;
    d.latitude = lat;
    Canvas c(720, 600, rgba(10, 10, 22));
    draw_hodograph(c, d, 0, 0, 720, 600);
    for (Rgba col : {rgba(255, 210, 80), rgba(164, 160, 255), rgba(150, 150, 165)})
        if (count_in(c, 0, 540, 400, 600, [&](Rgba p) { return p == col; }) > 20) return col;
    return 0;
}

TEST(SkewtHodograph, AdvectionVerdictFollowsTheHemisphere) {
    struct Case { double turn, lat; Rgba want; };
    const Rgba waa = rgba(255, 210, 80), caa = rgba(164, 160, 255), neutral = rgba(150, 150, 165);
    // Positive turn means warm advection in the north and cold in the south. A magnitude of 0.5 is
    // neutral while 0.51 is not; a NaN latitude and latitude 0 are both treated as northern.
    const Case cases[] = {{20, 35, waa},   {-20, 35, caa},  {20, -35, caa}, {-20, -35, waa},
                          {0.5, 35, neutral}, {-0.5, -35, neutral}, {20, NAN, waa}, {0.51, 0, waa}};
    for (const auto& k : cases) EXPECT_EQ(advection_colour(k.turn, k.lat), k.want) << k.turn << " at " << k.lat;
}

TEST(SkewtHodograph, CriticalAngleHighlight) {
    for (double ca : {79.0, 80.0, 100.0, 120.0, 121.0}) {
        HodographData d;
        d.critical_angle = ca;
        Canvas c(720, 600, rgba(10, 10, 22));
        draw_hodograph(c, d, 0, 0, 720, 600);
        const bool hi = count_in(c, 0, 500, 500, 550, [](Rgba p) { return p == rgba(255, 210, 80); }) > 20;
        // The highlight must appear for 80, 100 and 120 degrees, so both ends of the range are
        // included, and not for 79 or 121.
        EXPECT_EQ(hi, ca >= 80 && ca <= 120) << ca;
    }
}

TEST(SkewtParamTable, SectionsAndColours) {
    const auto& r = supercell();
    const ParamTableData d = build_param_table(r.prof, r.params);
    ASSERT_EQ(d.parcels.size(), 3u);
    ASSERT_EQ(d.shear.size(), 8u);
    ASSERT_EQ(d.indices.size(), 25u);
    ASSERT_EQ(d.motions.size(), 4u);
    ASSERT_EQ(d.composites.size(), 8u);
    // Entraining values are not filled here: shown as missing, never as the plain CAPE.
    EXPECT_TRUE(std::isnan(d.parcels[0].ecape));
    // Renders the table into a 2400 by 636 pixel buffer; a value of 0 is transparent, as the
    // untouched bottom-right corner shows.
    const PixelBuf b = param_table::render_sized(d, 2400, 636);
    EXPECT_EQ(b.at(2399, 635), 0u);  // transparent where nothing is drawn
    auto count = [&](int x0, int y0, int x1, int y1, Rgba c) {
        std::size_t n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += b.at(x, y) == c;
        return n;
    };
    EXPECT_GT(count(16, 6, 100, 26, rgba(0, 255, 255)), 50u);     // "PARCELS"
    EXPECT_GT(count(16, 30, 800, 32, rgba(110, 110, 110)), 700u);  // its underline
    // SFC CAPE of the fixture is above 4000 J/kg: red in the CAPE column.
    ASSERT_GE(d.parcels[0].cape, 4000.0);
    // The CAPE column of the first parcel row must be drawn in red, matching a CAPE of at least
    // 4000.
    EXPECT_GT(count(256, 82, 320, 102, rgba(255, 80, 80)), 20u);

    // Drawn straight onto a canvas, the table is the buffer blended in.
    Canvas want(2400, 636, rgba(10, 10, 22)), got(2400, 636, rgba(10, 10, 22));
    // Blending the buffer onto the background must give exactly what param_table::draw produces on
    // the same background.
    want.blit_blend(b.pixels, b.width, b.height, 0, 0);
    param_table::draw(got, d);
    EXPECT_EQ(got.pixels(), want.pixels());
}

}  // namespace
