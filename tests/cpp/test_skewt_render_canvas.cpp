// Canvas primitives on small canvases: exact pixels, clipping, text, PNG.
#include <gtest/gtest.h>

#include <spng.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "skewt/render/canvas.hpp"

namespace {

using namespace wrf::skewt::render;

constexpr Rgba kBlack = rgba(0, 0, 0);
constexpr Rgba kWhite = rgba(255, 255, 255);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pixels that differ from the fill colour.
std::set<std::pair<int, int>> inked(const Canvas& c, Rgba fill) {
    std::set<std::pair<int, int>> out;
    for (std::uint32_t y = 0; y < c.height(); ++y)
        for (std::uint32_t x = 0; x < c.width(); ++x)
            if (c.pixel(x, y) != fill) out.insert({int(x), int(y)});
    return out;
}

TEST(SkewtCanvas, NewFillsEveryByte) {
    Canvas c(3, 2, rgba(1, 2, 3, 4));
    ASSERT_EQ(c.pixels().size(), 24u);
    for (std::size_t i = 0; i < 24; i += 4) {
        EXPECT_EQ(c.pixels()[i], 1);
        EXPECT_EQ(c.pixels()[i + 1], 2);
        EXPECT_EQ(c.pixels()[i + 2], 3);
        EXPECT_EQ(c.pixels()[i + 3], 4);
    }
}

TEST(SkewtCanvas, BlendArithmetic) {
    struct Case { Rgba dst, src, want; };
    const Case cases[] = {
        {rgba(255, 255, 255), rgba(0, 0, 0, 0), rgba(255, 255, 255)},           // alpha 0: untouched
        {rgba(10, 20, 30, 0), rgba(1, 2, 3, 0), rgba(10, 20, 30, 0)},           // not even the alpha byte
        {rgba(9, 9, 9, 7), rgba(200, 100, 50, 255), rgba(200, 100, 50, 255)},   // opaque overwrites
        {rgba(255, 255, 255), rgba(0, 0, 0, 128), rgba(126, 126, 126, 255)},    // truncated, not rounded
        {rgba(10, 20, 30, 0), rgba(200, 100, 50, 64), rgba(57, 40, 35, 255)},   // alpha byte becomes 255
        {rgba(0, 0, 0), rgba(255, 255, 255, 1), rgba(1, 1, 1, 255)},
    };
    for (const auto& k : cases) {
        Canvas c(1, 1, k.dst);
        c.put_pixel_blend(0, 0, k.src);
        EXPECT_EQ(c.pixel(0, 0), k.want) << std::hex << k.src << " over " << k.dst;
    }
}

TEST(SkewtCanvas, PixelsOutsideAreIgnored) {
    Canvas c(4, 3, kBlack);
    const std::int32_t big = std::numeric_limits<std::int32_t>::max(), small = std::numeric_limits<std::int32_t>::min();
    const std::pair<std::int32_t, std::int32_t> outside[] = {{-1, 0}, {4, 0}, {0, -1}, {0, 3},   {4, 3},
                                                            {big, 0}, {0, big}, {small, 0}, {0, small}};
    for (auto [x, y] : outside) c.put_pixel_blend(x, y, kWhite);
    EXPECT_TRUE(inked(c, kBlack).empty());
    // The corners themselves are inside.
    c.put_pixel_blend(3, 2, kWhite);
    c.put_pixel_blend(0, 0, kWhite);
    EXPECT_EQ(inked(c, kBlack), (std::set<std::pair<int, int>>{{0, 0}, {3, 2}}));
}

TEST(SkewtCanvas, HorizontalLineCoversItsRow) {
    Canvas c(40, 30, kBlack);
    c.draw_line_aa(kWhite, 10.5, 20, 30.5, 20);
    std::set<std::pair<int, int>> want;
    for (int x = 11; x <= 31; ++x) want.insert({x, 20});
    EXPECT_EQ(inked(c, kBlack), want);
    EXPECT_EQ(c.pixel(20, 20), kWhite);
}

TEST(SkewtCanvas, LineCoverageSplitsBetweenTwoRows) {
    // Minor position 5.25: 3/4 of the alpha on row 5, 1/4 on row 6.
    Canvas c(12, 12, kBlack);
    c.draw_line_aa(rgba(200, 100, 40), 2, 5.25, 8, 5.25);
    for (int x = 2; x <= 8; ++x) {
        EXPECT_EQ(c.pixel(x, 5), rgba(149, 74, 29)) << x;  // alpha 191
        EXPECT_EQ(c.pixel(x, 6), rgba(49, 24, 9)) << x;    // alpha 63
    }
    EXPECT_EQ(inked(c, kBlack).size(), 14u);
}

TEST(SkewtCanvas, SlopedLinesPassThroughTheirEndpoints) {
    struct Case { double x0, y0, x1, y1; };
    const Case cases[] = {{0, 0, 10, 10}, {10, 10, 0, 0}, {1, 2, 3, 12}, {3, 12, 1, 2}, {0, 9, 9, 0}};
    for (const auto& k : cases) {
        Canvas c(16, 16, kBlack);
        c.draw_line_aa(kWhite, k.x0, k.y0, k.x1, k.y1);
        EXPECT_EQ(c.pixel(int(k.x0), int(k.y0)), kWhite) << k.x0 << "," << k.y0;
        EXPECT_EQ(c.pixel(int(k.x1), int(k.y1)), kWhite) << k.x1 << "," << k.y1;
    }
    // A steep line walks rows: one full pixel per row where the minor position is whole.
    Canvas c(16, 16, kBlack);
    c.draw_line_aa(kWhite, 4, 1, 4, 9);
    for (int y = 1; y <= 9; ++y) EXPECT_EQ(c.pixel(4, y), kWhite) << y;
    EXPECT_EQ(inked(c, kBlack).size(), 9u);
}

TEST(SkewtCanvas, LinesClipAtEveryEdgeAndRejectWildCoordinates) {
    // Lines running off each edge keep exactly their inside pixels.
    struct Clip { double x0, y0, x1, y1; std::size_t want; };
    const Clip clips[] = {
        {-50, 3, 5, 3, 6},     // off the left edge: x 0..5
        {5, 3, 90, 3, 5},      // off the right edge: x 5..9
        {4, -70, 4, 2, 3},     // off the top: y 0..2
        {4, 2, 4, 80, 6},      // off the bottom: y 2..7
        {-5, -0.3, 20, -0.3, 10},  // just above: 30% of the alpha reaches row 0
        {-5, -1.0, 20, -1.0, 0},   // a whole pixel above: nothing
    };
    for (const auto& k : clips) {
        Canvas c(10, 8, kBlack);
        c.draw_line_aa(kWhite, k.x0, k.y0, k.x1, k.y1);
        EXPECT_EQ(inked(c, kBlack).size(), k.want) << k.x0 << "," << k.y0 << " " << k.x1 << "," << k.y1;
    }
    // Non-finite, huge, or longer than 10000 pixels: nothing, and quickly.
    const double wild[][4] = {{kNaN, 0, 5, 5},  {0, 0, kInf, 5},     {0, -kInf, 5, 5},   {1e300, 0, -1e300, 5},
                              {0, 1e18, 5, -1e18}, {0, 3, 10001, 3}, {-5000.6, 3, 5000, 3}, {3, -1e9, 3, 1e9}};
    for (const auto& w : wild) {
        Canvas c(10, 8, kBlack);
        c.draw_line_aa(kWhite, w[0], w[1], w[2], w[3]);
        c.draw_thick_dashed_line(kWhite, 3, w[0], w[1], w[2], w[3], 4, 4);
        EXPECT_TRUE(inked(c, kBlack).empty()) << w[0] << "," << w[1] << " " << w[2] << "," << w[3];
    }
    // 10000 pixels along the major axis is still drawn.
    Canvas c(10, 8, kBlack);
    c.draw_line_aa(kWhite, -5000, 3, 5000, 3);
    EXPECT_EQ(inked(c, kBlack).size(), 10u);
}

TEST(SkewtCanvas, DashedLinesAlternateDashAndGap) {
    Canvas c(24, 12, kBlack);
    c.draw_thick_dashed_line(kWhite, 1, 0, 5, 20, 5, 4, 4);
    std::string row;
    for (int x = 0; x < 24; ++x) row += c.pixel(x, 5) == kWhite ? '#' : '.';
    EXPECT_EQ(row, "#####...#####...#####...");
    EXPECT_EQ(inked(c, kBlack).size(), 15u);

    // Thickness 3: three parallel copies on rows 4, 5, 6.
    Canvas t(24, 12, kBlack);
    t.draw_thick_dashed_line(kWhite, 3, 0, 5, 20, 5, 4, 4);
    for (int y : {4, 5, 6}) EXPECT_EQ(t.pixel(9, y), kWhite) << y;
    EXPECT_EQ(inked(t, kBlack).size(), 45u);

    // A zero or negative dash draws nothing; a zero gap draws the line solid.
    Canvas z(24, 12, kBlack);
    z.draw_thick_dashed_line(kWhite, 1, 0, 5, 20, 5, 0, 4);
    z.draw_thick_dashed_line(kWhite, 1, 0, 5, 20, 5, -3, 4);
    EXPECT_TRUE(inked(z, kBlack).empty());
    z.draw_thick_dashed_line(kWhite, 1, 0, 5, 20, 5, 4, 0);
    EXPECT_EQ(inked(z, kBlack).size(), 21u);
}

TEST(SkewtCanvas, RectangleOutline) {
    Canvas c(8, 8, kBlack);
    c.draw_rect(1, 2, 4, 3, kWhite);
    std::set<std::pair<int, int>> want = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {1, 3}, {4, 3}};
    EXPECT_EQ(inked(c, kBlack), want);
    // Partly outside: clipped; absurdly wide: only the vertical sides.
    Canvas d(8, 8, kBlack);
    d.draw_rect(-2, -2, 5, 5, kWhite);
    EXPECT_EQ(inked(d, kBlack), (std::set<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}, {2, 0}, {2, 1}}));
    Canvas e(8, 8, kBlack);
    e.draw_rect(2, 1, 20000, 3, kWhite);
    EXPECT_EQ(inked(e, kBlack), (std::set<std::pair<int, int>>{{2, 1}, {2, 2}, {2, 3}}));
    Canvas f(8, 8, kBlack);
    f.draw_rect(std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::max(), kWhite);
    EXPECT_TRUE(inked(f, kBlack).empty());
}

TEST(SkewtCanvas, TrianglesFillPixelCentresEitherWinding) {
    std::set<std::pair<int, int>> want;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x + y <= 3; ++x) want.insert({x, y});
    for (bool ccw : {false, true}) {
        Canvas c(8, 8, kBlack);
        if (ccw) c.fill_triangle(kWhite, 0, 0, 0, 4, 4, 0);
        else c.fill_triangle(kWhite, 0, 0, 4, 0, 0, 4);
        EXPECT_EQ(inked(c, kBlack), want) << ccw;
    }
    // Collinear, non-finite: nothing. Huge: clipped to the canvas, every pixel once.
    Canvas d(8, 8, kBlack);
    d.fill_triangle(kWhite, 0, 0, 3, 3, 6, 6);
    d.fill_triangle(kWhite, 0, 0, kNaN, 3, 6, 1);
    d.fill_triangle(kWhite, 0, 0, kInf, 3, 6, 1);
    EXPECT_TRUE(inked(d, kBlack).empty());
    Canvas e(8, 8, kBlack);
    e.fill_triangle(rgba(255, 255, 255, 128), -1e12, -1e12, 1e12, -1e12, 0, 1e12);
    EXPECT_EQ(inked(e, kBlack).size(), 64u);
    EXPECT_EQ(e.pixel(7, 7), rgba(128, 128, 128));
}

TEST(SkewtCanvas, CirclesByTheMidpointWalk) {
    Canvas c(11, 11, kBlack);
    c.draw_circle(5, 5, 3, kWhite);
    std::set<std::pair<int, int>> want;
    for (auto [a, b] : std::vector<std::pair<int, int>>{{3, 0}, {3, 1}, {2, 2}})
        for (int sx : {-1, 1})
            for (int sy : {-1, 1}) {
                want.insert({5 + sx * a, 5 + sy * b});
                want.insert({5 + sx * b, 5 + sy * a});
            }
    EXPECT_EQ(inked(c, kBlack), want);
    EXPECT_EQ(want.size(), 16u);

    Canvas f(11, 11, kBlack);
    f.fill_circle(5, 5, 2, kWhite);
    std::set<std::pair<int, int>> disc;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (!(std::abs(dy) == 2 && std::abs(dx) == 2)) disc.insert({5 + dx, 5 + dy});
    EXPECT_EQ(inked(f, kBlack), disc);

    // Clipped at the corner; negative, huge or far-off radii draw nothing.
    Canvas g(11, 11, kBlack);
    g.fill_circle(0, 0, 2, kWhite);
    EXPECT_EQ(inked(g, kBlack), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 1}}));
    Canvas h(11, 11, kBlack);
    h.fill_circle(5, 5, -1, kWhite);
    h.draw_circle(5, 5, -1, kWhite);
    h.fill_circle(5, 5, std::numeric_limits<std::int32_t>::max(), kWhite);
    h.draw_circle(std::numeric_limits<std::int32_t>::min(), 0, 10, kWhite);
    h.fill_circle(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 3, kWhite);
    EXPECT_TRUE(inked(h, kBlack).empty());
}

// Barbs drawn at (50, 50) with a 23-pixel staff, the renderer's size.
struct Barb {
    Canvas c{80, 80, kBlack};
    Barb(double u, double v) { c.draw_wind_barb(kWhite, 1, 50, 50, u, v, 23); }
    bool on(int x, int y) const { return c.pixel(x, y) != kBlack; }
    // Ink above the staff row band: the feathers of a westerly.
    std::set<std::pair<int, int>> feathers() const {
        std::set<std::pair<int, int>> out;
        for (auto p : inked(c, kBlack))
            if (p.second < 49) out.insert(p);
        return out;
    }
};

TEST(SkewtCanvas, WindBarbsBySpeed) {
    // Calm: a disc of radius 2 at the station and nothing else.
    Barb calm(1.0, 1.0);
    EXPECT_EQ(inked(calm.c, kBlack).size(), 21u);
    EXPECT_TRUE(calm.on(52, 50));
    EXPECT_FALSE(calm.on(53, 50));

    // Westerlies: the staff runs west from the station to the tip at x = 27,
    // feathers on the north side.
    for (double s : {5.0, 10.0, 50.0, 65.0}) {
        Barb b(s, 0);
        EXPECT_TRUE(b.on(27, 50) && b.on(40, 50) && b.on(50, 50)) << s;
        EXPECT_FALSE(b.on(23, 50)) << s;
        for (auto p : inked(b.c, kBlack)) EXPECT_LE(p.second, 51) << s << " ink below the staff";
    }
    // 5 kt: one half barb set in from the tip by 1.5 spacings, ending near (31.1, 45.4).
    Barb five(5, 0);
    for (auto p : five.feathers()) {
        EXPECT_GE(p.first, 30);
        EXPECT_LE(p.first, 33);
        EXPECT_GE(p.second, 44);
    }
    EXPECT_TRUE(five.on(31, 45));
    // 10 kt: one full barb from the tip to near (24.1, 40.8).
    Barb ten(10, 0);
    EXPECT_TRUE(ten.on(24, 41));
    for (auto p : ten.feathers()) EXPECT_LE(p.first, 28);
    // 50 kt: one filled pennant between the tip and x = 32.75.
    Barb fifty(50, 0);
    EXPECT_TRUE(fifty.on(29, 46) && fifty.on(30, 44) && fifty.on(31, 48));
    for (auto p : fifty.feathers()) {
        EXPECT_GE(p.first, 25);
        EXPECT_LE(p.first, 34);
    }
    // 65 kt: the pennant, a full barb (to near (33.5, 40.8)) and a half barb (to near (38.7, 45.4)).
    Barb sixtyfive(65, 0);
    EXPECT_TRUE(sixtyfive.on(29, 46));
    EXPECT_TRUE(sixtyfive.on(34, 42));
    EXPECT_TRUE(sixtyfive.on(39, 46));
    for (auto p : sixtyfive.feathers()) EXPECT_LE(p.first, 41);
    // 48 kt rounds to one pennant.
    EXPECT_EQ(Barb(48, 0).feathers(), fifty.feathers());
}

TEST(SkewtCanvas, WindBarbsPointIntoTheWind) {
    // Tip at 23 pixels toward where the wind comes from.
    struct Case { double u, v; int tx, ty; };
    const Case cases[] = {{0, -20, 50, 27}, {0, 20, 50, 73}, {20, 0, 27, 50}, {-20, 0, 73, 50}};
    for (const auto& k : cases) {
        Barb b(k.u, k.v);
        EXPECT_TRUE(b.on(k.tx, k.ty)) << k.u << "," << k.v;
    }
}

TEST(SkewtCanvas, WindBarbPennantsStopAtTheStaff) {
    // An absurd speed draws the pennants that fit and returns; nothing past the station.
    for (double s : {1e6, 1e300}) {
        Barb b(s, 0);
        for (auto p : inked(b.c, kBlack)) EXPECT_LE(p.first, 53) << s;
        EXPECT_TRUE(b.on(29, 46));
    }
    // Non-finite winds or positions: nothing at all.
    const double bad[][4] = {{kNaN, 5, 50, 50}, {5, kInf, 50, 50}, {10, 0, kNaN, 50}, {10, 0, 50, -kInf}};
    for (const auto& k : bad) {
        Canvas c(80, 80, kBlack);
        c.draw_wind_barb(kWhite, 1, k[2], k[3], k[0], k[1], 23);
        EXPECT_TRUE(inked(c, kBlack).empty());
    }
    // A calm barb far outside: nothing, no overflow.
    Canvas c(80, 80, kBlack);
    c.draw_wind_barb(kWhite, 2, 1e300, -1e300, 0.5, 0.5, 23);
    c.draw_wind_barb(kWhite, 2, 1e300, -1e300, 50, 0.5, 23);
    EXPECT_TRUE(inked(c, kBlack).empty());
}

TEST(SkewtCanvas, BitmapGlyphs) {
    EXPECT_EQ(char_bitmap(U'A'), (std::array<std::uint8_t, 10>{0x1c, 0x22, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0}));
    EXPECT_EQ(char_bitmap(U'q'), char_bitmap(U'Q'));
    for (char32_t blank : {U';', U'"', U'$', U'@', U'\\', U'{', U'|', U'\x7f', U'\u00e9'})
        EXPECT_EQ(char_bitmap(blank), (std::array<std::uint8_t, 10>{})) << std::uint32_t(blank);
    // draw_char: one pixel per set bit, bit 6 leftmost, unscaled.
    Canvas c(10, 12, kBlack);
    c.draw_char(U'-', 1, 1, kWhite);
    std::set<std::pair<int, int>> want;
    for (int x = 2; x <= 6; ++x) want.insert({x, 5});
    EXPECT_EQ(inked(c, kBlack), want);
}

TEST(SkewtCanvas, TextWithTheEmbeddedFace) {
    ASSERT_NE(default_text_face(), nullptr);
    Canvas c(400, 60, kBlack);
    ASSERT_NE(c.text_face(), nullptr);
    EXPECT_EQ(c.text_width_scaled("", 1), 0);
    EXPECT_EQ(c.text_width_scaled("", 3), 0);
    EXPECT_GT(c.text_width_scaled("   ", 1), 0);
    // The width is where the ink of the drawn text ends.
    for (const char* s : {"HODOGRAPH", "Temp Adv: WAA (WARM)", "1.5 C/KM", "i"}) {
        for (std::uint32_t scale : {1u, 2u}) {
            Canvas t(400, 60, kBlack);
            t.draw_text_scaled(s, 0, 5, kWhite, scale);
            int right = -1, top = 1000, bottom = -1;
            for (auto [x, y] : inked(t, kBlack)) {
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
            EXPECT_EQ(t.text_width_scaled(s, scale), right + 1) << s << " " << scale;
            // (x, y) is the top-left: capitals start a few rows below y, never above it.
            EXPECT_GE(top, 5) << s;
            EXPECT_LE(bottom, 5 + int(20 * (scale - 1) + 22)) << s;
        }
    }
    EXPECT_GT(c.text_width_scaled("HODOGRAPH", 2), c.text_width_scaled("HODOGRAPH", 1) * 3 / 2);
    EXPECT_EQ(c.text_width_scaled("A", 0), c.text_width_scaled("A", 1));
    // Opaque text reaches full colour somewhere; translucent text never does.
    Canvas a(100, 40, kBlack);
    a.draw_text_scaled("H", 2, 2, rgba(255, 0, 0, 255), 1);
    unsigned strongest = 0;
    for (auto [x, y] : inked(a, kBlack)) {
        EXPECT_EQ(a.pixel(x, y) & 0x00FFFF00u, 0u);  // only red is blended in
        strongest = std::max(strongest, red_of(a.pixel(x, y)));
    }
    EXPECT_GE(strongest, 200u);
    // Far outside, partly outside, malformed UTF-8: clipped quietly.
    Canvas o(20, 20, kBlack);
    o.draw_text_scaled("OUTSIDE", -100000, 5, kWhite, 2);
    o.draw_text_scaled("OUTSIDE", 5, std::numeric_limits<std::int32_t>::max(), kWhite, 2);
    o.draw_text_scaled("OUTSIDE", std::numeric_limits<std::int32_t>::min(), 0, kWhite, 9);
    EXPECT_TRUE(inked(o, kBlack).empty());
    o.draw_text_scaled("W\xff\xc3", 12, -8, kWhite, 2);
    EXPECT_FALSE(inked(o, kBlack).empty());
}

TEST(SkewtCanvas, BitmapFallbackWhenNoFaceParses) {
    const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't', 0, 1, 2, 3};
    EXPECT_EQ(TextFace::parse(junk), nullptr);
    EXPECT_EQ(TextFace::parse({}), nullptr);
    Canvas c(60, 14, kBlack);
    c.set_text_face(TextFace::parse(junk));
    EXPECT_EQ(c.text_face(), nullptr);
    EXPECT_EQ(c.text_width_scaled("ABC", 1), 23);
    EXPECT_EQ(c.text_width_scaled("ABC", 2), 46);
    EXPECT_EQ(c.text_width_scaled("", 2), 0);
    EXPECT_EQ(c.text_width_scaled("\xc2\xb0", 1), 15);  // counted in bytes
    // Lower case looks like capitals; the pen advances 8 x scale, glyphs unscaled.
    Canvas lower(60, 14, kBlack), upper(60, 14, kBlack);
    lower.set_text_face(nullptr);
    upper.set_text_face(nullptr);
    lower.draw_text_scaled("ab;c", 2, 1, kWhite, 2);
    upper.draw_text_scaled("AB C", 2, 1, kWhite, 2);
    EXPECT_EQ(lower.pixels(), upper.pixels());
    Canvas one(60, 14, kBlack);
    one.set_text_face(nullptr);
    one.draw_text_scaled("-", 2, 1, kWhite, 3);
    one.draw_text_scaled("--", 30, 1, kWhite, 3);
    std::set<std::pair<int, int>> want;
    for (int x : {3, 4, 5, 6, 7, 31, 32, 33, 34, 35, 55, 56, 57, 58, 59}) want.insert({x, 5});
    EXPECT_EQ(inked(one, kBlack), want);
}

TEST(SkewtCanvas, BlitBlendsBySourceAlpha) {
    Canvas dst(4, 2, rgba(100, 100, 100));
    Canvas src(3, 1, rgba(0, 0, 0, 0));
    src.pixels()[0] = 250;
    src.pixels()[3] = 255;  // opaque red-ish pixel
    src.pixels()[4] = 0;
    src.pixels()[7] = 128;  // half black
    dst.blit_blend(src, 2, 1);
    EXPECT_EQ(dst.pixel(2, 1), rgba(250, 0, 0));
    EXPECT_EQ(dst.pixel(3, 1), rgba(49, 49, 49));
    EXPECT_EQ(dst.pixel(1, 1), rgba(100, 100, 100));
    // Far away or partly outside: clipped.
    dst.blit_blend(src, -1000000, 0);
    dst.blit_blend(src, 0, 5);
    dst.blit_blend(src, 3, 0);
    EXPECT_EQ(dst.pixel(3, 0), rgba(250, 0, 0));
}

// A panel drawn in a window gives the pixels of the same panel drawn on a canvas
// of its own and blended in; nothing lands outside the window, and closing it
// gives the whole canvas back.
TEST(SkewtCanvas, WindowDrawsLikeAPanelBlendedIn) {
    auto panel = [](Canvas& c) {
        c.fill_rect_solid(2, 2, 100, 100, rgba(18, 18, 32));  // clipped to the panel
        c.draw_line_aa(rgba(255, 50, 50, 200), -5, 3, 40, 30);
        c.draw_line(rgba(90, 90, 90), 0, 17, 30, -4);
        c.draw_thick_dashed_line(rgba(0, 220, 220), 2, 1, 1, 25, 17, 4, 3);
        c.fill_triangle(rgba(60, 130, 255), 20, -3, 35, 10, 12, 12);
        c.draw_circle(28, 16, 6, kWhite);
        c.fill_circle(3, 16, 4, rgba(255, 255, 0, 128));
        c.fill_rect_blend(-3, 8, 50, 3, rgba(255, 60, 40, 70));
        c.draw_wind_barb(kWhite, 1, 15, 9, 40, -25, 12);
        c.draw_text_scaled("Hi", 24, -6, kWhite, 1);
        c.draw_rect(0, 0, std::int32_t(c.width()), std::int32_t(c.height()), rgba(50, 50, 70));
    };
    const Rgba bg = rgba(10, 10, 22);
    Canvas want(48, 30, bg);
    {
        Canvas own(31, 19, bg);
        panel(own);
        want.blit_blend(own, 9, 6);
    }
    Canvas got(48, 30, bg);
    {
        auto w = got.window(9, 6, 31, 19);
        EXPECT_EQ(got.width(), 31u);
        EXPECT_EQ(got.height(), 19u);
        EXPECT_EQ(got.pixel(0, 0), bg);
        EXPECT_EQ(got.pixel(31, 0), 0u);  // outside the window
        panel(got);
        EXPECT_EQ(got.pixel(0, 0), rgba(50, 50, 70));
    }
    EXPECT_EQ(got.width(), 48u);
    EXPECT_EQ(got.height(), 30u);
    EXPECT_EQ(got.pixels(), want.pixels());
    EXPECT_EQ(got.pixel(9, 6), rgba(50, 50, 70));
    // A rectangle not wholly inside draws nothing at all.
    for (auto r : {std::array<std::int64_t, 4>{-1, 0, 10, 10}, {40, 0, 9, 5}, {0, 0, 0, 5}, {0, 25, 10, 6}}) {
        Canvas c(48, 30, bg);
        {
            auto w = c.window(r[0], r[1], r[2], r[3]);
            EXPECT_EQ(c.width(), 0u);
            panel(c);
            c.fill_rect_solid(0, 0, 48, 30, kWhite);
            EXPECT_FALSE(encode_png(c).ok());
        }
        EXPECT_EQ(inked(c, bg).size(), 0u) << r[0] << "," << r[1];
        EXPECT_TRUE(encode_png(c).ok());
    }
    // Windows nest: coordinates are relative to the enclosing one.
    Canvas n(20, 20, bg);
    {
        auto outer = n.window(5, 5, 10, 10);
        auto inner = n.window(2, 3, 4, 4);
        n.fill_rect_solid(-10, -10, 100, 100, kWhite);
    }
    std::set<std::pair<int, int>> square;
    for (int y = 8; y < 12; ++y)
        for (int x = 7; x < 11; ++x) square.insert({x, y});
    EXPECT_EQ(inked(n, bg), square);
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    w = ihdr.width;
    h = ihdr.height;
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(ihdr.bit_depth, 8);
    std::size_t n = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
    std::vector<std::uint8_t> out(n);
    EXPECT_EQ(spng_decode_image(ctx, out.data(), n, SPNG_FMT_RGBA8, 0), 0);
    spng_ctx_free(ctx);
    return out;
}

TEST(SkewtCanvas, PngRoundTrip) {
    Canvas c(37, 21, rgba(10, 10, 22));
    c.draw_line_aa(rgba(255, 50, 50), 0, 0, 36, 20);
    c.draw_text_scaled("PW", 3, 3, rgba(0, 220, 220), 1);
    auto png = encode_png(c);
    ASSERT_TRUE(png.ok());
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(decode(*png, w, h), c.pixels());
    EXPECT_EQ(w, 37u);
    EXPECT_EQ(h, 21u);
    Canvas empty(0, 5, kBlack);
    auto bad = encode_png(empty);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), wrf::WrfError::compute("PNG encode").display());
}

TEST(SkewtPixelBuf, ThickLinesStringsAndPadding) {
    PixelBuf b(30, 24);
    b.hline_thick(25, 3, 22, 7);
    for (std::uint32_t x = 0; x < 30; ++x) {
        EXPECT_EQ(b.at(x, 22), x >= 3 && x <= 25 ? 7u : 0u) << x;
        EXPECT_EQ(b.at(x, 23), x >= 3 && x <= 25 ? 7u : 0u) << x;
    }
    b.hline_thick(-5, 100, 23, 9);  // row 24 is beyond the buffer
    EXPECT_EQ(b.at(0, 23), 9u);
    EXPECT_EQ(b.at(29, 23), 9u);

    PixelBuf s(40, 20);
    EXPECT_EQ(s.draw_str("-|", 2, 0, 5), 26);
    // '-' of the 6x10 font: row 4, columns 0-4 -> pixels x 2..11 on rows 8, 9.
    for (std::uint32_t x = 0; x < 14; ++x) {
        EXPECT_EQ(s.at(x, 8), x >= 2 && x <= 11 ? 5u : 0u) << x;
        EXPECT_EQ(s.at(x, 9), s.at(x, 8)) << x;
        EXPECT_EQ(s.at(x, 7), 0u) << x;
    }
    // A byte without a glyph is a solid 12 x 20 block.
    PixelBuf blk(12, 20);
    EXPECT_EQ(blk.draw_str("\x01", 0, 0, 3), 12);
    for (auto px : blk.pixels) EXPECT_EQ(px, 3u);
    EXPECT_EQ(pixelbuf_glyph(0xB0), pixelbuf_glyph(0xB0));
    EXPECT_NE(pixelbuf_glyph(0xB0)[0] | pixelbuf_glyph(0xB0)[1], 0);
    EXPECT_NE(pixelbuf_glyph('a'), pixelbuf_glyph('A'));
    EXPECT_EQ(pixelbuf_glyph(' '), (std::array<std::uint8_t, 10>{}));
    // Clipped on every side without harm.
    PixelBuf tiny(5, 5);
    EXPECT_EQ(tiny.draw_str("WWW", -7, -9, 1), 29);
    tiny.draw_str("W", 1LL << 40, 0, 1);
    tiny.draw_str("W", 0, -(1LL << 40), 1);

    EXPECT_EQ(lpad("12", 5), "   12");
    EXPECT_EQ(rpad("12", 5), "12   ");
    EXPECT_EQ(lpad("123456", 4), "1234");
    EXPECT_EQ(rpad("123456", 4), "1234");
    EXPECT_EQ(lpad("", 2), "  ");
}

}  // namespace
