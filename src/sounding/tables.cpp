/*
 * Turns a computed sounding profile and its parameters into the rows of the lower table, then lays
 * that table out as positioned texts on an RGBA image. build_table_data gathers values from the
 * profile, the precomputed parameters and three ECAPE summaries into a TableData, and computes a
 * few composites itself. table_texts is the single layout pass: draw_table renders its output over
 * fixed panels, and table_cells keeps only its value cells, so the drawn table and the exported
 * cells always come from the same texts. Missing values travel as NaN and are shown as "--" in a
 * muted colour.
 */
#include "sounding/tables.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/format.hpp"
#include "skewt/params/indices.hpp"
#include "skewt/params/winds.hpp"

namespace wrf::sounding {

namespace {

using skewt::usable;
namespace winds = skewt::winds;
namespace indices = skewt::indices;

// Multiplying a speed in knots by this gives metres per second.
constexpr double kKtToMs = 0.514444;

// Folds both infinities into NaN, so later checks only have to test for one kind of missing value.
double fin(double v) { return std::isfinite(v) ? v : NAN; }
double opt(const skewt::OptF64& v) { return v ? *v : NAN; }
double mag(const skewt::WindUV& w) { return std::hypot(w.u, w.v); }

double magnitude(const winds::WindResult<skewt::WindUV>& r) { return r.ok() ? mag(*r) : NAN; }

// Thresholds are tested from highest to lowest, so v must be at least r for red, at least o for
// orange, and so on. Non-finite input is muted. A false flag skips that band, so its threshold
// argument is never read.
Color by_thresholds(double v, double r, double o, double y, bool has_orange = true, bool has_yellow = true) {
    if (!std::isfinite(v)) return palette::muted;
    if (v >= r) return palette::red;
    if (has_orange && v >= o) return palette::orange;
    if (has_yellow && v >= y) return palette::yellow;
    return palette::text;
}

// Rendered as "direction/speed" with no decimals. If either part is missing the whole cell becomes
// "--".
std::string dir_spd(double dir, double spd) {
    if (!std::isfinite(dir) || !std::isfinite(spd)) return "--";
    return fmt_fixed(dir, 0) + "/" + fmt_fixed(spd, 0);
}

// Largest bulk shear (m/s) between a level 0-1 km and a level 6-10 km above the surface.
double max_bulk_shear(const skewt::Profile& prof) {
    // With no valid surface index there is no height to measure from, so the result is NaN.
    const std::size_t s = prof.sfc_index;
    if (s >= prof.hght.size()) return NAN;
    const double z0 = prof.hght[s];
    // best starts as NaN. The test !(sh <= best) is true against NaN, so the first finite shear
    // always replaces it, and after that only larger shears do. If no pair qualifies the result
    // stays NaN.
    double best = NAN;
    for (std::size_t a = 0; a < prof.size(); ++a) {
        const double za = prof.hght[a] - z0;
        if (!(za >= 0 && za <= 1000) || !std::isfinite(prof.u[a]) || !std::isfinite(prof.v[a])) continue;
        for (std::size_t b = 0; b < prof.size(); ++b) {
            const double zb = prof.hght[b] - z0;
            if (!(zb >= 6000 && zb <= 10000) || !std::isfinite(prof.u[b]) || !std::isfinite(prof.v[b])) continue;
            // The loop checks every pair of low and upper levels, so the cost grows with the
            // square of the level count. Example: a u difference of 40 kt with no v difference
            // gives 40 * 0.514444, about 20.6 m/s.
            const double sh = std::hypot(prof.u[b] - prof.u[a], prof.v[b] - prof.v[a]) * kKtToMs;
            if (!(sh <= best)) best = sh;
        }
    }
    return best;
}

}  // namespace

// ---- values ----

ParcelRow parcel_row(const std::string& label, const EcapeSummary& s, const skewt::parcel::ParcelResult& p) {
    // The summary's value wins whenever it is finite, and the parcel result is only a fallback.
    // ECAPE, NCAPE and LCL height come from one source only.
    auto pick = [](double a, double b) { return std::isfinite(a) ? a : fin(b); };
    return ParcelRow{label,
                     fin(s.ecape),
                     fin(s.ncape),
                     pick(s.cape, p.cape),
                     pick(s.cape_0_3km, p.cape_3km),
                     pick(s.cape_0_6km, p.cape_6km),
                     pick(s.cin, p.cin),
                     fin(p.lcl_hght),
                     pick(s.lfc_agl, p.lfc_hght),
                     pick(s.el_agl, p.el_hght)};
}

ShearRow shear_row(double pbot, double ptop, double hbot, double htop, const skewt::Profile& prof,
                   const skewt::ComputedParams& params, const std::string& label) {
    // Every value starts as NaN, so an early return still gives a labelled row of "--" cells.
    ShearRow r{label, NAN, NAN, NAN, NAN, NAN, NAN};
    // A layer with any missing bound, such as an effective inflow layer that was not found, leaves
    // the row empty.
    if (!std::isfinite(pbot) || !std::isfinite(ptop) || !std::isfinite(hbot) || !std::isfinite(htop)) return r;
    const auto rm = params.right_mover;
    // Helicity is storm-relative to the Bunkers right mover, over the height bounds. Shear, mean
    // wind and storm-relative wind use the pressure bounds.
    auto h = winds::helicity(prof, hbot, htop, rm.u, rm.v);
    r.srh = h.ok() ? fin(h->total) : NAN;
    const double sbcape = params.sb_parcel.cape;
    // Example: a surface-based CAPE of 2000 J/kg and an SRH of 320 give 2000 * 320 / 160000 = 4.
    r.ehi = usable(sbcape) && usable(r.srh) ? sbcape * r.srh / 160000.0 : NAN;
    r.shear = magnitude(winds::wind_shear(prof, pbot, ptop));
    r.mean_wind = magnitude(winds::mean_wind(prof, pbot, ptop));
    auto sr = winds::sr_wind(prof, pbot, ptop, rm.u, rm.v);
    if (sr.ok()) {
        const auto ds = skewt::comp2vec(sr->u, sr->v);
        r.sr_dir = ds.dir, r.sr_spd = ds.spd;
    }
    return r;
}

// The temperature at the highest finite pressure in the trace, that is the lowest point the
// downdraft reaches. On equal pressures the first one is kept. An empty trace gives NaN.
double downdraft_surface_temperature(const skewt::parcel::DcapeResult& d) {
    double best_p = -INFINITY, t = NAN;
    const std::size_t n = std::min(d.pressure_trace.size(), d.temperature_trace.size());
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(d.pressure_trace[k]) && d.pressure_trace[k] > best_p)
            best_p = d.pressure_trace[k], t = d.temperature_trace[k];
    return t;
}

TableData build_table_data(const skewt::Profile& prof, const skewt::ComputedParams& p,
                           const std::array<EcapeSummary, 3>& ecape) {
    TableData t;
    // sfc_index may point past the profile. has_sfc guards every direct read at the surface level.
    const std::size_t s = prof.sfc_index;
    const bool has_sfc = s < prof.size();
    const double p_sfc = has_sfc ? prof.pres[s] : NAN, z_sfc = has_sfc ? prof.hght[s] : NAN;
    // Converts a height above ground into a pressure, so each fixed-depth layer below can use
    // pressure bounds as well.
    auto p_at = [&](double z) { return prof.pres_at_height(z_sfc + z); };
    // Converts an effective-inflow pressure into height above ground, giving NaN when the pressure
    // is absent or the interpolation fails.
    auto eff_h = [&](const skewt::OptF64& pr) {
        const double h = pr ? prof.interp_hght(*pr) : NAN;
        return std::isfinite(h) ? h - z_sfc : double(NAN);
    };

    // The three ECAPE summaries are matched by position: surface-based, mixed-layer and
    // most-unstable.
    t.parcels = {parcel_row("Surface", ecape[0], p.sb_parcel), parcel_row("Mixed-Layer", ecape[1], p.ml_parcel),
                 parcel_row("Most-Unstable", ecape[2], p.mu_parcel)};

    const double p500 = p_at(500), p1k = p_at(1000), p2k = p_at(2000), p3k = p_at(3000), p3_5k = p_at(3500),
                 p6k = p_at(6000), p12k = p_at(12000);
    // Table rows follow this order, which is not by depth. The 0-2 km row comes last.
    t.shear = {shear_row(p_sfc, p500, 0, 500, prof, p, "Sfc-500m"),
               shear_row(p_sfc, p1k, 0, 1000, prof, p, "Sfc-1km"),
               shear_row(opt(p.eff_inflow_bottom), opt(p.eff_inflow_top), eff_h(p.eff_inflow_bottom),
                         eff_h(p.eff_inflow_top), prof, p, "Eff Inflow"),
               shear_row(p_sfc, p3k, 0, 3000, prof, p, "Sfc-3km"),
               shear_row(p1k, p3k, 1000, 3000, prof, p, "1km-3km"),
               shear_row(p3k, p6k, 3000, 6000, prof, p, "3km-6km"),
               shear_row(p_sfc, p6k, 0, 6000, prof, p, "Sfc-6km"),
               shear_row(p_sfc, p2k, 0, 2000, prof, p, "Sfc-2km")};

    // Lapse rates.
    double sfc_lcl = NAN;
    const double lcl_h = p.sb_parcel.lcl_hght;
    // A LCL height of 1 m or less is skipped, which keeps the division below away from a near-zero
    // denominator.
    if (std::isfinite(lcl_h) && lcl_h > 1) {
        sfc_lcl = skewt::lapse_rate_agl(prof, 0, lcl_h);
        // Falls back to surface temperature minus the temperature at the LCL pressure, divided by
        // the LCL height and scaled to C/km. Example: 30 C at the surface, 20 C at the LCL and an
        // LCL 1000 m up give 10 C/km.
        if (std::isnan(sfc_lcl) && has_sfc)
            sfc_lcl = (prof.tmpc[s] - prof.interp_tmpc(p.sb_parcel.lcl_pres)) / lcl_h * 1000.0;
    }
    // Precomputed lapse rates are used when present. Otherwise they are computed from the profile
    // by height above ground.
    const auto lr950 = indices::lapse_rate(prof, 950, 850, true);
    const double lr03 = p.lapse_0_3km ? *p.lapse_0_3km : skewt::lapse_rate_agl(prof, 0, 3000);
    const double lr36 = p.lapse_3_6km ? *p.lapse_3_6km : skewt::lapse_rate_agl(prof, 3000, 6000);
    t.lapse_rates = {LapseRateRow{"Sfc-LCL", fin(sfc_lcl)}, LapseRateRow{"950-850 mb", opt(lr950)},
                     LapseRateRow{"Sfc-3km", fin(lr03)},   LapseRateRow{"3km-6km", fin(lr36)},
                     LapseRateRow{"850-500 mb", opt(p.lapse_850_500)},
                     LapseRateRow{"700-500 mb", opt(p.lapse_700_500)}};

    // Converts a u/v motion into direction and speed for display.
    auto motion = [](const char* label, skewt::WindUV w) {
        const auto ds = skewt::comp2vec(w.u, w.v);
        return MotionRow{label, ds.dir, ds.spd};
    };
    t.motions = {motion("Bunkers RM", p.right_mover), motion("Bunkers LM", p.left_mover),
                 motion("Corfidi Down", p.corfidi_downshear), motion("Corfidi Up", p.corfidi_upshear)};

    // Thermodynamics.
    const double sfc_rh = has_sfc && s < prof.rel_hum.size() ? prof.rel_hum[s] : NAN;
    // The DGZ RH is taken only when both bounds of the layer were found.
    const auto [dgz_bot, dgz_top] = indices::dgz(prof);
    const double dgz_rh = std::isfinite(dgz_bot) && std::isfinite(dgz_top) ? opt(indices::mean_relh(prof, dgz_bot, dgz_top))
                                                                            : NAN;
    double lcl_temp = NAN;
    // The LCL temperature is estimated from surface temperature T and dewpoint depression D with a
    // fitted polynomial. Example: T = 30 and a dewpoint of 20 give D = 10 and a factor of about
    // 1.2346, so the LCL temperature is 30 - 12.35, about 17.65 C.
    if (has_sfc && usable(prof.tmpc[s]) && usable(prof.dwpc[s])) {
        const double T = prof.tmpc[s], D = T - prof.dwpc[s];
        lcl_temp = T - D * (1.2185 + 0.001278 * T + D * (-0.00219 + 1.173e-05 * D - 5.2e-06 * T));
    }
    // These positions are read back through the thermo_index names in table_texts, so this order
    // and that index set must agree.
    t.thermo = {opt(p.precip_water), opt(p.mean_mixratio), fin(sfc_rh), opt(p.mean_rh), opt(p.mean_rh_700_500),
                fin(dgz_rh), opt(p.freezing_level), opt(p.wet_bulb_zero), fin(p.mu_parcel.mpl_hght),
                opt(p.thetae_diff), fin(lcl_temp), opt(p.convective_temperature), opt(p.max_temperature),
                opt(p.k_index), opt(p.total_totals), opt(p.thetae_diff), opt(p.tehi), opt(p.tts)};

    // Composites computed here.
    const double gamma = t.lapse_rates[2].value;  // the Sfc-3km row
    // gamma depends on t.lapse_rates keeping the Sfc-3km row at index 2. Reordering those rows
    // changes WNDG and ESP.
    const double mlcape = p.ml_parcel.cape, mlcin = p.ml_parcel.cin, mucape = p.mu_parcel.cape;
    double wndg = NAN;
    {
        // The 1-3.5 km mean wind is converted to m/s before it is scaled by 15.
        const double w = magnitude(winds::mean_wind(prof, p1k, p3_5k)) * kKtToMs;
        if (usable(mlcape) && usable(gamma) && usable(w) && usable(mlcin)) {
            // The lapse-rate term is zero below 7 C/km, so WNDG is 0 rather than NaN there. CIN is
            // floored at -50, so any stronger CIN also makes the last factor zero. Example: MLCAPE
            // 2000, gamma 9, wind 15 m/s and CIN 0 give 1 * 1 * 1 * 50/40 = 1.25.
            const double L = gamma >= 7 ? gamma / 9.0 : 0.0;
            const double C = std::max(mlcin, -50.0);
            wndg = (mlcape / 2000.0) * L * (w / 15.0) * ((C + 50.0) / 40.0);
        }
    }
    const double dcape = p.dcape.dcape;
    const double sh06 = mag(p.shear_0_6km), mw06 = mag(p.mean_wind_0_6km);
    // The product of four normalised terms. Any missing input makes the whole value NaN, not zero.
    const double dcp = usable(dcape) && usable(mucape) && usable(sh06) && usable(mw06)
                           ? (dcape / 980.0) * (mucape / 2000.0) * (sh06 / 20.0) * (mw06 / 16.0)
                           : NAN;
    double esp = NAN;
    const double ml3 = p.ml_parcel.cape_3km;
    // With all inputs present, ESP is 0 unless gamma is at least 7 and MLCAPE is at least 250.
    // Example: a 0-3 km MLCAPE of 100, gamma 8 and MLCAPE 500 give (100 / 50) * 1 = 2.
    if (usable(ml3) && usable(gamma) && usable(mlcape)) {
        esp = 0.0;
        if (gamma >= 7 && mlcape >= 250) esp = (ml3 / 50.0) * (gamma - 7.0);
    }
    double mmp = NAN;
    {
        // Inputs are the largest 0-1 km to 6-10 km bulk shear, the 3-8 km lapse rate and the 3-12
        // km mean wind, all in m/s where they are speeds.
        const double sh = max_bulk_shear(prof);
        const double g38 = opt(indices::lapse_rate(prof, 3000, 8000, false));
        const double w = magnitude(winds::mean_wind(prof, p3k, p12k)) * kKtToMs;
        if (std::isfinite(sh) && std::isfinite(g38) && std::isfinite(w) && usable(mucape))
            mmp = mucape < 100 ? 0.0
                               : 1.0 / (1.0 + std::exp(13.0 - 0.0459 * sh - 1.16 * g38 - 0.000617 * mucape - 0.17 * w));
    }
    // The order is read back through the composite_index names in table_texts. The two trailing
    // NaNs fill the SigSvr and LHP slots, which are drawn muted.
    t.composites = {opt(p.vtp_mod), opt(p.stp_cin), opt(p.stp_fixed), opt(p.scp), opt(p.ship), dcp, wndg,
                    fin(dcape), fin(downdraft_surface_temperature(p.dcape)), mmp, esp, NAN, NAN};
    t.wind_1km = p.wind_1km;
    t.wind_6km = p.wind_6km;
    return t;
}

// ---- text and colours ----

std::string fmt_num(double v, int decimals) {
    if (!std::isfinite(v)) return "--";
    // Any decimals value other than 0 or 1 is formatted with two decimals.
    std::string s = fmt_fixed(v, decimals == 0 ? 0 : decimals == 1 ? 1 : 2);
    // A small negative CIN rounds to zero: "-0" reads as a sign error on the table.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string fmt_unit(double v, const std::string& unit, int decimals) {
    // Non-finite values get "--" with no unit attached.
    if (!std::isfinite(v)) return "--";
    return fmt_num(v, decimals) + " " + unit;
}

Color cape_color(double v) { return by_thresholds(v, 4000, 2500, 1000); }
// CIN is negative, so the comparisons run downward: -100 or below is red, -50 or below is orange,
// and anything weaker is green rather than the default text colour.
Color cinh_color(double v) {
    if (!std::isfinite(v)) return palette::muted;
    if (v <= -100) return palette::red;
    if (v <= -50) return palette::orange;
    return palette::green;
}
Color srh_color(double v) { return by_thresholds(v, 300, 150, 75); }
// Shear of 60 or more is red and 40 or more is yellow. There is no orange band, so the 0 passed
// for it is never read.
Color shear_color(double v) { return by_thresholds(v, 60, 0, 40, false, true); }
Color lapse_color(double v) { return by_thresholds(v, 8.5, 7.5, 6.5); }
Color composite_color(double v) { return by_thresholds(v, 4, 2, 1); }
Color supercell_color(double v) { return by_thresholds(v, 8, 4, 1); }
// A SHIP of 2 or more is red and 1 or more is yellow, with no orange band.
Color ship_color(double v) { return by_thresholds(v, 2, 0, 1, false, true); }

// ---- pixels ----

void fill_rect(RgbaImage& img, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Color c) {
    // The rectangle is clipped to the image. A rectangle that is off-image or has zero or negative
    // size writes nothing. Working in 64-bit keeps x + w from overflowing.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + w, img.width), y1 = std::min<std::int64_t>(y + h, img.height);
    for (std::int64_t yy = y0; yy < y1; ++yy)
        for (std::int64_t xx = x0; xx < x1; ++xx) {
            std::uint8_t* p = img.pixels.data() + 4 * (std::size_t(yy) * img.width + std::size_t(xx));
            // Pixels are overwritten, not blended, so alpha is copied as given.
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        }
}

// Both ends are included and may be given in either order. Example: x0 = 5 and x1 = 2 fill pixels
// 2 through 5.
void hline(RgbaImage& img, std::int64_t x0, std::int64_t x1, std::int64_t y, Color c) {
    if (x1 < x0) std::swap(x0, x1);
    fill_rect(img, x0, y, x1 - x0 + 1, 1, c);
}

// The vertical counterpart of hline, with inclusive ends that may be given in either order.
void vline(RgbaImage& img, std::int64_t y0, std::int64_t y1, std::int64_t x, Color c) {
    if (y1 < y0) std::swap(y0, y1);
    fill_rect(img, x, y0, 1, y1 - y0 + 1, c);
}

// ---- layout ----

namespace {

// One text of the lower band: where it goes and whether it is a value cell.
struct Text {
    std::string text;
    std::int32_t x, y;
    Color color;
    std::uint32_t step;
    bool right;
    // A non-null section marks a value cell, which is the only kind of text table_cells exports.
    // Headings and labels leave it null.
    const char* section = nullptr;  // value cells only
    // The row and column names used as the export key for a value cell.
    std::string row, column;
};

Text plain(std::string text, std::int32_t x, std::int32_t y, Color c, std::uint32_t step, bool right) {
    Text t{std::move(text), x, y, c, step, right, nullptr, {}, {}};
    return t;
}
Text cell(std::string text, std::int32_t x, std::int32_t y, Color c, const char* section, std::string row,
          std::string column) {
    // Value cells are always drawn at size step 3 and right-aligned at x.
    Text t{std::move(text), x, y, c, 3, true, section, std::move(row), std::move(column)};
    return t;
}

void emit_key_columns(std::vector<Text>& out, const char* section, std::int32_t y0,
                      const std::vector<KeyEntry>& left, const std::vector<KeyEntry>& right) {
    // The longer column decides the row count. The shorter one simply leaves blank rows.
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Rows sit 34 px apart. Each value is raised 2 px against its label and right-aligned to
        // the column edge.
        const std::int32_t y = y0 + 34 * static_cast<std::int32_t>(i);
        if (i < left.size()) {
            out.push_back(plain(left[i].label, 1764, y, palette::heading, 3, false));
            out.push_back(cell(left[i].value, 2009, y - 2, left[i].color, section, left[i].label, "value"));
        }
        if (i < right.size()) {
            out.push_back(plain(right[i].label, 2074, y, palette::heading, 3, false));
            out.push_back(cell(right[i].value, 2349, y - 2, right[i].color, section, right[i].label, "value"));
        }
    }
}

// Every text of the lower band, in drawing order.
std::vector<Text> table_texts(const TableData& t) {
    std::vector<Text> out;
    // The section headings, drawn one step larger than the table body.
    const struct {
        const char* h;
        std::int32_t x, y;
    } heads[] = {{"PARCELS", 20, 1184},           {"STORM MOTIONS", 20, 1448}, {"LAPSE RATES", 450, 1448},
                 {"SHEAR / HELICITY", 1144, 1184}, {"THERMODYNAMICS", 1764, 1184}, {"COMPOSITES", 1764, 1542}};
    for (const auto& h : heads) out.push_back(plain(h.h, h.x, h.y, palette::heading, 4, false));

    // Parcels.
    const char* pcols[] = {"ECAPE", "NCAPE", "CAPE", "3CAPE", "6CAPE", "CINH", "LCL", "LFC", "EL"};
    // These are the right edges of the nine parcel columns, matched by index with pcols and
    // punits.
    const std::int32_t px[] = {182, 282, 374, 468, 562, 650, 744, 846, 948};
    const char* punits[] = {"J/kg", "", "J/kg", "J/kg", "J/kg", "J/kg", "m", "m", "m"};
    out.push_back(plain("PCL", 20, 1238, palette::heading, 3, false));
    for (int c = 0; c < 9; ++c) {
        out.push_back(plain(pcols[c], px[c], 1238, palette::heading, 3, true));
        out.push_back(plain(punits[c], px[c], 1264, palette::muted, 2, true));
    }
    for (std::size_t k = 0; k < t.parcels.size(); ++k) {
        const ParcelRow& r = t.parcels[k];
        // Parcel rows start at y 1296 and sit 48 px apart.
        const std::int32_t y = 1296 + 48 * static_cast<std::int32_t>(k);
        // The label is shortened only on the image. The cell's row key below keeps the full
        // "Most-Unstable".
        out.push_back(plain(r.label == "Most-Unstable" ? "Most-Unstbl" : r.label, 20, y, palette::text, 3, false));
        const double v[] = {r.ecape, r.ncape, r.cape, r.cape3, r.cape6, r.cinh, r.lcl, r.lfc, r.el};
        const Color col[] = {cape_color(r.ecape), palette::text, cape_color(r.cape), palette::text, palette::text,
                             cinh_color(r.cinh), palette::text, palette::text, palette::text};
        for (int c = 0; c < 9; ++c)
            out.push_back(cell(fmt_num(v[c], c == 1 ? 2 : 0), px[c], y, col[c], "PARCELS", r.label, pcols[c]));
    }

    // Storm motions.
    for (std::size_t k = 0; k < t.motions.size(); ++k) {
        const std::int32_t y = 1504 + 46 * static_cast<std::int32_t>(k);
        out.push_back(plain(t.motions[k].label, 20, y, palette::heading, 3, false));
        out.push_back(cell(dir_spd(t.motions[k].dir, t.motions[k].spd), 340, y - 2, palette::text, "STORM MOTIONS",
                           t.motions[k].label, "dir/spd"));
    }
    // The 1 km and 6 km wind rows follow directly below the last storm motion row, so they move
    // down if more motions are added.
    const std::int32_t f = 1504 + 46 * static_cast<std::int32_t>(t.motions.size());
    out.push_back(plain("1km wind", 20, f + 8, palette::heading, 3, false));
    out.push_back(cell(dir_spd(t.wind_1km.dir, t.wind_1km.spd), 340, f + 6, palette::green, "STORM MOTIONS",
                       "1km wind", "dir/spd"));
    out.push_back(plain("6km wind", 20, f + 54, palette::heading, 3, false));
    out.push_back(cell(dir_spd(t.wind_6km.dir, t.wind_6km.spd), 340, f + 52, palette::green, "STORM MOTIONS",
                       "6km wind", "dir/spd"));

    // Lapse rates.
    for (std::size_t k = 0; k < t.lapse_rates.size(); ++k) {
        // Lapse rates use the same row grid as storm motions, in a second column starting at x
        // 450.
        const std::int32_t y = 1504 + 46 * static_cast<std::int32_t>(k);
        const double v = t.lapse_rates[k].value;
        out.push_back(plain(t.lapse_rates[k].label, 450, y, palette::heading, 3, false));
        out.push_back(cell(fmt_num(v, 1) + " C/km", 710, y - 2, lapse_color(v), "LAPSE RATES",
                           t.lapse_rates[k].label, "value"));
    }

    // Shear and helicity.
    const char* scols[] = {"EHI", "SRH", "Shear", "Mean", "SRWind"};
    const std::int32_t sx[] = {1334, 1414, 1494, 1574, 1684};
    const char* sunits[] = {"", "m2/s2", "kt", "kt", "deg/kt"};
    out.push_back(plain("Layer", 1144, 1238, palette::heading, 3, false));
    for (int c = 0; c < 5; ++c) {
        out.push_back(plain(scols[c], sx[c], 1238, palette::heading, 3, true));
        out.push_back(plain(sunits[c], sx[c], 1264, palette::muted, 2, true));
    }
    for (std::size_t k = 0; k < t.shear.size(); ++k) {
        const ShearRow& r = t.shear[k];
        // Shear rows start at 1294, and each label sits 2 px lower than its values.
        const std::int32_t y = 1294 + 48 * static_cast<std::int32_t>(k);
        out.push_back(plain(r.label, 1144, y + 2, palette::text, 3, false));
        const std::string texts[] = {fmt_num(r.ehi, 1), fmt_num(r.srh, 0), fmt_num(r.shear, 0),
                                     fmt_num(r.mean_wind, 0), dir_spd(r.sr_dir, r.sr_spd)};
        const Color cols[] = {palette::text, srh_color(r.srh), shear_color(r.shear), palette::text, palette::text};
        for (int c = 0; c < 5; ++c)
            out.push_back(cell(texts[c], sx[c], y, cols[c], "SHEAR / HELICITY", r.label, scols[c]));
    }

    // Thermodynamics and composites.
    namespace ti = thermo_index;
    namespace ci = composite_index;
    const auto& th = t.thermo;
    const std::vector<KeyEntry> tl = {
        {"PWAT", fmt_unit(th[ti::pwat], "in", 2), palette::text},
        {"Mean MixR", fmt_unit(th[ti::mean_mixr], "g/kg", 1), palette::green},
        {"Sfc RH", fmt_unit(th[ti::sfc_rh], "%", 0), palette::text},
        {"Low RH", fmt_unit(th[ti::low_rh], "%", 0), palette::text},
        {"Mid RH", fmt_unit(th[ti::mid_rh], "%", 0), palette::text},
        {"DGZ RH", fmt_unit(th[ti::dgz_rh], "%", 0), palette::text},
        {"Freezing", fmt_unit(th[ti::freezing], "m", 0), palette::text},
        {"WB Zero", fmt_unit(th[ti::wb_zero], "m", 0), palette::green},
        {"MU MPL", fmt_unit(th[ti::mu_mpl], "m", 0), palette::text}};
    const std::vector<KeyEntry> tr = {
        {"3km Theta", fmt_unit(th[ti::theta_3km], "K", 0), palette::text},
        {"LCL Temp", fmt_unit(th[ti::lcl_temp], "C", 1), palette::text},
        {"ConvT", fmt_unit(th[ti::conv_t], "C", 1), palette::text},
        {"MaxT", fmt_unit(th[ti::max_t], "C", 1), palette::text},
        {"K Index", fmt_num(th[ti::k_index], 1), palette::text},
        {"TotTots", fmt_num(th[ti::tot_tots], 1), palette::text},
        {"TEI", fmt_num(th[ti::tei], 1), palette::text},
        {"TEHI", fmt_num(th[ti::tehi], 1), composite_color(th[ti::tehi])},
        {"TTS", fmt_num(th[ti::tts], 1), composite_color(th[ti::tts])}};
    // The thermodynamics pairs are placed directly below the PARCELS and SHEAR heading line at
    // 1238. The composites pairs start at 1596, below their own heading at 1542.
    emit_key_columns(out, "THERMODYNAMICS", 1238, tl, tr);
    const auto& co = t.composites;
    const std::vector<KeyEntry> cl = {
        {"STP cin", fmt_num(co[ci::stp_cin], 1), composite_color(co[ci::stp_cin])},
        {"STP fixed", fmt_num(co[ci::stp_fixed], 1), composite_color(co[ci::stp_fixed])},
        {"Supercell", fmt_num(co[ci::supercell], 1), supercell_color(co[ci::supercell])},
        {"SHIP", fmt_num(co[ci::ship], 1), ship_color(co[ci::ship])},
        {"DCP", fmt_num(co[ci::dcp], 1), palette::text},
        {"WNDG", fmt_num(co[ci::wndg], 1), palette::text}};
    const std::vector<KeyEntry> cr = {
        {"VTP mod", fmt_num(co[ci::vtp_mod], 1), composite_color(co[ci::vtp_mod])},
        {"DCAPE", fmt_unit(co[ci::dcape], "J/kg", 0), palette::text},
        {"DownT", fmt_unit(co[ci::down_t], "C", 1), palette::text},
        {"MMP", fmt_num(co[ci::mmp], 2), palette::text},
        {"ESP", fmt_num(co[ci::esp], 1), palette::text},
        {"SigSvr", fmt_num(co[ci::sig_svr], 0), palette::muted},
        {"LHP", fmt_num(co[ci::lhp], 1), palette::muted}};
    emit_key_columns(out, "COMPOSITES", 1596, cl, cr);
    return out;
}

}  // namespace

// Draws key/value pairs without the table. The empty section string is irrelevant here, because
// these texts are only drawn and never exported.
void draw_key_columns(RgbaImage& img, std::int32_t y0, const std::vector<KeyEntry>& left,
                      const std::vector<KeyEntry>& right) {
    std::vector<Text> texts;
    emit_key_columns(texts, "", y0, left, right);
    for (const Text& t : texts)
        t.right ? draw_right_text_line_with_factor(img, t.text, t.x, t.y, t.color, kTextFactor, t.step)
                : draw_text_line_with_factor(img, t.text, t.x, t.y, t.color, kTextFactor, t.step);
}

void draw_table(RgbaImage& img, const TableData& t) {
    const std::int64_t w = img.width;
    // The lower band covers y 1164 to 1799 across the full width. fill_rect clips it, so a shorter
    // image just shows less of the band.
    fill_rect(img, 0, 1164, w, 1800 - 1164, palette::deep);
    hline(img, 0, w - 1, 1164, palette::frame);
    // Three panels hold the left, middle and right groups. The right panel stretches to 11 px from
    // the right edge of the image.
    fill_rect(img, 10, 1174, 1099 - 10 + 1, 1789 - 1174 + 1, palette::panel);
    fill_rect(img, 1130, 1174, 1729 - 1130 + 1, 1789 - 1174 + 1, palette::panel);
    fill_rect(img, 1750, 1174, (w - 11) - 1750 + 1, 1789 - 1174 + 1, palette::panel);
    // The vertical rules sit in the gaps between the panels.
    vline(img, 1178, 1785, 1119, palette::rule);
    vline(img, 1178, 1785, 1739, palette::rule);
    const struct {
        std::int64_t row, x0, x1;
        Color c;
    } lines[] = {{1228, 20, 1080, palette::frame},   {1492, 20, 390, palette::frame},
                 {1492, 450, 1050, palette::frame},  {1228, 1144, 1704, palette::frame},
                 {1228, 1764, 2374, palette::frame}, {1586, 1764, 2374, palette::frame},
                 {1284, 20, 1050, palette::rule},    {1284, 1144, 1704, palette::rule}};
    // Frame-coloured lines underline the headings. Rule-coloured lines at 1284 separate the column
    // headers from the data rows.
    for (const auto& l : lines) hline(img, l.x0, l.x1, l.row, l.c);
    // Texts are drawn in the order table_texts produced them, on top of the panels and lines drawn
    // above.
    for (const Text& x : table_texts(t))
        x.right ? draw_right_text_line_with_factor(img, x.text, x.x, x.y, x.color, kTextFactor, x.step)
                : draw_text_line_with_factor(img, x.text, x.x, x.y, x.color, kTextFactor, x.step);
}

// Produces the value cells in the same order they are drawn, keyed by section, row and column. The
// texts are exactly as displayed, including "--" and any units.
std::vector<TableCell> table_cells(const TableData& t) {
    std::vector<TableCell> out;
    for (const Text& x : table_texts(t))
        if (x.section) out.push_back({x.section, x.row, x.column, x.text});
    return out;
}

}  // namespace wrf::sounding
