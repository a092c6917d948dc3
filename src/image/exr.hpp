#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// OpenEXR through its RGBA interface: the data window as 32-bit float RGBA
// (luminance files are expanded to grey), no tone mapping.
ImageResult<Image> decode_exr(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
