#include "prepare.hpp"

#include "image/bmp.hpp"
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/resize.hpp"
#include "image/tiff.hpp"
#include "image/webp.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orrisdune {

namespace {

using image::Image;

enum class Output : std::uint8_t { Jpeg, Png, Webp, Tiff, Bmp };

std::optional<Output> output_for(std::string_view lower_extension) {
    if (lower_extension == "jpg" || lower_extension == "jpeg")
        return Output::Jpeg;
    if (lower_extension == "png")
        return Output::Png;
    if (lower_extension == "webp")
        return Output::Webp;
    if (lower_extension == "tif" || lower_extension == "tiff")
        return Output::Tiff;
    if (lower_extension == "bmp")
        return Output::Bmp;
    return std::nullopt;
}

std::uint32_t scaled_side(std::uint32_t side, double r) {
    // std::round rounds halves away from zero.
    const double v = std::round(static_cast<double>(side) * r);
    return v < 1.0 ? 1u : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

image::ImageResult<std::vector<std::uint8_t>> encode(Output output, const Image& rgba) {
    switch (output) {
    case Output::Jpeg: {
        const auto rgb = image::rgba_to_rgb(rgba);
        return image::encode_jpeg(rgb.data(), rgba.width, rgba.height);
    }
    case Output::Png:
        return image::encode_png(rgba);
    case Output::Webp:
        return image::encode_webp(rgba);
    case Output::Tiff:
        return image::encode_tiff(rgba);
    case Output::Bmp:
        return image::encode_bmp(rgba);
    }
    return tl::unexpected(std::string("unknown output format"));
}

// Starts the resize as soon as the decoder knows the size, so that scaling runs
// while the rest of the photo is still being decoded.
class ScaleWhileDecoding final : public image::RowSink {
public:
    explicit ScaleWhileDecoding(std::uint32_t max_dimension)
        : max_dimension_(max_dimension) {}

    void rows_ready(const Image& partial, std::uint32_t rows) override {
        if (!started_) {
            started_ = true;
            const auto size = fitted_size(partial.width, partial.height, max_dimension_);
            if (size.width != partial.width || size.height != partial.height)
                resize_.emplace(partial, size.width, size.height);
        }
        if (resize_)
            resize_->rows_ready(rows);
    }
    void abandon() override {
        if (resize_)
            resize_->abandon();
        resize_.reset();
    }
    bool active() const { return resize_.has_value(); }
    image::ImageResult<Image> finish() { return resize_->finish(); }

private:
    std::uint32_t max_dimension_;
    bool started_ = false;
    std::optional<image::StreamingResize> resize_;
};

} // namespace

image::Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension) {
    if (max_dimension == 0 || std::max(width, height) <= max_dimension)
        return {width, height};
    const double d = max_dimension;
    const double r = std::min(d / width, d / height);
    return {scaled_side(width, r), scaled_side(height, r)};
}

Result<std::vector<std::uint8_t>> process_and_encode(std::string_view path,
                                                     const WatermarkPreset& preset) {
    const std::string path_text(path);
    const auto decode_failed = [&](std::string detail) {
        return AppError::image_decode_failed(path_text, std::move(detail));
    };
    ScaleWhileDecoding early(preset.max_dimension);
    ORRISDUNE_TRY(decoded, image::decode_file(path, &early).map_error(decode_failed));
    Image picture = std::move(*decoded);

    const auto size = fitted_size(picture.width, picture.height, preset.max_dimension);
    if (early.active()) {
        ORRISDUNE_TRY(scaled, early.finish().map_error(decode_failed));
        picture = std::move(*scaled);
    } else if (size.width != picture.width || size.height != picture.height) {
        ORRISDUNE_TRY(
            scaled,
            image::resize_lanczos3(picture, size.width, size.height).map_error(decode_failed));
        picture = std::move(*scaled);
    }

    ORRISDUNE_TRY(watermarked, apply_watermark(picture, preset));
    picture = Image{};

    const std::string_view extension = image::extension_of(path);
    const auto output = output_for(image::lower_ascii(extension));
    if (!output)
        return tl::unexpected(AppError::image_encode_failed(
            path_text, "unsupported extension: " +
                           (is_valid_utf8(extension) ? std::string(extension) : std::string())));
    auto bytes = encode(*output, *watermarked);
    if (!bytes)
        return tl::unexpected(AppError::image_encode_failed(path_text, bytes.error()));
    return std::move(*bytes);
}

} // namespace orrisdune
