#pragma once
// The two text faces carried in the program's read-only data (Source Sans 3,
// SIL Open Font License, see assets/fonts/OFL.txt), embedded at build time.
#include <cstddef>
#include <cstdint>
#include <span>

namespace wrf::assets {

std::span<const std::uint8_t> font_regular();   // Source Sans 3 Regular
std::span<const std::uint8_t> font_semibold();  // Source Sans 3 Semibold (the bold weight)

}  // namespace wrf::assets
