// Group members (symbol tables, compact and dense links) and attributes
// (compact and dense) of an object header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/messages.hpp"
#include "core/io/hdf5/object_header.hpp"

namespace wrf::h5 {

// Hard links of a group, in storage order; soft and external links are left out.
// `scratch` is the old-style symbol table cached in a superblock root entry,
// used when the header itself has none.
Result<std::vector<Link>> read_group_links(const FileView& f, const ObjectHeader& oh,
                                           const SymbolTable* scratch = nullptr);

// All attributes of an object, compact then dense.
Result<std::vector<Attribute>> read_attributes(const FileView& f, const ObjectHeader& oh);

}  // namespace wrf::h5
