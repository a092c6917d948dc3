#pragma once

#include "error.hpp"
#include "image/formats.hpp"
#include "image/image.hpp"
#include "watermark.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orrisdune {

// The size a photo of width x height is scaled to before its watermark: inside
// max_dimension squared, proportions kept, never enlarged; 0 means no limit.
image::Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension);

inline constexpr std::uint32_t least_halved_copy = 64;

enum class DecodeScaling : std::uint8_t {
    Off,
    // A JPEG is decoded at the smallest eighth of its size that still covers the
    // published size (libjpeg's scaled IDCT), then resized as usual: much faster,
    // and within a few levels of the exact copy. Where the helper threads decode
    // it, at half its size or the whole instead, whichever is the smallest that
    // covers the published size. For screen previews only.
    Allowed,
    // A JPEG is decoded at 1/2, 1/4 or 1/8 of its size when that still leaves at
    // least twice the published size (see halving_eighths), so the Lanczos3 pass
    // still reduces by 2x or more and the copy stays within 48 dB PSNR of the
    // full-size path on photos. What a publishing run uses. A copy under
    // least_halved_copy pixels on its long side is made from the whole decode:
    // small pictures scaled to a few dozen pixels fall below that.
    Halving,
};

// The scale, in eighths (8, 4, 2 or 1), at which a JPEG of `declared` size is
// decoded for a copy of `target` size under DecodeScaling::Halving: the smallest
// whose output, rounded up as libjpeg rounds it, is still at least twice
// `target` on both sides.
unsigned halving_eighths(image::Size declared, image::Size target);

// The web copy of one photo before it is encoded: decoded, scaled to the preset's
// maxDimension and watermarked, as 8-bit RGBA.
Result<image::Image> prepare_picture(std::string_view path, const WatermarkPreset& preset,
                                     DecodeScaling scaling);

// The format a web copy is written in, chosen by the path's extension;
// imageEncodeFailed when that extension cannot be written.
Result<const image::Format*> output_format(std::string_view path);

// The web copy of one photo: decoded at full size, scaled
// to the preset's maxDimension, watermarked and encoded again in the format its
// extension names.
Result<std::vector<std::uint8_t>> process_and_encode(std::string_view path,
                                                     const WatermarkPreset& preset);

} // namespace orrisdune
