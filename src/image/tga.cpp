#include "image/tga.hpp"
#include "try.hpp"

#include "image/bytes.hpp"
#include "image/stb.hpp"

namespace orrisdune::image {

namespace {

std::uint32_t u16le(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// What the header says the pixel data takes, held against the file's length: the
// loader would otherwise fill whatever is missing with zeros.
ImageResult<void> check_data(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t header = 18;
    if (bytes.size() < header)
        return tl::unexpected(std::string("TGA: truncated header"));
    const std::uint64_t id_length = bytes[0];
    const unsigned map_type = bytes[1];
    const unsigned type = bytes[2];
    const std::uint64_t map_length = u16le(bytes.data() + 5);
    const std::uint64_t map_entry = (bytes[7] + 7u) / 8;
    const std::uint64_t width = u16le(bytes.data() + 12);
    const std::uint64_t height = u16le(bytes.data() + 14);
    const std::uint64_t pixel = (bytes[16] + 7u) / 8;
    if (width == 0 || height == 0)
        return tl::unexpected(std::string(no_pixels));
    const std::uint64_t start = header + id_length + (map_type ? map_length * map_entry : 0);
    if (start > bytes.size())
        return tl::unexpected(std::string("TGA: truncated colour map"));
    const std::uint64_t have = bytes.size() - start;
    const std::uint64_t pixels = width * height;
    const bool rle = type >= 9;
    // A run-length packet is a count byte and at least one pixel, for at most 128
    // pixels.
    const std::uint64_t need = rle ? (pixels + 127) / 128 * (1 + pixel) : pixels * pixel;
    if (have < need)
        return tl::unexpected(std::string("TGA: truncated pixel data"));
    return {};
}

} // namespace

ImageResult<Image> decode_tga(std::span<const std::uint8_t> bytes) {
    // Targa has no signature: refuse what the other stb loaders would take.
    if (starts_with(bytes, "GIF8") || starts_with(bytes, "#?"))
        return tl::unexpected(std::string("TGA: not a Targa file"));
    ORRISDUNE_TRY(complete, check_data(bytes));
    return stb_decode(bytes, "TGA", false, 4);
}

} // namespace orrisdune::image
