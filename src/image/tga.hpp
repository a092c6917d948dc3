#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Truevision Targa, as its header declares it (grey, RGB or RGBA, 8 bits).
ImageResult<Image> decode_tga(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
