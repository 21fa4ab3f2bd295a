// The written sounding image: the base image with the final title bar, locator map, summary
// panel and lower tables, encoded once and written atomically.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/io/wrf_file.hpp"
#include "sounding/assembly.hpp"
#include "sounding/column.hpp"
#include "sounding/render/text.hpp"

namespace wrf::sounding {

struct MapBounds {
    double west, east, south, north;
};

// The map extent around a centre for the given half-extents (0 for a point).
MapBounds locator_bounds(double lat, double lon, double half_height, double half_width);
// Pixel position of a point on the locator map; rounded half away from zero, saturated.
std::pair<std::int32_t, std::int32_t> project(const MapBounds& b, double lat, double lon);
void draw_locator_marker(RgbaImage& img, const MapBounds& b, double lat, double lon);
// Integer line including both end points; pixels outside the image are skipped.
void draw_line(RgbaImage& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c);

// "kestrix Sounding Analysis - {station} - {time}" with the empty parts left out.
std::string title_text(const skewt::Profile& profile);

// Repaints the title bar, the locator and summary panels and the lower tables in place.
// An image smaller than 2400 x 1800 is left as it is.
void overlay_final_layout(RgbaImage& img, const skewt::Profile& profile, const skewt::ComputedParams& params,
                          const std::array<EcapeSummary, 3>& ecape, const SoundingMetadata& metadata);

SoundingResult<std::vector<std::uint8_t>> encode_png(const RgbaImage& img);
SoundingResult<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes);
// The repaint on a PNG: decode, overlay, encode (a decoding error is returned as it is).
SoundingResult<std::vector<std::uint8_t>> replace_title_and_table(const std::vector<std::uint8_t>& base_png,
                                                                  const skewt::Profile& profile,
                                                                  const skewt::ComputedParams& params,
                                                                  const std::array<EcapeSummary, 3>& ecape,
                                                                  const SoundingMetadata& metadata);

// The final image's pixels: the base image drawn and overlaid on one canvas.
RgbaImage render_final_image(const NativeSounding& s);
// Its PNG bytes, encoded once.
SoundingResult<std::vector<std::uint8_t>> render_full_png(const NativeSounding& s);

// Writes bytes to a temporary file beside path and renames it over path: a failure leaves
// any previous file untouched and no temporary file behind.
SoundingStatus write_file_atomic(const std::string& path, const std::vector<std::uint8_t>& bytes);

SoundingStatus extract_and_write_sounding_png(const WrfFile& file, const SoundingSelection& selection,
                                              std::optional<std::size_t> timeidx, const std::string& output);

}  // namespace wrf::sounding
