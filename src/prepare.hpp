#pragma once

#include "error.hpp"
#include "image/image.hpp"
#include "watermark.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orrisdune {

// The size a photo of width x height is scaled to before its watermark: inside
// max_dimension squared, proportions kept, never enlarged; 0 means no limit.
image::Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension);

// The web copy of one photo: decoded, scaled to the preset's maxDimension,
// watermarked and encoded again in the format its extension names.
Result<std::vector<std::uint8_t>> process_and_encode(std::string_view path,
                                                     const WatermarkPreset& preset);

} // namespace orrisdune
