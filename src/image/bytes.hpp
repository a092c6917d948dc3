#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// Signature and header readers shared by the small decoders.
namespace orrisdune::image {

inline bool starts_with(std::span<const std::uint8_t> d, std::string_view magic) {
    return d.size() >= magic.size() && std::memcmp(d.data(), magic.data(), magic.size()) == 0;
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

} // namespace orrisdune::image
