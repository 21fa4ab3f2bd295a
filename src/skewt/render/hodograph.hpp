// The hodograph and storm-slinky panels of the full sounding image.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skewt/params/profile.hpp"
#include "skewt/render/canvas.hpp"

namespace wrf::skewt::render {

struct HodoPoint {
    double z;  // m above ground
    double u;  // kt
    double v;
};

struct SRWindLayer {
    std::string label;  // "0-2 KM SR", ...
    double u;           // storm-relative mean wind, kt
    double v;
};

struct HodographData {
    std::vector<HodoPoint> trace;  // every 100 m from 0 to 14000 m where defined
    WindUV right_mover{NAN, NAN};
    WindUV left_mover{NAN, NAN};
    std::string right_label, left_label;  // "245/32 RM", "310/18 LM"
    WindUV corfidi_upshear{NAN, NAN};
    WindUV corfidi_downshear{NAN, NAN};
    std::string upshear_label, downshear_label;  // "UP=...", "DN=..."
    WindUV mean_wind{NAN, NAN};                  // 0-6 km, not pressure weighted
    std::string mean_label;                      // "MW=..."
    double critical_angle = NAN;                 // degrees
    // Direction change (degrees, in [-180, 180]) from the ground to 3 km; positive veers.
    double temp_advection_turn = 0.0;
    // Station latitude: south of the equator backing winds mean warm advection.
    double latitude = NAN;
    std::vector<SRWindLayer> sr_layers;
};

// "{:03.0}/{:.0}" of a motion: direction it comes from (zero-padded) and speed.
std::string motion_text(double u, double v);

// Nothing when the storm motion cannot be computed.
std::optional<HodographData> hodograph_data_from_profile(const Profile& profile);

void draw_hodograph(Canvas& canvas, const HodographData& data, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h);

// Storm-relative winds along the rising parcel: (height above ground, u, v).
void draw_storm_slinky(Canvas& canvas, const std::vector<HodoPoint>& points, bool show_value, std::int32_t x,
                       std::int32_t y, double value, std::int32_t w, std::int32_t h);

}  // namespace wrf::skewt::render
