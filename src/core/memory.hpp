// Giving freed memory back to the system. Large freed blocks stay in the module's small pool
// (src/core/alloc.cpp) or inside the allocator's heap once its adaptive thresholds have grown
// past them; these calls return them.
#pragma once

#include <cstddef>
#include <vector>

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

// Keeps v, a result of 4 MiB or more that the caller dropped, whole while a file is open (the
// one kept before goes to the system) and leaves v empty; false, v untouched, otherwise.
bool keep_dropped_result(std::vector<double>& v) noexcept;
// n doubles for a pass that writes every one of them: the vector keep_dropped_result kept when
// it fits n, its old values left in place (no zero pass, memory already mapped), else n zeros.
std::vector<double> unset_doubles(std::size_t n);
// The same without the zeroed fallback: true when out (replaced) now holds the kept vector
// sized n; false, out untouched, when none fits.
bool take_unset_doubles(std::size_t n, std::vector<double>& out) noexcept;

// Open files, counted by the file maps: the last dropped result is kept only while one is open.
void file_opened() noexcept;
void file_closed() noexcept;

}  // namespace wrf
