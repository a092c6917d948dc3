#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

namespace orrisdune::image {

// Decodes a still WebP (lossy or lossless) to RGB, or RGBA when it has alpha. A
// sink that takes the rows gets them as the decoder completes them.
ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes, RowSink* sink = nullptr);

// Lossless (VP8L) 8-bit RGBA in a plain RIFF container, without metadata chunks.
ImageResult<std::vector<std::uint8_t>> encode_webp(const Image& rgba);

} // namespace orrisdune::image
