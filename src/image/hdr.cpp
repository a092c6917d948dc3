#include "image/hdr.hpp"

#include "image/bytes.hpp"
#include "image/stb.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace orrisdune::image {

namespace {

// The least the scanlines of a width x height picture can take: flat pixels are
// four bytes, and a run-length scanline (widths 8 to 32767) a four-byte start plus,
// for each of its four channels, at least two bytes per 127 samples.
std::uint64_t least_data(std::uint64_t width, std::uint64_t height) {
    std::uint64_t row = 4 * width;
    if (width >= 8 && width < 32768)
        row = std::min(row, 4 + 8 * ((width + 126) / 127));
    return row * height;
}

// The header ends with an empty line and the resolution line; the size the
// loader would find there is held against the data that follows.
ImageResult<void> check_data(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto blank = text.find("\n\n");
    if (blank == std::string_view::npos)
        return tl::unexpected(std::string("HDR: truncated header"));
    const auto line_end = text.find('\n', blank + 2);
    if (line_end == std::string_view::npos)
        return tl::unexpected(std::string("HDR: truncated header"));
    const std::string line(text.substr(blank + 2, line_end - blank - 2));
    long long height = -1, width = -1;
    char tail = 0;
    if (std::sscanf(line.c_str(), "-Y %lld +X %lld%c", &height, &width, &tail) < 2)
        return tl::unexpected(std::string("HDR: unsupported resolution line"));
    if (width == 0 || height == 0)
        return tl::unexpected(std::string(no_pixels));
    if (width < 0 || height < 0)
        return tl::unexpected(std::string("HDR: invalid dimensions"));
    if (bytes.size() - (line_end + 1) <
        least_data(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return tl::unexpected(std::string("HDR: truncated pixel data"));
    return {};
}

} // namespace

ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "#?RADIANCE\n") && !starts_with(bytes, "#?RGBE\n"))
        return tl::unexpected(std::string("HDR: not a Radiance file"));
    if (auto ok = check_data(bytes); !ok)
        return tl::unexpected(ok.error());
    return stb_decode(bytes, "HDR", true, 16);
}

} // namespace orrisdune::image
