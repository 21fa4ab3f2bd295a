// The base sounding image: title bar, Skew-T, hodograph, storm slinky and the
// parameter table on one 2400 x 1800 canvas, encoded as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "skewt/params/params.hpp"
#include "skewt/params/profile.hpp"
#include "skewt/render/canvas.hpp"
#include "skewt/render/hodograph.hpp"

namespace wrf::skewt::render {

// Layout of the base image.
inline constexpr std::uint32_t kImageWidth = 2400;
inline constexpr std::uint32_t kImageHeight = 1800;
inline constexpr std::int32_t kTitleBarRows = 44;     // rows 0..43
inline constexpr std::int32_t kPanelColumn = 1680;    // Skew-T | hodograph, slinky
inline constexpr std::int32_t kSlinkyTop = 644;       // hodograph above, slinky below
inline constexpr std::int32_t kTableTop = 1164;       // the parameter table's band
inline constexpr Rgba kSeparator = rgba(50, 50, 70);
inline constexpr Rgba kImageBackground = rgba(10, 10, 22);
inline constexpr Rgba kTitleBar = rgba(30, 30, 50);

// Rows of the base image's parameter table. NaN values print as "--".
struct ParcelRow {
    std::string label;
    double ecape, ncape, cape, cape3, cape6, cinh, lcl, lfc, el;
};
struct ShearRow {
    std::string label;
    double ehi, srh, shear, mean_wind;  // m2/s2 for SRH, kt for the winds
    double sr_dir, sr_spd;              // storm-relative mean wind, deg / kt
};
struct LapseRateRow {
    std::string label;
    double value;  // C/km
};
struct MotionRow {
    std::string label;
    double dir, spd;
};
struct ValueRow {
    std::string label;
    double value;
    int decimals;
};

struct ParamTableData {
    std::vector<ParcelRow> parcels;
    std::vector<ShearRow> shear;
    std::vector<ValueRow> indices;
    std::vector<MotionRow> motions;
    std::vector<LapseRateRow> lapse_rates;
    std::vector<ValueRow> composites;
};

ParamTableData build_param_table(const Profile& profile, const ComputedParams& params);

namespace param_table {
// The table on a transparent buffer of the given size.
PixelBuf render_sized(const ParamTableData& data, std::uint32_t width, std::uint32_t height);
// The same table drawn straight onto a canvas (or window) with its top-left at (0, 0).
void draw(Canvas& canvas, const ParamTableData& data);
}  // namespace param_table

// Storm-relative winds (to the right mover) at the surface parcel's trace
// pressures; empty when the right mover is not usable.
std::vector<HodoPoint> slinky_points(const Profile& profile, const ComputedParams& params);

// The base image as a canvas, and as PNG bytes.
Canvas compose_full_sounding(const Profile& profile, const ComputedParams& params);
Result<std::vector<std::uint8_t>> render_full_sounding(const Profile& profile, const ComputedParams& params);

}  // namespace wrf::skewt::render
