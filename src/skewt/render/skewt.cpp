/*
 * Draws the full Skew-T panel onto a Canvas and computes the derived parameters it shows.
 * draw_skewt builds SkewTGeometry from the canvas size and SkewTParams through skewt_params, then
 * paints back to front: reference lines, mixed-layer buoyancy shading, temperature, dewpoint and
 * wet-bulb traces, parcel and downdraft traces, wind barbs, axis and level labels, and last a side
 * panel to the right of the diagram with an inset hodograph and a parameter list. Labels in the
 * left margin and along the bottom are placed against lists of boxes already taken so they don't
 * overprint. Where integer pixels are needed, coordinates go through trunc_px or to_i32, which
 * clamp non-finite and huge values.
 */
#include "skewt/render/skewt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "skewt/params/indices.hpp"

namespace wrf::skewt::render {

namespace {

constexpr Rgba kBackground = kSkewtBackground;
constexpr Rgba kMixRatio = rgba(35, 110, 65, 55);
constexpr Rgba kMoistAdiabat = rgba(35, 120, 70, 62);
constexpr Rgba kDryAdiabat = rgba(120, 90, 55, 70);
constexpr Rgba kIsobar = rgba(58, 62, 76, 215);
constexpr Rgba kIsotherm = rgba(38, 42, 52, 175);
constexpr Rgba kZeroIsotherm = rgba(90, 135, 230, 210);
constexpr Rgba kPosBuoyancy = rgba(255, 60, 40, 70);
constexpr Rgba kNegBuoyancy = rgba(60, 80, 255, 60);
constexpr Rgba kTemperature = rgba(255, 50, 50, 255);
constexpr Rgba kDewpoint = rgba(50, 255, 50, 255);
constexpr Rgba kWetBulb = rgba(0, 220, 220, 180);
constexpr Rgba kMlParcel = rgba(255, 210, 50, 255);
constexpr Rgba kMuParcel = rgba(255, 165, 0, 230);
constexpr Rgba kDowndraft = rgba(220, 80, 220, 200);
constexpr Rgba kBarb = rgba(0, 220, 220, 255);
constexpr Rgba kHeightAxis = rgba(35, 35, 45, 200);
constexpr Rgba kHeightLabel = rgba(0, 220, 220, 255);
constexpr Rgba kEffLayer = rgba(0, 220, 220, 220);
constexpr Rgba kLabelBox = rgba(10, 10, 22, 200);
constexpr Rgba kMainLabel = rgba(220, 220, 230, 255);
constexpr Rgba kMinorLabel = rgba(200, 200, 210, 255);
constexpr Rgba kLcl = rgba(0, 255, 0);
constexpr Rgba kLfc = rgba(255, 255, 0);
constexpr Rgba kEl = rgba(255, 100, 255);
constexpr Rgba kPanelFill = rgba(18, 18, 32);
constexpr Rgba kPanelOutline = rgba(50, 50, 70);
constexpr Rgba kPanelHeading = rgba(100, 180, 255);
constexpr Rgba kPanelLabel = rgba(140, 140, 150);
constexpr Rgba kPanelValue = rgba(230, 230, 230);
constexpr Rgba kInsetRing = rgba(55, 55, 65);
constexpr Rgba kInsetRingLabel = rgba(140, 140, 150);

// The drawn pressure range, 100 hPa at the top to 1050 hPa at the bottom, both ends included.
bool in_plot_range(double p) { return p >= 100.0 && p <= 1050.0; }

std::int64_t trunc_px(double v) {
    // Truncates toward zero (-0.7 becomes 0) and clamps to ±1e9; NaN fails the first test and maps
    // to -1e9, so every result fits the int32 cast in to_i32.
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return static_cast<std::int64_t>(v);
}

std::int32_t to_i32(double v) { return static_cast<std::int32_t>(trunc_px(v)); }

// Pressure at a height above ground; the ground itself is the surface level
// exactly (the log interpolation can land a hair below it).
double pres_agl(const Profile& prof, double z) {
    return z == 0.0 ? prof.sfc_pres() : prof.pres_at_height(prof.sfc_hght() + z);
}

double temp_at_height_agl(const Profile& prof, double z) { return prof.interp_tmpc(pres_agl(prof, z)); }

WindUV wind_at_height_agl(const Profile& prof, double z) { return prof.interp_wind(pres_agl(prof, z)); }

// Rows a text's capitals and digits cover, relative to its top, for the face's
// pixel height at this scale (ascent 0.72, cap height 0.46 of it).
struct Box {
    double x0, y0, x1, y1;
    // True when the two boxes overlap once each is grown by pad; boxes exactly pad apart do not
    // hit (x0 10 against x1 8 with pad 2 gives 10 < 10, false).
    bool hits(const Box& o, double pad) const {
        return x0 < o.x1 + pad && o.x0 < x1 + pad && y0 < o.y1 + pad && o.y0 < y1 + pad;
    }
};

Box ink_box(const Canvas& c, const std::string& s, double x, double top, std::uint32_t scale) {
    // Scale 0 counts as 1. Example at scale 2: h = 42, so the box spans 10.5 to 30.24 below the
    // top; without a face a fixed 10-pixel-tall box from the top is used.
    const double h = 20.0 * (std::max<std::uint32_t>(scale, 1) - 1) + 22.0;
    if (!c.text_face()) return {x, top, x + c.text_width_scaled(s, scale), top + 10};
    return {x, top + 0.25 * h, x + c.text_width_scaled(s, scale), top + 0.72 * h};
}

// Text right-aligned to end at x_end, never left of x_min.
void text_right(Canvas& c, const std::string& s, double x_end, double y, Rgba col, std::uint32_t scale,
                double x_min = -1e9) {
    // When the text is wider than the room, it starts at x_min and runs past x_end.
    const double x = std::max(x_min, x_end - c.text_width_scaled(s, scale));
    c.draw_text_scaled(s, to_i32(x), to_i32(y), col, scale);
}


// Consecutive pairs of a pressure/value list that are drawn: both finite,
// the upper level not above 100 hPa and the lower not below 1050 hPa.
template <class F>
void for_drawn_pairs(const std::vector<double>& p, const std::vector<double>& t, F&& f) {
    const std::size_t n = std::min(p.size(), t.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double p0 = p[i], p1 = p[i + 1], t0 = t[i], t1 = t[i + 1];
        if (!std::isfinite(p0) || !std::isfinite(p1) || !std::isfinite(t0) || !std::isfinite(t1)) continue;
        const double lower = std::max(p0, p1), upper = std::min(p0, p1);
        // A pair straddling either end of the range is kept whole, so a segment may reach outside
        // 100..1050 hPa.
        if (upper < 100.0 || lower > 1050.0) continue;
        f(p0, t0, p1, t1);
    }
}

}  // namespace

std::string fmt_fixed(double v, int decimals) {
    // NaN and infinities get fixed text rather than printf's spelling.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

double wind_direction(double u, double v) {
    // atan2(u, v) in degrees points where the wind blows to; adding 180 gives where it comes from,
    // wrapped into [0, 360). Example: u = 10, v = 0 gives 270; u = 0, v = -10 gives 360, wrapped
    // to 0.
    double d = std::atan2(u, v) * 57.29577951308232 + 180.0;
    if (d >= 360.0) d -= 360.0;
    if (d < 0.0) d += 360.0;
    return d;
}

SkewTGeometry SkewTGeometry::of(std::uint32_t width, std::uint32_t height) {
    // The diagram takes 70% of the width, floored; the plot loses 70 px on the left, 55 on the
    // right and 66 of the height. Example: width 1000 gives diagram 700 and plot width 575.
    const auto d = static_cast<std::int32_t>(std::floor(0.7 * width));
    return {d, double(d) - 70.0 - 55.0, double(height) - 28.0 - 38.0};
}

SkewTGeometry SkewTGeometry::of_plot(double pw, double ph) {
    // The inverse of of(): adds back the 125 px of side margins, so pw 575 gives diagram width
    // 700.
    return {static_cast<std::int32_t>(pw + 125.0), pw, ph};
}

SkewTParams skewt_params(const Profile& prof) {
    using namespace parcel;
    SkewTParams sp;
    // Each parcel is lifted by parcelx on the parcel module's own profile form; the effective
    // inflow layer needs the finished MU result, so sp.mu must be set first.
    const parcel::Profile pp = parcel::Profile::from_profile(prof);
    sp.sb = parcelx(pp, define_parcel(pp, ParcelRequest::surface()));
    sp.ml = parcelx(pp, define_parcel(pp, ParcelRequest::mixed_layer(100.0)));
    sp.mu = parcelx(pp, define_parcel(pp, ParcelRequest::most_unstable(300.0)));
    sp.dcape = dcape(pp);
    const auto eff = effective_inflow_layer(pp, &sp.mu, 100.0, -250.0);
    sp.eff_bottom = eff.first;
    sp.eff_top = eff.second;

    const double t_sfc = prof.tmpc[prof.sfc_index];
    const double t3 = temp_at_height_agl(prof, 3000.0), t6 = temp_at_height_agl(prof, 6000.0);
    // Lapse rates in C/km, positive when temperature falls with height.
    sp.lapse_0_3 = (t_sfc - t3) / 3.0;
    sp.lapse_3_6 = (t3 - t6) / 3.0;
    const double t700 = prof.interp_tmpc(700.0), t500 = prof.interp_tmpc(500.0);
    const double z700 = prof.interp_hght(700.0), z500 = prof.interp_hght(500.0);
    // Uses the real 700-500 hPa thickness: 5 C at 700 and -15 C at 500 over 2500 m give 20 / 2.5 =
    // 8 C/km.
    sp.lapse_700_500 = (t700 - t500) / ((z500 - z700) / 1000.0);

    const WindUV w0 = prof.interp_wind(prof.sfc_pres());
    // Bulk shear is the magnitude of the vector difference between the wind at z above ground and
    // the surface wind, in the profile's wind units.
    auto shear_kt = [&](double z) {
        const WindUV w = wind_at_height_agl(prof, z);
        return std::hypot(w.u - w0.u, w.v - w0.v);
    };
    sp.shear_1 = shear_kt(1000.0);
    sp.shear_3 = shear_kt(3000.0);
    sp.shear_6 = shear_kt(6000.0);

    const double t850 = prof.interp_tmpc(850.0), td850 = prof.interp_dwpc(850.0), td700 = prof.interp_dwpc(700.0);
    // K index and Total Totals from the 850, 700 and 500 hPa values.
    sp.k_index = (t850 - t500) + td850 - (t700 - td700);
    sp.total_totals = t850 + td850 - 2.0 * t500;

    // Precipitable water in mm: kg/kg x Pa / g = kg/m^2.
    double pw = 0.0;
    for (std::size_t i = 0; i + 1 < prof.size(); ++i) {
        const double w1 = prof.mix_ratio[i], w2 = prof.mix_ratio[i + 1], p1 = prof.pres[i], p2 = prof.pres[i + 1];
        if (!std::isfinite(w1) || !std::isfinite(w2) || !std::isfinite(p1) || !std::isfinite(p2)) continue;
        // Trapezoid per layer: mean mixing ratio in g/kg, divided by 1000, times the layer
        // thickness in Pa, over g. Example: 10 and 12 g/kg across 10 hPa give 0.011 × 1000 /
        // 9.80665 ≈ 1.12 mm; layers with any non-finite value add nothing.
        pw += (w1 + w2) / 2.0 / 1000.0 * std::fabs(p1 - p2) * 100.0 / 9.80665;
    }
    sp.precip_water_mm = pw;

    double su = 0.0, sv = 0.0;
    int n = 0;
    // 61 samples every 100 m from the ground to 6 km inclusive, unweighted; non-finite ones are
    // skipped, and with none the mean wind stays as SkewTParams sets it.
    for (int k = 0; k <= 60; ++k) {
        const WindUV w = wind_at_height_agl(prof, 100.0 * k);
        if (!std::isfinite(w.u) || !std::isfinite(w.v)) continue;
        su += w.u;
        sv += w.v;
        ++n;
    }
    if (n > 0) sp.mean_wind = {su / n, sv / n};
    const WindUV w6 = wind_at_height_agl(prof, 6000.0);
    const double Su = w6.u - w0.u, Sv = w6.v - w0.v;
    // Storm motions sit off the mean wind perpendicular to the 0-6 km shear S, 14.5788 away once
    // |S| ≥ 1; below that the floor of 1 keeps the division finite and shrinks the offset. The
    // right mover uses S turned clockwise: S = (20, 0) gives k ≈ 0.729 and a right mover 14.58
    // below the mean in v.
    const double k = 14.5788 / std::max(std::hypot(Su, Sv), 1.0);
    sp.right_mover = {sp.mean_wind.u + k * Sv, sp.mean_wind.v - k * Su};
    sp.left_mover = {sp.mean_wind.u - k * Sv, sp.mean_wind.v + k * Su};
    return sp;
}

void draw_profile_trace(Canvas& canvas, const Profile& profile, int which, Rgba colour, double pw, double ph) {
    const auto g = SkewTGeometry::of_plot(pw, ph);
    // which 0 picks temperature; any other value picks dewpoint.
    const auto& vals = which == 0 ? profile.tmpc : profile.dwpc;
    for_drawn_pairs(profile.pres, vals, [&](double p0, double t0, double p1, double t1) {
        canvas.draw_thick_line_aa(colour, 5, g.x(t0, p0), g.y(p0), g.x(t1, p1), g.y(p1));
    });
}

void draw_parcel_trace(Canvas& canvas, const parcel::ParcelResult& parcel, Rgba colour, double pw, double ph) {
    const auto g = SkewTGeometry::of_plot(pw, ph);
    for_drawn_pairs(parcel.pressure_trace, parcel.temperature_trace, [&](double p0, double t0, double p1, double t1) {
        canvas.draw_thick_dashed_line(colour, 2, g.x(t0, p0), g.y(p0), g.x(t1, p1), g.y(p1), 8, 5);
    });
}

namespace {

void draw_background(Canvas& c, const SkewTGeometry& g) {
    // Mixing-ratio lines, each segment dashed by itself.
    for (double wg : {1.0, 2.0, 4.0, 7.0, 10.0, 16.0, 24.0}) {
        const double w = wg / 1000.0;
        auto temp = [&](double p) {
            // Inverts w = 0.622 e / (p - e) for vapour pressure e, then inverts 6.112 exp(17.67 T
            // / (T + 243.5)) for T, with e floored at 0.001 so the log stays finite. Example: 10
            // g/kg at 1000 hPa gives e ≈ 15.82 hPa and about 13.9 C.
            const double e = w * p / (w + 0.622);
            const double a = std::log(std::max(e, 0.001) / 6.112);
            return std::fabs(17.67 - a) < 0.001 ? -40.0 : 243.5 * a / (17.67 - a);
        };
        // Levels 1050 hPa, then 1030 down to 410 every 20 hPa.
        std::vector<double> ps = {1050.0};
        for (double p = 1030.0; p >= 410.0; p -= 20.0) ps.push_back(p);
        for (std::size_t i = 0; i + 1 < ps.size(); ++i)
            c.draw_thick_dashed_line(kMixRatio, 1, g.x(temp(ps[i]), ps[i]), g.y(ps[i]), g.x(temp(ps[i + 1]), ps[i + 1]),
                                     g.y(ps[i + 1]), 4, 4);
    }
    // Moist adiabats integrated upward from 1050 hPa in 10 hPa steps.
    constexpr double G = 9.80665, Cp = 1005.7, Rd = 287.04, Rv = 461.5, Lv = 2.501e6;
    // Equals G / Cp, the dry adiabatic lapse rate in K/m.
    constexpr double g_cp = 0.009751068907228795;
    for (double t0 = -28.0; t0 <= 36.0; t0 += 4.0) {
        double T = t0 + 273.15, p = 1050.0;
        double px = g.x(t0, p), py = g.y(p);
        while (p > 100.0 + 1e-9) {
            const double tc = T - 273.15;
            const double es = 6.112 * std::exp(17.67 * tc / (tc + 243.5));
            // Saturation mixing ratio, with p - es floored at 0.1 hPa.
            const double r = 0.622 * es / std::max(p - es, 0.1);
            const double den = 1.0 + Lv * Lv * r / (Cp * Rv * T * T);
            // Saturated lapse rate per metre, applied over the hydrostatic thickness Rd T / G × dp
            // / p of a 10 hPa step (forward Euler). Example: at 1000 hPa and 300 K a step spans
            // about 87.8 m.
            double gamma = g_cp * (1.0 + Lv * r / (Rd * T)) / den;
            // Falls back to the dry rate wherever the moist formula breaks down.
            if (T <= 0.0 || !std::isfinite(gamma) || std::fabs(den) < 1e-10) gamma = g_cp;
            T -= gamma * (Rd * T / G) * (10.0 / p);
            p -= 10.0;
            const double nx = g.x(T - 273.15, p), ny = g.y(p);
            c.draw_line(kMoistAdiabat, trunc_px(px), trunc_px(py), trunc_px(nx), trunc_px(ny));
            px = nx;
            py = ny;
        }
    }
    // Dry adiabats.
    for (double th = -40.0; th <= 80.0; th += 20.0) {
        // Poisson's equation for potential temperature th, in C; lines every 20 from -40 to 80.
        auto temp = [&](double p) { return (th + 273.15) * std::pow(p / 1000.0, 0.28571426) - 273.15; };
        double px = g.x(temp(1050.0), 1050.0), py = g.y(1050.0);
        for (double p = 1040.0; p >= 100.0; p -= 10.0) {
            const double nx = g.x(temp(p), p), ny = g.y(p);
            c.draw_line(kDryAdiabat, trunc_px(px), trunc_px(py), trunc_px(nx), trunc_px(ny));
            px = nx;
            py = ny;
        }
    }
    // Isobars.
    for (double p : {1000.0, 925.0, 850.0, 700.0, 500.0, 400.0, 300.0, 250.0, 200.0, 150.0, 100.0})
        c.draw_line(kIsobar, 70, trunc_px(g.y(p)), g.diagram_width - 55, trunc_px(g.y(p)));
    // Isotherms; 0 C stands out.
    for (double t = -80.0; t <= 60.0; t += 10.0) {
        // Each isotherm is one straight segment from its 1050 hPa point to its 100 hPa point at
        // the plot's top.
        const double x0 = g.x(t, 1050.0), y0 = g.bottom(), x1 = g.x(t, 100.0), y1 = SkewTGeometry::kTop;
        if (t == 0.0) c.draw_thick_line_aa(kZeroIsotherm, 3, x0, y0, x1, y1);
        else c.draw_line(kIsotherm, trunc_px(x0), trunc_px(y0), trunc_px(x1), trunc_px(y1));
    }
}

void draw_buoyancy(Canvas& c, const SkewTGeometry& g, const Profile& prof, const parcel::ParcelResult& ml) {
    const std::size_t n = std::min(ml.pressure_trace.size(), ml.temperature_trace.size());
    // One 3-pixel-high strip per trace level between environment and parcel temperature, blended
    // so overlapping strips deepen; the +1 width still marks a pixel when they match, and equal
    // temperatures count as negative.
    for (std::size_t i = 0; i < n; ++i) {
        const double p = ml.pressure_trace[i], tp = ml.temperature_trace[i];
        if (!in_plot_range(p) || !std::isfinite(tp)) continue;
        const double te = prof.interp_tmpc(p);
        if (!std::isfinite(te)) continue;
        const double xa = g.x(te, p), xb = g.x(tp, p);
        const std::int64_t x0 = trunc_px(std::min(xa, xb)), x1 = trunc_px(std::max(xa, xb));
        const std::int64_t y = trunc_px(g.y(p));
        c.fill_rect_blend(x0, y - 1, x1 - x0 + 1, 3, tp > te ? kPosBuoyancy : kNegBuoyancy);
    }
}

void draw_side_panel(Canvas& c, const Profile& prof, const SkewTParams& sp, std::int32_t D) {
    const std::int64_t W = c.width(), H = c.height();
    // The panel fills everything right of the diagram, pw = W - D wide.
    const std::int64_t pw = W - D;
    // Upper half: a small hodograph.
    c.fill_rect_solid(D, 0, pw, H / 2, kPanelFill);
    c.draw_rect(D, 0, std::int32_t(pw), std::int32_t(H / 2), kPanelOutline);
    c.draw_text_scaled("HODOGRAPH", D + 4, 3, kPanelHeading, 1);
    const double cx = D + pw / 2, cy = H / 4 + 8;
    // m is half the smaller of the upper half's height and the panel width; ring 60 gets radius m
    // - 20, or 20 when m ≤ 40. Example: H 800 and pw 300 give m 150, s ≈ 2.17 px per unit and ring
    // 60 at 130 px.
    const double m = std::min<std::int64_t>(H / 2, pw) / 2;
    const double s = (m <= 40 ? 20.0 : m - 20.0) / 60.0;
    for (int ring : {20, 40, 60}) {
        c.draw_circle(to_i32(cx), to_i32(cy), to_i32(ring * s), kInsetRing);
        c.draw_text_scaled(std::to_string(ring), to_i32(cx + ring * s + 2), to_i32(H / 4 + 3), kInsetRingLabel, 1);
    }
    c.draw_line(kInsetRing, trunc_px(cx - 60 * s), trunc_px(cy), trunc_px(cx + 60 * s), trunc_px(cy));
    c.draw_line(kInsetRing, trunc_px(cx), trunc_px(cy - 60 * s), trunc_px(cx), trunc_px(cy + 60 * s));
    const std::array<Rgba, 4> band = {rgba(255, 60, 60), rgba(60, 220, 60), rgba(60, 120, 255), rgba(180, 80, 220)};
    auto band_of = [&](double z) { return z < 3000 ? band[0] : z < 6000 ? band[1] : z < 9000 ? band[2] : band[3]; };
    bool have_prev = false;
    double ppx = 0, ppy = 0;
    // Winds every 100 m up to 12 km, coloured by 3 km band; a segment is drawn only when both ends
    // are finite and lie vertically inside the upper half, and a non-finite wind breaks the line.
    for (int k = 0; k <= 120; ++k) {
        const double z = 100.0 * k;
        const WindUV w = wind_at_height_agl(prof, z);
        if (!std::isfinite(w.u) || !std::isfinite(w.v)) {
            have_prev = false;
            continue;
        }
        const double px = double(trunc_px(cx + w.u * s)), py = double(trunc_px(cy - w.v * s));
        const bool inside = py >= 0 && py < H / 2;
        if (have_prev && inside) c.draw_line_aa(band_of(z), ppx, ppy, px, py);
        have_prev = inside;
        ppx = px;
        ppy = py;
    }
    const char* legend[] = {"0-3KM", "3-6KM", "6-9KM", "9-12KM"};
    const double leg_y = H / 2 - 22;
    double lx = D + 8;
    for (int i = 0; i < 4; ++i) {
        c.draw_text_scaled(legend[i], to_i32(lx), to_i32(leg_y), band[i], 1);
        lx += c.text_width_scaled(legend[i], 1) + 14;
    }
    // Only the right mover and the mean wind are marked in the inset.
    if (std::isfinite(sp.right_mover.u) && std::isfinite(sp.right_mover.v)) {
        const double rx = cx + sp.right_mover.u * s, ry = cy - sp.right_mover.v * s;
        const Rgba col = rgba(255, 200, 60);
        c.draw_line_aa(col, rx - 4, ry - 4, rx + 4, ry + 4);
        c.draw_line_aa(col, rx - 4, ry + 4, rx + 4, ry - 4);
    }
    if (std::isfinite(sp.mean_wind.u) && std::isfinite(sp.mean_wind.v))
        c.draw_circle(to_i32(cx + sp.mean_wind.u * s), to_i32(cy - sp.mean_wind.v * s), 4, rgba(200, 200, 200));

    // Lower half: the parameter list.
    const std::int64_t Y0 = H / 2;
    c.fill_rect_solid(D, Y0, pw, H - Y0, kPanelFill);
    c.draw_rect(D, std::int32_t(Y0), std::int32_t(pw), std::int32_t(H - Y0), kPanelOutline);
    auto heading = [&](int dy, const char* t) { c.draw_text_scaled(t, D + 6, to_i32(Y0 + dy), kPanelHeading, 1); };
    auto row = [&](int dy, const char* label, const std::string& value) {
        c.draw_text_scaled(label, D + 6, to_i32(Y0 + dy), kPanelLabel, 1);
        text_right(c, value, W - 8, Y0 + dy, kPanelValue, 1);
    };
    // NaN CAPE and CIN print as 0; DCAPE and the other rows print "NaN".
    auto zero_nan = [](double v) { return std::isnan(v) ? 0.0 : v; };
    auto jkg = [](double v) { return fmt_fixed(v, 0) + " J/KG"; };
    auto motion = [](WindUV w) {
        return fmt_fixed(wind_direction(w.u, w.v), 0) + "/" + fmt_fixed(std::hypot(w.u, w.v), 0) + " KT";
    };
    // Rows step 13 px; each heading sits 15 px below the row before it.
    heading(6, "CAPE / CIN");
    row(19, "SB CAPE", jkg(zero_nan(sp.sb.cape)));
    row(32, "ML CAPE", jkg(zero_nan(sp.ml.cape)));
    row(45, "MU CAPE", jkg(zero_nan(sp.mu.cape)));
    row(58, "SB CIN", jkg(zero_nan(sp.sb.cin)));
    row(71, "ML CIN", jkg(zero_nan(sp.ml.cin)));
    row(84, "DCAPE", jkg(sp.dcape.dcape));
    heading(99, "HEIGHTS");
    // Heights and, below, the diagram markers come from the surface-based parcel.
    row(112, "LCL", fmt_fixed(sp.sb.lcl_hght, 0) + " M");
    row(125, "LFC", fmt_fixed(sp.sb.lfc_hght, 0) + " M");
    row(138, "EL", fmt_fixed(sp.sb.el_hght, 0) + " M");
    heading(153, "LAPSE RATES");
    row(166, "0-3 KM", fmt_fixed(sp.lapse_0_3, 1) + " C/KM");
    row(179, "3-6 KM", fmt_fixed(sp.lapse_3_6, 1) + " C/KM");
    row(192, "700-500", fmt_fixed(sp.lapse_700_500, 1) + " C/KM");
    heading(207, "BULK SHEAR");
    row(220, "0-1 KM", fmt_fixed(sp.shear_1, 0) + " KT");
    row(233, "0-3 KM", fmt_fixed(sp.shear_3, 0) + " KT");
    row(246, "0-6 KM", fmt_fixed(sp.shear_6, 0) + " KT");
    heading(261, "OTHER");
    row(274, "PWAT", fmt_fixed(sp.precip_water_mm, 1) + " MM");
    row(287, "K-INDEX", fmt_fixed(sp.k_index, 0));
    row(300, "TT", fmt_fixed(sp.total_totals, 0));
    heading(315, "STORM MOTION");
    row(328, "BNK RM", motion(sp.right_mover));
    row(341, "BNK LM", motion(sp.left_mover));
}

}  // namespace

Canvas render_skewt(const Profile& prof, std::uint32_t width, std::uint32_t height) {
    // The canvas starts filled with the background colour; draw_skewt paints the rest.
    Canvas c(width, height, kBackground);
    draw_skewt(c, prof);
    return c;
}

void draw_skewt(Canvas& c, const Profile& prof) {
    const std::uint32_t width = c.width(), height = c.height();
    const auto g = SkewTGeometry::of(width, height);
    const double PW = g.plot_width, PH = g.plot_height, bottom = g.bottom();
    // Computed once and shared by the diagram and the side panel.
    const SkewTParams sp = skewt_params(prof);

    // Call order is paint order: shading lies under the traces, and labels and the side panel go
    // over them.
    draw_background(c, g);
    draw_buoyancy(c, g, prof, sp.ml);
    draw_profile_trace(c, prof, 0, kTemperature, PW, PH);
    draw_profile_trace(c, prof, 1, kDewpoint, PW, PH);
    for_drawn_pairs(prof.pres, prof.wet_bulb, [&](double p0, double t0, double p1, double t1) {
        c.draw_line_aa(kWetBulb, g.x(t0, p0), g.y(p0), g.x(t1, p1), g.y(p1));
    });
    draw_parcel_trace(c, sp.ml, kMlParcel, PW, PH);
    draw_parcel_trace(c, sp.mu, kMuParcel, PW, PH);
    for_drawn_pairs(sp.dcape.pressure_trace, sp.dcape.temperature_trace, [&](double p0, double t0, double p1, double t1) {
        c.draw_thick_dashed_line(kDowndraft, 2, g.x(t0, p0), g.y(p0), g.x(t1, p1), g.y(p1), 6, 4);
    });

    // Wind barbs down the right edge of the plot.
    for (double p : {1000.0, 925.0, 850.0, 800.0, 750.0, 700.0, 650.0, 600.0, 550.0, 500.0, 450.0, 400.0, 350.0, 300.0,
                     250.0, 200.0, 150.0}) {
        const WindUV w = prof.interp_wind(p);
        const double spd = std::hypot(w.u, w.v);
        // Calm (under 0.5) or missing winds get no barb; the rest are centred in the 55 px strip
        // right of the isobars.
        if (!std::isfinite(spd) || spd < 0.5) continue;
        c.draw_wind_barb(kBarb, 1, g.diagram_width - 27.5, g.y(p), w.u, w.v, 23);
    }

    // Pressure labels in the left margin.
    for (double p : {1000.0, 850.0, 700.0, 500.0, 300.0, 200.0, 100.0})
        text_right(c, fmt_fixed(p, 0), 66, g.y(p) - 10, kMainLabel, 2, 2);
    for (double p : {925.0, 400.0, 250.0, 150.0}) text_right(c, fmt_fixed(p, 0), 67, g.y(p) - 5, kMinorLabel, 1);

    // Effective inflow layer; its label and the parcel-level labels beside the
    // axis step right past each other instead of overprinting.
    std::vector<Box> marks;
    // While the box hits a mark with a 2 px pad, it jumps so its left edge is 8 px past that
    // mark's right edge; each jump moves it right by more than 6 px, and the guard caps the tries
    // at one more than the mark count.
    auto free_x = [&](const Box& b0) {
        Box b = b0;
        for (std::size_t guard = 0; guard <= marks.size(); ++guard) {
            auto hit = std::find_if(marks.begin(), marks.end(), [&](const Box& o) { return b.hits(o, 2); });
            if (hit == marks.end()) break;
            const double dx = hit->x1 + 8 - b.x0;
            b.x0 += dx;
            b.x1 += dx;
        }
        return b;
    };
    // Height axis: ticks across the margin's edge, each label inside the plot
    // beside its tick, right of the inflow-layer bar (the margin belongs to the
    // pressure labels).
    c.draw_line(kHeightAxis, 25, 28, 25, trunc_px(bottom));
    for (int km : {0, 1, 3, 6, 9, 12, 15}) {
        // Heights are above ground; levels outside 100..1050 hPa are skipped.
        const double p = pres_agl(prof, km * 1000.0);
        if (!in_plot_range(p)) continue;
        const double y = g.y(p);
        c.draw_line(kHeightLabel, 62, trunc_px(y), 70, trunc_px(y));
        c.draw_line(kHeightLabel, 62, trunc_px(y) - 1, 70, trunc_px(y) - 1);
        const std::string t = std::to_string(km) + "KM";
        const std::int32_t tw = c.text_width_scaled(t, 1);
        c.fill_rect_blend(84, trunc_px(y) - 6, tw + 5, 13, kLabelBox);
        c.draw_text_scaled(t, 86, to_i32(y) - 11, kHeightLabel, 1);
        // Each label's box goes into marks so the EFF and parcel labels step around it.
        marks.push_back({84, y - 6, 89.0 + tw, y + 7});
    }
    if (std::isfinite(sp.eff_bottom) && std::isfinite(sp.eff_top)) {
        const double yb = g.y(sp.eff_bottom), yt = g.y(sp.eff_top);
        const std::int64_t y0 = trunc_px(std::min(yb, yt)), y1 = trunc_px(std::max(yb, yt));
        // A 4 px bar at x 76 with 2 px caps from x 71 to 82 at both ends.
        c.fill_rect_blend(76, y0, 4, y1 - y0 + 1, kEffLayer);
        for (std::int64_t y : {y0, y0 + 1, y1 - 1, y1}) c.fill_rect_blend(71, y, 12, 1, kEffLayer);
        const double mid = (yb + yt) / 2.0;
        const std::int32_t tw = c.text_width_scaled("EFF", 1);
        const Box b = free_x({82, mid - 7, 88.0 + tw, mid + 7});
        c.fill_rect_blend(trunc_px(b.x0), trunc_px(mid) - 7, 3 + tw + 3, 14, kLabelBox);
        c.draw_text_scaled("EFF", to_i32(b.x0 + 2), to_i32(mid) - 11, kEffLayer, 1);
        marks.push_back(b);
    }
    struct Marker { const char* text; double p; Rgba col; };
    const Marker markers[] = {{"LCL", sp.sb.lcl_pres, kLcl}, {"LFC", sp.sb.lfc_pres, kLfc}, {"EL", sp.sb.el_pres, kEl}};
    for (const auto& mk : markers) {
        // Strictly inside the plot; a NaN level fails the test and is skipped.
        if (!(mk.p > 100.0 && mk.p < 1050.0)) continue;
        const double y = g.y(mk.p);
        const std::int32_t tw = c.text_width_scaled(mk.text, 2);
        const Box b = free_x({82, y - 1, 88.0 + tw, y + 21});
        const double tx = b.x0 + 2;
        c.fill_rect_blend(trunc_px(b.x0), trunc_px(y) - 2, tw + 6, 24, kLabelBox);
        c.draw_text_scaled(mk.text, to_i32(tx), to_i32(y - 10), mk.col, 2);
        // Leader line from the axis to the label's left edge.
        c.draw_line_aa(mk.col, 72, y, tx - 2, y);
        marks.push_back(b);
    }

    // Surface values in Fahrenheit under the traces' feet, then the temperature
    // scale wherever those leave room.
    const double ps = prof.sfc_pres();
    auto fahr = [](double t) { return fmt_fixed(9.0 * t / 5.0 + 32.0, 0) + "F"; };
    const double ts = prof.tmpc[prof.sfc_index], tds = prof.dwpc[prof.sfc_index], tws = prof.wet_bulb[prof.sfc_index];
    std::vector<Box> bottom_labels;
    // Centred on xc at scale 2 and dropped if its ink box comes within 4 px of one already placed,
    // so the surface values, placed first, win over the scale. Example: 20 C prints 68F.
    auto bottom_label = [&](const std::string& t, double xc, Rgba col) {
        const double x = xc - c.text_width_scaled(t, 2) / 2.0;
        const Box b = ink_box(c, t, x, bottom + 4, 2);
        for (const auto& o : bottom_labels)
            if (b.hits(o, 4)) return;
        c.draw_text_scaled(t, to_i32(x), to_i32(bottom + 4), col, 2);
        bottom_labels.push_back(b);
    };
    if (std::isfinite(ts)) bottom_label(fahr(ts), g.x(ts, ps), kTemperature);
    if (std::isfinite(tds)) bottom_label(fahr(tds), g.x(tds, ps), kDewpoint);
    if (std::isfinite(tws)) bottom_label(fahr(tws), g.x(tws, ps), kWetBulb);
    // The Celsius scale is placed at 1050 hPa, the plot's bottom.
    for (int t = -30; t <= 40; t += 10) bottom_label(std::to_string(t) + "C", g.x(t, 1050.0), kMainLabel);

    // Drawn last, over everything right of the diagram.
    draw_side_panel(c, prof, sp, g.diagram_width);
}

}  // namespace wrf::skewt::render
