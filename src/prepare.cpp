#include "prepare.hpp"
#include "publish.hpp"

#include "image/decode.hpp"
#include "image/formats.hpp"
#include "image/resize.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orrisdune {

namespace {

using image::Image;

std::uint32_t scaled_side(std::uint32_t side, double r) {
    // std::round rounds halves away from zero.
    const double v = std::round(static_cast<double>(side) * r);
    return v < 1.0 ? 1u : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

// A side scaled by m/8 the way libjpeg's scaled IDCT sizes its output.
std::uint32_t eighths_of(std::uint32_t side, unsigned m) {
    return static_cast<std::uint32_t>((std::uint64_t{side} * m + 7) / 8);
}
image::Size eighths_of(image::Size size, unsigned m) {
    return {eighths_of(size.width, m), eighths_of(size.height, m)};
}

// Starts the resize as soon as the decoder knows the size, so that scaling runs
// while the rest of the photo is still being decoded.
class ScaleWhileDecoding final : public image::RowSink {
public:
    ScaleWhileDecoding(std::uint32_t max_dimension, DecodeScaling scaling)
        : max_dimension_(max_dimension)
        , scaling_(scaling) {}

    image::Size smallest_useful(image::Size declared) override {
        target_ = fitted_size(declared.width, declared.height, max_dimension_);
        switch (scaling_) {
        case DecodeScaling::Off:
            break;
        case DecodeScaling::Allowed:
            return *target_;
        case DecodeScaling::Halving:
            return eighths_of(declared, halving_eighths(declared, *target_));
        }
        return declared;
    }
    void rows_ready(const Image& partial, std::uint32_t rows) override {
        if (!started_) {
            started_ = true;
            const auto size = target_for(partial);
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
    // The size of the published copy: fitted to the size the file declares, which
    // a decoder scaling by eighths may have delivered larger than that.
    image::Size target_for(const Image& decoded) const {
        return target_.value_or(fitted_size(decoded.width, decoded.height, max_dimension_));
    }
    bool active() const { return resize_.has_value(); }
    image::ImageResult<Image> finish() { return resize_->finish(); }

private:
    std::uint32_t max_dimension_;
    DecodeScaling scaling_;
    std::optional<image::Size> target_;
    bool started_ = false;
    std::optional<image::StreamingResize> resize_;
};

} // namespace

unsigned halving_eighths(image::Size declared, image::Size target) {
    for (const unsigned m : {1u, 2u, 4u}) {
        const image::Size decoded = eighths_of(declared, m);
        if (decoded.width >= std::uint64_t{target.width} * 2 &&
            decoded.height >= std::uint64_t{target.height} * 2)
            return m;
    }
    return 8;
}

image::Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension) {
    if (max_dimension == 0 || std::max(width, height) <= max_dimension)
        return {width, height};
    const double d = max_dimension;
    const double r = std::min(d / width, d / height);
    return {scaled_side(width, r), scaled_side(height, r)};
}

Result<Image> prepare_picture(std::string_view path, const WatermarkPreset& preset,
                              DecodeScaling scaling) {
    const std::string path_text(path);
    const auto decode_failed = [&](std::string detail) {
        return AppError::image_decode_failed(path_text, std::move(detail));
    };
    ScaleWhileDecoding early(preset.max_dimension, scaling);
    ORRISDUNE_TRY(decoded, image::decode_file(path, &early).map_error(decode_failed));
    Image picture = std::move(*decoded);

    const auto size = early.target_for(picture);
    if (early.active()) {
        ORRISDUNE_TRY(scaled, early.finish().map_error(decode_failed));
        picture = std::move(*scaled);
    } else if (size.width != picture.width || size.height != picture.height) {
        ORRISDUNE_TRY(
            scaled,
            image::resize_lanczos3(picture, size.width, size.height).map_error(decode_failed));
        picture = std::move(*scaled);
    }
    return apply_watermark(picture, preset);
}

Result<const image::Format*> output_format(std::string_view path) {
    const std::string_view extension = image::extension_of(path);
    const image::Format* output = image::find_format(image::lower_ascii(extension));
    if (!output || !output->encode)
        return tl::unexpected(AppError::image_encode_failed(
            std::string(path),
            "unsupported extension: " +
                (is_valid_utf8(extension) ? std::string(extension) : std::string())));
    return output;
}

Result<std::vector<std::uint8_t>> process_and_encode(std::string_view path,
                                                     const WatermarkPreset& preset) {
    ORRISDUNE_TRY(watermarked, prepare_picture(path, preset, DecodeScaling::Halving));
    ORRISDUNE_TRY(output, output_format(path));
    auto bytes = (*output)->encode(*watermarked);
    if (!bytes)
        return tl::unexpected(AppError::image_encode_failed(std::string(path), bytes.error()));
    return std::move(*bytes);
}

} // namespace orrisdune
