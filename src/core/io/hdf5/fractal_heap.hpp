// Fractal heaps: where dense groups keep link messages and dense attribute
// storage keeps attribute messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/heaps.hpp"

namespace wrf::h5 {

class FractalHeap {
public:
    static Result<FractalHeap> open(const FileView& f, std::uint64_t addr);

    // The bytes of the object named by a heap ID.
    Result<Span> object(const std::uint8_t* id, std::size_t id_len) const;
    std::uint16_t id_length() const { return id_len_; }

private:
    Result<Span> managed(std::uint64_t off, std::uint64_t len) const;
    Result<Span> in_direct(std::uint64_t block, std::uint64_t block_size, std::uint64_t rel, std::uint64_t len) const;
    Result<Span> in_indirect(std::uint64_t block, unsigned nrows, std::uint64_t rel, std::uint64_t len,
                             int depth) const;
    Result<Span> huge(const std::uint8_t* id, std::size_t id_len) const;
    // Checks a direct block's checksum once.
    Status verify_direct(std::uint64_t block, std::uint64_t block_size, std::uint64_t sum_at) const;

    struct Verified {
        std::mutex mu;
        std::unordered_set<std::uint64_t> blocks;
    };
    std::shared_ptr<Verified> verified_ = std::make_shared<Verified>();

    const FileView* f_ = nullptr;
    std::uint64_t addr_ = 0;
    std::uint16_t id_len_ = 0;
    std::uint16_t filter_len_ = 0;
    std::uint8_t flags_ = 0;
    std::uint32_t max_man_size_ = 0;
    std::uint64_t huge_btree_ = kUndef;
    std::uint16_t width_ = 0;
    std::uint64_t start_block_ = 0;
    std::uint64_t max_direct_ = 0;
    std::uint16_t max_heap_bits_ = 0;
    std::uint64_t root_ = kUndef;
    std::uint16_t root_rows_ = 0;
    unsigned off_size_ = 0;
    unsigned len_size_ = 0;
    unsigned max_direct_rows_ = 0;
    std::vector<std::uint64_t> row_size_;  // block size of each row
};

}  // namespace wrf::h5
