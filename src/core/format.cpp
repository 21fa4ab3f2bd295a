/*
 * Formats doubles and shapes as text for messages and keys.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace wrf {

// NaN and the infinities are spelled out first. to_chars in fixed form with no precision gives the
// shortest digits that read back to the same value, and the buffer fits the widest fixed-form
// double.
std::string fmt_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    return s;
}

std::string fmt_shape(const std::vector<std::size_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    s += "]";
    return s;
}

// Unlike fmt_f64, this rounds to a set number of digits: fmt_fixed(3.14159, 2) gives "3.14".
std::string fmt_fixed(double v, int digits) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace wrf
