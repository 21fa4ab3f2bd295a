/*
 * Paints the final title bar, locator map and summary panel over a rendered sounding image, then
 * encodes the result to PNG and writes it to disk. render_full_png calls render_final_image, which
 * composes the base canvas and calls overlay_final_layout. replace_title_and_table does the same
 * repaint on PNG bytes through decode_png and encode_png. Every panel is placed at fixed pixel
 * coordinates, so the overlay only runs on images of at least kWidth x kHeight. On the locator,
 * lon/lat points pass through locator_bounds, clip and project before draw_line plots them.
 * extract_and_write_sounding_png chains extraction, rendering and write_file_atomic, and returns
 * the first error it meets.
 */
#include "sounding/layout.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/format.hpp"
#include "core/io/mapped_file.hpp"
#include "core/text.hpp"
#include "skewt/render/full_sounding.hpp"
#include "skewt/render/png_writer.hpp"
#include "sounding/render/basemap.hpp"
#include "sounding/tables.hpp"

namespace wrf::sounding {

namespace {

// Smallest image the overlay accepts; every hard-coded panel coordinate below lies inside this
// size.
constexpr std::uint32_t kWidth = 2400, kHeight = 1800;
// The locator map's drawing area.
constexpr std::int32_t kMapX = 1188, kMapY = 110, kMapW = 480, kMapH = 466;
constexpr double kMapAspect = 1.0300429184549356;  // 480 / 466
// Rows of the ENERGY and LEVELS blocks: 30 pixels apart, so their fifth row (a 28-pixel line)
// ends above the SHEAR / MOTION heading at y 886 instead of running into it.
constexpr std::int32_t kEnergyRowStep = 30;

// Writes one RGBA pixel with no blending. Points outside the image are ignored, so callers can
// draw shapes that run past the edges. Pixels are stored row-major at 4 bytes each.
void put(RgbaImage& img, std::int64_t x, std::int64_t y, Color c) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    std::uint8_t* p = img.pixels.data() + 4 * (std::size_t(y) * img.width + std::size_t(x));
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

// Both text helpers pin the module's text factor, so every label in the layout is scaled alike.
// Only the step varies between calls.
void text_at(RgbaImage& img, const std::string& t, std::int32_t x, std::int32_t y, Color c, std::uint32_t step) {
    draw_text_line_with_factor(img, t, x, y, c, kTextFactor, step);
}
void text_right(RgbaImage& img, const std::string& t, std::int32_t x, std::int32_t y, Color c, std::uint32_t step) {
    draw_right_text_line_with_factor(img, t, x, y, c, kTextFactor, step);
}

// Corners are inclusive: the fill is x1 - x0 + 1 pixels wide, so the border lines sit on the
// outermost filled pixels.
void frame_box(RgbaImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color fill,
               Color edge) {
    fill_rect(img, x0, y0, x1 - x0 + 1, y1 - y0 + 1, fill);
    hline(img, x0, x1, y0, edge);
    hline(img, x0, x1, y1, edge);
    vline(img, y0, y1, x0, edge);
    vline(img, y0, y1, x1, edge);
}

// Rounds halves away from zero (2.5 becomes 3, -2.5 becomes -3), clamps to the int32 range, and
// maps NaN to 0. This keeps projections of far-off or broken points from overflowing the cast.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// Cohen-Sutherland clipping of a lon/lat segment to the bounds; false when nothing is left.
bool clip(const MapBounds& b, double& x0, double& y0, double& x1, double& y1) {
    // Outcode bits mark which side of the bounds a point lies on. Because of the else-if chains, a
    // point carries at most one horizontal bit and one vertical bit.
    enum { W = 1, E = 2, S = 4, N = 8 };
    auto code = [&](double x, double y) {
        int c = 0;
        if (x < b.west) c |= W;
        else if (x > b.east) c |= E;
        if (y < b.south) c |= S;
        else if (y > b.north) c |= N;
        return c;
    };
    int c0 = code(x0, y0), c1 = code(x1, y1);
    // Each pass moves one outside end onto a bound and drops at least one outcode bit. The loop is
    // capped at eight passes, and running out of passes counts as fully clipped.
    for (int iter = 0; iter < 8; ++iter) {
        if (!(c0 | c1)) return true;
        if (c0 & c1) return false;
        const int out = c0 ? c0 : c1;
        double x = 0, y = 0;
        if (out & N) {
            // These guards stop a division by a zero span when the segment runs parallel to the
            // bound being crossed.
            if (std::fabs(y1 - y0) < 1e-12) return false;
            x = x0 + (x1 - x0) * (b.north - y0) / (y1 - y0), y = b.north;
        } else if (out & S) {
            if (std::fabs(y1 - y0) < 1e-12) return false;
            x = x0 + (x1 - x0) * (b.south - y0) / (y1 - y0), y = b.south;
        } else if (out & E) {
            if (std::fabs(x1 - x0) < 1e-12) return false;
            y = y0 + (y1 - y0) * (b.east - x0) / (x1 - x0), x = b.east;
        } else {
            if (std::fabs(x1 - x0) < 1e-12) return false;
            y = y0 + (y1 - y0) * (b.west - x0) / (x1 - x0), x = b.west;
        }
        // The endpoint that was moved gets its outcode recomputed, and the next pass tests the new
        // pair.
        if (out == c0) x0 = x, y0 = y, c0 = code(x0, y0);
        else x1 = x, y1 = y, c1 = code(x1, y1);
    }
    return false;
}

// Unlike the outcodes in clip, this also rejects NaN and infinities. Comparisons with NaN are
// false, so clip gives a NaN point outcode 0.
bool inside(const MapBounds& b, double lon, double lat) {
    return std::isfinite(lon) && std::isfinite(lat) && lon >= b.west && lon <= b.east && lat >= b.south &&
           lat <= b.north;
}

void draw_clipped(RgbaImage& img, const MapBounds& b, double lon0, double lat0, double lon1, double lat1, Color c,
                  int dx = 0, int dy = 0) {
    // The inside checks after clip throw out segments whose coordinates are non-finite, which clip
    // on its own would accept. dx and dy shift the drawn pixels without moving the clip.
    if (!clip(b, lon0, lat0, lon1, lat1) || !inside(b, lon0, lat0) || !inside(b, lon1, lat1)) return;
    const auto [x0, y0] = project(b, lat0, lon0);
    const auto [x1, y1] = project(b, lat1, lon1);
    draw_line(img, std::int64_t{x0} + dx, std::int64_t{y0} + dy, std::int64_t{x1} + dx, std::int64_t{y1} + dy, c);
}

// A half-extent counts only when it is present, finite and positive. Anything else is treated as a
// point sample.
bool usable_half(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

void draw_title(RgbaImage& img, const skewt::Profile& prof) {
    // The bar covers rows 0 to 43. Its bottom row is then redrawn as a frame rule, and the bold
    // title is centred horizontally at y 3.
    fill_rect(img, 0, 0, img.width, 44, palette::title_bar);
    hline(img, 0, img.width - 1, 43, palette::frame);
    draw_centered_text_line_with_factor(img, title_text(prof), 3, palette::text, 3, kTextFactor);
}

void draw_locator(RgbaImage& img, const skewt::Profile& prof, const SoundingMetadata& md) {
    // Coordinates from the metadata win when they are finite; otherwise the profile's station
    // position is used. If neither pair is finite, the locator panel is not drawn at all.
    double lat = md.lat && std::isfinite(*md.lat) ? *md.lat : prof.station.lat;
    double lon = md.lon && std::isfinite(*md.lon) ? *md.lon : prof.station.lon;
    if (!std::isfinite(lat) || !std::isfinite(lon)) return;
    const double h = usable_half(md.box_half_height_deg) ? *md.box_half_height_deg : 0.0;
    const double w = usable_half(md.box_half_width_deg) ? *md.box_half_width_deg : 0.0;
    // The map shows a footprint when either half-extent is usable or the selection names box-mean
    // in either spelling. The orange rectangle itself, below, needs both half-extents.
    bool footprint = h > 0 || w > 0;
    if (md.selection) {
        const std::string s = ascii_lower(*md.selection);
        footprint |= s == "box-mean" || s == "box_mean";
    }
    frame_box(img, 1176, 44, 1679, 603, palette::panel, palette::frame);
    text_at(img, footprint ? "BOX FOOTPRINT" : "SOUNDING LOCATION", 1190, 58, palette::heading, 4);
    text_right(img, fmt_fixed(lat, 3) + ", " + fmt_fixed(lon, 3), 1666, 64, palette::muted, 3);
    frame_box(img, kMapX, kMapY, kMapX + kMapW - 1, kMapY + kMapH - 1, palette::deep, palette::rule);

    // With a point at latitude 40, the bounds are about lon +/- 1.68 and lat 38.75 to 41.25. Their
    // longest side is 3.36 degrees, which exceeds 3, so the graticule uses 1-degree steps.
    const MapBounds b = locator_bounds(lat, lon, h, w);
    // Graticule.
    const double d = std::max(std::fabs(b.north - b.south), std::fabs(b.east - b.west));
    const double step = d > 3 ? 1.0 : d > 1.25 ? 0.5 : 0.25;
    // k counts whole steps, starting at the first multiple of step at or above the south edge. For
    // example, south 38.75 with step 1 gives lines at 39, 40 and 41.
    for (double k = std::ceil(b.south / step); k * step <= b.north; k += 1) {
        const auto [xa, ya] = project(b, k * step, b.west);
        const auto [xb, yb] = project(b, k * step, b.east);
        draw_line(img, xa, ya, xb, yb, palette::rule);
    }
    for (double k = std::ceil(b.west / step); k * step <= b.east; k += 1) {
        const auto [xa, ya] = project(b, b.north, k * step);
        const auto [xb, yb] = project(b, b.south, k * step);
        draw_line(img, xa, ya, xb, yb, palette::rule);
    }
    // Basemap lines; a map reaching past the antimeridian also draws the lines a turn away.
    std::vector<double> shifts{0.0};
    // Bounds that run past -180 or 180 get each basemap segment drawn again, shifted by one full
    // turn, so features across the antimeridian still appear.
    if (b.west < -180.0) shifts.push_back(-360.0);
    if (b.east > 180.0) shifts.push_back(360.0);
    for (const StyledLonLatLayer& layer : load_styled_basemap_features_for()) {
        // Layers of width 2 or more use the bright colour and the others use the dim one. Every
        // segment is clipped against the bounds on its own.
        const Color c = layer.width >= 2 ? palette::bright_basemap : palette::dim_basemap;
        for (const Polyline& line : layer.lines)
            for (std::size_t k = 1; k < line.size(); ++k)
                for (double s : shifts)
                    draw_clipped(img, b, line[k - 1].first + s, line[k - 1].second, line[k].first + s, line[k].second,
                                 c);
    }
    // A point sample gets the marker and a caption and nothing else. No footprint rectangle is
    // drawn.
    if (!footprint) {
        draw_locator_marker(img, b, lat, lon);
        text_at(img, "point sample", 1190, 568, palette::muted, 3);
        return;
    }
    if (h > 0 && w > 0) {
        const double xs[] = {lon - w, lon + w, lon + w, lon - w}, ys[] = {lat - h, lat - h, lat + h, lat + h};
        // Each edge is drawn at its own place and at four one-pixel neighbours, which thickens the
        // outline. The rectangle spans lon +/- w and lat +/- h around the centre.
        const int off[5][2] = {{0, 0}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        for (int e = 0; e < 4; ++e)
            for (const auto& o : off)
                draw_clipped(img, b, xs[e], ys[e], xs[(e + 1) % 4], ys[(e + 1) % 4], palette::orange, o[0], o[1]);
    }
    // The marker is drawn after the rectangle so that it sits on top.
    draw_locator_marker(img, b, lat, lon);
    text_at(img, "box mean", 1190, 568, palette::muted, 3);
}

void draw_summary(RgbaImage& img, const TableData& t, const skewt::ComputedParams& params,
                  const SoundingMetadata& md) {
    frame_box(img, 1176, 604, 1679, 1163, palette::panel, palette::frame);
    text_at(img, "SOUNDING SUMMARY", 1190, 618, palette::heading, 4);
    hline(img, 1186, 1670, 662, palette::rule);
    struct Row {
        const char* label;
        double value;
        const char* unit;
        Color color;
    };
    // The first three table parcels feed the SB, ML and MU rows. Shear row 3 feeds the 0-3km
    // labels and row 6 feeds the 0-6km label.
    const ParcelRow &sb = t.parcels[0], &ml = t.parcels[1], &mu = t.parcels[2];
    const double dcape = params.dcape.dcape;
    // A missing level becomes NaN and is passed to fmt_unit like any other value.
    const double wbz = params.wet_bulb_zero ? *params.wet_bulb_zero : NAN;
    const double frz = params.freezing_level ? *params.freezing_level : NAN;
    const ShearRow &s3 = t.shear[3], &s6 = t.shear[6];
    // Draws a heading with a rule 34 pixels below it. Rows start at y0 and are dy apart. Each
    // label sits at hx, and each value is right-aligned at rx one pixel higher.
    auto block = [&](const char* head, std::int32_t hx, std::int32_t hy, std::int32_t lx0, std::int32_t lx1,
                     std::int32_t rx, const std::vector<Row>& rows, std::int32_t y0, std::int32_t dy) {
        text_at(img, head, hx, hy, palette::heading, 3);
        hline(img, lx0, lx1, hy + 34, palette::rule);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::int32_t y = y0 + dy * static_cast<std::int32_t>(k);
            text_at(img, rows[k].label, hx, y, palette::heading, 3);
            text_right(img, fmt_unit(rows[k].value, rows[k].unit, 0), rx, y - 1, rows[k].color, 3);
        }
    };
    block("ENERGY", 1190, 682, 1190, 1412, 1412,
          {{"SB CAPE", sb.cape, "J/kg", cape_color(sb.cape)},
           {"SB ECAPE", sb.ecape, "J/kg", cape_color(sb.ecape)},
           {"ML CAPE", ml.cape, "J/kg", cape_color(ml.cape)},
           {"MU CAPE", mu.cape, "J/kg", cape_color(mu.cape)},
           {"DCAPE", dcape, "J/kg", cape_color(dcape)}},
          730, kEnergyRowStep);
    block("LEVELS", 1440, 682, 1440, 1662, 1662,
          {{"LCL", sb.lcl, "m", palette::text},
           {"LFC", sb.lfc, "m", palette::text},
           {"EL", sb.el, "m", palette::text},
           {"WB Zero", wbz, "m", palette::green},
           {"Freezing", frz, "m", palette::text}},
          730, kEnergyRowStep);
    // SHEAR / MOTION rows are 36 pixels apart, starting at 934. They end above the SOURCE box,
    // whose frame begins at y 1034.
    block("SHEAR / MOTION", 1190, 886, 1190, 1662, 1662,
          {{"0-3km SRH", s3.srh, "m2/s2", srh_color(s3.srh)},
           {"0-3km Shear", s3.shear, "kt", shear_color(s3.shear)},
           {"0-6km Shear", s6.shear, "kt", shear_color(s6.shear)}},
          934, 36);

    frame_box(img, 1190, 1034, 1661, 1145, palette::panel, palette::frame);
    text_at(img, "SOURCE", 1200, 1044, palette::heading, 4);
    text_right(img, "MODEL PROFILE", 1652, 1046, palette::text, 3);
    hline(img, 1198, 1654, 1088, palette::rule);
    // With no selection the method reads "point". A given selection is trimmed and its underscores
    // become hyphens, so box_mean shows as box-mean.
    std::string method = "point";
    if (md.selection) {
        method = utf8_trim(*md.selection);
        std::replace(method.begin(), method.end(), '_', '-');
    }
    text_at(img, "method  " + method, 1200, 1094, palette::text, 3);
    // Shows the full box size, twice each half-extent. For example, halves of 0.25 and 0.5 print
    // as "0.50 x 1.00 deg". If either half is unusable the line prints dashes.
    const bool box = usable_half(md.box_half_height_deg) && usable_half(md.box_half_width_deg);
    text_at(img,
            box ? "box     " + fmt_fixed(2 * *md.box_half_height_deg, 2) + " x " +
                      fmt_fixed(2 * *md.box_half_width_deg, 2) + " deg"
                : std::string("box     --"),
            1200, 1125, palette::text, 3);
}

}  // namespace

MapBounds locator_bounds(double lat, double lon, double h, double w) {
    // Longitude degrees shrink by cos(lat), so widths are scaled by that factor to keep the map
    // roughly true to shape. The factor is floored at 0.35 for point maps and at 0.25 for the
    // aspect test.
    const double c = std::fabs(std::cos(lat * M_PI / 180.0));
    // Box maps span 3.2 times each half-extent, never less than 0.55 degrees. Point maps use a
    // 1.25-degree half-height and a width of 1.25 divided by the cos factor.
    const double sx = w > 0 ? std::max(3.2 * w, 0.55) : 1.25 / std::max(c, 0.35);
    const double sy = h > 0 ? std::max(3.2 * h, 0.55) : 1.25;
    const double cp = std::max(c, 0.25);
    double hw, hh;
    // The side that is too short for the panel's aspect is widened. At latitude 40, cp is 0.766
    // and sx is 1.632, so the ratio is 1.0, which is below 1.03. That gives hw = 1.25 * 1.03 /
    // 0.766 = 1.68 and hh = 1.25.
    if (cp * sx / std::max(sy, 0.001) < kMapAspect) {
        hw = sy * kMapAspect / cp;
        hh = sy;
    } else {
        hw = sx;
        hh = cp * sx / kMapAspect;
    }
    // Half-extents are kept between 0.35 and 12 degrees wide and 0.35 and 8 degrees tall. Latitude
    // is cut at +/-89, so a polar map can come out narrower than requested.
    hw = std::min(std::max(hw, 0.35), 12.0);
    hh = std::min(std::max(hh, 0.35), 8.0);
    return MapBounds{lon - hw, lon + hw, std::max(lat - hh, -89.0), std::min(lat + hh, 89.0)};
}

std::pair<std::int32_t, std::int32_t> project(const MapBounds& b, double lat, double lon) {
    // The projection is linear, plate carree style: west maps to kMapX and north maps to kMapY.
    // Spans are floored at 1e-9 so that empty bounds do not divide by zero.
    const double x = (lon - b.west) / std::max(b.east - b.west, 1e-9) * kMapW + kMapX;
    const double y = (b.north - lat) / std::max(b.north - b.south, 1e-9) * kMapH + kMapY;
    return {saturate(x), saturate(y)};
}

void draw_line(RgbaImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c) {
    // This is Bresenham's line with a combined error term, so it covers every octant and includes
    // both ends. dy is kept negative, as the error updates require.
    const std::int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
    // Lines far longer than any image would only walk through skipped pixels.
    if (dx > (1 << 20) || -dy > (1 << 20)) return;
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        put(img, x0, y0, c);
        if (x0 == x1 && y0 == y1) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) err += dy, x0 += sx;
        if (e2 <= dx) err += dx, y0 += sy;
    }
}

void draw_locator_marker(RgbaImage& img, const MapBounds& b, double lat, double lon) {
    if (!inside(b, lon, lat)) return;
    const auto [x, y] = project(b, lat, lon);
    // A filled disc of radius 9 (i*i + j*j <= 81) in red, centred on the projected point.
    for (int j = -9; j <= 9; ++j)
        for (int i = -9; i <= 9; ++i)
            if (i * i + j * j <= 81) put(img, std::int64_t{x} + i, std::int64_t{y} + j, palette::red);
    // Midpoint circle of radius 12. The loop walks one octant from (12, 0) until x meets y, and
    // each step is mirrored into all eight octants. e tracks the error of the current radius.
    std::int64_t a = 12, bb = 0, e = 0;
    while (a >= bb) {
        const std::int64_t pts[8][2] = {{a, bb}, {-a, bb}, {a, -bb}, {-a, -bb}, {bb, a}, {-bb, a}, {bb, -a}, {-bb, -a}};
        for (const auto& p : pts) put(img, x + p[0], y + p[1], palette::text);
        if (e <= 0) e += 2 * bb + 3;
        if (e > 0) {
            e += 1 - 2 * a;
            a -= 1;
        }
        bb += 1;
    }
    // Four crosshair ticks run from 5 to 18 pixels off the centre on each side, leaving a gap over
    // the disc.
    hline(img, std::int64_t{x} - 18, std::int64_t{x} - 5, y, palette::text);
    hline(img, std::int64_t{x} + 5, std::int64_t{x} + 18, y, palette::text);
    vline(img, std::int64_t{y} - 18, std::int64_t{y} - 5, x, palette::text);
    vline(img, std::int64_t{y} + 5, std::int64_t{y} + 18, x, palette::text);
    // The label's x is capped at 1610 so that it stays inside the locator panel when the point
    // lies near the east edge.
    text_at(img, "POI", static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{x} + 16, 1610)), y - 18,
            palette::text, 3);
}

std::string title_text(const skewt::Profile& prof) {
    // Station and time are trimmed before use, so a value made only of whitespace counts as empty
    // and its separator is dropped.
    const std::string st = utf8_trim(prof.station.station), tm = utf8_trim(prof.station.time);
    std::string t = "kestrix Sounding Analysis";
    if (!st.empty() && !tm.empty()) return t + " - " + st + " - " + tm;
    if (!st.empty()) return t + " - " + st;
    if (!tm.empty()) return t + " - " + tm;
    return t;
}

void overlay_final_layout(RgbaImage& img, const skewt::Profile& profile, const skewt::ComputedParams& params,
                          const std::array<EcapeSummary, 3>& ecape, const SoundingMetadata& md) {
    // Smaller images are left untouched, because the fixed panel coordinates assume at least the
    // full layout size.
    if (img.width < kWidth || img.height < kHeight) return;
    // The table data is built once and shared by the summary panel and the lower table.
    const TableData t = build_table_data(profile, params, ecape);
    draw_title(img, profile);
    draw_locator(img, profile, md);
    draw_summary(img, t, params, md);
    draw_table(img, t);
}

SoundingResult<std::vector<std::uint8_t>> encode_png(const RgbaImage& img) {
    std::vector<std::uint8_t> out;
    // The buffer must hold exactly width * height * 4 bytes. A failure inside the PNG writer is
    // reported with the same size message.
    if (img.pixels.size() != std::size_t(img.width) * 4 * img.height ||
        !skewt::render::write_png_rgba(img.pixels.data(), img.width, img.height, out))
        return SoundingError::image("PNG encode: invalid image size " + std::to_string(img.width) + " x " +
                                    std::to_string(img.height));
    return out;
}

SoundingResult<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
    auto fail = [](int e) { return SoundingError::image(std::string("PNG decode: ") + spng_strerror(e)); };
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return fail(SPNG_EMEM);
    // Guard frees the decoder context on every return after it is created, error paths included.
    struct Guard {
        spng_ctx* c;
        ~Guard() { spng_ctx_free(c); }
    } guard{ctx};
    int e = spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    if (!e) e = spng_get_ihdr(ctx, &ihdr);
    size_t size = 0;
    // The buffer is sized by the decoder for RGBA8 output, so pixels ends up holding width *
    // height * 4 bytes. TRNS decoding turns tRNS transparency into alpha.
    if (!e) e = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (e) return fail(e);
    RgbaImage img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.pixels.resize(size);
    e = spng_decode_image(ctx, img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (e) return fail(e);
    return img;
}

SoundingResult<std::vector<std::uint8_t>> replace_title_and_table(const std::vector<std::uint8_t>& base,
                                                                  const skewt::Profile& profile,
                                                                  const skewt::ComputedParams& params,
                                                                  const std::array<EcapeSummary, 3>& ecape,
                                                                  const SoundingMetadata& md) {
    auto img = decode_png(base);
    if (!img.ok()) return std::move(img).error();
    // An image smaller than the full layout is decoded and re-encoded without any repaint.
    overlay_final_layout(*img, profile, params, ecape, md);
    return encode_png(*img);
}

RgbaImage render_final_image(const NativeSounding& s) {
    skewt::render::Canvas canvas = skewt::render::compose_full_sounding(s.profile, s.params);
    RgbaImage img;
    img.width = canvas.width();
    img.height = canvas.height();
    // The canvas pixels are moved into the image, and the layout is painted over the composed
    // chart.
    img.pixels = std::move(canvas.pixels());
    overlay_final_layout(img, s.profile, s.params, s.ecape_parcels, s.metadata);
    return img;
}

SoundingResult<std::vector<std::uint8_t>> render_full_png(const NativeSounding& s) {
    return encode_png(render_final_image(s));
}

SoundingStatus write_file_atomic(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const auto slash = path.rfind('/');
    // The temporary file goes in the target's own directory, so the rename stays on one file
    // system. A path like "/x" gives directory "/", and a bare "out.png" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    // mkostemp swaps the six X characters for a unique suffix, opens the file close-on-exec and
    // returns its descriptor.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return SoundingError::io(os_error_text(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return SoundingError::io(os_error_text(err));
    };
    // A new file gets the usual permissions, not mkstemp's private ones.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from done. An EINTR interruption
    // retries the same write.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can report a write error that was delayed until then, so it is checked before
    // the rename and the temporary file is removed.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return SoundingError::io(os_error_text(err));
    }
    // rename replaces any existing file at path in one step, so readers see either the old file or
    // the whole new one.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return SoundingError::io(os_error_text(err));
    }
    // An empty status means success.
    return std::nullopt;
}

SoundingStatus extract_and_write_sounding_png(const WrfFile& file, const SoundingSelection& selection,
                                              std::optional<std::size_t> timeidx, const std::string& output) {
    // The stages run in order: column extraction, profile assembly, rendering, then writing. The
    // first failing stage's error is returned unchanged, and nothing is written before rendering
    // succeeds.
    auto column = extract_sounding(file, selection, timeidx);
    if (!column.ok()) return std::move(column).error();
    auto sounding = NativeSounding::from_column(*column);
    if (!sounding.ok()) return std::move(sounding).error();
    auto png = render_full_png(*sounding);
    if (!png.ok()) return std::move(png).error();
    return write_file_atomic(output, *png);
}

}  // namespace wrf::sounding
