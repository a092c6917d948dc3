#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// The PNM family: P1 to P6 (plain and raw PBM, PGM, PPM) and P7 (PAM), 8 or 16 bits.
ImageResult<Image> decode_netpbm(std::span<const std::uint8_t> bytes);

} // namespace orrisdune::image
