/*
 * Draws into an RGBA8 canvas: lines, antialiased and dashed lines, triangles, circles, wind barbs
 * and text, blended source-over and clipped to the canvas. Text goes through a shared FreeType
 * face whose per-size, quarter-pixel glyph bitmaps are cached under a mutex; without a face, a
 * fixed 7x10 bitmap font is used. A Window temporarily narrows the canvas to a sub-rectangle by
 * moving its origin and size, and restores them when destroyed, so windows nest in last-in,
 * first-out order. PNG encoding takes the whole canvas only. PixelBuf is a separate Rgba buffer
 * whose lines and text are two pixels tall and overwrite without blending.
 */
#include "skewt/render/canvas.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "assets/embedded_fonts.hpp"
#include "skewt/render/png_writer.hpp"

namespace wrf::skewt::render {

namespace {

// Lines (and dashes) longer than this along their major axis are not drawn.
constexpr double kMaxLineExtent = 10000.0;
// Circles beyond this radius are not drawn: the midpoint walk is linear in the radius.
constexpr std::int64_t kMaxRadius = 100000;

bool finite(double a) { return std::isfinite(a); }

// A double turned into an int64 pixel coordinate without overflow; callers
// clip against the canvas afterwards.
std::int64_t clamp_i64(double v) {
    // NaN fails both comparisons and maps to -1e15, so it lands far off the canvas instead of
    // being converted with undefined behaviour.
    if (!(v > -1e15)) return std::int64_t(-1e15);
    if (!(v < 1e15)) return std::int64_t(1e15);
    return static_cast<std::int64_t>(v);
}

std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Bytes of UTF-8 decoded leniently: a malformed byte stands for itself as U+FFFD.
template <class F>
void for_each_codepoint(std::string_view s, F&& f) {
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. The mask 0x7F
    // >> need keeps its payload bits, for example 0x1F for 2. So C3 A9 decodes to (0x03 << 6) |
    // 0x29 = U+00E9. A bad sequence consumes only its first byte, and each following stray byte
    // then becomes its own U+FFFD.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b0 < 0x80) {
            cp = b0;
        } else {
            std::size_t need = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
            if (need && i + need <= s.size()) {
                char32_t v = b0 & (0x7F >> need);
                bool ok = true;
                for (std::size_t k = 1; k < need; ++k) {
                    const auto b = static_cast<unsigned char>(s[i + k]);
                    if ((b & 0xC0) != 0x80) { ok = false; break; }
                    v = (v << 6) | (b & 0x3F);
                }
                if (ok) { cp = v; len = need; }
            }
        }
        f(cp);
        i += len;
    }
}

// Each of the 10 rows is tested by draw_char against 0x40 >> col, so bit 6 is the leftmost of 7
// columns.
struct Glyph7 {
    char32_t code;
    std::array<std::uint8_t, 10> rows;
};

// Searched linearly by char_bitmap after lowercase is folded to uppercase; a code not listed draws
// blank.
constexpr Glyph7 kGlyphs7[] = {
    {0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x21, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x08, 0x08, 0x00}},
    {0x23, {0x14, 0x14, 0x7f, 0x14, 0x14, 0x7f, 0x14, 0x14, 0x00, 0x00}},
    {0x25, {0x61, 0x62, 0x04, 0x08, 0x10, 0x20, 0x26, 0x46, 0x00, 0x00}},
    {0x28, {0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x08, 0x04, 0x00}},
    {0x29, {0x20, 0x10, 0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x20, 0x00}},
    {0x2A, {0x00, 0x08, 0x2a, 0x1c, 0x2a, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {0x2B, {0x00, 0x00, 0x08, 0x08, 0x3e, 0x08, 0x08, 0x00, 0x00, 0x00}},
    {0x2C, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x04, 0x08}},
    {0x2D, {0x00, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x2E, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c, 0x00}},
    {0x2F, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x00, 0x00, 0x00}},
    {0x30, {0x1c, 0x22, 0x41, 0x45, 0x49, 0x51, 0x41, 0x22, 0x1c, 0x00}},
    {0x31, {0x08, 0x18, 0x28, 0x08, 0x08, 0x08, 0x08, 0x08, 0x3e, 0x00}},
    {0x32, {0x3c, 0x42, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x7e, 0x00}},
    {0x33, {0x3c, 0x42, 0x02, 0x1c, 0x02, 0x02, 0x02, 0x42, 0x3c, 0x00}},
    {0x34, {0x04, 0x0c, 0x14, 0x24, 0x44, 0x7e, 0x04, 0x04, 0x04, 0x00}},
    {0x35, {0x7e, 0x40, 0x40, 0x7c, 0x02, 0x02, 0x02, 0x42, 0x3c, 0x00}},
    {0x36, {0x1c, 0x20, 0x40, 0x7c, 0x42, 0x42, 0x42, 0x22, 0x1c, 0x00}},
    {0x37, {0x7e, 0x02, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00}},
    {0x38, {0x3c, 0x42, 0x42, 0x3c, 0x42, 0x42, 0x42, 0x42, 0x3c, 0x00}},
    {0x39, {0x3c, 0x42, 0x42, 0x3e, 0x02, 0x02, 0x04, 0x08, 0x30, 0x00}},
    {0x3A, {0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x08, 0x08, 0x00, 0x00}},
    {0x3C, {0x02, 0x04, 0x08, 0x10, 0x20, 0x10, 0x08, 0x04, 0x02, 0x00}},
    {0x3D, {0x00, 0x00, 0x3e, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00}},
    {0x3E, {0x20, 0x10, 0x08, 0x04, 0x02, 0x04, 0x08, 0x10, 0x20, 0x00}},
    {0x3F, {0x1c, 0x22, 0x02, 0x04, 0x08, 0x08, 0x00, 0x08, 0x08, 0x00}},
    {0x41, {0x1c, 0x22, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0x00}},
    {0x42, {0x7c, 0x42, 0x42, 0x7c, 0x42, 0x42, 0x42, 0x42, 0x7c, 0x00}},
    {0x43, {0x1e, 0x21, 0x40, 0x40, 0x40, 0x40, 0x40, 0x21, 0x1e, 0x00}},
    {0x44, {0x7c, 0x42, 0x41, 0x41, 0x41, 0x41, 0x41, 0x42, 0x7c, 0x00}},
    {0x45, {0x7e, 0x40, 0x40, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x7e, 0x00}},
    {0x46, {0x7e, 0x40, 0x40, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00}},
    {0x47, {0x1e, 0x21, 0x40, 0x40, 0x4f, 0x41, 0x41, 0x21, 0x1e, 0x00}},
    {0x48, {0x41, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0x41, 0x00}},
    {0x49, {0x3e, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x3e, 0x00}},
    {0x4A, {0x0f, 0x02, 0x02, 0x02, 0x02, 0x02, 0x42, 0x22, 0x1c, 0x00}},
    {0x4B, {0x42, 0x44, 0x48, 0x50, 0x60, 0x50, 0x48, 0x44, 0x42, 0x00}},
    {0x4C, {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x7e, 0x00}},
    {0x4D, {0x41, 0x63, 0x55, 0x49, 0x41, 0x41, 0x41, 0x41, 0x41, 0x00}},
    {0x4E, {0x41, 0x61, 0x51, 0x49, 0x45, 0x43, 0x41, 0x41, 0x41, 0x00}},
    {0x4F, {0x1c, 0x22, 0x41, 0x41, 0x41, 0x41, 0x41, 0x22, 0x1c, 0x00}},
    {0x50, {0x7c, 0x42, 0x42, 0x7c, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00}},
    {0x51, {0x1c, 0x22, 0x41, 0x41, 0x41, 0x45, 0x42, 0x22, 0x1d, 0x00}},
    {0x52, {0x7c, 0x42, 0x42, 0x7c, 0x50, 0x48, 0x44, 0x42, 0x41, 0x00}},
    {0x53, {0x3e, 0x41, 0x40, 0x3c, 0x02, 0x01, 0x01, 0x42, 0x3c, 0x00}},
    {0x54, {0x7f, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00}},
    {0x55, {0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x22, 0x1c, 0x00}},
    {0x56, {0x41, 0x41, 0x41, 0x22, 0x22, 0x14, 0x14, 0x08, 0x08, 0x00}},
    {0x57, {0x41, 0x41, 0x41, 0x41, 0x49, 0x55, 0x55, 0x22, 0x22, 0x00}},
    {0x58, {0x41, 0x22, 0x14, 0x08, 0x08, 0x14, 0x22, 0x41, 0x41, 0x00}},
    {0x59, {0x41, 0x22, 0x14, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00}},
    {0x5A, {0x7f, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x40, 0x7f, 0x00}},
    {0x5B, {0x1c, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1c, 0x00}},
    {0x5D, {0x1c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1c, 0x00}},
    {0x5E, {0x08, 0x14, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x5F, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f, 0x00}},
    {0x7E, {0x00, 0x00, 0x30, 0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

struct Glyph6 {
    unsigned char code;
    std::array<std::uint8_t, 10> rows;
};

// Copied by pixelbuf_glyph into a 256-entry table indexed by byte.
constexpr Glyph6 kGlyphs6[] = {
#include "skewt/render/pixelbuf_font.inc"
};

}  // namespace

// ---------------------------------------------------------------- text face

struct TextFace::Impl {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    double ascender = 0;   // font units
    double descender = 0;  // font units, negative
    // Guards size_px and cache. layout changes the FreeType size and fills the cache even though a
    // TextFace is shared as const by every canvas.
    std::mutex mu;
    // Zero means no size has been requested yet, so the first set_size always calls FreeType.
    std::uint32_t size_px = 0;  // the size FreeType is set to

    struct Bitmap {
        std::int32_t left = 0, top = 0;  // offset of the first column, rows above the baseline
        std::int32_t w = 0, h = 0;
        double adv = 0;  // advance width in pixels
        std::vector<std::uint8_t> cov;
    };
    // Keyed by pixel height, glyph index and quarter-pixel offsets; see glyph(). Nodes are never
    // erased, so Bitmap pointers stay valid after the lock is released.
    std::unordered_map<std::uint64_t, Bitmap> cache;

    struct Placed {
        const Bitmap* bm;
        std::int64_t x, y;  // top-left pixel of the bitmap
    };
    struct Layout {
        std::vector<Placed> glyphs;
        double pen_end = 0;  // pen x after the last glyph, relative to the start
    };

    // The face is released before the library that created it.
    ~Impl() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }

    // Pixel height h is ascender - descender; returns false when FreeType refuses the size.
    bool set_size(std::uint32_t h) {
        if (size_px == h) return true;
        FT_Size_RequestRec req{};
        req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
        req.width = 0;
        // REAL_DIM asks for ascender minus descender to equal h pixels; the height is given in
        // 26.6 fixed point, hence * 64.
        req.height = static_cast<FT_Long>(h) * 64;
        if (FT_Request_Size(face, &req) != 0) return false;
        size_px = h;
        return true;
    }

    // Example: ascender 1900, descender -500, h 22 gives 22 * 1900 / 2400 = 17.4 px above the top
    // of the line.
    double ascent_px(std::uint32_t h) const { return ascender * h / (ascender - descender); }

    const Bitmap* glyph(FT_UInt gi, std::uint32_t h, int qx, int qy) {
        // qy takes bits 0-1, qx bits 2-3, the glyph index bits 4-35 and the pixel height the bits
        // above. Every quarter-pixel phase of a glyph at a size is therefore cached separately.
        const std::uint64_t key = (std::uint64_t(h) << 36) | (std::uint64_t(gi) << 4) | (std::uint64_t(qx) << 2) |
                                  std::uint64_t(qy);
        auto it = cache.find(key);
        if (it != cache.end()) return &it->second;
        Bitmap bm;
        // A glyph that fails to load still gets a cached empty bitmap with zero advance, so it is
        // not retried on every draw.
        if (FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
            FT_GlyphSlot slot = face->glyph;
            // linearHoriAdvance is unhinted 16.16 fixed point, giving a fractional advance in
            // pixels.
            bm.adv = slot->linearHoriAdvance / 65536.0;
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
                FT_Outline_Translate(&slot->outline, qx * 16, -qy * 16);
            // Only 8-bit grayscale output is kept; any other result leaves the bitmap empty but
            // keeps its advance.
            if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                bm.left = slot->bitmap_left;
                bm.top = slot->bitmap_top;
                bm.w = static_cast<std::int32_t>(slot->bitmap.width);
                bm.h = static_cast<std::int32_t>(slot->bitmap.rows);
                bm.cov.resize(std::size_t(bm.w) * bm.h);
                // Copied row by row because FreeType's pitch can differ from the width.
                for (std::int32_t r = 0; r < bm.h; ++r)
                    std::memcpy(bm.cov.data() + std::size_t(r) * bm.w, slot->bitmap.buffer + std::ptrdiff_t(r) * slot->bitmap.pitch,
                                std::size_t(bm.w));
            }
        }
        return &cache.emplace(key, std::move(bm)).first->second;
    }

    // One line from the pen point (x0, y0 + ascent); glyph positions are kept
    // to a quarter pixel.
    Layout layout(std::string_view text, std::uint32_t h, double x0, double y0) {
        // Held for the whole line: set_size and glyph() both change state shared by every user of
        // this face.
        std::lock_guard<std::mutex> lock(mu);
        Layout out;
        if (!set_size(h)) return out;
        const double base = y0 + ascent_px(h);
        double pen = x0;
        FT_UInt prev = 0;
        const bool kern = FT_HAS_KERNING(face);
        for_each_codepoint(text, [&](char32_t cp) {
            const FT_UInt gi = FT_Get_Char_Index(face, cp);
            // Kerning needs two glyphs the font has (index 0 is missing), and comes back in 26.6
            // units.
            if (kern && prev && gi) {
                FT_Vector d{};
                if (FT_Get_Kerning(face, prev, gi, FT_KERNING_UNFITTED, &d) == 0) pen += d.x / 64.0;
            }
            double fx = std::floor(pen), fy = std::floor(base);
            // Example: pen 10.6 gives fx 10 and qx = lround(2.4) = 2. Pen 10.9 rounds to qx 4,
            // which moves fx to 11 with qx 0, so the offset always stays in 0..3.
            int qx = int(std::lround((pen - fx) * 4)), qy = int(std::lround((base - fy) * 4));
            if (qx == 4) { fx += 1; qx = 0; }
            if (qy == 4) { fy += 1; qy = 0; }
            const Bitmap* bm = glyph(gi, h, qx, qy);
            // Empty glyphs such as a space advance the pen but add no placement.
            if (bm->w > 0 && bm->h > 0)
                out.glyphs.push_back({bm, clamp_i64(fx) + bm->left, clamp_i64(fy) - bm->top});
            pen += bm->adv;
            prev = gi;
        });
        out.pen_end = pen - x0;
        return out;
    }
};

TextFace::TextFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextFace::~TextFace() = default;

// Returns null for empty bytes, a FreeType failure, a non-scalable font, or an ascender not above
// the descender, which ascent_px would divide by. FreeType reads a memory face from the given
// bytes in place, so they must outlive the face.
std::shared_ptr<const TextFace> TextFace::parse(std::span<const std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    if (bytes.empty() || FT_Init_FreeType(&impl->lib) != 0) return nullptr;
    if (FT_New_Memory_Face(impl->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &impl->face) != 0) {
        // Keeps the destructor from releasing a face that was never opened.
        impl->face = nullptr;
        return nullptr;
    }
    if (!FT_IS_SCALABLE(impl->face) || impl->face->ascender <= impl->face->descender) return nullptr;
    impl->ascender = impl->face->ascender;
    impl->descender = impl->face->descender;
    return std::shared_ptr<const TextFace>(new TextFace(std::move(impl)));
}

std::shared_ptr<const TextFace> default_text_face() {
    // Parsed once. A null result makes text_face() return null, and text then falls back to the
    // bitmap font.
    static const std::shared_ptr<const TextFace> face = TextFace::parse(assets::font_regular());
    return face;
}

// ---------------------------------------------------------------- glyphs

std::array<std::uint8_t, 10> char_bitmap(char32_t ch) {
    // Lowercase ASCII is folded to uppercase by subtracting 0x20; unknown characters return
    // all-zero rows and draw nothing.
    if (ch >= U'a' && ch <= U'z') ch -= 0x20;
    for (const auto& g : kGlyphs7)
        if (g.code == ch) return g.rows;
    return {};
}

std::array<std::uint8_t, 10> pixelbuf_glyph(unsigned char byte) {
    // Indexed by byte once, instead of a search per character drawn.
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 10>, 256> t;
        // Any byte without an entry gets the same filler rows instead of a blank.
        for (auto& rows : t) rows.fill(0xFC);
        for (const auto& g : kGlyphs6) t[g.code] = g.rows;
        return t;
    }();
    return table[byte];
}

// ---------------------------------------------------------------- canvas

Canvas::Canvas(std::uint32_t width, std::uint32_t height, Rgba fill) : width_(width), height_(height), stride_(width) {
    // One pass over the new memory: rows appended from a filled row, no zeroing first.
    std::vector<std::uint8_t> row(std::size_t(width) * 4);
    const std::uint8_t px[4] = {std::uint8_t(red_of(fill)), std::uint8_t(green_of(fill)), std::uint8_t(blue_of(fill)),
                                std::uint8_t(alpha_of(fill))};
    for (std::size_t i = 0; i < row.size(); i += 4) std::memcpy(&row[i], px, 4);
    pixels_.reserve(row.size() * height);
    // Rows are appended one by one from the filled row. With stride_ equal to width, row y starts
    // at byte y * width * 4.
    for (std::uint32_t y = 0; y < height; ++y) pixels_.insert(pixels_.end(), row.begin(), row.end());
}

// Coordinates are relative to the open window, if any, and anything outside gives 0.
Rgba Canvas::pixel(std::int64_t x, std::int64_t y) const {
    if (x < 0 || y < 0 || x >= std::int64_t(width_) || y >= std::int64_t(height_)) return 0;
    const std::uint8_t* p = at(std::uint32_t(x), std::uint32_t(y));
    return rgba(p[0], p[1], p[2], p[3]);
}

// Example: stride 800 with x 10, y 5 moves origin_ by (5 * 800 + 10) * 4 = 16040 bytes. stride_ is
// unchanged, so rows still step through the full image. A rectangle not wholly inside makes the
// canvas 0 by 0, which clips every drawing call away until the destructor restores the saved
// values.
Canvas::Window::Window(Canvas& c, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h)
    : c_(c), width_(c.width_), height_(c.height_), origin_(c.origin_) {
    const bool inside = x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= std::int64_t(c.width_) &&
                        y + h <= std::int64_t(c.height_);
    if (inside) {
        c.origin_ += (std::size_t(y) * c.stride_ + std::size_t(x)) * 4;
        c.width_ = std::uint32_t(w);
        c.height_ = std::uint32_t(h);
    } else {
        c.width_ = c.height_ = 0;
    }
}

Canvas::Window::~Window() {
    c_.width_ = width_;
    c_.height_ = height_;
    c_.origin_ = origin_;
}

// face_set_ separates an explicit null, which forces the bitmap font, from never having set a
// face, which uses default_text_face().
void Canvas::set_text_face(std::shared_ptr<const TextFace> face) {
    face_ = std::move(face);
    face_set_ = true;
}

const TextFace* Canvas::text_face() const {
    if (face_set_) return face_.get();
    return default_text_face().get();
}

namespace {

// Source-over with float weights; the destination alpha is always set opaque. Example: alpha 128,
// source 255 over 0 gives 255 * 0.502 = 128.
inline void blend_px(std::uint8_t* p, Rgba c) {
    const unsigned a = alpha_of(c);
    if (a == 0) return;
    if (a == 255) {
        p[0] = std::uint8_t(red_of(c));
        p[1] = std::uint8_t(green_of(c));
        p[2] = std::uint8_t(blue_of(c));
    } else {
        const float af = float(a) / 255.0f;
        const float inv = 1.0f - af;
        const unsigned src[3] = {red_of(c), green_of(c), blue_of(c)};
        for (int k = 0; k < 3; ++k) {
            const float v = float(src[k]) * af + float(p[k]) * inv;
            p[k] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
    }
    p[3] = 255;
}

}  // namespace

inline void Canvas::blend_in(std::int64_t x, std::int64_t y, Rgba c) {
    if (alpha_of(c) == 0) return;
    // Bounds are those of the current window, since at() adds origin_.
    if (x < 0 || y < 0 || x >= std::int64_t(width_) || y >= std::int64_t(height_)) return;
    blend_px(at(std::uint32_t(x), std::uint32_t(y)), c);
}

void Canvas::put_pixel_blend(std::int32_t x, std::int32_t y, Rgba c) { blend_in(x, y, c); }

// Writes the colour bytes as they are, alpha included, with no blending. The rectangle is clipped
// first, and a non-positive width or height draws nothing.
void Canvas::fill_rect_solid(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgba c) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + w, width_), y1 = std::min<std::int64_t>(y + h, height_);
    if (w <= 0 || h <= 0 || x0 >= x1 || y0 >= y1) return;
    const std::uint8_t px[4] = {std::uint8_t(red_of(c)), std::uint8_t(green_of(c)), std::uint8_t(blue_of(c)),
                                std::uint8_t(alpha_of(c))};
    for (std::int64_t yy = y0; yy < y1; ++yy) {
        std::uint8_t* row = at(0, std::uint32_t(yy));
        for (std::int64_t xx = x0; xx < x1; ++xx) std::memcpy(row + xx * 4, px, 4);
    }
}

void Canvas::fill_rect_blend(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgba c) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + w, width_), y1 = std::min<std::int64_t>(y + h, height_);
    if (w <= 0 || h <= 0 || x0 >= x1 || y0 >= y1 || alpha_of(c) == 0) return;
    for (std::int64_t yy = y0; yy < y1; ++yy) {
        std::uint8_t* row = at(0, std::uint32_t(yy));
        for (std::int64_t xx = x0; xx < x1; ++xx) blend_px(row + xx * 4, c);
    }
}

// Integer Bresenham over the whole segment. Points off the canvas are skipped but the walk goes
// on, so a line that enters late is still drawn. Segments longer than kMaxLineExtent on either
// axis are dropped, which bounds the loop.
void Canvas::draw_line(Rgba c, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const std::int64_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
    if (dx > std::int64_t(kMaxLineExtent) || dy > std::int64_t(kMaxLineExtent)) return;
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx - dy;
    std::int64_t x = x0, y = y0;
    for (;;) {
        if (x >= 0 && y >= 0 && x < std::int64_t(width_) && y < std::int64_t(height_))
            blend_in(std::int32_t(x), std::int32_t(y), c);
        if (x == x1 && y == y1) break;
        // Doubling err lets one comparison choose between an x step, a y step or both (a
        // diagonal).
        const std::int64_t e2 = 2 * err;
        if (e2 > -dy) { err -= dy; x += sx; }
        if (e2 < dx) { err += dx; y += sy; }
    }
}

// Steps one pixel at a time along the major axis and splits the alpha between the two minor-axis
// pixels around the exact position. Example: minor 3.25 gives pixel 3 75% of the alpha and pixel 4
// 25%.
void Canvas::draw_line_aa(Rgba c, double x0, double y0, double x1, double y1) {
    if (!finite(x0) || !finite(y0) || !finite(x1) || !finite(y1)) return;
    const bool steep = std::fabs(y1 - y0) > std::fabs(x1 - x0);
    double ma0 = steep ? y0 : x0, mi0 = steep ? x0 : y0;
    double ma1 = steep ? y1 : x1, mi1 = steep ? x1 : y1;
    if (ma0 > ma1) {
        std::swap(ma0, ma1);
        std::swap(mi0, mi1);
    }
    const double dma = ma1 - ma0;
    // Endpoints closer than 0.001 along the major axis would divide by almost zero; such a line
    // covers at most one index anyway.
    const double gradient = std::fabs(dma) < 0.001 ? 1.0 : (mi1 - mi0) / dma;
    const double first = std::round(ma0), last = std::round(ma1);
    if (last < first || last - first > kMaxLineExtent) return;
    const double a = alpha_of(c);
    // The minor position at the first major index, so the line passes through its endpoints.
    // (Computed per index rather than accumulated, so the far endpoint lands exactly.)
    const std::int64_t i0 = std::int64_t(first), n = std::int64_t(last - first);
    const std::int64_t lim_major = steep ? height_ : width_;
    const std::int64_t lim_minor = steep ? width_ : height_;
    for (std::int64_t s = 0; s <= n; ++s) {
        const std::int64_t major = i0 + s;
        if (major < 0 || major >= lim_major) continue;
        const double minor = mi0 + (first + double(s) - ma0) * gradient;
        const double fl = std::floor(minor);
        // -1 is still kept because its second pixel (k = 1) is row or column 0.
        if (fl < -2 || fl >= double(lim_minor)) continue;
        const std::int64_t m = std::int64_t(fl);
        const double f = minor - fl;
        const unsigned a0 = unsigned(std::clamp((1.0 - f) * a, 0.0, 255.0));
        const unsigned a1 = unsigned(std::clamp(f * a, 0.0, 255.0));
        for (int k = 0; k < 2; ++k) {
            const std::int64_t mm = m + k;
            if (mm < 0 || mm >= lim_minor) continue;
            const Rgba col = with_alpha(c, k == 0 ? a0 : a1);
            if (steep) blend_in(std::int32_t(mm), std::int32_t(major), col);
            else blend_in(std::int32_t(major), std::int32_t(mm), col);
        }
    }
}

// Draws parallel one-pixel lines offset by whole steps along the unit normal, from -half to half.
// Thickness 4 gives half 2 and five lines.
void Canvas::draw_thick_line_aa(Rgba c, std::int32_t thickness, double x0, double y0, double x1, double y1) {
    if (!finite(x0) || !finite(y0) || !finite(x1) || !finite(y1)) return;
    if (thickness <= 1) {
        draw_line_aa(c, x0, y0, x1, y1);
        return;
    }
    const double len = std::hypot(x1 - x0, y1 - y0);
    // A zero-length (or NaN-length) line has no normal, so it is drawn once.
    if (!(len > 0)) {
        draw_line_aa(c, x0, y0, x1, y1);
        return;
    }
    const double nx = -(y1 - y0) / len, ny = (x1 - x0) / len;
    const std::int32_t half = thickness / 2;
    for (std::int32_t k = -half; k <= half; ++k)
        draw_line_aa(c, x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny);
}

// Each parallel offset line is cut into dash-long pieces separated by gap-long holes, starting
// with a dash. A non-positive gap makes the dashes abut, and the final piece is cut at the line's
// end.
void Canvas::draw_thick_dashed_line(Rgba c, std::int32_t thickness, double x0, double y0, double x1, double y1,
                                    double dash, double gap) {
    if (!finite(x0) || !finite(y0) || !finite(x1) || !finite(y1)) return;
    if (!(dash > 0) || !finite(dash)) return;
    if (!(gap > 0) || !finite(gap)) gap = 0;
    // A pattern finer than a pixel is drawn solid: it would only cost time.
    if (dash + gap < 1) {
        dash = kMaxLineExtent;
        gap = 0;
    }
    // The floor of 1 keeps the normal finite for a zero-length line; each offset line shorter than
    // 1 is then skipped below.
    const double L = std::max(1.0, std::hypot(x1 - x0, y1 - y0));
    const double nx = -(y1 - y0) / L, ny = (x1 - x0) / L;
    const std::int32_t half = thickness / 2;
    for (std::int32_t k = -half; k <= half; ++k) {
        const double ax = x0 + k * nx, ay = y0 + k * ny, bx = x1 + k * nx, by = y1 + k * ny;
        if (!finite(ax) || !finite(ay) || !finite(bx) || !finite(by)) continue;
        const double len = std::hypot(bx - ax, by - ay);
        if (!(len >= 1) || len > kMaxLineExtent) continue;
        const double ux = (bx - ax) / len, uy = (by - ay) / len;
        double pos = 0;
        bool on = true;
        while (pos < len) {
            const double end = std::min(pos + (on ? dash : gap), len);
            if (on) draw_line_aa(c, ax + ux * pos, ay + uy * pos, ax + ux * end, ay + uy * end);
            pos = end;
            on = !on;
        }
    }
}

// Covers X..X+W-1 and Y..Y+H-1 inclusive. The arithmetic is 64-bit so X + W - 1 cannot overflow,
// and each pair of sides is skipped when longer than the line cap.
void Canvas::draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Rgba c) {
    const std::int64_t X = x, Y = y, W = w, H = h;
    if (std::llabs(W - 1) <= std::int64_t(kMaxLineExtent)) {
        draw_line(c, X, Y, X + W - 1, Y);
        draw_line(c, X, Y + H - 1, X + W - 1, Y + H - 1);
    }
    if (std::llabs(H - 1) <= std::int64_t(kMaxLineExtent)) {
        draw_line(c, X, Y, X, Y + H - 1);
        draw_line(c, X + W - 1, Y, X + W - 1, Y + H - 1);
    }
}

void Canvas::fill_triangle(Rgba c, double x0, double y0, double x1, double y1, double x2, double y2) {
    if (!finite(x0) || !finite(y0) || !finite(x1) || !finite(y1) || !finite(x2) || !finite(y2)) return;
    // D is twice the signed area. Dividing by it makes the barycentric weights positive inside for
    // either winding, and near-zero areas are skipped.
    const double D = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
    if (!(std::fabs(D) >= 1e-6) || !finite(D)) return;
    const double bx0 = std::max(0.0, std::floor(std::min({x0, x1, x2})));
    const double bx1 = std::min(double(width_) - 1, std::ceil(std::max({x0, x1, x2})));
    const double by0 = std::max(0.0, std::floor(std::min({y0, y1, y2})));
    const double by1 = std::min(double(height_) - 1, std::ceil(std::max({y0, y1, y2})));
    if (bx0 > bx1 || by0 > by1) return;
    // A pixel is filled when its centre (px + 0.5, py + 0.5) has all three weights non-negative;
    // the loop covers only the clipped bounding box.
    for (std::int64_t py = std::int64_t(by0); py <= std::int64_t(by1); ++py) {
        const double cy = py + 0.5;
        for (std::int64_t px = std::int64_t(bx0); px <= std::int64_t(bx1); ++px) {
            const double cx = px + 0.5;
            const double w0 = ((x1 - cx) * (y2 - cy) - (x2 - cx) * (y1 - cy)) / D;
            const double w1 = ((x2 - cx) * (y0 - cy) - (x0 - cx) * (y2 - cy)) / D;
            if (w0 >= 0 && w1 >= 0 && 1 - w0 - w1 >= 0) blend_in(std::int32_t(px), std::int32_t(py), c);
        }
    }
}

namespace {

// Midpoint circle: calls f(x, y) for each octant step.
template <class F>
void midpoint_circle(std::int64_t r, F&& f) {
    // Walks one octant from (0, r) while x <= y, and callers mirror the points. Example r = 2: (0,
    // 2) with err -1 becomes 2, then (1, 2) moves err to 5 and y to 1, and x = 2 ends the walk.
    std::int64_t x = 0, y = r, err = 1 - r;
    while (x <= y) {
        f(x, y);
        if (err < 0) {
            err += 2 * x + 3;
        } else {
            err += 2 * x + 3 - 2 * (y - 1);
            --y;
        }
        ++x;
    }
}

}  // namespace

void Canvas::draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Rgba c) {
    if (radius < 0 || radius > kMaxRadius) return;
    const std::int64_t X = cx, Y = cy, W = width_, H = height_;
    // Entirely outside: nothing to walk.
    if (X + radius < 0 || Y + radius < 0 || X - radius >= W || Y - radius >= H) return;
    auto put = [&](std::int64_t px, std::int64_t py) {
        if (px >= 0 && py >= 0 && px < W && py < H) blend_in(std::int32_t(px), std::int32_t(py), c);
    };
    midpoint_circle(radius, [&](std::int64_t x, std::int64_t y) {
        put(X + y, Y + x);
        put(X - y, Y + x);
        put(X + y, Y - x);
        put(X - y, Y - x);
        put(X + x, Y + y);
        put(X - x, Y + y);
        put(X + x, Y - y);
        put(X - x, Y - y);
    });
}

void Canvas::fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Rgba c) {
    if (radius < 0 || radius > kMaxRadius) return;
    const std::int64_t X = cx, Y = cy, W = width_, H = height_;
    if (X + radius < 0 || Y + radius < 0 || X - radius >= W || Y - radius >= H) return;
    // Each call blends one clipped horizontal run from xa to xb inclusive.
    auto span = [&](std::int64_t row, std::int64_t xa, std::int64_t xb) {
        if (row < 0 || row >= H) return;
        xa = std::max<std::int64_t>(xa, 0);
        xb = std::min<std::int64_t>(xb, W - 1);
        for (std::int64_t px = xa; px <= xb; ++px) blend_in(std::int32_t(px), std::int32_t(row), c);
    };
    midpoint_circle(radius, [&](std::int64_t x, std::int64_t y) {
        span(Y + x, X - y, X + y);
        span(Y - x, X - y, X + y);
        span(Y + y, X - x, X + x);
        span(Y - y, X - x, X + x);
    });
}

// Below 2.5 kt a dot of radius 2 is drawn. Otherwise the staff runs from the station toward where
// the wind comes from, with dy = v / s because image y points down. The speed is rounded to 5 kt:
// 47 kt gives 5 * floor(49.5 / 5) = 45, drawn as four barbs and a half barb, and 67 kt gives 65, a
// pennant, one barb and a half.
void Canvas::draw_wind_barb(Rgba c, std::int32_t thickness, double x, double y, double u, double v, double staff) {
    if (!finite(u) || !finite(v) || !finite(x) || !finite(y) || !finite(staff)) return;
    const double s = std::hypot(u, v);
    if (!finite(s)) return;
    if (s < 2.5) {
        fill_circle(clamp_i32(clamp_i64(std::round(x))), clamp_i32(clamp_i64(std::round(y))), 2, c);
        return;
    }
    const double h = staff;
    const double dx = -u / s, dy = v / s;  // toward where the wind comes from
    const double px = -dy, py = dx;        // feather side
    auto line = [&](std::int32_t t, double ax, double ay, double bx, double by) {
        if (t > 1) draw_thick_line_aa(c, t, ax, ay, bx, by);
        else draw_line_aa(c, ax, ay, bx, by);
    };
    line(thickness, x + h * dx, y + h * dy, x, y);

    double n = 5.0 * std::floor((s + 2.5) / 5.0);
    // Spacing between feathers along the staff, at least 2 px.
    const double b = std::max(2.0, 0.16 * h);
    double D = h;
    bool drew = false;
    auto at = [&](double dist, double& ox, double& oy) {
        ox = x + dist * dx;
        oy = y + dist * dy;
    };
    // Pennants only while their point lies on the staff: an absurd speed
    // cannot make the loop run away, and nothing is drawn beyond the station.
    while (n >= 50 && D > 1e-6) {
        double Px, Py;
        at(D, Px, Py);
        const double ax = Px + 0.4 * h * px - 0.125 * h * dx, ay = Py + 0.4 * h * py - 0.125 * h * dy;
        const double bx = Px - 0.25 * h * dx, by = Py - 0.25 * h * dy;
        fill_triangle(c, Px, Py, ax, ay, bx, by);
        const std::int32_t half = (thickness + 1) / 2;
        const double edges[3][4] = {{Px, Py, ax, ay}, {ax, ay, bx, by}, {bx, by, Px, Py}};
        for (const auto& e : edges) {
            const double len = std::hypot(e[2] - e[0], e[3] - e[1]);
            const double nx = len > 0 ? -(e[3] - e[1]) / len : 0, ny = len > 0 ? (e[2] - e[0]) / len : 0;
            for (std::int32_t k = -half; k <= half; ++k)
                draw_line_aa(c, e[0] + k * nx, e[1] + k * ny, e[2] + k * nx, e[3] + k * ny);
        }
        n -= 50;
        D -= 0.25 * h + b;
        drew = true;
    }
    // Speed still left over once the staff is used up is not drawn.
    if (n >= 50) return;  // the rest does not fit on the staff
    // The small negative tolerance still allows a barb exactly at the station end.
    while (n >= 10 && D > -1e-6) {
        double Px, Py;
        at(D, Px, Py);
        line(thickness, Px, Py, Px + 0.4 * h * px + 0.125 * h * dx, Py + 0.4 * h * py + 0.125 * h * dy);
        n -= 10;
        D -= b;
        drew = true;
    }
    if (n >= 5 && n < 10) {
        // A half barb alone is moved 1.5b in from the tip instead of sitting at the end of the
        // staff.
        if (!drew && std::fabs(D - h) < 1e-6) D = h - 1.5 * b;
        double Px, Py;
        at(D, Px, Py);
        line(thickness, Px, Py, Px + 0.2 * h * px + 0.0625 * h * dx, Py + 0.2 * h * py + 0.0625 * h * dy);
    }
}

// Bit 0x40 >> col selects the column, so glyphs are 7 px wide and 10 px tall, blended at one pixel
// per set bit.
void Canvas::draw_char(char32_t ch, std::int32_t x, std::int32_t y, Rgba c) {
    const auto rows = char_bitmap(ch);
    for (int r = 0; r < 10; ++r)
        for (int col = 0; col < 7; ++col)
            if (rows[r] & (0x40 >> col))
                blend_in(clamp_i32(std::int64_t(x) + col), clamp_i32(std::int64_t(y) + r), c);
}

// Without a face, each code point is a bitmap character and the pen advances 8 * s px. With a
// face, the text is laid out at a pixel height derived from the scale and blended with alpha times
// coverage.
void Canvas::draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Rgba c, std::uint32_t scale) {
    const std::uint32_t s = std::max<std::uint32_t>(scale, 1);
    const TextFace* face = text_face();
    if (!face) {
        std::int64_t pen = x;
        for_each_codepoint(text, [&](char32_t cp) {
            if (pen >= std::numeric_limits<std::int32_t>::min() && pen <= std::numeric_limits<std::int32_t>::max())
                draw_char(cp, std::int32_t(pen), y, c);
            pen += std::int64_t(8) * s;
        });
        return;
    }
    // Scale 1 gives 22 px and scale 2 gives 42. The cap on s - 1 keeps the product inside 32 bits.
    const std::uint32_t px_h = 20 * std::min<std::uint32_t>(s - 1, 1000) + 22;
    // layout fills the shared glyph cache, hence the const_cast; the face's mutex serialises it.
    auto lay = const_cast<TextFace::Impl&>(face->impl()).layout(text, px_h, x, y);
    const double A = alpha_of(c);
    for (const auto& g : lay.glyphs) {
        const auto& bm = *g.bm;
        for (std::int32_t r = 0; r < bm.h; ++r) {
            const std::int64_t py = g.y + r;
            if (py < 0 || py >= std::int64_t(height_)) continue;
            for (std::int32_t col = 0; col < bm.w; ++col) {
                const std::uint8_t cov = bm.cov[std::size_t(r) * bm.w + col];
                if (!cov) continue;
                const std::int64_t px = g.x + col;
                if (px < 0 || px >= std::int64_t(width_)) continue;
                // Example: colour alpha 255 with coverage 128 gives 128.
                const double a = std::clamp(std::round(A * (cov / 255.0)), 0.0, 255.0);
                blend_in(std::int32_t(px), std::int32_t(py), with_alpha(c, unsigned(a)));
            }
        }
    }
}

std::int32_t Canvas::text_width_scaled(std::string_view text, std::uint32_t scale) const {
    const std::uint32_t s = std::max<std::uint32_t>(scale, 1);
    if (text.empty()) return 0;
    const TextFace* face = text_face();
    if (!face) {
        // The fallback counts 8 px per byte of text, minus the trailing column: "abc" at scale 1
        // gives 23.
        const std::int64_t w = (8 * std::int64_t(text.size()) - 1) * s;
        return clamp_i32(std::max<std::int64_t>(w, 0));
    }
    const std::uint32_t px_h = 20 * std::min<std::uint32_t>(s - 1, 1000) + 22;
    auto lay = const_cast<TextFace::Impl&>(face->impl()).layout(text, px_h, 0, 0);
    // The width is the right edge of the last inked glyph. Text without ink, such as spaces only,
    // uses the rounded-up pen advance instead.
    if (!lay.glyphs.empty()) {
        const auto& g = lay.glyphs.back();
        return clamp_i32(std::max<std::int64_t>(g.x + g.bm->w, 0));
    }
    return clamp_i32(std::max<std::int64_t>(clamp_i64(std::ceil(lay.pen_end)), 0));
}

// Source-over per pixel using the source's alpha byte, clipped to this canvas. Both canvases are
// read through their current windows.
void Canvas::blit_blend(const Canvas& src, std::int64_t x, std::int64_t y) {
    const std::int64_t W = width_, H = height_;
    for (std::int64_t r = 0; r < std::int64_t(src.height_); ++r) {
        const std::int64_t dy = y + r;
        if (dy < 0 || dy >= H) continue;
        // The clipping limits the source columns so that x + col stays inside 0..W-1.
        const std::int64_t c0 = std::max<std::int64_t>(0, -x), c1 = std::min<std::int64_t>(src.width_, W - x);
        const std::uint8_t* s = src.at(0, std::uint32_t(r));
        std::uint8_t* d = at(0, std::uint32_t(dy));
        for (std::int64_t col = c0; col < c1; ++col) {
            const std::uint8_t* sp = s + col * 4;
            std::uint8_t* dp = d + (x + col) * 4;
            const unsigned a = sp[3];
            if (a == 255) {
                std::memcpy(dp, sp, 3);
            } else if (a != 0) {
                const float af = float(a) / 255.0f, inv = 1.0f - af;
                for (int k = 0; k < 3; ++k) dp[k] = std::uint8_t(std::min(float(sp[k]) * af + float(dp[k]) * inv, 255.0f));
            }
            dp[3] = 255;
        }
    }
}

// src is row-major, src_w by src_h. A span shorter than that draws nothing.
void Canvas::blit_blend(std::span<const Rgba> src, std::uint32_t src_w, std::uint32_t src_h, std::int64_t x,
                        std::int64_t y) {
    if (src.size() < std::size_t(src_w) * src_h) return;
    const std::int64_t W = width_, H = height_;
    for (std::int64_t r = 0; r < std::int64_t(src_h); ++r) {
        const std::int64_t dy = y + r;
        if (dy < 0 || dy >= H) continue;
        const std::int64_t c0 = std::max<std::int64_t>(0, -x), c1 = std::min<std::int64_t>(src_w, W - x);
        std::uint8_t* d = at(0, std::uint32_t(dy));
        for (std::int64_t col = c0; col < c1; ++col) {
            const Rgba sc = src[std::size_t(r) * src_w + std::size_t(col)];
            std::uint8_t* dp = d + (x + col) * 4;
            const unsigned a = alpha_of(sc);
            const unsigned sv[3] = {red_of(sc), green_of(sc), blue_of(sc)};
            if (a == 255) {
                for (int k = 0; k < 3; ++k) dp[k] = std::uint8_t(sv[k]);
            } else if (a != 0) {
                const float af = float(a) / 255.0f, inv = 1.0f - af;
                for (int k = 0; k < 3; ++k) dp[k] = std::uint8_t(std::min(float(sv[k]) * af + float(dp[k]) * inv, 255.0f));
            }
            dp[3] = 255;
        }
    }
}

// ---------------------------------------------------------------- PNG

Result<std::vector<std::uint8_t>> encode_png(const Canvas& canvas) {
    // The whole image only: not a canvas with a window open.
    std::vector<std::uint8_t> out;
    // A canvas with a window open has a smaller width or height than its pixel store, so the size
    // check refuses it; so does a failed write, both as a compute error.
    if (canvas.pixels().size() != std::size_t(canvas.width()) * canvas.height() * 4 ||
        !write_png_rgba(canvas.pixels().data(), canvas.width(), canvas.height(), out))
        return WrfError::compute("PNG encode");
    return out;
}

// ---------------------------------------------------------------- PixelBuf

PixelBuf::PixelBuf(std::uint32_t w, std::uint32_t h, Rgba fill)
    : pixels(std::size_t(w) * h, fill), width(w), height(h) {}

// Overwrites rows y and y + 1 between x0 and x1 inclusive, in either order, clipped to the buffer
// and without blending.
void PixelBuf::hline_thick(std::int64_t x0, std::int64_t x1, std::int64_t y, Rgba c) {
    const std::int64_t a = std::max<std::int64_t>(std::min(x0, x1), 0);
    const std::int64_t b = std::min<std::int64_t>(std::max(x0, x1), std::int64_t(width) - 1);
    for (std::int64_t row = y; row <= y + 1; ++row) {
        if (row < 0 || row >= std::int64_t(height)) continue;
        for (std::int64_t x = a; x <= b; ++x) pixels[std::size_t(row) * width + std::size_t(x)] = c;
    }
}

// pixelbuf_text calls back with horizontal runs of n pixels from px on row py; each run is painted
// on rows py and py + 1. Its return value is passed on unchanged.
std::int64_t PixelBuf::draw_str(std::string_view text, std::int64_t x, std::int64_t y, Rgba c) {
    const std::int64_t W = width, H = height;
    return pixelbuf_text(text, x, y, W, H, [&](std::int64_t px, std::int64_t py, std::int64_t n) {
        const std::int64_t a = std::max<std::int64_t>(px, 0), b = std::min<std::int64_t>(px + n, W);
        for (std::int64_t row = py; row <= py + 1; ++row) {
            if (row < 0 || row >= H) continue;
            for (std::int64_t xx = a; xx < b; ++xx) pixels[std::size_t(row) * width + std::size_t(xx)] = c;
        }
    });
}

// Text longer than the width is cut to its first width characters, so "123456" at 3 gives "123".
// Shorter text is padded on the left, so "42" at 5 gives "   42".
std::string lpad(std::string_view text, std::size_t width) {
    if (text.size() >= width) return std::string(text.substr(0, width));
    return std::string(width - text.size(), ' ') + std::string(text);
}

// Like lpad, but the spaces go on the right, so "42" at 5 gives "42   ".
std::string rpad(std::string_view text, std::size_t width) {
    if (text.size() >= width) return std::string(text.substr(0, width));
    return std::string(text) + std::string(width - text.size(), ' ');
}

}  // namespace wrf::skewt::render
