#pragma once

#include <string>
#include <string_view>

namespace orrisdune {

// The bytes as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Equal once ASCII letters are folded to lower case; other bytes compare as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace orrisdune
