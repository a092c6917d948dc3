#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// farbfeld, as 16-bit RGBA.
ImageResult<Image> decode_farbfeld(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
