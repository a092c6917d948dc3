#include "image/hdr.hpp"
#include "try.hpp"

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

// Past the end of the data stb's run-length reader reads zeros, which it takes for
// counts of nothing: a file whose scanlines stop short keeps it reading for ever.
// The scanlines are walked here first, as it walks them.
ImageResult<void> check_scanlines(std::span<const std::uint8_t> data, std::uint64_t width,
                                  std::uint64_t height) {
    const auto truncated = [] { return tl::unexpected(std::string("HDR: truncated pixel data")); };
    if (width < 8 || width >= 32768)
        return {}; // flat only, and the size check has seen to that
    std::size_t at = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        if (data.size() - at < 4)
            return truncated();
        if (data[at] != 2 || data[at + 1] != 2 || (data[at + 2] & 0x80)) {
            // Not run-length: the loader starts the picture again from these four
            // bytes and reads every pixel flat.
            if ((data.size() - at) / 4 < width * height)
                return truncated();
            return {};
        }
        at += 4;
        for (int channel = 0; channel < 4; ++channel)
            for (std::uint64_t x = 0; x < width;) {
                if (at >= data.size())
                    return truncated();
                std::uint64_t count = data[at++];
                const bool run = count > 128;
                if (run)
                    count -= 128;
                if (count > width - x)
                    return tl::unexpected(std::string("HDR: bad run-length data"));
                const std::uint64_t stored = run ? 1 : count;
                if (data.size() - at < stored)
                    return truncated();
                at += stored;
                x += count;
            }
    }
    return {};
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
    return check_scanlines(bytes.subspan(line_end + 1), static_cast<std::uint64_t>(width),
                           static_cast<std::uint64_t>(height));
}

} // namespace

ImageResult<Image> decode_hdr(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "#?RADIANCE\n") && !starts_with(bytes, "#?RGBE\n"))
        return tl::unexpected(std::string("HDR: not a Radiance file"));
    ORRISDUNE_TRY(complete, check_data(bytes));
    return stb_decode(bytes, "HDR", true, 16);
}

} // namespace orrisdune::image
