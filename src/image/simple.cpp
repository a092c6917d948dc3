/*
 * Decodes five small formats into an Image, each through its own entry point that checks the
 * signature before anything else. GIF, Targa and Radiance go on to a shared stb_image helper, QOI
 * goes through its own library, and farbfeld is unpacked here directly. In every path the size
 * claimed by the header is held against the budget before pixel memory is allocated. Library
 * results are copied into an Image and then freed, so no caller has to release a foreign buffer.
 */
#include "image/simple.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace orrisdune::image {

namespace {

struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

// The length is compared first, so that memcmp does not read past an input shorter than the magic;
// such an input simply does not match.
bool starts_with(std::span<const std::uint8_t> d, std::string_view magic) {
    return d.size() >= magic.size() && std::memcmp(d.data(), magic.data(), magic.size()) == 0;
}

// stb_image picks its loader by content; we only hand it files whose signature
// matches the format the extension named.
ImageResult<Image> stb_decode(std::span<const std::uint8_t> bytes, std::string_view name,
                              bool floats, std::uint64_t scratch_per_pixel) {
    // stb_image takes the length as an int, and this is the largest value the cast below can hold.
    if (bytes.size() > 0x7FFFFFFF)
        return tl::unexpected(fmt::format("{}: file too large", name));
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // This reads the header alone, so the size is known and can be refused before the pixels are
    // decoded.
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp))
        return tl::unexpected(fmt::format("{}: {}", name, stbi_failure_reason()));
    // The loaders may widen to four channels whatever the header says.
    const PixelFormat format{4, floats ? SampleType::F32 : SampleType::U8};
    if (auto ok = check_budget(w, h, format); !ok)
        return tl::unexpected(ok.error());
    if (std::uint64_t(w) * std::uint64_t(h) * scratch_per_pixel > decode_budget)
        return tl::unexpected(fmt::format("{}: decoding needs more memory than allowed", name));
    // The decoder reports its own dimensions; they are kept apart from the header's so that the
    // two can be compared.
    int cw = 0, ch = 0, cc = 0;
    // A requested channel count of 0 keeps the channels the loader finds, so cc decides the
    // layout.
    std::unique_ptr<void, StbFree> pixels(
        floats ? static_cast<void*>(stbi_loadf_from_memory(bytes.data(), len, &cw, &ch, &cc, 0))
               : static_cast<void*>(stbi_load_from_memory(bytes.data(), len, &cw, &ch, &cc, 0)));
    if (!pixels)
        return tl::unexpected(fmt::format("{}: {}", name, stbi_failure_reason()));
    // The copy below takes its length from w, h and cc. If the decoded size differed, it could
    // read past the end of the stb buffer.
    if (cw != w || ch != h || cc < 1 || cc > 4)
        return tl::unexpected(fmt::format("{}: inconsistent header", name));
    auto out = allocate(w, h, PixelFormat{static_cast<std::uint8_t>(cc), format.sample});
    if (!out)
        return out;
    std::memcpy(out->data.data(), pixels.get(), out->data.size());
    return out;
}

// Needs four readable bytes at p. The first byte is widened to unsigned before its shift, since as
// an int it could reach the sign bit. Bytes 0, 0, 1, 2 give 258.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

} // namespace

ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "GIF87a") && !starts_with(bytes, "GIF89a"))
        return tl::unexpected(std::string("GIF: not a GIF file"));
    // The frame, its background and its history: nine bytes a pixel in all.
    return stb_decode(bytes, "GIF", false, 9);
}

ImageResult<Image> decode_tga(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "GIF8") || starts_with(bytes, "#?"))
        return tl::unexpected(std::string("TGA: not a Targa file"));
    return stb_decode(bytes, "TGA", false, 4);
}

ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "#?RADIANCE\n") && !starts_with(bytes, "#?RGBE\n"))
        return tl::unexpected(std::string("HDR: not a Radiance file"));
    return stb_decode(bytes, "HDR", true, 16);
}

ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t end_marker[] = {0, 0, 0, 0, 0, 0, 0, 1};
    // Fourteen header bytes and the eight of the marker make 22, which keeps the fixed offsets and
    // the marker comparison below within the input.
    if (bytes.size() < 14 + sizeof end_marker || !starts_with(bytes, "qoif"))
        return tl::unexpected(std::string("QOI: not a QOI file"));
    const std::uint32_t w = be32(bytes.data() + 4);
    const std::uint32_t h = be32(bytes.data() + 8);
    const unsigned channels = bytes[12];
    if (channels != 3 && channels != 4)
        return tl::unexpected(std::string("QOI: invalid channel count"));
    if (auto ok = check_budget(w, h, PixelFormat{static_cast<std::uint8_t>(channels)}); !ok)
        return tl::unexpected(ok.error());
    // The decoder repeats the last pixel past the end of its data; a file cut short
    // shows by its missing end marker.
    if (std::memcmp(bytes.data() + bytes.size() - sizeof end_marker, end_marker,
                    sizeof end_marker) != 0)
        return tl::unexpected(std::string("QOI: truncated file"));
    qoi_desc desc{};
    // The QOI library allocates with malloc by default, hence std::free. The final 0 keeps the
    // channel count stored in the file.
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

ImageResult<Image> decode_farbfeld(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16 || !starts_with(bytes, "farbfeld"))
        return tl::unexpected(std::string("farbfeld: not a farbfeld file"));
    const std::uint32_t w = be32(bytes.data() + 8);
    const std::uint32_t h = be32(bytes.data() + 12);
    if (auto ok = check_budget(w, h, PixelFormat{4, SampleType::U16}); !ok)
        return tl::unexpected(ok.error());
    // Dividing the bytes present avoids multiplying the claimed size by eight. For 2 x 2 pixels a
    // 48-byte file holds (48 - 16) / 8 = 4 and passes, while 47 bytes hold 3 and fail. Extra bytes
    // at the end are ignored.
    if ((bytes.size() - 16) / 8 < std::uint64_t{w} * h)
        return tl::unexpected(std::string("farbfeld: truncated pixel data"));
    auto out = allocate(w, h, PixelFormat{4, SampleType::U16});
    if (!out)
        return out;
    auto* o = reinterpret_cast<std::uint16_t*>(out->data.data());
    const std::size_t n = std::size_t{w} * h * 4;
    // Samples are stored high byte first; joining them by value gives native order on any machine,
    // so 0x12, 0x34 becomes 0x1234.
    for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<std::uint16_t>((bytes[16 + 2 * i] << 8) | bytes[17 + 2 * i]);
    return out;
}

} // namespace orrisdune::image
