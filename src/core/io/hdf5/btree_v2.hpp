// Version 2 B-trees: enumeration of all records in key order.
#pragma once

#include <cstdint>
#include <functional>

#include "core/io/hdf5/format.hpp"

namespace wrf::h5 {

struct BTreeV2Header {
    std::uint8_t type = 0;
    std::uint32_t node_size = 0;
    std::uint16_t record_size = 0;
    std::uint16_t depth = 0;
    std::uint64_t root = kUndef;
    std::uint16_t root_records = 0;
    std::uint64_t total_records = 0;
};
Result<BTreeV2Header> read_btree_v2_header(const FileView& f, std::uint64_t addr);

// Calls visit(record bytes) for every record; an error from visit ends the walk.
Status enumerate_btree_v2(const FileView& f, const BTreeV2Header& h,
                          const std::function<Status(const std::uint8_t*)>& visit);

}  // namespace wrf::h5
