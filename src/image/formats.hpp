#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace orrisdune::image {

// Decodes a whole file held in memory. A sink hears of rows as they are decoded,
// where the decoder can tell (JPEG); the others ignore it.
using Decoder = ImageResult<Image> (*)(std::span<const std::uint8_t> bytes, RowSink* sink);

// Encodes an 8-bit RGBA picture into a whole file.
using Encoder = ImageResult<std::vector<std::uint8_t>> (*)(const Image& rgba);

// What the application does with the files of one extension. The extension alone
// chooses: the contents are never inspected for it.
struct Format {
    std::string_view extension; // lower-case, without the dot
    Decoder decode;
    Encoder encode; // none: read (a logo, an odd input) but never written
    bool photo;     // listed in a folder of photos, and exported in its own format
};

// Every extension that can be read.
std::span<const Format> formats();

// The format of a lower-case extension; none if it cannot be read.
const Format* find_format(std::string_view lower_extension);

} // namespace orrisdune::image
