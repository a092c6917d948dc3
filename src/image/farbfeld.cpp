/*
 * Checks the 16-byte header, the memory budget and the payload length in that order, so that the
 * final loop can turn big-endian samples into host order without testing bounds.
 */
#include "image/farbfeld.hpp"
#include "try.hpp"

#include "image/bytes.hpp"

namespace orrisdune::image {

ImageResult<Image> decode_farbfeld(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16 || !starts_with(bytes, "farbfeld"))
        return tl::unexpected(std::string("farbfeld: not a farbfeld file"));
    const std::uint32_t w = be32(bytes.data() + 8);
    const std::uint32_t h = be32(bytes.data() + 12);
    ORRISDUNE_TRY(fits, check_budget(w, h, PixelFormat{4, SampleType::U16}));
    // Dividing the payload by 8 bytes a pixel avoids a product that could overflow; bytes after
    // the last pixel are ignored.
    if ((bytes.size() - 16) / 8 < std::uint64_t{w} * h)
        return tl::unexpected(std::string("farbfeld: truncated pixel data"));
    auto out = allocate(w, h, PixelFormat{4, SampleType::U16});
    if (!out)
        return out;
    auto* o = reinterpret_cast<std::uint16_t*>(out->data.data());
    const std::size_t n = std::size_t{w} * h * 4;
    for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<std::uint16_t>((bytes[16 + 2 * i] << 8) | bytes[17 + 2 * i]);
    return out;
}

} // namespace orrisdune::image
