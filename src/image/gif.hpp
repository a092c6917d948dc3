#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// The first frame of a GIF, as RGBA.
ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
