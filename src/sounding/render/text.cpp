/*
 * Draws single text lines into RGBA images with a FreeType outline font, falling back to a
 * built-in 8x8 bitmap font when no face can be loaded. fonts() loads a regular and a bold face
 * once, trying environment paths, then embedded font data, then a list of common system font
 * files. Text is decoded from UTF-8 to code points, sized by step and factor, and laid out by
 * layout, which both measure_text and draw_text_inner drive with different visitors. Each Face
 * holds a mutex, taken for the whole measure or draw, since layout resizes and loads glyphs into
 * the shared FreeType face. Glyph coverage is alpha-blended into the image, which keeps every
 * touched pixel opaque.
 */
#include "sounding/render/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include "assets/embedded_fonts.hpp"

namespace wrf::sounding {

namespace {

// One 8-byte entry per code point below 128, with one byte per row. Drawing reads bit b of a row
// as column b.
constexpr std::uint8_t kBitmapFont[128][8] = {
#include "sounding/render/bitmap_font_8x8.inc"
};

// std::round already rounds halves away from zero.
double round_half_away(double x) { return std::round(x); }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. Any other lead byte, or a sequence running past the end, fails.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Code points of a UTF-8 text; malformed bytes become U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c >> 6) == 2;
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(ok ? cp : 0xFFFD);
        // A bad sequence consumes just its lead byte, so decoding resumes at the next byte. For
        // example, "\xC3A" gives U+FFFD and then 'A'.
        i += ok ? n : 1;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::shared_ptr<const Face> face_from_file(const std::string& path) {
    auto bytes = read_file(path);
    return bytes ? Face::parse(std::move(*bytes)) : nullptr;
}

// Scale factors are clamped to 0.65 through 2.0, so extreme factors cannot shrink text to nothing
// or blow it up.
float clamp_factor(float f) { return std::clamp(f, 0.65f, 2.0f); }

}  // namespace

// ---- faces ----

struct Face::Impl {
    // Guards face, whose size and glyph slot change during layout. Callers hold it for a whole
    // measure or draw.
    std::mutex mu;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // Holds the font bytes when the face was parsed from an owned buffer, since FreeType reads
    // from that memory for the life of the face.
    std::vector<std::uint8_t> owned;
    // The pixel height last requested. -1 means no size has been set yet.
    double size_h = -1;

    ~Impl() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
    // Scales the face so that ascender - descender spans h pixels, both directions alike.
    bool set_height(double h) {
        // Skips the FreeType call when the size hasn't changed. Sizes use 26.6 fixed point, so h =
        // 18 requests 1152.
        if (h == size_h) return true;
        FT_Size_RequestRec req{};
        req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
        req.height = static_cast<FT_Long>(std::lround(h * 64.0));
        req.width = 0;
        if (FT_Request_Size(face, &req) != 0) return false;
        size_h = h;
        return true;
    }
    double units_to_px(double h) const {
        // Converts font units to pixels so that ascender minus descender spans exactly h pixels.
        const double span = static_cast<double>(face->ascender) - static_cast<double>(face->descender);
        return span > 0 ? h / span : 0.0;
    }
};

Face::Face(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
Face::~Face() = default;
std::string Face::family() const { return impl_->face->family_name ? impl_->face->family_name : ""; }
std::string Face::style() const { return impl_->face->style_name ? impl_->face->style_name : ""; }

std::shared_ptr<const Face> Face::parse(std::span<const std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    // This overload reads directly from the caller's bytes, so they must outlive the face. On any
    // failure, Impl's destructor releases whatever was opened.
    if (bytes.empty() || FT_Init_FreeType(&impl->lib) != 0) return nullptr;
    if (FT_New_Memory_Face(impl->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &impl->face) != 0) {
        impl->face = nullptr;
        return nullptr;
    }
    // Bitmap-only faces are rejected, as are faces whose ascender does not exceed their descender,
    // because units_to_px needs a positive span.
    if (!FT_IS_SCALABLE(impl->face) || impl->face->ascender - impl->face->descender <= 0) return nullptr;
    return std::shared_ptr<const Face>(new Face(std::move(impl)));
}

std::shared_ptr<const Face> Face::parse(std::vector<std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    impl->owned = std::move(bytes);
    if (impl->owned.empty() || FT_Init_FreeType(&impl->lib) != 0) return nullptr;
    if (FT_New_Memory_Face(impl->lib, impl->owned.data(), static_cast<FT_Long>(impl->owned.size()), 0,
                           &impl->face) != 0) {
        impl->face = nullptr;
        return nullptr;
    }
    if (!FT_IS_SCALABLE(impl->face) || impl->face->ascender - impl->face->descender <= 0) return nullptr;
    return std::shared_ptr<const Face>(new Face(std::move(impl)));
}

// ---- discovery ----

FontSources FontSources::system() {
    FontSources s;
    s.env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    s.builtin_regular = assets::font_regular();
    s.builtin_bold = assets::font_semibold();
    return s;
}

std::vector<std::string> candidate_font_files(bool bold, const FontSources& src) {
    const std::string D = bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
    const std::string L = bold ? "LiberationSans-Bold.ttf" : "LiberationSans-Regular.ttf";
    const std::string N = bold ? "NotoSans-Bold.ttf" : "NotoSans-Regular.ttf";
    const std::string A = bold ? "arialbd.ttf" : "arial.ttf";
    const std::string S = bold ? "segoeuib.ttf" : "segoeui.ttf";
    std::vector<std::string> out;
    auto add = [&](const std::string& dir, std::initializer_list<const std::string*> names) {
        for (const std::string* n : names) out.push_back(dir + "/" + *n);
    };
    auto env_dir = [&](const char* var) { return src.env ? src.env(var) : std::nullopt; };
    // User font folders come first and are always listed. The system folders follow only when
    // platform_dirs is set.
    if (auto x = env_dir("XDG_DATA_HOME")) add(*x + "/fonts", {&D, &L, &N});
    if (auto h = env_dir("HOME")) {
        add(*h + "/.local/share/fonts", {&D, &L, &N});
        add(*h + "/.fonts", {&D, &L, &N});
    }
    if (auto u = env_dir("USERPROFILE")) {
        add(*u + "/AppData/Roaming/Python/Python313/site-packages/matplotlib/mpl-data/fonts/ttf", {&D});
        add(*u + "/AppData/Local/Microsoft/Windows/Fonts", {&D});
    }
    if (!src.platform_dirs) return out;
    add("/usr/share/fonts/truetype/dejavu", {&D});
    add("/usr/share/fonts/dejavu", {&D});
    add("/usr/share/fonts/truetype/liberation2", {&L});
    add("/usr/share/fonts/truetype/liberation", {&L});
    add("/usr/share/fonts/truetype/noto", {&N});
    add("/usr/share/fonts/opentype/noto", {&N});
    add("/usr/local/share/fonts", {&D, &L});
    add("/mnt/c/Windows/Fonts", {&A, &S});
    out.push_back("C:\\Python313\\Lib\\site-packages\\matplotlib\\mpl-data\\fonts\\ttf\\" + D);
    out.push_back("C:\\Windows\\Fonts\\" + S);
    out.push_back("C:\\Windows\\Fonts\\" + A);
    return out;
}

std::shared_ptr<const Face> load_font(bool bold, const FontSources& src) {
    // An environment path that isn't valid UTF-8 is ignored.
    auto var = [&](const char* name) -> std::optional<std::string> {
        if (!src.env) return std::nullopt;
        auto v = src.env(name);
        if (v && !valid_utf8(*v)) return std::nullopt;
        return v;
    };
    // The explicit font variables are read first. An unreadable file there falls through to the
    // embedded font and then to the candidate list.
    auto path = var(bold ? "TORVEN_RENDER_FONT_BOLD" : "TORVEN_RENDER_FONT_REGULAR");
    if (!path) path = var(bold ? "WRF_RENDER_FONT_BOLD" : "WRF_RENDER_FONT_REGULAR");
    if (path)
        if (auto f = face_from_file(*path)) return f;
    if (auto f = Face::parse(bold ? src.builtin_bold : src.builtin_regular)) return f;
    for (const std::string& p : candidate_font_files(bold, src))
        if (auto f = face_from_file(p)) return f;
    return nullptr;
}

const FontPair& fonts() {
    static std::once_flag once;
    static FontPair pair;
    // Both faces are loaded on the first call only. Either may stay null, and text then falls back
    // to the bitmap font.
    std::call_once(once, [] {
        const FontSources src = FontSources::system();
        pair.regular = load_font(false, src);
        pair.bold = load_font(true, src);
    });
    return pair;
}

// ---- drawing ----

double text_pixel_height(std::uint32_t step, bool bold, float factor) {
    const std::uint32_t n = std::max<std::uint32_t>(step, 1);
    // Step 1 is 12 pixels regular or 15 bold, and each further step adds 4. For step 3, regular,
    // at factor 1, that is 8 + 12 = 20 pixels.
    const double base = 4.0 * (n - 1) + (bold ? 15.0 : 12.0);
    const double h = static_cast<double>(clamp_factor(factor)) * base;
    return h > 0 ? h : 12.0;
}

void blend_pixel(RgbaImage& img, std::int32_t x, std::int32_t y, Color c) {
    if (c.a == 0 || x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= img.width ||
        static_cast<std::uint32_t>(y) >= img.height)
        return;
    std::uint8_t* p = img.pixels.data() + 4 * (std::size_t(y) * img.width + std::size_t(x));
    // Standard "over" blend of the colour onto the pixel, rounded. The result is always fully
    // opaque.
    const double a = c.a / 255.0;
    const std::uint8_t src[3] = {c.r, c.g, c.b};
    for (int k = 0; k < 3; ++k)
        p[k] = static_cast<std::uint8_t>(std::clamp(round_half_away((1.0 - a) * p[k] + a * src[k]), 0.0, 255.0));
    p[3] = 255;
}

namespace {

const Face* pick(const FontPair& f, bool bold) {
    // A missing bold face falls back to regular. A null result from this function selects the
    // bitmap path.
    if (bold && f.bold) return f.bold.get();
    return f.regular.get();
}

std::uint32_t bitmap_block(std::uint32_t step, float factor) {
    const std::uint32_t n = std::max<std::uint32_t>(step, 1);
    // Size of one bitmap font cell in pixels, never below 1. At step 3 and factor 1, each cell is
    // a 3x3 block, so a glyph is 24 pixels wide.
    return static_cast<std::uint32_t>(std::max(round_half_away(static_cast<double>(clamp_factor(factor)) * n), 1.0));
}

// Lays the line out glyph by glyph from the pen point (x0, baseline): visit(left, top, bitmap)
// for each rendered glyph with a pixel box (when render), then visit(Placed) for every glyph.
struct Placed {
    bool has_box;
    double right;      // pixel box right edge (exclusive)
    double pen_after;  // pen x after the advance
};

template <class Visit>
void layout(Face::Impl& fi, const std::vector<char32_t>& cps, double h, double x0, double baseline, bool render,
            Visit&& visit) {
    FT_Face face = fi.face;
    if (!fi.set_height(h)) return;
    const double scale = fi.units_to_px(h);
    double pen = x0;
    FT_UInt prev = 0;
    for (char32_t cp : cps) {
        const FT_UInt gi = FT_Get_Char_Index(face, cp);
        if (prev && FT_HAS_KERNING(face)) {
            FT_Vector k{};
            // Kerning is read in font units and scaled to pixels with the same factor as the
            // height.
            if (FT_Get_Kerning(face, prev, gi, FT_KERNING_UNSCALED, &k) == 0) pen += k.x * scale;
        }
        prev = gi;
        Placed pl{false, 0, 0};
        if (FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
            FT_GlyphSlot slot = face->glyph;
            // The advance comes from the unhinted linear width in 16.16 fixed point, so pen
            // positions stay fractional across the line.
            const double advance = slot->linearHoriAdvance / 65536.0;
            // The glyph is drawn from integer origin (ix, iy). The outline is shifted by the pen's
            // fractional part so that sub-pixel positions survive.
            const double ix = std::floor(pen), iy = std::floor(baseline);
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
                FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(std::lround((pen - ix) * 64.0)),
                                     -static_cast<FT_Pos>(std::lround((baseline - iy) * 64.0)));
                FT_BBox box;
                FT_Outline_Get_CBox(&slot->outline, &box);
                const double xmin = std::floor(box.xMin / 64.0), xmax = std::ceil(box.xMax / 64.0);
                const double ymin = std::floor(box.yMin / 64.0), ymax = std::ceil(box.yMax / 64.0);
                if (xmax > xmin && ymax > ymin) {
                    pl.has_box = true;
                    pl.right = ix + xmax;
                    if (render && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0)
                        visit(static_cast<std::int64_t>(ix) + slot->bitmap_left,
                              static_cast<std::int64_t>(iy) - slot->bitmap_top, slot->bitmap);
                }
            }
            // A glyph with no outline, such as a space, still advances the pen. A glyph that fails
            // to load adds nothing.
            pen += advance;
        }
        pl.pen_after = pen;
        visit(pl);
    }
}

}  // namespace

std::uint32_t measure_text(const FontPair& f, std::string_view text, std::uint32_t step, bool bold, float factor) {
    if (text.empty()) return 0;
    const Face* face = pick(f, bold);
    if (!face) {
        // Without a face, width is 8 cells per byte of text, clamped to 32 bits.
        const std::uint64_t w = 8ull * bitmap_block(step, factor) * text.size();
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
    }
    const auto cps = decode_utf8(text);
    const double h = text_pixel_height(step, bold, factor);
    Face::Impl& fi = face->impl();
    std::lock_guard<std::mutex> g(fi.mu);
    // Placing the baseline one ascent below y = 0 makes the measured coordinates match drawing
    // from the line's top.
    const double ascent = fi.face->ascender * fi.units_to_px(h);
    double last_right = -1, pen_end = 0;
    bool any_box = false;
    struct Visitor {
        double& last_right;
        double& pen_end;
        bool& any_box;
        void operator()(std::int64_t, std::int64_t, const FT_Bitmap&) const {}
        void operator()(const Placed& p) const {
            if (p.has_box) last_right = p.right, any_box = true;
            pen_end = p.pen_after;
        }
    } v{last_right, pen_end, any_box};
    layout(fi, cps, h, 0.0, ascent, false, v);
    // Width runs to the right edge of the last inked glyph. If no glyph has ink, it is the pen
    // advance rounded up, never negative.
    double w = any_box ? std::max(last_right, 0.0) : std::ceil(std::max(pen_end, 0.0));
    if (!(w >= 0)) w = 0;
    return static_cast<std::uint32_t>(std::min(w, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

void draw_text_inner(const FontPair& f, RgbaImage& img, std::string_view text, std::int32_t x, std::int32_t y,
                     Color c, float factor, std::uint32_t step, bool bold) {
    if (text.empty()) return;
    const Face* face = pick(f, bold);
    if (!face) {
        const std::int64_t s = bitmap_block(step, factor);
        const auto cps = decode_utf8(text);
        for (std::size_t k = 0; k < cps.size(); ++k) {
            // Code points of 128 and above draw nothing but still take their cell, so the
            // following characters keep their positions.
            const std::uint8_t* rows = cps[k] < 128 ? kBitmapFont[cps[k]] : nullptr;
            if (!rows) continue;
            for (std::int64_t r = 0; r < 8; ++r)
                for (std::int64_t b = 0; b < 8; ++b) {
                    if (!((rows[r] >> b) & 1)) continue;
                    const std::int64_t bx = x + s * (8 * static_cast<std::int64_t>(k) + b), by = y + s * r;
                    for (std::int64_t yy = std::max<std::int64_t>(by, 0);
                         yy < std::min<std::int64_t>(by + s, img.height); ++yy)
                        for (std::int64_t xx = std::max<std::int64_t>(bx, 0);
                             xx < std::min<std::int64_t>(bx + s, img.width); ++xx) {
                            std::uint8_t* p = img.pixels.data() + 4 * (std::size_t(yy) * img.width + std::size_t(xx));
                            // Bitmap cells overwrite pixels, alpha included, with no blending.
                            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
                        }
                }
        }
        return;
    }
    const auto cps = decode_utf8(text);
    const double h = text_pixel_height(step, bold, factor);
    Face::Impl& fi = face->impl();
    std::lock_guard<std::mutex> g(fi.mu);
    const double ascent = fi.face->ascender * fi.units_to_px(h);
    struct Visitor {
        RgbaImage& img;
        Color c;
        void operator()(std::int64_t left, std::int64_t top, const FT_Bitmap& bm) const {
            for (unsigned int j = 0; j < bm.rows; ++j)
                for (unsigned int i = 0; i < bm.width; ++i) {
                    // Rows are pitch bytes apart. Coverage from 0 to 255 scales the colour's alpha
                    // before blending.
                    const double cov = bm.buffer[j * static_cast<std::ptrdiff_t>(bm.pitch) + i] / 255.0;
                    if (cov <= 0) continue;
                    const double a = std::clamp(round_half_away(c.a * cov), 0.0, 255.0);
                    const std::int64_t px = left + i, py = top + j;
                    if (px < 0 || py < 0 || px > std::numeric_limits<std::int32_t>::max() ||
                        py > std::numeric_limits<std::int32_t>::max())
                        continue;
                    blend_pixel(img, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py),
                                Color{c.r, c.g, c.b, static_cast<std::uint8_t>(a)});
                }
        }
        void operator()(const Placed&) const {}
    } v{img, c};
    // y is the top of the line, and the baseline sits one ascent below it.
    layout(fi, cps, h, static_cast<double>(x), static_cast<double>(y) + ascent, true, v);
}

std::uint32_t measure_text(std::string_view text, std::uint32_t step, bool bold, float factor) {
    return measure_text(fonts(), text, step, bold, factor);
}

void draw_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t x, std::int32_t y, Color c,
                                float factor, std::uint32_t step) {
    draw_text_inner(fonts(), img, text, x, y, c, factor, step, false);
}

void draw_right_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t right_x, std::int32_t y,
                                      Color c, float factor, std::uint32_t step) {
    // Right-aligned text is measured and drawn with the regular face.
    const std::int64_t w = measure_text(fonts(), text, step, false, factor);
    const std::int64_t x = std::max<std::int64_t>(static_cast<std::int64_t>(right_x) - w,
                                                  std::numeric_limits<std::int32_t>::min());
    draw_text_inner(fonts(), img, text, static_cast<std::int32_t>(x), y, c, factor, step, false);
}

void draw_centered_text_line_with_factor(RgbaImage& img, std::string_view text, std::int32_t y, Color c,
                                         std::uint32_t step, float factor) {
    const std::int64_t w = measure_text(fonts(), text, step, true, factor);
    // Centred text uses the bold face. Text wider than the image gets a negative x and is cut
    // equally on both sides.
    const std::int64_t x = (static_cast<std::int64_t>(img.width) - w) / 2;
    draw_text_inner(fonts(), img, text, static_cast<std::int32_t>(x), y, c, factor, step, true);
}

}  // namespace wrf::sounding
