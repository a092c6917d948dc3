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

// An Argon2id hash of `password` in libsodium's self-describing text form (salt and costs
// included), for storing.
Outcome<std::string> hash_password(std::string_view password);
// Whether `password` matches a hash made by hash_password; a malformed hash matches nothing.
bool verify_password(std::string_view password, const std::string& hash);

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Unpadded base64url text of raw bytes.
std::string base64url(std::string_view bytes);

} // namespace gallery
