// Text of the final sounding image: face discovery order and the drawing rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "assets/embedded_fonts.hpp"
#include "sounding/render/text.hpp"

namespace fs = std::filesystem;
using namespace wrf::sounding;

namespace {

// Paths of the two bundled font files. Test cases point environment variables at them, and the
// Regular and Semibold faces report different styles, so the result shows which source was used.
const std::string kRegularFile = WRF_SOURCE_DIR "/assets/fonts/SourceSans3-Regular.ttf";
const std::string kSemiboldFile = WRF_SOURCE_DIR "/assets/fonts/SourceSans3-Semibold.ttf";

// Builds a FontSources whose environment lookup reads only the given map, so each case is
// independent of the real environment. builtin chooses whether the embedded faces are offered, and
// platform_dirs is turned off so system font directories are never searched.
FontSources sources(std::map<std::string, std::string> env, bool builtin = true) {
    FontSources s;
    // The map is captured by value, so the lambda stays valid after sources returns. A name
    // missing from the map yields nullopt, which acts as an unset variable.
    s.env = [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    if (builtin) {
        s.builtin_regular = wrf::assets::font_regular();
        s.builtin_bold = wrf::assets::font_semibold();
    }
    s.platform_dirs = false;
    return s;
}

// Maps a null face to "none", so a failed load still compares as a string in EXPECT_EQ.
std::string style_of(const std::shared_ptr<const Face>& f) { return f ? f->style() : "none"; }

// Per-test scratch directory named from the gtest random seed and the current test's name. It is
// wiped before creation to clear leftovers and removed again on destruction.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("wrf_text_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Copies src to rel under the root after creating its parent directories, and returns the full
    // path. copy_file fails if the target already exists.
    std::string put(const std::string& rel, const std::string& src) {
        fs::create_directories((path / rel).parent_path());
        fs::copy_file(src, path / rel);
        return (path / rel).string();
    }
};

TEST(SoundingText, DiscoveryOrderOfTheEnvironmentAndBuiltInFaces) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool bold;
        const char* style;
    };
    // Swapping the faces (the regular variable set to the Semibold file, the bold variable to the
    // Regular file) makes the expected style reveal which source won.
    const Case cases[] = {
        {"built-in regular", {}, false, "Regular"},
        {"built-in bold is the Semibold face", {}, true, "SemiBold"},
        {"TORVEN variable first", {{"TORVEN_RENDER_FONT_REGULAR", kSemiboldFile}}, false, "SemiBold"},
        {"WRF variable when TORVEN is unset", {{"WRF_RENDER_FONT_REGULAR", kSemiboldFile}}, false, "SemiBold"},
        {"TORVEN naming a missing file: built-in, WRF not consulted",
         {{"TORVEN_RENDER_FONT_REGULAR", "/nonexistent/x.ttf"}, {"WRF_RENDER_FONT_REGULAR", kSemiboldFile}}, false,
         "Regular"},
        {"TORVEN naming a file that is no font: built-in",
         {{"TORVEN_RENDER_FONT_REGULAR", WRF_SOURCE_DIR "/assets/fonts/OFL.txt"}}, false, "Regular"},
        {"TORVEN not valid UTF-8: WRF read instead",
         {{"TORVEN_RENDER_FONT_REGULAR", "\xff\xfe"}, {"WRF_RENDER_FONT_REGULAR", kSemiboldFile}}, false, "SemiBold"},
        {"bold variables for the bold weight", {{"TORVEN_RENDER_FONT_BOLD", kRegularFile}}, true, "Regular"},
        {"regular variable does not touch bold", {{"TORVEN_RENDER_FONT_REGULAR", kRegularFile}}, true, "SemiBold"},
    };
    // The case description goes into the failure message, so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(style_of(load_font(c.bold, sources(c.env))), c.style) << c.what;
}

TEST(SoundingText, CandidateFilesAfterTheBuiltInFaceInDirectoryOrder) {
    TempDir d;
    // Both hold a font; XDG's directory comes first even though its file is the third name.
    d.put("xdg/fonts/NotoSans-Regular.ttf", kRegularFile);
    d.put("home/.local/share/fonts/DejaVuSans.ttf", kSemiboldFile);
    // Built-in faces are disabled in these calls, so loading falls through to the candidate files
    // in the temporary tree.
    auto env = std::map<std::string, std::string>{{"XDG_DATA_HOME", (d.path / "xdg").string()},
                                                  {"HOME", (d.path / "home").string()}};
    EXPECT_EQ(style_of(load_font(false, sources(env, false))), "Regular");
    env.erase("XDG_DATA_HOME");
    // With XDG_DATA_HOME gone, only the HOME path remains, and the copy there holds the Semibold
    // face.
    EXPECT_EQ(style_of(load_font(false, sources(env, false))), "SemiBold");
    // With the built-in face available the candidates are never looked at.
    EXPECT_EQ(style_of(load_font(false, sources({{"HOME", (d.path / "home").string()}}, true))), "Regular");
    // Nothing anywhere: no face.
    EXPECT_EQ(load_font(false, sources({}, false)), nullptr);

    // For bold, each of XDG's fonts, HOME's .local/share/fonts and HOME's .fonts gives three names
    // in the order DejaVu, Liberation, Noto. USERPROFILE adds two more, making eleven entries with
    // platform_dirs off.
    const auto files = candidate_font_files(true, sources({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"USERPROFILE", "/u"}}));
    const std::vector<std::string> head = {
        "/x/fonts/DejaVuSans-Bold.ttf", "/x/fonts/LiberationSans-Bold.ttf", "/x/fonts/NotoSans-Bold.ttf",
        "/h/.local/share/fonts/DejaVuSans-Bold.ttf", "/h/.local/share/fonts/LiberationSans-Bold.ttf",
        "/h/.local/share/fonts/NotoSans-Bold.ttf", "/h/.fonts/DejaVuSans-Bold.ttf",
        "/h/.fonts/LiberationSans-Bold.ttf", "/h/.fonts/NotoSans-Bold.ttf",
        "/u/AppData/Roaming/Python/Python313/site-packages/matplotlib/mpl-data/fonts/ttf/DejaVuSans-Bold.ttf",
        "/u/AppData/Local/Microsoft/Windows/Fonts/DejaVuSans-Bold.ttf"};
    // ASSERT stops the test on a count mismatch, before the element-by-element comparison.
    ASSERT_EQ(files.size(), head.size());
    EXPECT_EQ(files, head);
    // With platform_dirs on and an empty environment, only fixed system paths remain: 13 for the
    // regular weight.
    auto sys = sources({});
    sys.platform_dirs = true;
    const auto all = candidate_font_files(false, sys);
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all.front(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    EXPECT_EQ(all[9], "/mnt/c/Windows/Fonts/segoeui.ttf");
    EXPECT_EQ(all.back(), "C:\\Windows\\Fonts\\arial.ttf");
}

// Regular and bold built-in faces, loaded with no environment so only the embedded fonts apply.
FontPair builtin_pair() {
    auto s = sources({});
    return {load_font(false, s), load_font(true, s)};
}

// The fill has alpha 200, not 255, so any write of alpha is detectable, and an untouched draw
// equals a fresh canvas byte for byte.
RgbaImage canvas(std::uint32_t w, std::uint32_t h, std::uint8_t v = 40) {
    RgbaImage img(w, h);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        img.pixels[i] = img.pixels[i + 1] = img.pixels[i + 2] = v, img.pixels[i + 3] = 200;
    return img;
}

TEST(SoundingText, SizeRulesAndEmptyOrBlankText) {
    const FontPair f = builtin_pair();
    const Color white{255, 255, 255, 255};
    // Draws on a fresh 400x80 canvas and returns the raw bytes, so two calls compare as whole
    // images.
    auto draw = [&](std::uint32_t step, float factor, const char* text = "Sfc-3km 42") {
        RgbaImage img = canvas(400, 80);
        draw_text_inner(f, img, text, 5, 5, white, factor, step, false);
        return img.pixels;
    };
    // Step 0 renders the same as step 1.
    EXPECT_EQ(draw(0, 1.42f), draw(1, 1.42f));
    // Factors 0.3 and 0.65 give identical images, as do 5.0 and 2.0, while 1.0 and 1.42 differ.
    // This is the behaviour of a factor held within a bounded range.
    EXPECT_EQ(draw(3, 0.3f), draw(3, 0.65f));
    EXPECT_EQ(draw(3, 5.0f), draw(3, 2.0f));
    EXPECT_NE(draw(3, 1.0f), draw(3, 1.42f));
    // Line height depends on step and weight: at factor 1, step 4 bold is 27 pixels and step 2
    // regular is 16.
    EXPECT_DOUBLE_EQ(text_pixel_height(4, true, 1.0f), 27.0);
    EXPECT_DOUBLE_EQ(text_pixel_height(2, false, 1.0f), 16.0);
    EXPECT_EQ(draw(3, 1.42f, ""), canvas(400, 80).pixels);
    EXPECT_EQ(draw(3, 1.42f, "   "), canvas(400, 80).pixels);
    EXPECT_EQ(measure_text(f, "", 3, false, 1.42f), 0u);
    // A space has a nonzero advance. Three spaces measure between 3*one-3 and 3*one, which allows
    // up to one pixel of rounding per glyph.
    const std::uint32_t one = measure_text(f, " ", 3, false, 1.42f), three = measure_text(f, "   ", 3, false, 1.42f);
    EXPECT_GT(one, 0u);
    EXPECT_GE(three, 3 * one - 3);
    EXPECT_LE(three, 3 * one);
    // Wider for a bigger step and for bold; kerning or not, "WW" is wider than "W".
    EXPECT_LT(measure_text(f, "CAPE", 2, false, 1.42f), measure_text(f, "CAPE", 4, false, 1.42f));
    EXPECT_LT(measure_text(f, "CAPE", 3, false, 1.42f), measure_text(f, "CAPE", 3, true, 1.42f));
    EXPECT_LT(measure_text(f, "W", 3, false, 1.42f), measure_text(f, "WW", 3, false, 1.42f));
}

// Bounding box of the pixels that differ from the background.
struct Ink {
    // Starts inverted so the first differing pixel sets all four bounds. An image with no changes
    // keeps x1 and y1 at -1.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
// Compares all four RGBA bytes of each pixel with the same offset in bg, so bg must be at least as
// large as img.
Ink ink(const RgbaImage& img, const RgbaImage& bg) {
    Ink k;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const std::size_t p = 4 * (std::size_t(y) * img.width + x);
            if (std::equal(img.pixels.begin() + p, img.pixels.begin() + p + 4, bg.pixels.begin() + p)) continue;
            k.x0 = std::min<int>(k.x0, x), k.y0 = std::min<int>(k.y0, y);
            k.x1 = std::max<int>(k.x1, x), k.y1 = std::max<int>(k.y1, y);
        }
    return k;
}

TEST(SoundingText, ColourAlphaAndPlacement) {
    const FontPair f = builtin_pair();
    const RgbaImage bg = canvas(300, 60);
    RgbaImage img = bg;
    // A colour with alpha 0 leaves every byte unchanged.
    draw_text_inner(f, img, "HELLO", 10, 8, Color{255, 0, 0, 0}, 1.42f, 3, false);
    EXPECT_EQ(img.pixels, bg.pixels);

    draw_text_inner(f, img, "HELLO", 10, 8, Color{255, 86, 95, 255}, 1.42f, 3, false);
    const Ink k = ink(img, bg);
    // Top-left anchored: capitals start at the left edge and sit below y, within the line's height.
    EXPECT_GE(k.x0, 10);
    // Allows up to three pixels of left side bearing before the H stem.
    EXPECT_LE(k.x0, 13);
    EXPECT_GT(k.y0, 8);
    EXPECT_LT(k.y1, 8 + static_cast<int>(text_pixel_height(3, false, 1.42f)) + 1);
    // The rightmost inked column ends exactly at x plus the measured width, tying measure_text to
    // the drawn extent.
    EXPECT_EQ(k.x1 + 1, 10 + static_cast<int>(measure_text(f, "HELLO", 3, false, 1.42f)));
    // The stems of H take the colour exactly; every touched pixel is opaque.
    bool exact = false;
    for (std::size_t p = 0; p < img.pixels.size(); p += 4) {
        if (std::equal(img.pixels.begin() + p, img.pixels.begin() + p + 4, bg.pixels.begin() + p)) continue;
        // Changed pixels must end fully opaque even though the canvas alpha was 200.
        EXPECT_EQ(img.pixels[p + 3], 255);
        exact |= img.pixels[p] == 255 && img.pixels[p + 1] == 86 && img.pixels[p + 2] == 95;
    }
    EXPECT_TRUE(exact);

    // Centred text wider than the image starts left of column 0 and is clipped there.
    RgbaImage small = canvas(40, 40);
    draw_text_inner(f, small, "", 0, 0, Color{255, 255, 255, 255}, 1.0f, 1, false);
    // w is signed, so (40 - w) / 2 goes negative instead of wrapping, which places the start left
    // of column 0.
    const std::int64_t w = measure_text(f, "MOST-UNSTABLE", 4, true, 1.42f);
    ASSERT_GT(w, 40);
    RgbaImage centred = canvas(40, 40);
    draw_text_inner(f, centred, "MOST-UNSTABLE", static_cast<std::int32_t>((40 - w) / 2), 2,
                    Color{255, 255, 255, 255}, 1.42f, 4, true);
    const Ink c = ink(centred, canvas(40, 40));
    // Ink reaching both column 0 and column 39 shows the text is clipped on both sides, not
    // shifted to fit.
    EXPECT_EQ(c.x0, 0);
    EXPECT_EQ(c.x1, 39);
}

TEST(SoundingText, BitmapFallbackWhenNoFace) {
    // A default FontPair holds no faces, which selects the bitmap fallback.
    const FontPair none{};
    const RgbaImage bg = canvas(200, 40);
    RgbaImage img = bg;
    // Step 3 at factor 1.42: blocks of round(4.26) = 4 pixels, 32 per character.
    EXPECT_EQ(measure_text(none, "AB", 3, true, 1.42f), 64u);
    EXPECT_EQ(measure_text(none, "\xc3\xa9", 3, false, 1.42f), 64u);  // bytes, not characters
    // The literal is split after the escapes so the following A is not read as another hex digit
    // of \xa9.
    draw_text_inner(none, img, "A\xc3\xa9" "A", 0, 0, Color{10, 20, 30, 77}, 1.42f, 3, false);
    // Searches the 32x32 cell k for a pixel with red 10, the drawn colour, against the background
    // red of 40.
    auto cell_has_ink = [&](int k) {
        for (int y = 0; y < 32; ++y)
            for (int x = 32 * k; x < 32 * (k + 1); ++x) {
                const std::size_t p = 4 * (std::size_t(y) * img.width + x);
                if (img.pixels[p] == 10) {
                    // Replaced, not blended: the colour's own alpha too.
                    EXPECT_EQ(img.pixels[p + 1], 20);
                    EXPECT_EQ(img.pixels[p + 3], 77);
                    return true;
                }
            }
        return false;
    };
    EXPECT_TRUE(cell_has_ink(0));
    EXPECT_FALSE(cell_has_ink(1));  // the non-ASCII character is a blank advance
    EXPECT_TRUE(cell_has_ink(2));
    // From x = 96 on, only the red byte is checked against the background value 40.
    for (int y = 0; y < 40; ++y)  // nothing past the third character
        for (int x = 96; x < 200; ++x) EXPECT_EQ(img.pixels[4 * (std::size_t(y) * 200 + x)], 40);
}

}  // namespace
