#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Radiance RGBE, as 32-bit float RGB.
ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
