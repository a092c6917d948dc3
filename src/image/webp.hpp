#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Decodes a still WebP (lossy or lossless) to RGB, or RGBA when it has alpha.
ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes);

// Lossless (VP8L) 8-bit RGBA in a plain RIFF container, without metadata chunks.
ImageResult<std::vector<std::uint8_t>> encode_webp(const Image& rgba);

} // namespace orrisdune::image
