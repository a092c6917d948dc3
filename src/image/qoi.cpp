#include "image/qoi.hpp"
#include "try.hpp"

#include "image/bytes.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace orrisdune::image {

ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t end_marker[] = {0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes.size() < 14 + sizeof end_marker || !starts_with(bytes, "qoif"))
        return tl::unexpected(std::string("QOI: not a QOI file"));
    const std::uint32_t w = be32(bytes.data() + 4);
    const std::uint32_t h = be32(bytes.data() + 8);
    const unsigned channels = bytes[12];
    if (channels != 3 && channels != 4)
        return tl::unexpected(std::string("QOI: invalid channel count"));
    ORRISDUNE_TRY(fits, check_budget(w, h, PixelFormat{static_cast<std::uint8_t>(channels)}));
    // Every operation is at least a byte and paints at most 62 pixels.
    const std::uint64_t ops = bytes.size() - 14 - sizeof end_marker;
    if (ops * 62 < std::uint64_t{w} * h)
        return tl::unexpected(std::string("QOI: truncated pixel data"));
    // The decoder repeats the last pixel past the end of its data; a file cut short
    // shows by its missing end marker.
    if (std::memcmp(bytes.data() + bytes.size() - sizeof end_marker, end_marker,
                    sizeof end_marker) != 0)
        return tl::unexpected(std::string("QOI: truncated file"));
    qoi_desc desc{};
    std::unique_ptr<void, decltype(&std::free)> pixels(
        qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0), &std::free);
    if (!pixels)
        return tl::unexpected(std::string("QOI: invalid file"));
    auto out = allocate(desc.width, desc.height, PixelFormat{desc.channels, SampleType::U8});
    if (!out)
        return out;
    std::memcpy(out->data.data(), pixels.get(), out->data.size());
    return out;
}

} // namespace orrisdune::image
