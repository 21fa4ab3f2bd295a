// Local heaps (old-style group names) and global heap collections
// (variable-length attribute data such as DIMENSION_LIST).
#pragma once

#include <cstdint>

#include "core/io/hdf5/format.hpp"

namespace wrf::h5 {

struct LocalHeap {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};
Result<LocalHeap> read_local_heap(const FileView& f, std::uint64_t addr);

struct Span {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};
// Object `index` of the global heap collection at `collection`.
Result<Span> read_global_heap_object(const FileView& f, std::uint64_t collection, std::uint32_t index);

}  // namespace wrf::h5
