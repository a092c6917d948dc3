#include "image/hdr.hpp"

#include "image/bytes.hpp"
#include "image/stb.hpp"

namespace orrisdune::image {

ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "#?RADIANCE\n") && !starts_with(bytes, "#?RGBE\n"))
        return tl::unexpected(std::string("HDR: not a Radiance file"));
    return stb_decode(bytes, "HDR", true, 16);
}

} // namespace orrisdune::image
