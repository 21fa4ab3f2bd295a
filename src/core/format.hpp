// Text forms used in messages and cache keys.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wrf {

// Shortest decimal that reads back to the same value, never with an exponent.
std::string fmt_f64(double v);
// "[3, 40, 99, 99]"
std::string fmt_shape(const std::vector<std::size_t>& shape);
// {:.N}
std::string fmt_fixed(double v, int digits);

}  // namespace wrf
