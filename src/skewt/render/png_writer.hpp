// A fast PNG writer for the renderers' 8-bit RGBA images.
//
// The images are drawings: flat panels crossed by lines and text. Every row
// after the first is filtered "Up", which leaves runs of zero bytes wherever a
// row repeats the one above; those runs, and stretches that repeat the pixel
// before, are coded as deflate matches at distance one and four under one
// dynamic Huffman code per image. That is several times faster than zlib's
// fastest level (which looks for matches at every distance) for a file of
// similar size, and any PNG reader reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wrf::skewt::render {

// The PNG file of a width x height image of row-major RGBA pixels (4 bytes
// each, no row padding). False, with `out` untouched, when a side is zero or
// above the format's 2^31 - 1.
bool write_png_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out);

namespace png_detail {
// Code lengths of a Huffman code for `n` symbols of the given frequencies, no
// length above `limit`; unused symbols get 0. With two or more used symbols the
// code is complete (Kraft sum exactly 1). Needs 2^limit >= the used symbols.
void huffman_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* len);
}  // namespace png_detail

}  // namespace wrf::skewt::render
