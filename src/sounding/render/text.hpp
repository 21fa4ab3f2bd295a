// One line of text on an RGBA image: TrueType faces found once per process (environment
// variables, then the embedded Source Sans 3, then well-known font files), with an 8 x 8
// bitmap font when no face can be had. Nothing here reports an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrf::sounding {

// 8-bit RGBA, row-major from the top-left; pixel (x, y) starts at byte 4 * (y * width + x).
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}
};

struct Color {
    std::uint8_t r, g, b, a;
};

// A parsed TrueType face; drawing with it is serialised inside.
class Face {
public:
    // Nullptr when FreeType cannot read the bytes as a face.
    static std::shared_ptr<const Face> parse(std::vector<std::uint8_t> bytes);
    static std::shared_ptr<const Face> parse(std::span<const std::uint8_t> static_bytes);
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    // The face's family and style names, e.g. "Source Sans 3" and "Semibold".
    std::string family() const;
    std::string style() const;
    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit Face(std::unique_ptr<Impl> i);
    std::unique_ptr<Impl> impl_;
};

struct FontPair {
    std::shared_ptr<const Face> regular, bold;
};

// Where faces are looked for; the defaults are the process environment, the embedded
// faces and the platform's usual font directories. Tests replace them.
struct FontSources {
    std::function<std::optional<std::string>(const char*)> env;
    std::span<const std::uint8_t> builtin_regular, builtin_bold;
    bool platform_dirs = true;  // the fixed font directories (/usr/share/fonts/... and the like)
    static FontSources system();
};

// The candidate font files after the built-in faces, in search order.
std::vector<std::string> candidate_font_files(bool bold, const FontSources& src);
// The face of one weight: an environment variable's file, else the built-in face, else a candidate file.
std::shared_ptr<const Face> load_font(bool bold, const FontSources& src);
// Both weights from the system sources, loaded on first use and kept for the process.
const FontPair& fonts();

// Text size: base 4 (n - 1) + 12 (regular) or + 15 (bold) pixels, n = 0 taken as 1,
// times the factor clamped to [0.65, 2].
double text_pixel_height(std::uint32_t step, bool bold, float factor);

std::uint32_t measure_text(const FontPair& f, std::string_view text, std::uint32_t step, bool bold, float factor);
void draw_text_inner(const FontPair& f, RgbaImage& img, std::string_view text, std::int32_t x, std::int32_t y,
                     Color c, float factor, std::uint32_t step, bool bold);
void blend_pixel(RgbaImage& img, std::int32_t x, std::int32_t y, Color c);

// The line helpers of the final image, on the process fonts.
std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float factor);
void draw_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t x, std::int32_t y, Color c,
                                float factor, std::uint32_t step);
void draw_right_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t right_x, std::int32_t y,
                                      Color c, float factor, std::uint32_t step);
void draw_centered_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t y, Color c,
                                         std::uint32_t step, float factor);

}  // namespace wrf::sounding
