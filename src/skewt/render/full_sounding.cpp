/*
 * Builds the full sounding image. build_param_table turns a Profile and its ComputedParams into
 * the table's rows. draw_table lays those rows out on either a PixelBuf or a canvas.
 * compose_full_sounding draws the title bar, Skew-T, hodograph, storm slinky and table onto one
 * canvas, and render_full_sounding encodes that canvas as PNG. Missing values are carried as NaN
 * from start to finish and are printed as "--" by num. The table layout needs only draw_str and
 * hline_thick from its buffer, so the same layout code serves both targets.
 */
#include "skewt/render/full_sounding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "skewt/params/indices.hpp"
#include "skewt/params/parcel.hpp"
#include "skewt/params/winds.hpp"
#include "skewt/render/skewt.hpp"

namespace wrf::skewt::render {

namespace {

// Knots to metres per second. MMP, SigSvr, WNDG and BRN shear use m/s, while the profile winds and
// the shear and mean wind vectors are in knots.
constexpr double kKtToMs = 0.514444;

// An empty optional becomes NaN, so every table cell can be a plain double.
double opt(const OptF64& x) { return x ? *x : NAN; }
double mag(const WindUV& w) { return std::hypot(w.u, w.v); }
bool usable_uv(const WindUV& w) { return usable(w.u) && usable(w.v); }

// Right-aligned number or "--".
std::string num(double v, int decimals) { return std::isfinite(v) ? fmt_fixed(v, decimals) : "--"; }

}  // namespace

// Every section always gets the same rows in the same order: 3 parcels, 8 layers, 25 indices, 4
// motions, 4 lapse rates and 8 composites. A value that is missing or cannot be computed stays
// NaN; its row is never dropped.
ParamTableData build_param_table(const Profile& prof, const ComputedParams& cp) {
    ParamTableData t;
    const double zs = prof.sfc_hght();
    // Converts height above ground to pressure. A height at or below zero takes the surface
    // pressure directly instead of interpolating at the surface height.
    auto p_agl = [&](double z) { return z <= 0.0 ? prof.sfc_pres() : prof.pres_at_height(zs + z); };
    // Converts pressure to height above ground. It turns the effective inflow bounds, which are
    // given as pressures, into the heights the layer rows use.
    auto agl = [&](double p) { return prof.interp_hght(p) - zs; };
    const WindUV rm = cp.right_mover;

    // Parcels. The entraining values are shown only when the sounding assembly filled them.
    const struct { const char* label; const parcel::ParcelResult* p; double ecape, ncape; } pcls[] = {
        {"SFC", &cp.sb_parcel, cp.sb_ecape, cp.sb_ncape},
        {"ML", &cp.ml_parcel, cp.ml_ecape, cp.ml_ncape},
        {"MU", &cp.mu_parcel, cp.mu_ecape, cp.mu_ncape}};
    // One row per parcel, in surface, mixed-layer, most-unstable order. The fields follow the
    // order of the PARCELS columns in draw_table.
    for (const auto& r : pcls)
        t.parcels.push_back({r.label, r.ecape, r.ncape, r.p->cape, r.p->cape_3km, r.p->cape_6km, r.p->cin, r.p->lcl_hght,
                             r.p->lfc_hght, r.p->el_hght});

    // Shear and helicity by layer (heights above ground).
    const double eb = opt(cp.eff_inflow_bottom), et = opt(cp.eff_inflow_top);
    // Effective inflow is the only layer whose bounds are derived. When either bound is missing,
    // its heights are NaN and the row stays all NaN.
    const struct { const char* label; double lo, hi; } layers[] = {
        {"SFC-500m", 0, 500},     {"SFC-1km", 0, 1000},    {"Eff Inflow", agl(eb), agl(et)},
        {"SFC-3km", 0, 3000},     {"1km-3km", 1000, 3000}, {"3km-6km", 3000, 6000},
        {"SFC-6km", 0, 6000},     {"SFC-2km", 0, 2000}};
    for (const auto& l : layers) {
        ShearRow row{l.label, NAN, NAN, NAN, NAN, NAN, NAN};
        // A layer with NaN bounds, or with its bottom at or above its top, is skipped. Its row
        // keeps the NaN values it was built with.
        const bool ok = std::isfinite(l.lo) && std::isfinite(l.hi) && l.lo < l.hi;
        if (ok) {
            const double pb = p_agl(l.lo), pt = p_agl(l.hi);
            // Helicity takes the layer as heights above ground. Shear, mean wind and
            // storm-relative wind take the pressures at those heights. Helicity and storm-relative
            // wind use the right mover as the storm motion.
            if (auto h = winds::helicity(prof, l.lo, l.hi, rm.u, rm.v)) row.srh = h->total;
            // EHI is surface-based CAPE times SRH over 160000. For example, 2000 J/kg and 200
            // m2/s2 give 2.5. A NaN SRH leaves EHI NaN.
            row.ehi = cp.sb_parcel.cape * row.srh / 160000.0;
            if (auto s = winds::wind_shear(prof, pb, pt)) row.shear = mag(*s);
            if (auto m = winds::mean_wind(prof, pb, pt)) row.mean_wind = mag(*m);
            if (auto sr = winds::sr_wind(prof, pb, pt, rm.u, rm.v)) {
                row.sr_dir = wind_direction(sr->u, sr->v);
                row.sr_spd = mag(*sr);
            }
        }
        t.shear.push_back(row);
    }

    // Indices.
    const auto& sb = cp.sb_parcel;
    const auto& ml = cp.ml_parcel;
    const auto& mu = cp.mu_parcel;
    const auto dgz = indices::dgz(prof);
    const double p3 = p_agl(3000.0);
    // Temperature at the LCL, found by lifting the surface parcel dry-adiabatically; only the
    // second member of the returned pair is used.
    const double lcl_t = parcel::drylift(sb.pres, sb.tmpc, sb.dwpc).second;
    // The downdraft temperature is the first entry of the DCAPE temperature trace. It is NaN when
    // the trace is empty.
    const double dwn_t = cp.dcape.temperature_trace.empty() ? NAN : cp.dcape.temperature_trace.front();
    const double shear06_ms = mag(cp.shear_0_6km) * kKtToMs;
    const double lr03 = opt(cp.lapse_0_3km);
    // Most-unstable parcel's potential for severe gusts (MMP): the largest shear between
    // the lowest kilometre and 6-10 km, the 3-8 km lapse rate, the MU CAPE and the
    // 3-12 km mean wind.
    double mmp = NAN;
    // MMP needs at least 100 J/kg of MU CAPE. Below that, or with NaN CAPE, it stays NaN.
    if (std::isfinite(mu.cape) && mu.cape >= 100.0) {
        double smax = NAN;
        // Pairs every level 0-1 km above ground with every level 6-10 km above ground, skipping
        // levels with missing wind. The work grows with the square of the profile size.
        for (std::size_t i = 0; i < prof.size(); ++i) {
            const double zi = prof.hght[i] - zs;
            if (!(zi >= 0.0 && zi <= 1000.0) || !std::isfinite(prof.u[i]) || !std::isfinite(prof.v[i])) continue;
            for (std::size_t j = 0; j < prof.size(); ++j) {
                const double zj = prof.hght[j] - zs;
                if (!(zj >= 6000.0 && zj <= 10000.0) || !std::isfinite(prof.u[j]) || !std::isfinite(prof.v[j])) continue;
                const double s = std::hypot(prof.u[j] - prof.u[i], prof.v[j] - prof.v[i]) * kKtToMs;
                // The negated test lets the first shear replace the NaN starting value, because s
                // <= NaN is false. If no pair is found, smax stays NaN and so does MMP.
                if (!(s <= smax)) smax = s;
            }
        }
        const double lr38 = opt(indices::lapse_rate(prof, 3000.0, 8000.0, false));
        double w = NAN;
        if (auto m = winds::mean_wind(prof, p_agl(3000.0), p_agl(12000.0))) w = mag(*m) * kKtToMs;
        // A logistic curve, so the result lies between 0 and 1. Example: shear 30 m/s, lapse rate
        // 7, CAPE 2000 and mean wind 15 m/s give an exponent of 13 - 13.281 = -0.281, so MMP is
        // about 0.57.
        mmp = 1.0 / (1.0 + std::exp(13.0 - 0.0459 * smax - 1.16 * lr38 - 6.17e-4 * mu.cape - 0.17 * w));
    }
    double esp = NAN, wndg = NAN;
    // ESP and WNDG both need a finite ML CAPE and a finite 0-3 km lapse rate; otherwise both stay
    // NaN.
    if (std::isfinite(ml.cape) && std::isfinite(lr03)) {
        // ESP is zero unless ML CAPE is at least 250 and the lapse rate at least 7. Example: 0-3
        // km CAPE 100 and lapse rate 8 give 100/50*1 = 2.
        esp = (ml.cape >= 250.0 && lr03 >= 7.0 && std::isfinite(ml.cape_3km)) ? ml.cape_3km / 50.0 * (lr03 - 7.0) : 0.0;
        double mw = NAN;
        if (auto m = winds::mean_wind(prof, p_agl(1000.0), p_agl(3500.0))) mw = mag(*m) * kKtToMs;
        // A missing ML CIN counts as zero rather than blanking WNDG.
        const double cin = std::isfinite(ml.cin) ? ml.cin : 0.0;
        // WNDG is zero when the lapse rate is below 7 or CIN is below -50. Example: CAPE 2000,
        // lapse rate 9, 1-3.5 km mean wind 15 m/s and CIN -10 give 1*1*1*1 = 1. A missing mean
        // wind leaves it NaN.
        wndg = (lr03 < 7.0 || cin < -50.0) ? 0.0 : ml.cape / 2000.0 * (lr03 / 9.0) * (mw / 15.0) * ((50.0 + cin) / 40.0);
    }
    // The order here is the draw order. draw_table puts nine entries in each column, so these 25
    // fill columns of 9, 9 and 7.
    t.indices = {
        {"PW (in)", opt(cp.precip_water), 2},
        {"MeanW g/kg", opt(cp.mean_mixratio), 1},
        {"SfcRH %", prof.rel_hum[prof.sfc_index], 0},
        {"LowRH %", opt(cp.mean_rh), 0},
        {"MidRH %", opt(cp.mean_rh_700_500), 0},
        {"DGZRH %", opt(indices::mean_relh(prof, dgz.first, dgz.second)), 0},
        {"FrzLvl m", opt(cp.freezing_level), 0},
        {"WBZ m", opt(cp.wet_bulb_zero), 0},
        {"MU MPL m", mu.mpl_hght, 0},
        {"3km Theta", theta_k(p3, prof.interp_tmpc(p3)), 1},
        {"LCL Tmp C", lcl_t, 1},
        {"0-3km CAPE", ml.cape_3km, 0},
        {"K-Index", opt(cp.k_index), 0},
        {"TotTots", opt(cp.total_totals), 0},
        {"TEI", opt(cp.thetae_diff), 0},
        {"TEHI", opt(cp.tehi), 1},
        {"TTS", opt(cp.tts), 1},
        {"ConvT", opt(cp.convective_temperature), 1},
        {"MaxT", opt(cp.max_temperature), 1},
        {"DCAPE", cp.dcape.dcape, 0},
        {"DwnT", dwn_t, 1},
        {"MMP", mmp, 2},
        {"SigSvr", std::isfinite(ml.cape) ? ml.cape * shear06_ms : NAN, 0},
        {"ESP", esp, 1},
        {"WNDG", wndg, 1},
    };

    const struct { const char* label; WindUV w; } motions[] = {{"Bunkers R", cp.right_mover},
                                                                {"Bunkers L", cp.left_mover},
                                                                {"Corfidi DN", cp.corfidi_downshear},
                                                                {"Corfidi UP", cp.corfidi_upshear}};
    for (const auto& m : motions) {
        const bool ok = std::isfinite(m.w.u) && std::isfinite(m.w.v);
        // A near-zero vector has no meaningful direction, so a calm motion shows as 0 degrees at 0
        // kt.
        const bool calm = ok && mag(m.w) < 0.01;  // no direction to speak of
        t.motions.push_back({m.label, !ok ? NAN : calm ? 0.0 : wind_direction(m.w.u, m.w.v), !ok ? NAN : calm ? 0.0 : mag(m.w)});
    }

    t.lapse_rates = {{"Sfc-3km", opt(cp.lapse_0_3km)},
                     {"3-6km", opt(cp.lapse_3_6km)},
                     {"850-500mb", opt(cp.lapse_850_500)},
                     {"700-500mb", opt(cp.lapse_700_500)}};

    const double shear06_kt = mag(cp.shear_0_6km), mw06_kt = mag(cp.mean_wind_0_6km);
    // DCP uses knots for the winds. Example: DCAPE 980, MU CAPE 2000, 0-6 km shear 20 kt and mean
    // wind 16 kt give exactly 1.0.
    const double dcp = cp.dcape.dcape / 980.0 * (mu.cape / 2000.0) * (shear06_kt / 20.0) * (mw06_kt / 16.0);
    // Bulk Richardson number shear: half the squared difference of the 0-6 km and 0-500 m mean winds.
    double brn = NAN;
    {
        auto m6 = winds::mean_wind(prof, prof.sfc_pres(), p_agl(6000.0));
        auto m05 = winds::mean_wind(prof, prof.sfc_pres(), p_agl(500.0));
        if (m6 && m05) {
            // The wind differences are converted to m/s before squaring. Example: du 10, dv 0
            // gives 50 m2/s2.
            const double du = (m6->u - m05->u) * kKtToMs, dv = (m6->v - m05->v) * kKtToMs;
            brn = 0.5 * (du * du + dv * dv);
        }
    }
    // Eight entries, drawn four to a column.
    t.composites = {
        {"STP(cin)", opt(cp.stp_cin), 1}, {"STP(fix)", opt(cp.stp_fixed), 1}, {"SHIP", opt(cp.ship), 1},
        {"Supercell", opt(cp.scp), 1},    {"VTP mod", opt(cp.vtp_mod), 1},    {"DCP", dcp, 1},
        {"LHP", NAN, 1},                  {"BRN Shear", brn, 0},
    };
    return t;
}

namespace param_table {

namespace {

constexpr Rgba kHeading = rgba(0, 255, 255);
constexpr Rgba kValue = rgba(255, 255, 255);
constexpr Rgba kUnits = rgba(80, 80, 80);
constexpr Rgba kRule = rgba(110, 110, 110);
constexpr std::int64_t kRow = 24;  // row pitch of the 20-pixel glyphs

// CAPE colouring: yellow from 2000, orange from 3000 and red from 4000 J/kg. Lower values stay
// white.
Rgba cape_colour(double v) {
    if (v >= 4000) return rgba(255, 80, 80);
    if (v >= 3000) return rgba(255, 165, 0);
    if (v >= 2000) return rgba(255, 255, 0);
    return kValue;
}

// Lapse-rate colouring in C/km: yellow from 7, orange from 8 and red from 9.
Rgba lapse_colour(double v) {
    if (v >= 9) return rgba(255, 80, 80);
    if (v >= 8) return rgba(255, 165, 0);
    if (v >= 7) return rgba(255, 255, 0);
    return kValue;
}

// The table drawn onto a canvas (or window) the way a PixelBuf draws it: pixels
// set, not blended. The table's colours are all opaque, so this is the PixelBuf
// image blended in, without the buffer.
struct CanvasTable {
    // A reference only; the canvas must outlive this wrapper.
    Canvas& c;
    // Clamps the span to the canvas columns and fills a band 2 rows tall starting at y. A span
    // lying wholly off either side is dropped.
    void hline_thick(std::int64_t x0, std::int64_t x1, std::int64_t y, Rgba col) {
        const std::int64_t a = std::max<std::int64_t>(std::min(x0, x1), 0);
        const std::int64_t b = std::min<std::int64_t>(std::max(x0, x1), std::int64_t(c.width()) - 1);
        if (a <= b) c.fill_rect_solid(a, y, b - a + 1, 2, col);
    }
    // pixelbuf_text reports each piece of the glyphs as a position and a width. Each piece is
    // filled 2 rows tall on the canvas, as hline_thick does.
    std::int64_t draw_str(std::string_view text, std::int64_t x, std::int64_t y, Rgba col) {
        return pixelbuf_text(text, x, y, c.width(), c.height(),
                             [&](std::int64_t px, std::int64_t py, std::int64_t w) { c.fill_rect_solid(px, py, w, 2, col); });
    }
};

// A section heading with its underline spanning `width` pixels.
template <class Buf>
void heading(Buf& b, const char* text, std::int64_t x, std::int64_t y0, std::int64_t width) {
    // The heading text sits 6 px below the section top and its rule 30 px below.
    b.draw_str(text, x, y0 + 6, kHeading);
    b.hline_thick(x, x + width, y0 + 30, kRule);
}

// Text right-aligned so that it ends where a header of `header_len` bytes at x ends.
template <class Buf>
void right_at(Buf& b, const std::string& s, std::int64_t x, std::size_t header_len, std::int64_t y, Rgba c) {
    const std::size_t w = std::max<std::size_t>(header_len, s.size());
    // Example: header "CAPE" at x 268 with value "12345". w is 5, so the padded value is drawn at
    // 256 and ends at 316, where the 4-character header ends (12 px per glyph).
    b.draw_str(lpad(s, w), x + 12 * (std::int64_t(header_len) - std::int64_t(w)), y, c);
}

// Buf is a PixelBuf or a CanvasTable, and only draw_str and hline_thick are used. Every position
// is a fixed pixel coordinate that assumes a 12-pixel glyph advance.
template <class Buf>
void draw_table(Buf& b, const ParamTableData& d) {
    // PARCELS: 16 .. ~830.
    {
        const std::int64_t y0 = 0;
        heading(b, "PARCELS", 16, y0, 810);
        const char* hdr[] = {"PCL", "ECAPE", "NCAPE", "CAPE", "3CAPE", "6CAPE", "CINH", "LCL", "LFC", "EL"};
        const std::int64_t xs[] = {16, 112, 184, 268, 328, 400, 484, 568, 652, 748};
        const char* units[] = {"", "J/kg", "J/kg", "J/kg", "J/kg", "J/kg", "J/kg", "m", "m", "m"};
        // The first header is left-aligned and has no units. The others are right-aligned, with
        // their units one row pitch below.
        for (int i = 0; i < 10; ++i) {
            const std::size_t hl = std::string_view(hdr[i]).size();
            if (i == 0) b.draw_str(hdr[i], xs[i], y0 + 34, kValue);
            else {
                right_at(b, hdr[i], xs[i], hl, y0 + 34, kValue);
                right_at(b, units[i], xs[i], hl, y0 + 58, kUnits);
            }
        }
        std::int64_t y = y0 + 82;
        for (const auto& r : d.parcels) {
            b.draw_str(rpad(r.label, 6), 16, y, kValue);
            const double vals[] = {r.ecape, r.ncape, r.cape, r.cape3, r.cape6, r.cinh, r.lcl, r.lfc, r.el};
            for (int i = 0; i < 9; ++i) {
                // vals[i] belongs under header i+1. Only index 2, the CAPE column, is coloured by
                // value.
                const Rgba c = i == 2 && std::isfinite(vals[i]) ? cape_colour(vals[i]) : kValue;
                right_at(b, num(vals[i], 0), xs[i + 1], std::string_view(hdr[i + 1]).size(), y, c);
            }
            y += kRow;
        }
    }

    // SHEAR / HELICITY: 880 .. ~1500.
    {
        const std::int64_t x = 880, y0 = 0;
        heading(b, "SHEAR / HELICITY", x, y0, 620);
        const char* hdr[] = {"Layer", "EHI", "SRH", "Shear", "MnWnd", "SRWind"};
        const std::int64_t xs[] = {x, x + 156, x + 228, x + 312, x + 396, x + 492};
        const char* units[] = {"", "", "m2/s2", "kts", "kts", "deg/kt"};
        for (int i = 0; i < 6; ++i) {
            const std::size_t hl = std::string_view(hdr[i]).size();
            const std::size_t w = std::max(hl, std::string_view(units[i]).size());
            if (i == 0) b.draw_str(hdr[i], xs[i], y0 + 34, kValue);
            else {
                // Where the unit text is wider than the header, both are moved 12 px left per
                // extra character so that they end at the same x.
                right_at(b, hdr[i], xs[i] - 12 * std::int64_t(w - hl), hl, y0 + 34, kValue);
                right_at(b, units[i], xs[i] - 12 * std::int64_t(w - hl), hl, y0 + 58, kUnits);
            }
        }
        std::int64_t y = y0 + 82;
        for (const auto& r : d.shear) {
            b.draw_str(rpad(r.label, 10), x, y, kValue);
            // The widths passed here are the header lengths of "EHI", "SRH", "Shear", "MnWnd" and
            // "SRWind".
            right_at(b, num(r.ehi, 1), xs[1], 3, y, kValue);
            right_at(b, num(r.srh, 0), xs[2], 3, y, kValue);
            right_at(b, num(r.shear, 0), xs[3], 5, y, kValue);
            right_at(b, num(r.mean_wind, 0), xs[4], 5, y, kValue);
            // Direction and speed share one cell as "dir/spd". If either is missing, the cell
            // shows "--".
            const std::string sr = std::isfinite(r.sr_dir) && std::isfinite(r.sr_spd)
                                       ? fmt_fixed(r.sr_dir, 0) + "/" + fmt_fixed(r.sr_spd, 0)
                                       : "--";
            right_at(b, sr, xs[5], 6, y, kValue);
            y += kRow;
        }
    }

    // INDICES: three columns of label and value from 1560.
    {
        const std::int64_t x = 1560, y0 = 0;
        heading(b, "INDICES", x, y0, 820);
        for (std::size_t i = 0; i < d.indices.size(); ++i) {
            const auto& r = d.indices[i];
            // i/9 picks the column and i%9 the row. For example, entry 10 goes in the second
            // column (280 px right) on the second row.
            const std::int64_t cx = x + std::int64_t(i / 9) * 280, y = y0 + 34 + std::int64_t(i % 9) * kRow;
            b.draw_str(rpad(r.label, 11), cx, y, kValue);
            // The value is right-aligned in 7 characters starting 180 px after the label.
            b.draw_str(lpad(num(r.value, r.decimals), 7), cx + 12 * 11 + 48, y, kValue);
        }
    }

    // STORM MOTIONS below the parcels.
    {
        // y0 170 lies below the three parcel rows, which end at 82 + 3*24 = 154.
        const std::int64_t x = 16, y0 = 170;
        heading(b, "STORM MOTIONS", x, y0, 380);
        b.draw_str("Motion", x, y0 + 34, kValue);
        b.draw_str("Dir", 244, y0 + 34, kValue);
        b.draw_str("Spd kts", 304, y0 + 34, kValue);
        std::int64_t y = y0 + 58;
        for (const auto& m : d.motions) {
            b.draw_str(rpad(m.label, 10), x, y, kValue);
            b.draw_str(lpad(num(m.dir, 0), 3), 244, y, kValue);
            b.draw_str(lpad(num(m.spd, 0), 7), 304, y, kValue);
            y += kRow;
        }
    }

    // LAPSE RATES beside the storm motions.
    {
        const std::int64_t x = 456, y0 = 170;
        heading(b, "LAPSE RATES (C/km)", x, y0, 370);
        std::int64_t y = y0 + 34;
        for (const auto& r : d.lapse_rates) {
            b.draw_str(rpad(r.label, 10), x, y, kValue);
            b.draw_str(lpad(num(r.value, 1), 6), x + 12 * 12, y, std::isfinite(r.value) ? lapse_colour(r.value) : kValue);
            y += kRow;
        }
    }

    // COMPOSITES below the shear section.
    {
        // y0 300 lies below the eight shear rows, which end at 82 + 8*24 = 274.
        const std::int64_t x = 880, y0 = 300;
        heading(b, "COMPOSITES", x, y0, 620);
        for (std::size_t i = 0; i < d.composites.size(); ++i) {
            const auto& r = d.composites[i];
            const std::int64_t cx = x + std::int64_t(i / 4) * 320, y = y0 + 34 + std::int64_t(i % 4) * kRow;
            b.draw_str(rpad(r.label, 10), cx, y, kValue);
            b.draw_str(lpad(num(r.value, r.decimals), 7), cx + 12 * 11, y, kValue);
        }
    }
}

}  // namespace

PixelBuf render_sized(const ParamTableData& d, std::uint32_t width, std::uint32_t height) {
    // The table is drawn on a zero-filled buffer of the requested size.
    PixelBuf b(width, height, 0);
    draw_table(b, d);
    return b;
}

void draw(Canvas& c, const ParamTableData& d) {
    CanvasTable t{c};
    draw_table(t, d);
}

}  // namespace param_table

std::vector<HodoPoint> slinky_points(const Profile& prof, const ComputedParams& cp) {
    std::vector<HodoPoint> out;
    const WindUV rm = cp.right_mover;
    // Without a usable right mover there are no points, and draw_storm_slinky then shows "No
    // Data".
    if (!usable_uv(rm)) return out;
    const double zs = prof.sfc_hght();
    // The levels come from the surface parcel's pressure trace. Points below ground or with
    // missing wind are dropped, so the result can be shorter than the trace.
    for (double p : cp.sb_parcel.pressure_trace) {
        const double z = prof.interp_hght(p) - zs;
        if (!std::isfinite(z) || z < 0.0) continue;
        const WindUV w = prof.interp_wind(p);
        if (!std::isfinite(w.u) || !std::isfinite(w.v)) continue;
        // Subtracting the right mover makes each wind storm-relative.
        out.push_back({z, w.u - rm.u, w.v - rm.v});
    }
    return out;
}

// The panels are drawn in windows of the one canvas: the same pixels as drawing
// each on a canvas of its own and blending that in (every panel is opaque), with
// no second canvas to fill and copy.
Canvas compose_full_sounding(const Profile& prof, const ComputedParams& cp) {
    Canvas c(kImageWidth, kImageHeight, kImageBackground);
    c.fill_rect_solid(0, 0, kImageWidth, kTitleBarRows, kTitleBar);

    std::string title = "kestrix Sounding Analysis";
    if (!prof.station.station.empty() || !prof.station.time.empty())
        title += " - " + prof.station.station + " " + prof.station.time;
    // The title is centred on x 1200, half of the 2400-pixel image width.
    c.draw_text_scaled(title, 1200 - c.text_width_scaled(title, 1) / 2, 12, rgba(230, 230, 230), 1);

    {
        // The image's background is the diagram's: no second fill of its panel.
        static_assert(kImageBackground == kSkewtBackground);
        // The window is held only for this block, which covers the Skew-T panel left of
        // kPanelColumn between the title bar and the table.
        auto w = c.window(0, kTitleBarRows, kPanelColumn, kTableTop - kTitleBarRows);
        draw_skewt(c, prof);
    }

    // The hodograph is drawn only when hodograph data can be built; otherwise its area keeps the
    // image background.
    if (auto hd = hodograph_data_from_profile(prof)) {
        auto w = c.window(kPanelColumn, kTitleBarRows, 720, 600);
        draw_hodograph(c, *hd, 0, 0, 720, 600);
    }

    // The slinky is 520 rows tall starting at row 644, so it ends exactly at the table top (1164).
    // show_value is false, so the 0.0 value is not drawn.
    draw_storm_slinky(c, slinky_points(prof, cp), false, kPanelColumn, kSlinkyTop, 0.0, 720, 520);

    {
        auto w = c.window(0, kTableTop, kImageWidth, kImageHeight - kTableTop);
        param_table::draw(c, build_param_table(prof, cp));
    }

    // The separators are drawn last so they lie over the panel edges: along the table top, between
    // the Skew-T and the right-hand panels, and between the hodograph and the slinky.
    c.fill_rect_solid(0, kTableTop, kImageWidth, 1, kSeparator);
    c.fill_rect_solid(kPanelColumn, kTitleBarRows, 1, kTableTop - kTitleBarRows + 1, kSeparator);
    c.fill_rect_solid(kPanelColumn, kSlinkyTop, kImageWidth - kPanelColumn, 1, kSeparator);
    return c;
}

Result<std::vector<std::uint8_t>> render_full_sounding(const Profile& prof, const ComputedParams& cp) {
    return encode_png(compose_full_sounding(prof, cp));
}

}  // namespace wrf::skewt::render
