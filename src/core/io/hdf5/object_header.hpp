// Object headers (versions 1 and 2) and their continuation blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/io/hdf5/format.hpp"

namespace wrf::h5 {

namespace msg {
constexpr std::uint16_t kDataspace = 0x01;
constexpr std::uint16_t kLinkInfo = 0x02;
constexpr std::uint16_t kDatatype = 0x03;
constexpr std::uint16_t kFillOld = 0x04;
constexpr std::uint16_t kFill = 0x05;
constexpr std::uint16_t kLink = 0x06;
constexpr std::uint16_t kLayout = 0x08;
constexpr std::uint16_t kGroupInfo = 0x0A;
constexpr std::uint16_t kFilters = 0x0B;
constexpr std::uint16_t kAttribute = 0x0C;
constexpr std::uint16_t kContinuation = 0x10;
constexpr std::uint16_t kSymbolTable = 0x11;
constexpr std::uint16_t kAttrInfo = 0x15;
}  // namespace msg

// One header message; data points into the mapped file.
struct Message {
    std::uint16_t type = 0;
    std::uint8_t flags = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool shared() const { return flags & 0x02; }
};

struct ObjectHeader {
    std::uint64_t address = 0;
    int version = 0;
    std::vector<Message> messages;  // in file order, continuations resolved
};

// Reads the header at addr with all continuation blocks. Cycles, blocks
// outside the file and messages overrunning their block are errors.
Result<ObjectHeader> read_object_header(const FileView& f, std::uint64_t addr);

}  // namespace wrf::h5
