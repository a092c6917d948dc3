#pragma once

#include <cstdint>
#include <span>

namespace orrisdune::image {

// The watermark font (DejaVu Sans Bold 2.37), built into the program.
std::span<const std::uint8_t> watermark_font();

} // namespace orrisdune::image
