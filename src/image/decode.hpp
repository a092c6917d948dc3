#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

#include <string_view>

namespace orrisdune::image {

// The extension of the path's file name exactly as written (after the last '.' of
// the last component; none for ".hidden" or a name without a dot).
std::string_view extension_of(std::string_view path);

// ASCII-lowercased copy.
std::string lower_ascii(std::string_view text);

// Whole file into memory; the failure text is the system's, e.g.
// "No such file or directory (os error 2)". A file larger than decode_budget is
// refused before it is read.
ImageResult<std::vector<std::uint8_t>> read_file(std::string_view path);

// Decodes with the decoder the (lower-case) extension selects in formats().
// A sink hears of rows as they are decoded, or takes them one by one, where the
// decoder can tell (JPEG, non-interlaced PNG, plain TIFF strips, WebP).
// A picture whose header declares no pixels is decoded no further and comes back
// as an empty Image (width and height 0); a failed allocation is a failure text.
ImageResult<Image> decode_as(std::string_view extension, std::span<const std::uint8_t> bytes,
                             RowSink* sink = nullptr);

// Opens the file (so that a file that cannot be opened fails with the system's
// text whatever its name), then read_file and decode_as with its extension. A sink
// hears of the file's bytes (hold_file) before the decoder runs.
ImageResult<Image> decode_file(std::string_view path, RowSink* sink = nullptr);

} // namespace orrisdune::image
