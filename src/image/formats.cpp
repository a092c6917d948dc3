/*
 * Maps a file extension to the functions that read and write it, through one constant table.
 * Decoders and encoders whose signatures differ from Decoder and Encoder go through small
 * adapters. The table lives as long as the program, so the view from formats() and the pointers
 * from find_format() stay valid.
 */
#include "image/formats.hpp"

#include "image/bmp.hpp"
#include "image/dds.hpp"
#include "image/exr.hpp"
#include "image/farbfeld.hpp"
#include "image/gif.hpp"
#include "image/hdr.hpp"
#include "image/jpeg.hpp"
#include "image/netpbm.hpp"
#include "image/png.hpp"
#include "image/qoi.hpp"
#include "image/tga.hpp"
#include "image/tiff.hpp"
#include "image/webp.hpp"

#include <algorithm>
#include <array>

namespace orrisdune::image {

namespace {

// A decoder that cannot report rows as it goes.
template <ImageResult<Image> (*decode)(std::span<const std::uint8_t>)>
ImageResult<Image> whole(std::span<const std::uint8_t> bytes, RowSink*) {
    // The decoder is a template argument, so each instantiation is a plain function whose address
    // fits Format::decode.
    return decode(bytes);
}

// Only the pixels and the size are passed on, so the picture must already be 8-bit RGBA.
ImageResult<std::vector<std::uint8_t>> jpeg_from_rgba(const Image& rgba) {
    return encode_jpeg_rgbx(rgba.data.data(), rgba.width, rgba.height);
}

ImageResult<std::vector<std::uint8_t>> bmp_from_rgba(const Image& rgba) {
    return encode_bmp(rgba);
}

// The search takes the first match, so an extension belongs here once. An entry with photo set
// needs an encoder, as it is exported in its own format. JPEG entries must name decode_jpeg
// directly: decode_file compares that pointer to decide whether to map the file.
constexpr std::array table{
    Format{"jpg", decode_jpeg, jpeg_from_rgba, true},
    Format{"jpeg", decode_jpeg, jpeg_from_rgba, true},
    Format{"jfif", decode_jpeg, nullptr, false},
    Format{"png", decode_png, encode_png, true},
    Format{"apng", decode_png, nullptr, false},
    Format{"webp", decode_webp, encode_webp, true},
    Format{"tif", decode_tiff, encode_tiff, true},
    Format{"tiff", decode_tiff, encode_tiff, true},
    Format{"bmp", whole<decode_bmp>, bmp_from_rgba, true},
    Format{"ico", whole<decode_ico>, nullptr, false},
    Format{"gif", whole<decode_gif>, nullptr, false},
    Format{"tga", whole<decode_tga>, nullptr, false},
    Format{"dds", whole<decode_dds>, nullptr, false},
    Format{"hdr", whole<decode_hdr>, nullptr, false},
    Format{"pbm", whole<decode_netpbm>, nullptr, false},
    Format{"pgm", whole<decode_netpbm>, nullptr, false},
    Format{"ppm", whole<decode_netpbm>, nullptr, false},
    Format{"pam", whole<decode_netpbm>, nullptr, false},
    Format{"pnm", whole<decode_netpbm>, nullptr, false},
    Format{"ff", whole<decode_farbfeld>, nullptr, false},
    Format{"qoi", whole<decode_qoi>, nullptr, false},
    Format{"exr", whole<decode_exr>, nullptr, false},
};

} // namespace

std::span<const Format> formats() {
    return table;
}

// The match is exact: "JPG" and ".jpg" both give null, so callers lower the case and drop the dot
// first.
const Format* find_format(std::string_view lower_extension) {
    const auto found = std::ranges::find(table, lower_extension, &Format::extension);
    return found == table.end() ? nullptr : &*found;
}

} // namespace orrisdune::image
