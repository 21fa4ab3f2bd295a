/*
 * Checks that the font bytes built into the program equal the font files in the source tree, first
 * by length and then byte for byte.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "assets/embedded_fonts.hpp"

namespace {

// A missing file yields an empty vector, which the test rejects, so a wrong path cannot pass.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFonts, BytesEqualTheShippedFiles) {
    struct Case { std::span<const std::uint8_t> got; const char* file; };
    const Case cases[] = {
        {wrf::assets::font_regular(), WRF_SOURCE_DIR "/assets/fonts/SourceSans3-Regular.ttf"},
        {wrf::assets::font_semibold(), WRF_SOURCE_DIR "/assets/fonts/SourceSans3-Semibold.ttf"},
    };
    for (const auto& c : cases) {
        const auto want = read_file(c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        // Equal sizes first, so std::equal never walks past the end of got.
        ASSERT_EQ(c.got.size(), want.size()) << c.file;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), c.got.begin())) << c.file;
    }
}

}  // namespace
