#include "prepare.hpp"

#include "image/budget.hpp"
#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/formats.hpp"
#include "image/jpeg.hpp"
#include "image/parallel.hpp"
#include "image/resize.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orrisdune {

namespace {

using image::Image;

std::uint32_t scaled_side(std::uint32_t side, double r) {
    // std::round rounds halves away from zero.
    const double v = std::round(static_cast<double>(side) * r);
    return v < 1.0 ? 1u : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

// Encodes the JPEG copy while the photo is still being decoded. The watermark's
// layer is made on a helper as soon as the copy's size is known; then, whenever
// the resize finishes a batch of rows and every row above it is final, the thread
// that finished it watermarks the new final rows and hands them to the encoder.
// Each batch's rows are converted to sRGB by the thread that filtered them, side by
// side with the other batches, once the conversion is known; rows that came before
// it are converted on their way to the encoder. The file is the one encoding the
// finished picture makes, byte for byte: the conversion works pixel by pixel,
// whatever rows it is given.
class JpegWhileDecoding {
public:
    explicit JpegWhileDecoding(const WatermarkPreset& preset)
        : preset_(preset) {}
    JpegWhileDecoding(const JpegWhileDecoding&) = delete;
    JpegWhileDecoding& operator=(const JpegWhileDecoding&) = delete;

    // On the decoding thread, as the resize to `size` starts on 8-bit RGB rows;
    // false if the encoder cannot take a picture of that size.
    bool start(image::StreamingResize& resize, image::Size size,
               const std::vector<std::uint8_t>& icc) {
        auto encoder = image::JpegRowEncoder::start(size.width, size.height);
        if (!encoder)
            return false; // the encode after the decode reports it
        encoder_.emplace(std::move(*encoder));
        final_.assign(size.height, 0);
        resize.on_rows_done([this](Image& out, std::uint32_t first, std::uint32_t end) {
            std::unique_lock lock(mutex_);
            const bool known = colour_known_;
            const auto conversion = conversion_;
            lock.unlock();
            bool converted = known;
            if (known && conversion) {
                try {
                    conversion->apply(out, first, end);
                } catch (const std::bad_alloc&) {
                    converted = false; // converted on the way to the encoder, or failed there
                }
            }
            lock.lock();
            std::fill(final_.begin() + first, final_.begin() + end,
                      converted ? row_converted : row_final);
            while (final_rows_ < final_.size() && final_[final_rows_] != row_pending)
                ++final_rows_;
            pump(out, lock);
        });
        if (icc.empty())
            colour_known(nullptr);
        layer_task_.run([this, size] {
            try {
                auto layer = make_watermark_layer(size, preset_);
                std::lock_guard lock(mutex_);
                layer_.emplace(std::move(layer));
            } catch (const std::bad_alloc&) {
                // No exception may leave a helper: the layer is made again after the
                // decode, where running out of memory fails this photo only.
            }
        });
        return true;
    }
    bool started() const { return encoder_.has_value(); }

    // The photo's conversion to sRGB, none where its pixels stay as they are: set up
    // on another helper, and needed before any row is encoded.
    void colour_known(std::shared_ptr<const image::SrgbConversion> conversion) {
        std::lock_guard lock(mutex_);
        conversion_ = std::move(conversion);
        colour_known_ = true;
    }

    // On the decoding thread once the resize has finished and the colour is known,
    // before `picture`, its result, is touched: waits for the layer and encodes the
    // rows no helper has. Whether every row went to the encoder, converted and
    // watermarked; otherwise none did.
    bool complete(Image& picture) {
        layer_task_.wait();
        std::unique_lock lock(mutex_);
        if (started() && picture.height == final_.size()) {
            final_rows_ = picture.height;
            pump(picture, lock);
        }
        return encoded();
    }
    // The layer made early, once complete() has returned; none if it could not be.
    std::optional<Result<WatermarkLayer>> take_layer() { return std::move(layer_); }
    // Whether the whole picture went to the encoder, watermarked.
    bool encoded() const {
        return encoder_ && encoder_->rows_written() == final_.size() && !error_ && !out_of_memory_;
    }
    // The encoder's failure, if it failed on the way.
    const std::optional<std::string>& error() const { return error_; }
    // Whether memory ran out on a helper on the way.
    bool out_of_memory() const { return out_of_memory_; }
    image::ImageResult<std::vector<std::uint8_t>> finish() { return encoder_->finish(); }

private:
    // Encodes the final rows not encoded yet, unless another thread is at it: that
    // one takes these too before it stops.
    void pump(Image& out, std::unique_lock<std::mutex>& lock) {
        if (busy_ || !layer_ || !layer_->has_value() || !colour_known_ || error_ || out_of_memory_)
            return;
        busy_ = true;
        while (encoder_->rows_written() < final_rows_ && !error_ && !out_of_memory_) {
            const std::uint32_t first = encoder_->rows_written();
            const std::uint32_t end = final_rows_;
            lock.unlock();
            image::ImageResult<void> ok;
            try {
                if (conversion_)
                    convert_unconverted(out, first, end);
                apply_watermark_layer(out, **layer_, first, end);
                ok = encoder_->write(out.row(first), end - first, out.stride());
            } catch (const std::bad_alloc&) {
                out_of_memory_ = true; // no exception may leave a helper
            }
            lock.lock();
            if (!ok)
                error_ = ok.error();
        }
        busy_ = false;
    }

    // The rows in [first, end) that their batch's thread did not convert; only this
    // pump reads or changes their marks now, the rows being final.
    void convert_unconverted(Image& out, std::uint32_t first, std::uint32_t end) {
        for (std::uint32_t y = first; y < end;) {
            if (final_[y] == row_converted) {
                ++y;
                continue;
            }
            std::uint32_t run_end = y + 1;
            while (run_end < end && final_[run_end] != row_converted)
                ++run_end;
            conversion_->apply(out, y, run_end);
            y = run_end;
        }
    }

    // What a row of the result is: not yet filtered, final, final and in sRGB.
    static constexpr std::uint8_t row_pending = 0;
    static constexpr std::uint8_t row_final = 1;
    static constexpr std::uint8_t row_converted = 2;

    const WatermarkPreset& preset_;
    std::optional<image::JpegRowEncoder> encoder_;
    std::mutex mutex_;
    std::vector<std::uint8_t> final_; // per output row: how far it has come (row_pending...)
    std::uint32_t final_rows_ = 0;    // how many rows from the top are final
    std::optional<Result<WatermarkLayer>> layer_;
    bool colour_known_ = false;
    std::shared_ptr<const image::SrgbConversion> conversion_;
    bool out_of_memory_ = false;
    bool busy_ = false;
    std::optional<std::string> error_;
    image::TaskGroup layer_task_;
};

// Starts the resize as soon as the decoder knows the size, so that scaling runs
// while the rest of the photo is still being decoded. A decoder that can hand its
// rows over one by one writes them into the resize's ring of rows: the photo is
// then never held at full size.
class ScaleWhileDecoding final : public image::RowSink {
public:
    ScaleWhileDecoding(std::uint32_t max_dimension, DecodeScaling scaling, image::Budget& budget,
                       JpegWhileDecoding* jpeg)
        : max_dimension_(max_dimension)
        , scaling_(scaling)
        , budget_(budget)
        , jpeg_(jpeg) {}

    image::ImageResult<std::uint64_t> hold_file(std::uint64_t bytes) override {
        ORRISDUNE_TRY(claimed, budget_.claim(bytes, "the file"));
        file_bytes_ = bytes;
        return budget_.left();
    }
    // The file is gone once the decode has returned.
    void file_released() {
        budget_.release(file_bytes_);
        file_bytes_ = 0;
    }
    image::Size smallest_useful(image::Size declared) override {
        target_ = fitted_size(declared.width, declared.height, max_dimension_);
        switch (scaling_) {
        case DecodeScaling::Off:
            break;
        case DecodeScaling::Allowed:
            return *target_;
        case DecodeScaling::Halving:
            // A copy of a few dozen pixels is where a picture's finest detail shows
            // most, and costs little to make from the whole decode.
            if (std::max(target_->width, target_->height) < least_halved_copy)
                break;
            return image::jpeg_scaled_size(declared, halving_eighths(declared, *target_));
        }
        return declared;
    }
    bool larger_serves() override { return scaling_ == DecodeScaling::Allowed; }
    bool take_rows(const Image& header) override {
        begin(header);
        const auto size = target_for(header);
        if (size.width == header.width && size.height == header.height)
            return false; // nothing to scale: the decoder keeps the picture
        if (auto ok = image::StreamingResize::start_within(budget_, resize_,
                                                           image::Size{header.width, header.height},
                                                           header.format, size.width, size.height);
            !ok) {
            error_ = ok.error();
            return false;
        }
        encode_early(header, size);
        return true;
    }
    std::uint8_t* row(std::uint32_t y) override { return resize_->row(y); }
    std::uint32_t rows_ahead() override { return resize_->rows_ahead(); }
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final_rows) override {
        return resize_->row_ahead(y, final_rows);
    }
    void rows_ready(const Image& partial, std::uint32_t rows) override {
        if (!started_) {
            begin(partial);
            const auto size = target_for(partial);
            if (size.width != partial.width || size.height != partial.height) {
                if (auto ok = image::StreamingResize::start_within(budget_, resize_, partial,
                                                                   size.width, size.height);
                    !ok)
                    error_ = ok.error();
                else
                    encode_early(partial, size);
            }
        }
        if (!picture_claimed_) {
            picture_claimed_ = true;
            (void)budget_.claim(partial.data.size(), "the picture"); // within the decode's check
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
    // Whether the decoder's own picture has been counted against the budget.
    bool picture_claimed() const { return picture_claimed_; }
    bool active() const { return resize_.has_value(); }
    // Why the resize could not start, if it could not.
    const std::optional<std::string>& error() const { return error_; }
    image::ImageResult<Image> finish() { return resize_->finish(); }
    // The conversion started early is in the cache convert_to_srgb reads.
    void colour_ready() { colour_setup_.wait(); }

private:
    void begin(const Image& header) {
        started_ = true;
        // Setting a colour conversion up takes milliseconds: a helper does it
        // while the rest of the photo is decoded.
        if (!header.icc_profile.empty())
            colour_setup_.run([icc = header.icc_profile, format = header.format, jpeg = jpeg_] {
                auto conversion = image::srgb_conversion(icc, format);
                if (jpeg)
                    jpeg->colour_known(std::move(conversion));
            });
    }

    void encode_early(const Image& header, image::Size size) {
        if (!jpeg_ || header.format != image::rgb8)
            return;
        // The layer, at most the RGBA copy it stands in for, and the encoding's share,
        // held from now on.
        const std::uint64_t rgba = std::uint64_t{size.width} * size.height * 4;
        if (budget_.claim(3 * rgba, "encoding while decoding") &&
            !jpeg_->start(*resize_, size, header.icc_profile))
            budget_.release(3 * rgba);
    }

    std::uint32_t max_dimension_;
    DecodeScaling scaling_;
    image::Budget& budget_;
    JpegWhileDecoding* jpeg_;
    std::uint64_t file_bytes_ = 0;
    std::optional<image::Size> target_;
    bool started_ = false;
    bool picture_claimed_ = false;
    std::optional<std::string> error_;
    std::optional<image::StreamingResize> resize_;
    image::TaskGroup colour_setup_;
};

} // namespace

unsigned halving_eighths(image::Size declared, image::Size target) {
    for (const unsigned m : {1u, 2u, 4u}) {
        const image::Size decoded = image::jpeg_scaled_size(declared, m);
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

namespace {

// The picture scaled and in sRGB, with everything it held counted against
// `budget`, and the watermark's RGBA copy claimed; what is left of the budget is
// the encoder's. Given `jpeg`, the JPEG copy may be encoded on the way.
Result<Image> decode_scaled(std::string_view path, const WatermarkPreset& preset,
                            DecodeScaling scaling, image::Budget& budget, JpegWhileDecoding* jpeg) {
    const std::string path_text(path);
    const auto decode_failed = [&](std::string detail) {
        return AppError::image_decode_failed(path_text, std::move(detail));
    };
    ScaleWhileDecoding early(preset.max_dimension, scaling, budget, jpeg);
    ORRISDUNE_TRY(decoded, image::decode_file(path, &early).map_error(decode_failed));
    early.file_released();
    Image picture = std::move(*decoded);
    if (picture.width == 0 || picture.height == 0)
        return tl::unexpected(decode_failed(std::string(image::no_pixels)));
    if (early.error())
        return tl::unexpected(decode_failed(*early.error()));
    if (!early.picture_claimed())
        (void)budget.claim(picture.data.size(), "the picture"); // within the decode's check
    const std::vector<std::uint8_t> profile = std::move(picture.icc_profile);

    const auto size = early.target_for(picture);
    if (early.active()) {
        ORRISDUNE_TRY(scaled, early.finish().map_error(decode_failed));
        picture = std::move(*scaled);
    } else if (size.width != picture.width || size.height != picture.height) {
        ORRISDUNE_TRY(scaled,
                      image::resize_lanczos3(picture, size.width, size.height, budget.left())
                          .map_error(decode_failed));
        picture = std::move(*scaled);
    }
    // On the scaled picture, which has far fewer pixels, and under the watermark,
    // whose white is sRGB's.
    early.colour_ready();
    // The rows the JPEG copy was encoded from on the way were converted there.
    const bool encoded_early = jpeg && jpeg->complete(picture);
    if (!encoded_early)
        image::convert_to_srgb(picture, profile);
    // From here on only the scaled picture is held, and the RGBA copy the watermark
    // is drawn on (its own layer covers only the watermark's box).
    budget.release(image::decode_budget);
    const std::uint64_t rgba = std::uint64_t{picture.width} * picture.height * 4;
    if (auto ok = budget.claim(picture.data.size() + rgba, "watermarking"); !ok)
        return tl::unexpected(decode_failed(ok.error()));
    return picture;
}

// The watermarked picture as RGBA; what is left of the budget is the encoder's.
Result<Image> prepare_within(std::string_view path, const WatermarkPreset& preset,
                             DecodeScaling scaling, image::Budget& budget) {
    ORRISDUNE_TRY(picture, decode_scaled(path, preset, scaling, budget, nullptr));
    return apply_watermark(*picture, preset);
}

// Encoding holds the watermarked picture and what the encoder makes of it (an RGB
// copy for JPEG, the file itself), at most as much again.
Result<void> claim_encoding(std::string_view path, const Image& picture, image::Budget& budget) {
    budget.release(image::decode_budget);
    const std::uint64_t rgba = std::uint64_t{picture.width} * picture.height * 4;
    if (auto ok = budget.claim(2 * rgba, "encoding"); !ok)
        return tl::unexpected(AppError::image_encode_failed(std::string(path), ok.error()));
    return {};
}

// The JPEG copy of an 8-bit RGB picture, watermarked in place: the same file as
// encoding its watermarked RGBA copy, without that copy. Most of it has usually
// been encoded by the time the decode ends.
Result<std::vector<std::uint8_t>> encode_jpeg_copy(std::string_view path,
                                                   const WatermarkPreset& preset, Image& picture,
                                                   JpegWhileDecoding& early,
                                                   image::Budget& budget) {
    std::optional<Result<WatermarkLayer>> made = early.take_layer();
    Result<WatermarkLayer> layer =
        made ? std::move(*made) : make_watermark_layer({picture.width, picture.height}, preset);
    if (!layer)
        return tl::unexpected(std::move(layer).error());
    if (auto ok = claim_encoding(path, picture, budget); !ok)
        return tl::unexpected(std::move(ok).error());
    const auto encode_failed = [&](std::string detail) {
        return AppError::image_encode_failed(std::string(path), std::move(detail));
    };
    if (early.out_of_memory())
        throw std::bad_alloc();
    if (early.error())
        return tl::unexpected(encode_failed(*early.error()));
    if (early.encoded())
        return early.finish().map_error(encode_failed);
    apply_watermark_layer(picture, *layer);
    return image::encode_jpeg(picture.data.data(), picture.width, picture.height)
        .map_error(encode_failed);
}

// The watermarked RGBA picture in the format `output` writes.
Result<std::vector<std::uint8_t>> encode_watermarked(std::string_view path,
                                                     const Image& watermarked,
                                                     const image::Format& output,
                                                     image::Budget& budget) {
    if (auto ok = claim_encoding(path, watermarked, budget); !ok)
        return tl::unexpected(std::move(ok).error());
    auto bytes = output.encode(watermarked);
    if (!bytes)
        return tl::unexpected(AppError::image_encode_failed(std::string(path), bytes.error()));
    return std::move(*bytes);
}

image::Encoder jpeg_encoder() {
    return image::find_format("jpg")->encode;
}

// Every allocation is budgeted first, but the system may still refuse one (a memory
// limit, overcommit turned off): that is this photo's failure, not the program's.
template <class F> auto without_bad_alloc(std::string_view path, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return tl::unexpected(AppError::image_decode_failed(
            std::string(path), "not enough memory to prepare the picture"));
    }
}

} // namespace

Result<Image> prepare_picture(std::string_view path, const WatermarkPreset& preset,
                              DecodeScaling scaling) {
    return without_bad_alloc(path, [&] {
        // The file while it is decoded, the picture (or the resampler's ring of rows), its
        // scaled copy with the resampler's tables and rows, and the watermark's RGBA copy.
        image::Budget budget("a preparation");
        return prepare_within(path, preset, scaling, budget);
    });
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
    return without_bad_alloc(path, [&]() -> Result<std::vector<std::uint8_t>> {
        image::Budget budget("a preparation");
        const auto output = output_format(path);
        if (output && (*output)->encode == jpeg_encoder()) {
            JpegWhileDecoding early(preset);
            ORRISDUNE_TRY(picture,
                          decode_scaled(path, preset, DecodeScaling::Halving, budget, &early));
            if (picture->format == image::rgb8)
                return encode_jpeg_copy(path, preset, *picture, early, budget);
            ORRISDUNE_TRY(watermarked, apply_watermark(*picture, preset));
            return encode_watermarked(path, *watermarked, **output, budget);
        }
        ORRISDUNE_TRY(watermarked, prepare_within(path, preset, DecodeScaling::Halving, budget));
        if (!output)
            return tl::unexpected(output.error());
        return encode_watermarked(path, *watermarked, **output, budget);
    });
}

} // namespace orrisdune
