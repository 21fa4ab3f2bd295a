// Chunk indexes: every way HDF5 records where a dataset's chunks live
// (version 1 B-tree, single chunk, implicit, fixed array, extensible array,
// version 2 B-tree), each turned into one list of chunk records.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/hdf5/btree_v1.hpp"
#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/messages.hpp"

namespace wrf::h5 {

struct ChunkGeometry {
    std::vector<std::uint64_t> dims;     // current dataset dims
    std::vector<std::uint64_t> maxdims;  // maximum dims (kUnlimited allowed); dims when not stored
    std::vector<std::uint64_t> chunk;    // chunk dims
    std::uint64_t chunk_bytes = 0;       // unfiltered size of one chunk
    bool filtered = false;
};

// Every allocated chunk; records carry element offsets.
Result<std::vector<ChunkRecord>> collect_chunks(const FileView& f, const Layout& l, const ChunkGeometry& g);

}  // namespace wrf::h5
