#pragma once

#include "image/image.hpp"

namespace orrisdune::image {

// A rectangle of the resized picture, in its own coordinates.
struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Lanczos3 (radius 3, widened by the reduction factor when shrinking), separable,
// each channel on its own, without premultiplied alpha; any working pixel format,
// which the result keeps. Returns only `region` of the picture of size
// width x height, so an enlargement far beyond the photo costs only what is seen.
ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height,
                                   Region region);

inline ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width,
                                          std::uint32_t height) {
    return resize_lanczos3(source, width, height, Region{0, 0, width, height});
}

} // namespace orrisdune::image
