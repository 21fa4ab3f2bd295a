// The RGBA drawing surface of the sounding renderers and its primitives.
//
// Every primitive clips pixel by pixel and never fails: coordinates far
// outside the image or not finite simply draw nothing there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace wrf::skewt::render {

// Packed colour: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
using Rgba = std::uint32_t;

constexpr Rgba rgba(unsigned r, unsigned g, unsigned b, unsigned a = 255) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16) | ((a & 0xFFu) << 24);
}
constexpr unsigned red_of(Rgba c) { return c & 0xFFu; }
constexpr unsigned green_of(Rgba c) { return (c >> 8) & 0xFFu; }
constexpr unsigned blue_of(Rgba c) { return (c >> 16) & 0xFFu; }
constexpr unsigned alpha_of(Rgba c) { return c >> 24; }
constexpr Rgba with_alpha(Rgba c, unsigned a) { return (c & 0x00FFFFFFu) | ((a & 0xFFu) << 24); }

// A parsed TrueType face with its rasterised glyphs. Shared read-only by every
// canvas; glyph rasterisation is serialised inside.
class TextFace {
public:
    // Nullptr when the bytes are not a face FreeType can read. The bytes must
    // outlive the face.
    static std::shared_ptr<const TextFace> parse(std::span<const std::uint8_t> bytes);
    ~TextFace();
    TextFace(const TextFace&) = delete;
    TextFace& operator=(const TextFace&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit TextFace(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The embedded Source Sans 3 Regular face, parsed once on first use; nullptr
// when it cannot be parsed (text then falls back to the bitmap font).
std::shared_ptr<const TextFace> default_text_face();

// The 10 rows of a 7-pixel-wide bitmap glyph (bit 6 is the leftmost column).
// Lower-case letters use their capitals; characters without a glyph are blank.
std::array<std::uint8_t, 10> char_bitmap(char32_t ch);

class Canvas {
public:
    // Every pixel set to the fill colour's four bytes.
    Canvas(std::uint32_t width, std::uint32_t height, Rgba fill);

    // The size of the canvas, or of its window while one is open.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The whole image, window or not: its width * height * 4 bytes, R, G, B, A per pixel, rows from the top.
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    std::vector<std::uint8_t>& pixels() { return pixels_; }
    // The packed colour at (x, y); 0 outside the canvas (or window).
    Rgba pixel(std::int64_t x, std::int64_t y) const;

    // While the returned guard lives, the canvas acts as one of w x h pixels
    // whose top-left is (x, y) of the current canvas: coordinates are relative
    // to it and every primitive clips to it. Drawing a panel this way gives the
    // pixels that drawing it on a canvas of its own and copying that in would
    // give, without the second canvas. A rectangle not wholly inside the canvas
    // opens an empty window (nothing is drawn).
    class Window {
    public:
        ~Window();
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

    private:
        friend class Canvas;
        Window(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h);
        Canvas& c_;
        std::uint32_t width_, height_;
        std::size_t origin_;
    };
    [[nodiscard]] Window window(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
        return Window(*this, x, y, w, h);
    }

    // Text face used by this canvas: the embedded one by default. Setting
    // nullptr makes the canvas draw its text with the bitmap font.
    void set_text_face(std::shared_ptr<const TextFace> face);
    const TextFace* text_face() const;

    void put_pixel_blend(std::int32_t x, std::int32_t y, Rgba c);
    // Sets every pixel of the rectangle's inside (clipped) to c, without blending.
    void fill_rect_solid(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgba c);
    // Blends c over every pixel of the rectangle's inside (clipped).
    void fill_rect_blend(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgba c);
    // One-pixel integer line (Bresenham), blended; lines longer than 10000
    // pixels along either axis are not drawn.
    void draw_line(Rgba c, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
    void draw_line_aa(Rgba c, double x0, double y0, double x1, double y1);
    // Several parallel anti-aliased lines offset along the normal by every
    // integer from -(thickness/2) to thickness/2.
    void draw_thick_line_aa(Rgba c, std::int32_t thickness, double x0, double y0, double x1, double y1);
    void draw_thick_dashed_line(Rgba c, std::int32_t thickness, double x0, double y0, double x1, double y1,
                                double dash, double gap);
    void draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Rgba c);
    void fill_triangle(Rgba c, double x0, double y0, double x1, double y1, double x2, double y2);
    void draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Rgba c);
    void fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Rgba c);
    // Wind barb for (u, v) in knots, staff pointing toward where the wind comes from.
    void draw_wind_barb(Rgba c, std::int32_t thickness, double x, double y, double u, double v, double staff);

    void draw_char(char32_t ch, std::int32_t x, std::int32_t y, Rgba c);
    // Text with its top-left at (x, y); scale 0 is taken as 1.
    void draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Rgba c, std::uint32_t scale);
    // Width in pixels of the text as draw_text_scaled would draw it.
    std::int32_t text_width_scaled(std::string_view text, std::uint32_t scale) const;

    // Source-alpha copy of another canvas with its top-left at (x, y):
    // dst = src * a + dst * (1 - a), a = src alpha / 255; dst alpha becomes 255.
    void blit_blend(const Canvas& src, std::int64_t x, std::int64_t y);
    // The same from packed colours (a PixelBuf's rows).
    void blit_blend(std::span<const Rgba> src, std::uint32_t src_w, std::uint32_t src_h, std::int64_t x,
                    std::int64_t y);

private:
    // put_pixel_blend for the primitives' inner loops, inlined there.
    inline void blend_in(std::int64_t x, std::int64_t y, Rgba c);
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels_.data() + origin_ + (std::size_t(y) * stride_ + x) * 4;
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return pixels_.data() + origin_ + (std::size_t(y) * stride_ + x) * 4;
    }

    std::uint32_t width_;   // of the window
    std::uint32_t height_;  // of the window
    std::uint32_t stride_;  // pixels per row of the image
    std::size_t origin_ = 0;  // byte offset of the window's top-left pixel
    std::vector<std::uint8_t> pixels_;
    std::shared_ptr<const TextFace> face_;
    bool face_set_ = false;
};

// 8-bit RGBA PNG of the canvas (png_writer.hpp); fails inside a window.
Result<std::vector<std::uint8_t>> encode_png(const Canvas& canvas);

// The parameter table's target: packed colours, row-major, with a 12 x 20
// bitmap font (6 x 10 glyphs drawn as 2 x 2 blocks).
struct PixelBuf {
    std::vector<Rgba> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    PixelBuf(std::uint32_t w, std::uint32_t h, Rgba fill = 0);
    Rgba at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
    // Rows y and y + 1 from min(x0, x1) to max(x0, x1), set without blending.
    void hline_thick(std::int64_t x0, std::int64_t x1, std::int64_t y, Rgba c);
    // Byte by byte, 12 pixels per byte; returns the pen position after the text.
    std::int64_t draw_str(std::string_view text, std::int64_t x, std::int64_t y, Rgba c);
};

// The 10 rows of a PixelBuf glyph (bits 7 down to 2 are the six columns);
// bytes without a glyph give a solid block.
std::array<std::uint8_t, 10> pixelbuf_glyph(unsigned char byte);

// Text in the PixelBuf font with its top-left at (x, y), 12 pixels per byte:
// span(px, py, n) for each run of n covered pixels on rows py and py + 1
// (not clipped: span clips). Glyphs wholly outside a width x height buffer
// are skipped. Returns the pen position after the text.
template <class Span>
std::int64_t pixelbuf_text(std::string_view text, std::int64_t x, std::int64_t y, std::int64_t width,
                           std::int64_t height, Span&& span) {
    std::int64_t pen = x;
    for (unsigned char byte : text) {
        if (pen + 12 > 0 && pen < width && y + 20 > 0 && y < height) {
            const auto rows = pixelbuf_glyph(byte);
            for (int r = 0; r < 10; ++r) {
                for (int col = 0; col < 6;) {
                    if (!(rows[r] & (0x80 >> col))) {
                        ++col;
                        continue;
                    }
                    int end = col + 1;
                    while (end < 6 && (rows[r] & (0x80 >> end))) ++end;
                    span(pen + 2 * col, y + 2 * r, std::int64_t(2 * (end - col)));
                    col = end;
                }
            }
        }
        pen += 12;
    }
    return pen;
}

// Pad with spaces to `width` bytes: lpad right-aligns, rpad left-aligns; a
// longer text is cut to its first `width` bytes.
std::string lpad(std::string_view text, std::size_t width);
std::string rpad(std::string_view text, std::size_t width);

}  // namespace wrf::skewt::render
