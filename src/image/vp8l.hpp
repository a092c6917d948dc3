#pragma once

#include "image/image.hpp"

#include <cstdint>
#include <vector>

namespace orrisdune::image {

// The lossless bitstream stores width and height minus one in 14 bits each.
inline constexpr std::uint32_t vp8l_max_dimension = 16384;

// Appends the lossless WebP bitstream (RFC 9649, section 3: the payload of a VP8L
// chunk) of an 8-bit RGBA picture to `out`. Every byte comes back on decoding,
// the colour under fully transparent pixels too. The picture is held once more as
// transformed pixels while it is coded; beside that and `out`, which grows once,
// only a row per strip of 16 rows and two small pictures of block parameters.
ImageResult<void> append_vp8l(const Image& rgba, std::vector<std::uint8_t>& out);

} // namespace orrisdune::image
