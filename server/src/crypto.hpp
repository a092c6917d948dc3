#pragma once

#include <string>
#include <string_view>

#include "db.hpp"

namespace gallery {

// `bytes` bytes from the operating system's generator, as unpadded base64url text.
Outcome<std::string> random_token(std::size_t bytes);
// The same, as lowercase hexadecimal (identifiers that also become file names).
Outcome<std::string> random_hex(std::size_t bytes);

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace gallery
