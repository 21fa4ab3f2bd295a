// Giving freed memory back to the system. Large freed blocks stay in the module's small pool
// (src/core/alloc.cpp) or inside the allocator's heap once its adaptive thresholds have grown
// past them; these calls return them.
#pragma once

#include <cstddef>

namespace wrf {

// Blocks at least this large are worth a trim when freed.
inline constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

// Empties the pool and trims the heap: when a file closes.
void release_free_memory() noexcept;
// Trims the heap only: when a result the caller dropped is freed.
void trim_free_memory() noexcept;

// While one lives, blocks freed on this thread skip the pool: buffers handed to the caller
// go back to the system when the caller drops them.
class ReturnToSystem {
public:
    ReturnToSystem() noexcept;
    ~ReturnToSystem();
    ReturnToSystem(const ReturnToSystem&) = delete;
    ReturnToSystem& operator=(const ReturnToSystem&) = delete;

private:
    bool was_;
};

}  // namespace wrf
