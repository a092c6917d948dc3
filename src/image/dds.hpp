#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// DirectDraw Surface, its first picture (the largest level of the first face) as
// 8-bit RGBA: the uncompressed forms (RGB with or without alpha, luminance, alpha
// only, by their bit masks) and the block formats BC1 to BC3 (DXT1 to DXT5).
ImageResult<Image> decode_dds(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
