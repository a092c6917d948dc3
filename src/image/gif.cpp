#include "image/gif.hpp"

#include "image/bytes.hpp"
#include "image/stb.hpp"

namespace orrisdune::image {

ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "GIF87a") && !starts_with(bytes, "GIF89a"))
        return tl::unexpected(std::string("GIF: not a GIF file"));
    // The frame, its background and its history: nine bytes a pixel in all.
    return stb_decode(bytes, "GIF", false, 9);
}

} // namespace orrisdune::image
