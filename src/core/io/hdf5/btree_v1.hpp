// Version 1 B-trees: group nodes (type 0) and raw-data chunk nodes (type 1).
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/hdf5/format.hpp"

namespace wrf::h5 {

// One stored chunk: element offsets of its first element, file address,
// stored size and the mask of filters skipped for it.
struct ChunkRecord {
    std::vector<std::uint64_t> offset;
    std::uint64_t address = kUndef;
    std::uint64_t size = 0;
    std::uint32_t filter_mask = 0;
};

// Addresses of the symbol nodes ("SNOD") of an old-style group.
Result<std::vector<std::uint64_t>> btree_v1_group_nodes(const FileView& f, std::uint64_t root);

// Chunk records of a chunked dataset of the given rank.
Result<std::vector<ChunkRecord>> btree_v1_chunks(const FileView& f, std::uint64_t root, unsigned rank);

}  // namespace wrf::h5
