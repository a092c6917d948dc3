#pragma once

#include <bit>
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

inline std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// One colour channel given by a bit mask (BMP bit fields, DDS pixel formats):
// where its bits sit and how to widen them to 8 bits.
struct BitMask {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit BitMask(std::uint32_t m = 0)
        : mask(m)
        , shift(m ? std::countr_zero(m) : 0)
        , bits(std::popcount(m)) {}
    // The channel of pixel value v; `none` when the mask is empty.
    std::uint8_t operator()(std::uint32_t v, std::uint8_t none = 0) const {
        if (!bits)
            return none;
        const std::uint32_t x = (v & mask) >> shift;
        if (bits >= 8)
            return static_cast<std::uint8_t>(x >> (bits - 8));
        const std::uint32_t max = (1u << bits) - 1;
        return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
    }
};

} // namespace orrisdune::image
