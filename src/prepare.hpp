#pragma once

#include "image/image.hpp"

#include <cstdint>

namespace orrisdune {

// The size a photo of width x height is scaled to before its watermark: inside
// max_dimension squared, proportions kept, never enlarged; 0 means no limit.
image::Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension);

} // namespace orrisdune
