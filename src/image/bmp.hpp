#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Windows bitmaps: core, info and V2 to V5 headers; 1, 4 and 8 bits with a palette
// (RLE4 and RLE8 too), 16, 24 and 32 bits with or without bit fields. RGB, or RGBA
// when an alpha mask is declared.
ImageResult<Image> decode_bmp(std::span<const std::uint8_t> bytes);

// Windows icons: the largest picture of the directory, PNG or bitmap with its mask.
ImageResult<Image> decode_ico(std::span<const std::uint8_t> bytes);

// 32 bits per pixel, uncompressed, BITMAPV4HEADER with an alpha bit field.
std::vector<std::uint8_t> encode_bmp(const Image& rgba);

} // namespace orrisdune::image
