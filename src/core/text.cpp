/*
 * Decodes UTF-8 by hand, one code point at a time, and re-encodes whatever each helper maps it to.
 * Case mapping handles ASCII with fixed arithmetic and two code points with fixed expansions, and
 * sends the rest through a lazily created C.UTF-8 locale. Malformed bytes are copied through
 * unchanged, and trimming stops at them as if they were text.
 */
#include "core/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace wrf {

namespace {

// Decodes one code point; invalid bytes come back as themselves with len 1 and ok=false.
struct Cp {
    // The code point, or the raw lead byte when ok is false.
    char32_t c;
    // Bytes consumed; the caller advances by this, so a bad byte moves it on by exactly one and
    // decoding resumes at the next byte.
    std::size_t len;
    bool ok;
};

// Requires i < s.size(). Example: 0xC3 0xA9 gives n = 2, c = 0xC3 & 0x1F = 0x03, then (0x03 << 6)
// | 0x29 = 0xE9, len 2.
Cp decode(std::string_view s, std::size_t i) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    // A lead byte of 0x80..0xBF is a continuation byte, so n = 0 and it is rejected.
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {b0, 1, false};
    // 0x7F >> n keeps the lead byte's payload bits, for example 0x0F when n = 3.
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, n, true};
}

// The byte count follows from the code point's size. For example, 0x307 becomes 0xCC 0x87.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Built once, on first use, and never freed. It is (locale_t)0 when C.UTF-8 cannot be created, and
// the callers then leave non-ASCII code points unchanged.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Bytes that do not decode are copied verbatim, so lengths and positions of bad input survive
// mapping.
template <class Map>
std::string map_case(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Cp cp = decode(s, i);
        if (!cp.ok) {
            out += s[i];
        } else {
            map(cp.c, out);
        }
        i += cp.len;
    }
    return out;
}

// A fixed list that does not depend on any locale.
bool is_space(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lower(std::string_view s) {
    return map_case(s, [](char32_t c, std::string& out) {
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (c == 0x130) {  // capital I with dot: i + combining dot above
            encode('i', out);
            encode(0x307, out);
        } else {
            locale_t l = utf8_locale();
            encode(l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c, out);
        }
    });
}

std::string utf8_upper(std::string_view s) {
    return map_case(s, [](char32_t c, std::string& out) {
        if (c < 0x80) {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        } else if (c == 0xDF) {  // sharp s
            out += "SS";
        } else {
            locale_t l = utf8_locale();
            encode(l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c, out);
        }
    });
}

std::string utf8_trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    // Leading.
    while (begin < end) {
        Cp cp = decode(s, begin);
        if (!cp.ok || !is_space(cp.c)) break;
        begin += cp.len;
    }
    // Trailing: walk forward remembering the end of the last non-space.
    std::size_t last = begin;
    // The walk goes forward because code points are only decoded forward. An undecodable byte
    // counts as non-space and is kept.
    for (std::size_t i = begin; i < end;) {
        Cp cp = decode(s, i);
        i += cp.len;
        if (!cp.ok || !is_space(cp.c)) last = i;
    }
    return std::string(s.substr(begin, last - begin));
}

// Only bytes A..Z change; bytes at or above 0x80 are left alone, so multibyte sequences pass
// through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

}  // namespace wrf
