// Giving freed memory back to the system. The allocator keeps large freed blocks inside its
// heap once its adaptive thresholds have grown past them, so a process that dropped our
// fields would stay at its peak; a trim returns the free pages.
#pragma once

#include <cstddef>

namespace wrf {

// Blocks at least this large are worth a trim when freed.
inline constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

void release_free_memory() noexcept;

}  // namespace wrf
