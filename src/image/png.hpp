#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

namespace orrisdune::image {

// Decodes a PNG (or the default picture of an APNG) to the nearest working format:
// grey, grey + alpha, RGB or RGBA at 8 or 16 bits; tRNS becomes an alpha channel.
// A sink may take the rows of a non-interlaced file one by one as they are inflated.
ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes, RowSink* sink = nullptr);

// 8-bit RGBA, adaptive filter choice, a fast deflate level, no ancillary chunk.
ImageResult<std::vector<std::uint8_t>> encode_png(const Image& rgba);

} // namespace orrisdune::image
