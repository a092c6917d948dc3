#pragma once

#include "image/image.hpp"

#include <string_view>

namespace orrisdune::image {

// Decodes through stb_image, which picks its loader by content: callers hand it only
// files whose signature matches the format the extension named. `name` starts the
// failure texts; `scratch_per_pixel` is what the loader needs a pixel beyond the
// result, checked against the budget before it runs.
ImageResult<Image> stb_decode(std::span<const std::uint8_t> bytes, std::string_view name,
                              bool floats, std::uint64_t scratch_per_pixel);

} // namespace orrisdune::image
