#pragma once

#include "image/image.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orrisdune::image {

// The lossless bitstream stores width and height minus one in 14 bits each.
inline constexpr std::uint32_t vp8l_max_dimension = 16384;

// Appends the lossless WebP bitstream (RFC 9649, section 3: the payload of a VP8L
// chunk) of an 8-bit RGBA picture to `out`. Every byte comes back on decoding,
// the colour under fully transparent pixels too. The picture is held once more as
// transformed pixels while it is coded; nothing else grows with its size but `out`.
ImageResult<void> append_vp8l(const Image& rgba, std::vector<std::uint8_t>& out);

// The lengths of a prefix code for symbols seen `counts` times, none longer than
// `limit` bits: optimal when the optimal code fits, and always complete (the
// decoder refuses any other), except that a single symbol gets length 1 and no
// symbol at all gives no lengths. Empty for more than 280 symbols; 2^limit must exceed the
// number of symbols seen.
std::vector<std::uint8_t> prefix_code_lengths(std::span<const std::uint32_t> counts,
                                              unsigned limit);

} // namespace orrisdune::image
