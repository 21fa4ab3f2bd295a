/*
 * Embeds two font files in the program's read-only data at assembly time and returns each as a
 * byte span; each file sits between a begin and an end label, and its length is the distance
 * between them.
 */
#include "assets/embedded_fonts.hpp"

// .incbin keeps the font bytes out of the compiler's front end; the paths come
// from CMake (WRF_FONT_REGULAR_PATH, WRF_FONT_SEMIBOLD_PATH).
#define WRF_STR2(x) #x
// Two levels so the path macro expands before it becomes a string literal.
#define WRF_STR(x) WRF_STR2(x)

// Hidden global labels link to the extern arrays below without being exported; .previous returns
// to the prior section.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global wrf_font_regular_begin\n"
    ".hidden wrf_font_regular_begin\n"
    "wrf_font_regular_begin:\n"
    ".incbin \"" WRF_STR(WRF_FONT_REGULAR_PATH) "\"\n"
    ".global wrf_font_regular_end\n"
    ".hidden wrf_font_regular_end\n"
    "wrf_font_regular_end:\n"
    ".balign 16\n"
    ".global wrf_font_semibold_begin\n"
    ".hidden wrf_font_semibold_begin\n"
    "wrf_font_semibold_begin:\n"
    ".incbin \"" WRF_STR(WRF_FONT_SEMIBOLD_PATH) "\"\n"
    ".global wrf_font_semibold_end\n"
    ".hidden wrf_font_semibold_end\n"
    "wrf_font_semibold_end:\n"
    ".previous\n");

extern "C" const std::uint8_t wrf_font_regular_begin[], wrf_font_regular_end[];
extern "C" const std::uint8_t wrf_font_semibold_begin[], wrf_font_semibold_end[];

namespace wrf::assets {

std::span<const std::uint8_t> font_regular() {
    return {wrf_font_regular_begin, static_cast<std::size_t>(wrf_font_regular_end - wrf_font_regular_begin)};
}

std::span<const std::uint8_t> font_semibold() {
    return {wrf_font_semibold_begin, static_cast<std::size_t>(wrf_font_semibold_end - wrf_font_semibold_begin)};
}

}  // namespace wrf::assets
