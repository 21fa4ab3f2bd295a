// The Skew-T log-p diagram of one sounding, with its side panel.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "skewt/params/parcel.hpp"
#include "skewt/params/profile.hpp"
#include "skewt/render/canvas.hpp"

namespace wrf::skewt::render {

// Plot geometry of a diagram canvas: pressure from 1050 hPa (bottom) to
// 100 hPa (top) in ln p, temperature skewed 25 C per unit of ln p.
struct SkewTGeometry {
    static constexpr double kLeft = 70.0;
    static constexpr double kTop = 28.0;
    static constexpr double kLn105 = 2.3513752571634776;  // ln(1050 / 100)
    std::int32_t diagram_width;  // D: the side panel starts here
    double plot_width;           // PW
    double plot_height;          // PH

    static SkewTGeometry of(std::uint32_t width, std::uint32_t height);
    static SkewTGeometry of_plot(double pw, double ph);
    double bottom() const { return kTop + plot_height; }
    double y(double p) const { return kTop + plot_height * (1.0 - std::log(1050.0 / p) / kLn105); }
    double x(double t, double p) const { return kLeft + plot_width * (t + 40.0 + 25.0 * std::log(1050.0 / p)) / 90.0; }
};

// What the diagram shows, computed from the profile alone (NaN when not computable).
struct SkewTParams {
    parcel::ParcelResult sb, ml, mu;
    parcel::DcapeResult dcape;
    double eff_bottom = NAN, eff_top = NAN;  // hPa
    double lapse_0_3 = NAN, lapse_3_6 = NAN, lapse_700_500 = NAN;  // C/km
    double shear_1 = NAN, shear_3 = NAN, shear_6 = NAN;           // kt
    double k_index = NAN, total_totals = NAN;
    double precip_water_mm = NAN;
    WindUV mean_wind{NAN, NAN};  // 0-6 km, kt
    WindUV right_mover{NAN, NAN};
    WindUV left_mover{NAN, NAN};
};

SkewTParams skewt_params(const Profile& profile);

inline constexpr Rgba kSkewtBackground = rgba(10, 10, 22, 255);

// The full diagram on a new canvas of the given size.
Canvas render_skewt(const Profile& profile, std::uint32_t width, std::uint32_t height);
// The same over the whole of a canvas (or its window) already filled with kSkewtBackground.
void draw_skewt(Canvas& canvas, const Profile& profile);

// which 0: temperature, 1: dewpoint; five pixels wide.
void draw_profile_trace(Canvas& canvas, const Profile& profile, int which, Rgba colour, double pw, double ph);
// Dashed parcel trace (thickness 2, dash 8, gap 5).
void draw_parcel_trace(Canvas& canvas, const parcel::ParcelResult& parcel, Rgba colour, double pw, double ph);

// "{:.N}" of a value: fixed notation, "NaN" / "inf" / "-inf" when not finite.
std::string fmt_fixed(double v, int decimals);
// Meteorological direction (degrees the wind comes from, in [0, 360)) of (u, v).
double wind_direction(double u, double v);

}  // namespace wrf::skewt::render
