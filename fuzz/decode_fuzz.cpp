// Input: one byte choosing the decoder (and how a JPEG's scan is read), then the
// file's bytes. Every decoder must answer an image or an error for any bytes; a
// decoded image is also converted and resized, which walks every pixel it claims
// to have, and the resized copy turned into sRGB through the colour profile the
// file carries, as a preparation does.
#include "fuzz.hpp"

#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/jpeg_rows.hpp"
#include "image/resize.hpp"

namespace {

constexpr std::string_view extensions[] = {"jpg", "png", "webp", "tif", "bmp", "ico",
                                           "gif", "tga", "hdr",  "pbm", "pgm", "ppm",
                                           "pam", "pnm", "ff",   "qoi", "exr", "dds"};

// Takes a JPEG's rows at half its size, as a preparation of a large photo asks for
// them, a few rows ahead of the final ones.
struct HalfSize final : orrisdune::image::RowSink {
    orrisdune::image::Image picture;
    orrisdune::image::Size smallest_useful(orrisdune::image::Size declared) override {
        return {(declared.width + 1) / 2, (declared.height + 1) / 2};
    }
    bool take_rows(const orrisdune::image::Image& header) override {
        picture = header;
        picture.data.resize(header.stride() * header.height);
        return true;
    }
    std::uint8_t* row(std::uint32_t y) override { return picture.row(y); }
    std::uint32_t rows_ahead() override { return 40; }
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t) override { return picture.row(y); }
    void rows_ready(const orrisdune::image::Image&, std::uint32_t) override {}
    void abandon() override { picture = {}; }
};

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
    // The scan read once or twice, as the rest of the first byte says.
    JpegRows::choose_reading((data[0] / std::size(extensions)) % 2 != 0 ? JpegRows::Reading::Twice
                                                                        : JpegRows::Reading::Once);
    // A JPEG is also decoded at half size, which takes its own transforms.
    if (extension == "jpg") {
        HalfSize half;
        (void)decode_jpeg({data + 1, size - 1}, &half);
    }
    auto img = decode_as(extension, {data + 1, size - 1});
    if (!img || img->width == 0 || img->height == 0)
        return 0;
    const Image rgba = to_rgba8(*img);
    auto small = resize_lanczos3(*img, std::max(1u, img->width / 3), std::max(1u, img->height / 3));
    if (small)
        convert_to_srgb(*small, img->icc_profile);
    return rgba.data.empty() ? 1 : 0;
}
