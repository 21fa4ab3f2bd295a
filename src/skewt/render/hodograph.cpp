/*
 * Builds hodograph data from a profile and draws the hodograph and storm slinky panels.
 * hodograph_data_from_profile samples the wind every 100 m up to 14 km above ground and gathers
 * the Bunkers, Corfidi and mean-wind motions with their text labels. draw_hodograph scales knots
 * to pixels about the panel centre and draws rings, the height-coloured trace, kilometre markers
 * and motion symbols. It then places each label around a growing obstacle list so that labels
 * avoid earlier labels and markers. draw_storm_slinky plots storm-relative points scaled to their
 * largest speed. Both drawing functions paint inside a rectangle the caller gives on its canvas.
 */
#include "skewt/render/hodograph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "skewt/params/winds.hpp"
#include "skewt/render/skewt.hpp"

namespace wrf::skewt::render {

namespace {

// Alpha 180 makes the box behind labels translucent.
constexpr Rgba kDarkBox = rgba(10, 10, 22, 180);

struct Band {
    double below;  // m above ground
    const char* legend;
    Rgba colour;
};
// Ordered by upper height. The infinite last bound catches every finite height above 12 km.
constexpr std::array<Band, 6> kBands = {{
    {1000, "0-1 KM", rgba(255, 30, 30)},
    {3000, "1-3 KM", rgba(255, 165, 0)},
    {6000, "3-6 KM", rgba(255, 255, 0)},
    {9000, "6-9 KM", rgba(0, 230, 0)},
    {12000, "9-12 KM", rgba(50, 130, 255)},
    {INFINITY, "12+ KM", rgba(200, 80, 255)},
}};

struct Box {
    double x0, y0, x1, y1;
    // The comparisons are strict, so boxes that only share an edge do not count as overlapping.
    bool hits(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Example: z 2500 is below 3000 but not 1000, so the trace there is orange. A NaN height fails
// every comparison and falls through to the last colour.
Rgba band_colour(double z) {
    for (const auto& b : kBands)
        if (z < b.below) return b.colour;
    return kBands.back().colour;
}

bool finite_uv(const WindUV& w) { return std::isfinite(w.u) && std::isfinite(w.v); }

// Clamps to plus or minus 1e9 so the cast never sees an out-of-range value. NaN fails the first
// test and maps far off-canvas at -1e9.
std::int32_t ipx(double v) {
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return static_cast<std::int32_t>(v);
}

// A label over a translucent dark box reaching 3 pixels left and 2 right of the text.
void boxed_label(Canvas& c, const std::string& s, double x, double y, Rgba col, std::uint32_t scale, std::int32_t box_top,
                 std::int32_t box_h) {
    const std::int32_t tw = c.text_width_scaled(s, scale);
    // The box starts 3 px left of x and box_top rows below y, and is tw + 5 pixels wide.
    c.fill_rect_blend(ipx(x) - 3, ipx(y) + box_top, tw + 5, box_h, kDarkBox);
    c.draw_text_scaled(s, ipx(x), ipx(y), col, scale);
}

}  // namespace

// Example: direction 45.3 and speed 12.6 give "045/13". A non-finite speed gives "NaN/NaN", and a
// speed below 0.01 gives "000/0" because no direction can be formed.
std::string motion_text(double u, double v) {
    const double spd = std::hypot(u, v);
    if (!std::isfinite(spd)) return "NaN/NaN";
    if (spd < 0.01) return "000/0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%03.0f/%.0f", wind_direction(u, v), spd);
    return buf;
}

std::optional<HodographData> hodograph_data_from_profile(const Profile& prof) {
    auto bunkers = winds::non_parcel_bunkers_motion(prof);
    // Without a Bunkers motion, or with a non-finite right mover, there is no hodograph at all.
    if (!bunkers) return std::nullopt;
    HodographData d;
    d.right_mover = bunkers->first;
    d.left_mover = bunkers->second;
    if (!finite_uv(d.right_mover)) return std::nullopt;
    d.right_label = motion_text(d.right_mover.u, d.right_mover.v) + " RM";
    d.left_label = motion_text(d.left_mover.u, d.left_mover.v) + " LM";
    d.latitude = prof.station.lat;

    const double zs = prof.sfc_hght();
    // Up to 141 levels from 0 to 14000 m. Levels with non-finite pressure or wind are left out, so
    // the trace can have gaps.
    for (int k = 0; k <= 140; ++k) {
        const double z = 100.0 * k;
        // The ground is the surface level itself (the log interpolation can land a hair below it).
        const double p = k == 0 ? prof.sfc_pres() : prof.pres_at_height(zs + z);
        if (!std::isfinite(p)) continue;
        const WindUV w = prof.interp_wind(p);
        if (!finite_uv(w)) continue;
        d.trace.push_back({z, w.u, w.v});
    }

    if (auto cf = winds::corfidi_mcs_motion(prof)) {
        d.corfidi_upshear = cf->first;
        d.corfidi_downshear = cf->second;
        d.upshear_label = "UP=" + motion_text(cf->first.u, cf->first.v);
        d.downshear_label = "DN=" + motion_text(cf->second.u, cf->second.v);
    }
    const double p6 = prof.pres_at_height(zs + 6000.0);
    if (auto mw = winds::mean_wind_npw(prof, prof.sfc_pres(), p6, -1.0, 0.0, 0.0)) {
        d.mean_wind = *mw;
        d.mean_label = "MW=" + motion_text(mw->u, mw->v);
    }
    if (auto ca = winds::critical_angle(prof, d.right_mover.u, d.right_mover.v)) d.critical_angle = *ca;

    // Turning of the wind from the ground to 3 km.
    const HodoPoint* lo = nullptr;
    const HodoPoint* hi = nullptr;
    for (const auto& t : d.trace) {
        // lo is the first point at or below 100 m. hi is the last point within 200 m of 3 km,
        // which is the 3200 m level when it is present.
        if (!lo && t.z <= 100.0) lo = &t;
        if (std::fabs(t.z - 3000.0) <= 200.0) hi = &t;
    }
    if (lo && hi && std::hypot(lo->u, lo->v) >= 0.01 && std::hypot(hi->u, hi->v) >= 0.01) {
        // The difference is wrapped into -180..180. Example: 350 degrees at the ground and 10
        // degrees aloft give -340, wrapped to +20.
        double turn = wind_direction(hi->u, hi->v) - wind_direction(lo->u, lo->v);
        while (turn > 180.0) turn -= 360.0;
        while (turn < -180.0) turn += 360.0;
        d.temp_advection_turn = turn;
    }

    const struct { double lo, hi; const char* label; } layers[] = {
        {0, 2000, "0-2 KM SR"}, {4000, 6000, "4-6 KM SR"}, {8000, 10000, "8-10 KM SR"}};
    for (const auto& l : layers) {
        // A bottom of 0 uses the surface pressure directly instead of interpolating at the surface
        // height.
        const double pb = l.lo == 0 ? prof.sfc_pres() : prof.pres_at_height(zs + l.lo), pt = prof.pres_at_height(zs + l.hi);
        if (!std::isfinite(pb) || !std::isfinite(pt)) continue;
        // Passing the right mover gives storm-relative mean winds for each layer.
        auto sr = winds::mean_wind_npw(prof, pb, pt, -1.0, d.right_mover.u, d.right_mover.v);
        if (!sr || !finite_uv(*sr)) continue;
        d.sr_layers.push_back({l.label, sr->u, sr->v});
    }
    return d;
}

void draw_hodograph(Canvas& c, const HodographData& d, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    c.fill_rect_solid(x, y, w, h, rgba(18, 18, 32));
    c.draw_rect(x, y, w, h, rgba(50, 50, 70));
    {
        const char* title = "Hodograph (kts)";
        c.draw_text_scaled(title, ipx(x + w / 2.0 - c.text_width_scaled(title, 2) / 2.0), y + 3, rgba(100, 190, 255), 2);
    }
    // M is the height of the plot area: the panel height less 38 rows for the title and margin,
    // with a floor of 90 for small panels.
    const double M = h >= 129 ? h - 38 : 90;
    const double cx = x + w / 2, cy = y + M / 2 + 32;
    const double a = std::min(M, double(w - 16)) / 2;
    // s is in pixels per knot, set so the 80 kt ring sits 8 px inside half the smaller side.
    // Example: a 720 x 600 panel gives M 562 and a 281, so s = 273/80 ≈ 3.41, with the centre 360
    // px in and 313 px down.
    const double s = (a < 39 ? 30.0 : a - 8.0) / 80.0;
    auto px = [&](double u) { return cx + u * s; };
    auto py = [&](double v) { return cy - v * s; };

    // What later labels must not cover.
    std::vector<Box> obstacles;
    // Axes, then rings with their speeds on the horizontal axis.
    c.draw_line(rgba(55, 55, 70), ipx(cx - h), ipx(cy), ipx(cx + h), ipx(cy));
    c.draw_line(rgba(55, 55, 70), ipx(cx), ipx(cy - h), ipx(cx), ipx(cy + h));
    for (int ring : {20, 40, 60, 80}) {
        c.draw_circle(ipx(cx), ipx(cy), ipx(ring * s), rgba(52, 40, 40));
        const std::string t = std::to_string(ring);
        const std::int32_t tw = c.text_width_scaled(t, 2);
        // Each ring label sits 4 px right of its ring on the horizontal axis, clamped 12 px inside
        // the panel edges.
        double lx = cx + ring * s + 4;
        lx = std::min(lx, double(x + w - 12 - tw));
        lx = std::max(lx, double(x + 12));
        // Digits of the 42-pixel face sit about 11 to 30 pixels below the text top.
        boxed_label(c, t, lx, cy - 20, rgba(130, 130, 155), 2, 8, 24);
        obstacles.push_back({lx - 3, cy - 12, lx + tw + 2, cy + 12});
    }

    // The trace, coloured by the height of each segment's upper end.
    for (std::size_t i = 1; i < d.trace.size(); ++i) {
        const auto& p0 = d.trace[i - 1];
        const auto& p1 = d.trace[i];
        // Each segment takes the band colour of its upper end's height.
        c.draw_thick_line_aa(band_colour(p1.z), 3, px(p0.u), py(p0.v), px(p1.u), py(p1.v));
    }
    // Kilometre markers.
    if (!d.trace.empty()) {
        const double top = d.trace.back().z;
        for (int k = 0; k * 1000.0 <= top; ++k) {
            const double z = k * 1000.0;
            bool found = false;
            double u = NAN, v = NAN;
            for (std::size_t i = 1; i < d.trace.size() && !found; ++i) {
                const auto& a0 = d.trace[i - 1];
                const auto& a1 = d.trace[i];
                // The position is interpolated linearly within the bracketing segment. A segment
                // shorter than 1 m takes its upper point to avoid dividing by almost zero.
                if (!(a0.z <= z && z <= a1.z)) continue;
                if (a1.z - a0.z < 1.0) {
                    u = a1.u;
                    v = a1.v;
                } else {
                    const double f = (z - a0.z) / (a1.z - a0.z);
                    u = a0.u + f * (a1.u - a0.u);
                    v = a0.v + f * (a1.v - a0.v);
                }
                found = true;
            }
            if (!found) {
                // If no segment brackets the height, the nearest trace point within 200 m is used.
                // On ties the later point wins because of the <= test.
                double best = 200.0;
                for (const auto& t : d.trace)
                    if (std::fabs(t.z - z) <= best) {
                        best = std::fabs(t.z - z);
                        u = t.u;
                        v = t.v;
                        found = true;
                    }
            }
            if (!found) continue;
            // Markers at 0, 1, 3, 6, 9 and 12 km are larger and carry their number.
            const bool major = k == 0 || k == 1 || k == 3 || k == 6 || k == 9 || k == 12;
            const std::int32_t r = major ? 7 : 4;
            const std::int32_t mx = ipx(px(u)), my = ipx(py(v));
            c.fill_circle(mx, my, r, rgba(255, 255, 255));
            c.draw_circle(mx, my, r, band_colour(z));
            obstacles.push_back({mx - r - 1.0, my - r - 1.0, mx + r + 1.0, my + r + 1.0});
            if (major) {
                const std::string t = std::to_string(k);
                // Centred on the disc: the face's digits start about 6 rows below the text top.
                c.draw_text_scaled(t, mx - c.text_width_scaled(t, 1) / 2, my - 11, rgba(10, 10, 22), 1);
            }
        }
    }

    // Symbols first; their labels afterwards, each moved down (or to the other
    // side) until it covers neither another label nor a marker.
    struct Label {
        std::string text;
        double x, y;  // the symbol
        Rgba col;
        double dx;    // preferred offset to the right of the symbol
    };
    // Labels are placed in push order, so an earlier label gets the first pick of free space.
    std::vector<Label> labels;
    const bool have_rm = finite_uv(d.right_mover);
    if (have_rm) {
        const double rx = px(d.right_mover.u), ry = py(d.right_mover.v);
        c.fill_circle(ipx(rx), ipx(ry), 6, rgba(255, 50, 50));
        c.draw_circle(ipx(rx), ipx(ry), 6, rgba(255, 255, 255, 200));
        labels.push_back({d.right_label, rx, ry, rgba(255, 50, 50), 11});
        obstacles.push_back({rx - 7, ry - 7, rx + 7, ry + 7});
    }
    if (finite_uv(d.left_mover)) {
        const double lx = px(d.left_mover.u), ly = py(d.left_mover.v);
        c.fill_triangle(rgba(60, 130, 255), lx, ly - 8, lx - 7, ly + 6, lx + 7, ly + 6);
        c.draw_circle(ipx(lx), ipx(ly), 7, rgba(255, 255, 255, 140));
        labels.push_back({d.left_label, lx, ly, rgba(60, 130, 255), 11});
        obstacles.push_back({lx - 8, ly - 8, lx + 8, ly + 8});
    }
    if (finite_uv(d.mean_wind)) {
        const double mx = px(d.mean_wind.u), my = py(d.mean_wind.v);
        c.draw_circle(ipx(mx), ipx(my), 5, rgba(210, 210, 210));
        labels.push_back({d.mean_label, mx, my, rgba(210, 210, 210), 11});
        obstacles.push_back({mx - 6, my - 6, mx + 6, my + 6});
    }
    const struct { WindUV w; const std::string& label; Rgba col; } corfidi[] = {
        {d.corfidi_upshear, d.upshear_label, rgba(255, 180, 60)},
        {d.corfidi_downshear, d.downshear_label, rgba(60, 220, 255)}};
    for (const auto& cf : corfidi) {
        if (!finite_uv(cf.w)) continue;
        const double qx = px(cf.w.u), qy = py(cf.w.v);
        c.draw_line(cf.col, ipx(qx) - 5, ipx(qy), ipx(qx) + 5, ipx(qy));
        c.draw_line(cf.col, ipx(qx), ipx(qy) - 5, ipx(qx), ipx(qy) + 5);
        labels.push_back({cf.label, qx, qy, cf.col, 9});
        obstacles.push_back({qx - 6, qy - 6, qx + 6, qy + 6});
    }
    // Storm-relative layer winds as arrows from the right mover.
    if (have_rm) {
        const double rx = px(d.right_mover.u), ry = py(d.right_mover.v);
        const Rgba col = rgba(180, 255, 180, 200);
        for (std::size_t i = 0; i < d.sr_layers.size(); ++i) {
            const auto& l = d.sr_layers[i];
            // The arrow is drawn at 0.6 of the hodograph's knot scale.
            const double ex = rx + 0.6 * s * l.u, ey = ry - 0.6 * s * l.v;
            c.draw_thick_line_aa(col, 3, rx, ry, ex, ey);
            const double len = std::hypot(ex - rx, ey - ry);
            // Arrowheads are two strokes 8 px back and 4 px to each side along the unit direction.
            // They are skipped under 2 px, where the direction is unreliable.
            if (len >= 2) {
                const double ux = (ex - rx) / len, uy = (ey - ry) / len;
                c.draw_line_aa(col, ex, ey, ex - 8 * ux - 4 * uy, ey - 8 * uy + 4 * ux);
                c.draw_line_aa(col, ex, ey, ex - 8 * ux + 4 * uy, ey - 8 * uy - 4 * ux);
            }
            // "0-2 KM SR" -> "0-2 SR"
            std::string shortl = l.label;
            if (auto pos = shortl.find(" KM"); pos != std::string::npos) shortl.erase(pos, 3);
            // Each storm-relative label starts 16 px lower than the previous one, so labels on
            // nearby arrow tips begin apart.
            labels.push_back({shortl, ex, ey + 16.0 * double(i), col, 6});
        }
    }
    for (const auto& l : labels) {
        const std::int32_t tw = c.text_width_scaled(l.text, 1);
        auto box_at = [&](double lx, double ly) { return Box{lx - 3, ly - 6, lx + tw + 2, ly + 7}; };
        auto free = [&](const Box& b) {
            // A box is free only if it lies inside the panel, below the 24-pixel title band, and
            // hits no obstacle.
            if (b.x0 < x + 2 || b.x1 > x + w - 2 || b.y0 < y + 24 || b.y1 > y + h - 2) return false;
            return std::none_of(obstacles.begin(), obstacles.end(), [&](const Box& o) { return b.hits(o); });
        };
        double best_x = l.x + l.dx, best_y = l.y;
        // The fallback position flips to the left of the symbol when the right side would run past
        // the panel edge.
        if (best_x + tw > x + w - 4) best_x = l.x - l.dx - tw;
        bool placed = false;
        for (int k = 0; k < 24 && !placed; ++k)
            for (double lx : {l.x + l.dx, l.x - l.dx - tw, l.x - tw / 2.0}) {
                // The vertical offsets run 0, +14, -14, +28, -28 and so on, out to +168. At each
                // offset the right, left and centred positions are tried. If nothing is free, the
                // fallback position is used anyway.
                const double ly = l.y + 14.0 * (k % 2 ? (k + 1) / 2 : -(k / 2));
                if (free(box_at(lx, ly))) {
                    best_x = lx;
                    best_y = ly;
                    placed = true;
                    break;
                }
            }
        // Each placed label becomes an obstacle for the labels after it.
        obstacles.push_back(box_at(best_x, best_y));
        // The box spans best_y - 6 to best_y + 7, the same as box_at.
        boxed_label(c, l.text, best_x, best_y - 11, l.col, 1, 5, 13);
    }

    // Critical angle and the advection hint along the bottom; legend above them.
    const double ca = d.critical_angle;
    // The critical angle is highlighted in yellow between 80 and 120 degrees.
    const bool highlight = ca >= 80.0 && ca <= 120.0;
    c.draw_text_scaled("Critical Angle = " + fmt_fixed(ca, 0) + " deg", x + 6, y + h - 56 - 28,
                       highlight ? rgba(255, 210, 80) : rgba(240, 240, 240), 2);
    // Veering with height means warm advection north of the equator, cold advection south of it.
    const double turn = std::isfinite(d.latitude) && d.latitude < 0 ? -d.temp_advection_turn : d.temp_advection_turn;
    // Turning within plus or minus 0.5 degrees counts as neutral.
    if (turn > 0.5) c.draw_text_scaled("Temp Adv: WAA (WARM)", x + 6, y + h - 30 - 20, rgba(255, 210, 80), 2);
    else if (turn < -0.5) c.draw_text_scaled("Temp Adv: CAA (COLD)", x + 6, y + h - 30 - 20, rgba(164, 160, 255), 2);
    else c.draw_text_scaled("Temp Adv: NEUTRAL", x + 6, y + h - 30 - 20, rgba(150, 150, 165), 2);

    // The legend is two columns of three, at the bottom right. Example: at width 720, cw is 340,
    // so the columns start 370 and 540 px from the left.
    const double cw = w / 2 <= 100 ? 80 : w / 2 - 20;
    for (std::size_t i = 0; i < kBands.size(); ++i) {
        const double lx = x + w - 20 - cw + 10 + (i / 3) * (cw / 2);
        const double ly = y + h - 62 + 18.0 * double(i % 3);
        c.fill_rect_solid(ipx(lx), ipx(ly), 14, 10, kBands[i].colour);
        c.draw_text_scaled(kBands[i].legend, ipx(lx + 20), ipx(ly - 6), rgba(230, 230, 230), 1);
    }
}

void draw_storm_slinky(Canvas& c, const std::vector<HodoPoint>& pts, bool show_value, std::int32_t x, std::int32_t y,
                       double value, std::int32_t w, std::int32_t h) {
    c.fill_rect_solid(x, y, w, h, rgba(18, 18, 32));
    c.draw_rect(x, y, w, h, rgba(60, 60, 85));
    c.draw_rect(x + 1, y + 1, w - 2, h - 2, rgba(40, 40, 60));
    {
        const char* title = "Storm Slinky";
        c.draw_text_scaled(title, ipx(x + w / 2.0 - c.text_width_scaled(title, 2) / 2.0), y + 5, rgba(0, 255, 255), 2);
    }
    if (pts.empty()) {
        c.draw_text_scaled("No Data", x + w / 2 - 24, y + h / 2, rgba(140, 140, 150), 1);
        return;
    }
    // Starting at 4 kt keeps the scale finite and stops calm profiles from blowing up.
    double M = 4.0;
    for (const auto& p : pts) {
        const double m = std::hypot(p.u, p.v);
        if (std::isfinite(m)) M = std::max(M, m);
    }
    // Example: a 720 x 520 panel gives size 446 and k = 215/M pixels per knot. With a largest
    // speed of 40 kt, k is 5.375.
    const double size = std::min(h - 74, w - 56);
    const double cx = x + w / 2, cy = y + size / 2 + 38;
    const double k = (0.5 * size - 8) / M;
    c.draw_line(rgba(45, 45, 65), ipx(cx - size / 2), ipx(cy), ipx(cx + size / 2), ipx(cy));
    c.draw_line(rgba(45, 45, 65), ipx(cx), y + 38, ipx(cx), ipx(y + 38 + size));
    for (double f : {0.33, 0.66}) {
        const double r = f * M * k;
        // Rings at a third and two-thirds of the largest speed, drawn only where the radius
        // exceeds 4 px.
        if (r > 4) c.draw_circle(ipx(cx), ipx(cy), ipx(r), rgba(40, 40, 60));
    }
    c.draw_text_scaled(fmt_fixed(M, 0) + " kt radius", x + 12, y + 42, rgba(140, 140, 150), 2);
    for (std::size_t i = 1; i < pts.size(); ++i)
        c.draw_thick_line_aa(rgba(120, 120, 150, 200), 3, cx + pts[i - 1].u * k, cy - pts[i - 1].v * k,
                             cx + pts[i].u * k, cy - pts[i].v * k);
    const std::array<Rgba, 4> dots = {rgba(255, 80, 80), rgba(80, 255, 80), rgba(80, 160, 255), rgba(200, 100, 255)};
    // Dot colours switch at 3, 6 and 9 km above ground, matching the legend below.
    auto dot_colour = [&](double z) { return z < 3000 ? dots[0] : z < 6000 ? dots[1] : z < 9000 ? dots[2] : dots[3]; };
    for (const auto& p : pts) {
        if (!std::isfinite(p.u) || !std::isfinite(p.v)) continue;
        const std::int32_t dx = ipx(cx + p.u * k), dy = ipx(cy - p.v * k);
        c.fill_circle(dx, dy, 7, dot_colour(p.z));
        c.draw_circle(dx, dy, 7, rgba(255, 255, 255));
    }
    if (show_value) {
        // The optional value is printed in degrees at the top right, right-aligned 12 px from the
        // edge.
        const std::string t = fmt_fixed(value, 0) + " deg";
        c.draw_text_scaled(t, x + w - 12 - c.text_width_scaled(t, 2), y + 42, rgba(255, 255, 255), 2);
    }
    const char* legend[] = {"0-3km", "3-6km", "6-9km", "9+km"};
    for (int i = 0; i < 4; ++i) {
        // Legend rows are 24 px apart, ending near the panel bottom.
        c.fill_circle(x + 14, y + h - 98 + 24 * i, 5, dots[i]);
        c.draw_text_scaled(legend[i], x + 28, y + h - 104 + 24 * i - 4, rgba(230, 230, 230), 1);
    }
}

}  // namespace wrf::skewt::render
