#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Decodes the first directory of a TIFF to 8-bit RGBA, whatever its photometric
// interpretation, sample layout or compression.
ImageResult<Image> decode_tiff(std::span<const std::uint8_t> bytes);

// 8-bit RGBA with unassociated alpha, Deflate with the horizontal predictor.
ImageResult<std::vector<std::uint8_t>> encode_tiff(const Image& rgba);

} // namespace orrisdune::image
