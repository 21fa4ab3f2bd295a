// Read-only memory map of a whole regular file. The descriptor stays open so that
// reads can first check that the file still has the bytes that were mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace wrf {

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

class MappedFile {
public:
    // Errors carry the operating system's text.
    static Result<MappedFile> open(const std::string& path);

    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept { *this = std::move(o); }
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // True when [off, off + len) lies inside the file, without overflow.
    bool contains(std::uint64_t off, std::uint64_t len) const {
        return off <= size_ && len <= size_ - off;
    }
    // An error when the file has shrunk since it was mapped: touching the lost pages
    // would raise SIGBUS. Call before reading mapped bytes.
    Status check_intact() const;
    // Hint that a range is about to be read sequentially.
    void will_need(std::uint64_t off, std::uint64_t len) const;
    // The range has been read: its pages leave the process (the page cache keeps them), so a
    // converted slab is not held twice, once as file pages and once as values.
    void done_with(std::uint64_t off, std::uint64_t len) const;

    // Copies [off, off + len) into dst through the descriptor rather than the map: a small
    // read this way maps no file pages into the process (a fault maps its neighbours too).
    Status copy_out(std::uint64_t off, std::uint64_t len, std::uint8_t* dst) const;

private:
    void close_fd();

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

// Opens path read-only without blocking (a FIFO would wait for a writer) and refuses
// anything but a regular file; returns the descriptor.
Result<int> open_regular(const std::string& path);

}  // namespace wrf
