#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// Decode-only formats for logos and odd inputs.
ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes); // first frame, RGBA
ImageResult<Image> decode_tga(std::span<const std::uint8_t> bytes);
ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes); // Radiance, float RGB
ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes);
ImageResult<Image> decode_farbfeld(std::span<const std::uint8_t> bytes); // 16-bit RGBA

} // namespace orrisdune::image
