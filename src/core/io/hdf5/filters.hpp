// The filter pipeline applied to stored chunks: deflate, shuffle and
// Fletcher-32 are decoded; any other filter is refused by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/unset_buffer.hpp"
#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/heaps.hpp"
#include "core/io/hdf5/messages.hpp"

namespace wrf::h5 {

namespace filter_id {
constexpr std::uint16_t kDeflate = 1;
constexpr std::uint16_t kShuffle = 2;
constexpr std::uint16_t kFletcher32 = 3;
}  // namespace filter_id

// A readable name for a filter ID ("szip", "zstd", ...).
std::string filter_name(const Filter& f);

// HDF5's Fletcher-32 of a byte range.
std::uint32_t fletcher32(const std::uint8_t* p, std::size_t n);

// Reusable per-thread buffers for decoding: each stage writes all the bytes it passes on, so
// growing them writes no zeros first.
using DecodeBuffer = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;
struct ChunkBuffers {
    DecodeBuffer a, b;
};

// Undoes the pipeline (last filter first) on one stored chunk. The result
// must be exactly `expected` bytes; it points into `bufs` or at `in`.
// With `shuffled` given, a shuffle of 4-byte elements that would be the last step is left
// for the caller to undo as it converts (*shuffled = 4; 0 when every step was done).
Result<Span> decode_chunk(const std::vector<Filter>& pipeline, std::uint32_t mask, const std::uint8_t* in,
                          std::size_t n, std::size_t expected, std::uint64_t where, ChunkBuffers& bufs,
                          std::size_t* shuffled = nullptr);

}  // namespace wrf::h5
