/*
 * Prepares a photo as it would be published, shrinks it to the page's limit and packs it into a
 * data URL. preview_watermark chains the steps: render_preview yields pixels, encode_preview picks
 * a file format from their transparency, and base64 makes the bytes fit for text. The first step
 * to fail ends the chain with its error, and no state is kept between calls.
 */
#include "preview.hpp"

#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/resize.hpp"
#include "prepare.hpp"

namespace orrisdune {

namespace {

bool is_opaque(const image::Image& rgba) {
    // Widened before multiplying, so the product is not worked out in 32 bits.
    const std::size_t pixels = std::size_t{rgba.width} * rgba.height;
    for (std::size_t i = 0; i < pixels; ++i)
        if (rgba.data[4 * i + 3] != 255)
            return false;
    return true;
}

} // namespace

nlohmann::ordered_json to_json(const WatermarkPreview& preview) {
    nlohmann::ordered_json out;
    out["width"] = preview.width;
    out["height"] = preview.height;
    out["dataUrl"] = preview.data_url;
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four 6-bit indexes, highest first: 77, 97, 110 give 19, 22, 5, 46,
        // which is "TWFu".
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left, and the missing ones count as zero bits: a lone 77 gives
        // indexes 19 and 16, then padding, so "TQ==".
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<image::Image> render_preview(std::string_view path, const WatermarkPreset& preset,
                                    std::uint32_t max_dimension) {
    ORRISDUNE_TRY(published, prepare_picture(path, preset, DecodeScaling::Allowed));
    // A photo the run could not write is refused here too, with the run's error.
    ORRISDUNE_TRY(format, output_format(path));
    const auto size = fitted_size(published->width, published->height, max_dimension);
    // A picture that already fits is handed on without resampling.
    if (size == image::Size{published->width, published->height})
        return std::move(*published);
    return image::resize_lanczos3(*published, size.width, size.height)
        .map_error([&](std::string detail) {
            return AppError::image_decode_failed(std::string(path), std::move(detail));
        });
}

Result<EncodedPreview> encode_preview(std::string_view path, const image::Image& rgba) {
    // JPEG has no alpha channel, so a single pixel that is not fully opaque selects PNG.
    const bool opaque = is_opaque(rgba);
    auto encoded =
        opaque ? image::encode_jpeg(image::rgba_to_rgb(rgba).data(), rgba.width, rgba.height)
               : image::encode_png(rgba);
    if (!encoded)
        return tl::unexpected(AppError::image_encode_failed(std::string(path), encoded.error()));
    return EncodedPreview{opaque ? "image/jpeg" : "image/png", std::move(*encoded)};
}

Result<WatermarkPreview> preview_watermark(std::string_view path, const WatermarkPreset& preset,
                                           std::uint32_t max_dimension) {
    ORRISDUNE_TRY(picture, render_preview(path, preset, max_dimension));
    ORRISDUNE_TRY(encoded, encode_preview(path, *picture));
    WatermarkPreview preview{picture->width, picture->height, "data:"};
    preview.data_url.append(encoded->mime_type).append(";base64,").append(base64(encoded->bytes));
    return preview;
}

} // namespace orrisdune
