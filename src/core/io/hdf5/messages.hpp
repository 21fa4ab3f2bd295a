// Parsers of the header messages the reader uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/object_header.hpp"

namespace wrf::h5 {

struct Dataspace {
    std::vector<std::uint64_t> dims;
    std::vector<std::uint64_t> maxdims;  // empty when not stored; kUnlimited marks unlimited
    bool null = false;                   // a null dataspace holds no elements
    bool overflow = false;               // element count does not fit 64 bits
    std::uint64_t count() const;
};
Result<Dataspace> parse_dataspace(const std::uint8_t* p, std::size_t n);

// Parses a datatype; `used` receives the bytes the description takes.
Result<ElemType> parse_datatype(const std::uint8_t* p, std::size_t n, std::size_t* used = nullptr);

enum class LayoutClass : std::uint8_t { Compact, Contiguous, Chunked };
enum class ChunkIndexType : std::uint8_t {
    BTreeV1 = 0, SingleChunk = 1, Implicit = 2, FixedArray = 3, ExtensibleArray = 4, BTreeV2 = 5
};

struct Layout {
    int version = 0;
    LayoutClass cls = LayoutClass::Contiguous;
    std::uint64_t address = kUndef;  // contiguous data, chunk index, or single chunk
    std::uint64_t size = 0;          // contiguous size
    const std::uint8_t* compact = nullptr;
    std::size_t compact_size = 0;
    // Chunked
    std::vector<std::uint64_t> chunk;  // chunk dims, one per dataset dimension
    std::uint32_t chunk_elem_size = 0;
    ChunkIndexType index = ChunkIndexType::BTreeV1;
    std::uint8_t flags = 0;
    std::uint64_t single_filtered_size = 0;  // single chunk with filters
    std::uint32_t single_filter_mask = 0;
    std::uint8_t fa_page_bits = 0;
    std::uint8_t ea_max_bits = 0, ea_idx_elmts = 0, ea_min_ptrs = 0, ea_min_elmts = 0, ea_page_bits = 0;
};
Result<Layout> parse_layout(const std::uint8_t* p, std::size_t n);

struct Filter {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;
    std::vector<std::uint32_t> params;
};
Result<std::vector<Filter>> parse_filters(const std::uint8_t* p, std::size_t n);

// Fill value bytes, or nullopt when the message defines none.
Result<std::optional<std::vector<std::uint8_t>>> parse_fill(const Message& m);

struct Link {
    std::string name;
    bool hard = false;
    std::uint64_t address = kUndef;
};
Result<Link> parse_link(const std::uint8_t* p, std::size_t n);

// Link info and attribute info: where dense storage lives.
struct DenseInfo {
    std::uint64_t heap = kUndef;
    std::uint64_t name_index = kUndef;
};
Result<DenseInfo> parse_link_info(const std::uint8_t* p, std::size_t n);
Result<DenseInfo> parse_attr_info(const std::uint8_t* p, std::size_t n);

struct Attribute {
    std::string name;
    std::optional<ElemType> type;  // nullopt when the datatype is not understood
    Dataspace space;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
Result<Attribute> parse_attribute(const std::uint8_t* p, std::size_t n);

struct SymbolTable {
    std::uint64_t btree = kUndef;
    std::uint64_t heap = kUndef;
};
Result<SymbolTable> parse_symbol_table(const std::uint8_t* p, std::size_t n);

// UTF-8 text with invalid sequences replaced and trailing NULs removed.
std::string decode_text(const std::uint8_t* p, std::size_t n);

}  // namespace wrf::h5
