// The superblock: where the root group lives.
#pragma once

#include <cstdint>

#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/messages.hpp"

namespace wrf::h5 {

struct Superblock {
    int version = 0;
    std::uint64_t root = kUndef;  // root group object header
    bool has_scratch = false;     // versions 0/1: the root entry caches the symbol table
    SymbolTable scratch;
};

Result<Superblock> read_superblock(const FileView& f);

}  // namespace wrf::h5
