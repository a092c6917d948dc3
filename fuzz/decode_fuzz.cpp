// Input: one byte choosing the decoder, then the file's bytes. Every decoder must
// answer an image or an error for any bytes; a decoded image is also converted and
// resized, which walks every pixel it claims to have, and the resized copy turned
// into sRGB through the colour profile the file carries, as a preparation does.
#include "fuzz.hpp"

#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/jpeg_rows.hpp"
#include "image/resize.hpp"

namespace {

constexpr std::string_view extensions[] = {"jpg", "png", "webp", "tif", "bmp", "ico",
                                           "gif", "tga", "hdr",  "pbm", "pgm", "ppm",
                                           "pam", "pnm", "ff",   "qoi", "exr", "dds"};

} // namespace

std::size_t orrisdune_fuzz_variants() {
    return std::size(extensions);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orrisdune::image;
    // Colour JPEGs go through the decode on the helper threads (and, where it cannot
    // follow a file, through libjpeg after it) whatever the machine.
    static const bool on_helpers = (JpegRows::need_helpers(0), true);
    (void)on_helpers;
    if (size < 1)
        return 0;
    const auto extension = extensions[data[0] % std::size(extensions)];
    auto img = decode_as(extension, {data + 1, size - 1});
    if (!img || img->width == 0 || img->height == 0)
        return 0;
    const Image rgba = to_rgba8(*img);
    auto small = resize_lanczos3(*img, std::max(1u, img->width / 3), std::max(1u, img->height / 3));
    if (small)
        convert_to_srgb(*small, img->icc_profile);
    return rgba.data.empty() ? 1 : 0;
}
