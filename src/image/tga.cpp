#include "image/tga.hpp"

#include "image/bytes.hpp"
#include "image/stb.hpp"

namespace orrisdune::image {

ImageResult<Image> decode_tga(std::span<const std::uint8_t> bytes) {
    // Targa has no signature: refuse what the other stb loaders would take.
    if (starts_with(bytes, "GIF8") || starts_with(bytes, "#?"))
        return tl::unexpected(std::string("TGA: not a Targa file"));
    return stb_decode(bytes, "TGA", false, 4);
}

} // namespace orrisdune::image
