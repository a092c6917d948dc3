#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// The Quite OK Image format: RGB or RGBA, 8 bits.
ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
