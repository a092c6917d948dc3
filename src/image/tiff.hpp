#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

namespace orrisdune::image {

// Decodes the first directory of a TIFF to 8-bit RGBA, whatever its photometric
// interpretation, sample layout or compression. A sink may take the rows of plain
// grey or RGB strips one by one as they are read.
ImageResult<Image> decode_tiff(std::span<const std::uint8_t> bytes, RowSink* sink = nullptr);

// 8-bit RGBA with unassociated alpha, Deflate with the horizontal predictor.
ImageResult<std::vector<std::uint8_t>> encode_tiff(const Image& rgba);

} // namespace orrisdune::image
