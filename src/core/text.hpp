// UTF-8 text helpers for user-supplied names and unit strings.
#pragma once

#include <string>
#include <string_view>

namespace wrf {

std::string utf8_lower(std::string_view s);
std::string utf8_upper(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string utf8_trim(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace wrf
