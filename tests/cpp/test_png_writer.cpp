// The PNG writer: every image it writes must decode (through libspng's zlib
// inflate, an independent decoder) to exactly the pixels it was given, and its
// Huffman codes must be complete and within deflate's length limits.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skewt/render/png_writer.hpp"

using wrf::skewt::render::write_png_rgba;
using wrf::skewt::render::png_detail::huffman_lengths;

namespace {

// Decoded RGBA bytes, or an empty vector with a failure recorded.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, std::uint32_t w, std::uint32_t h) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::vector<std::uint8_t> out;
    if (spng_get_ihdr(ctx, &ihdr) == 0) {
        EXPECT_EQ(ihdr.width, w);
        EXPECT_EQ(ihdr.height, h);
        EXPECT_EQ(ihdr.bit_depth, 8);
        EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        std::size_t n = 0;
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
        out.resize(n);
        const int e = spng_decode_image(ctx, out.data(), n, SPNG_FMT_RGBA8, 0);
        EXPECT_EQ(e, 0) << spng_strerror(e);
        if (e) out.clear();
    } else {
        ADD_FAILURE() << "no header";
    }
    spng_ctx_free(ctx);
    return out;
}

struct Image {
    std::string name;
    std::uint32_t w, h;
    std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, int ch, std::mt19937& rng)> px;
};

}  // namespace

TEST(PngWriter, RoundTripsExactly) {
    // Runs of every length around the match limits (3, 258, 259, 260, 516, 517),
    // noise (all literals), flat colour, one-pixel sides and a drawing-like image.
    const std::vector<Image> images = {
        {"one pixel", 1, 1, [](auto, auto, int c, auto&) { return std::uint8_t(40 * c + 7); }},
        {"one column", 1, 700, [](auto, auto y, int c, auto&) { return std::uint8_t((y / 3) * (c + 1)); }},
        {"one row of runs", 9000, 1,
         [](auto x, auto, int, auto&) {
             // Pixel runs whose byte runs are 4 k long, k = 1, 2, ... : every run length class.
             std::uint32_t k = 1, start = 0;
             while (start + k <= x) start += k++;
             return std::uint8_t(k & 1 ? 0 : 200);
         }},
        {"flat", 613, 97, [](auto, auto, int c, auto&) { return std::uint8_t(c == 3 ? 255 : 250); }},
        {"noise", 64, 48, [](auto, auto, int, auto& rng) { return std::uint8_t(rng()); }},
        {"steps", 260, 130, [](auto x, auto y, int c, auto&) { return std::uint8_t(((x / 65) + (y / 43)) * 60 + c); }},
        {"drawing", 517, 300,
         [](auto x, auto y, int c, auto&) {
             if (c == 3) return std::uint8_t(255);
             if ((x + 2 * y) % 97 < 2 || y % 50 == 0) return std::uint8_t(c == 0 ? 200 : 30);
             if (x > 300 && y > 200) return std::uint8_t(90 + c);
             return std::uint8_t(245);
         }},
    };
    std::mt19937 rng(7);
    for (const auto& im : images) {
        std::vector<std::uint8_t> px(std::size_t(im.w) * im.h * 4);
        for (std::uint32_t y = 0; y < im.h; ++y)
            for (std::uint32_t x = 0; x < im.w; ++x)
                for (int c = 0; c < 4; ++c) px[(std::size_t(y) * im.w + x) * 4 + c] = im.px(x, y, c, rng);
        std::vector<std::uint8_t> png;
        ASSERT_TRUE(write_png_rgba(px.data(), im.w, im.h, png)) << im.name;
        EXPECT_EQ(decode(png, im.w, im.h), px) << im.name;
        if (im.name == "flat") EXPECT_LT(png.size(), 2000u);  // the runs are coded as matches
    }
}

TEST(PngWriter, RefusesSidesThePngFormatCannotHold) {
    const std::uint8_t px[4] = {1, 2, 3, 4};
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {1, 0}, {0x80000000u, 1}, {1, 0x80000000u}}) {
        std::vector<std::uint8_t> out = {9};
        EXPECT_FALSE(write_png_rgba(px, w, h, out)) << w << " x " << h;
        EXPECT_EQ(out, std::vector<std::uint8_t>{9});
    }
}

TEST(PngWriter, HuffmanLengthsAreCompleteAndLimited) {
    auto kraft = [](const std::vector<std::uint8_t>& len, int limit) {
        std::uint64_t sum = 0;
        for (auto l : len)
            if (l) sum += std::uint64_t(1) << (limit - l);
        return sum;
    };
    // Fibonacci counts give an unlimited Huffman tree as deep as it is wide.
    std::vector<std::uint32_t> fib(40);
    fib[0] = fib[1] = 1;
    for (std::size_t k = 2; k < fib.size(); ++k) fib[k] = fib[k - 1] + fib[k - 2];
    struct Case {
        std::vector<std::uint32_t> freq;
        int limit;
    };
    std::vector<std::uint32_t> skew19(19, 0);
    for (int k = 0; k < 19; ++k) skew19[k] = 1u << k;
    std::vector<std::uint32_t> sparse(286, 0);
    sparse[0] = 5, sparse[256] = 1, sparse[285] = 1000000;
    for (const auto& cs : {Case{fib, 15}, Case{skew19, 7}, Case{sparse, 15}, Case{{3, 0, 9}, 15}}) {
        std::vector<std::uint8_t> len(cs.freq.size());
        huffman_lengths(cs.freq.data(), int(cs.freq.size()), cs.limit, len.data());
        for (std::size_t s = 0; s < len.size(); ++s) {
            EXPECT_EQ(len[s] == 0, cs.freq[s] == 0) << s;
            EXPECT_LE(len[s], cs.limit);
        }
        EXPECT_EQ(kraft(len, cs.limit), std::uint64_t(1) << cs.limit);
    }
    // One used symbol: a single one-bit code.
    std::vector<std::uint32_t> one = {0, 0, 4};
    std::vector<std::uint8_t> len(3);
    huffman_lengths(one.data(), 3, 15, len.data());
    EXPECT_EQ(len, (std::vector<std::uint8_t>{0, 0, 1}));
}
