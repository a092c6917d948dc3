// The copies every browser can show, made from each upload in the background.
#include "derivatives.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "image/budget.hpp"
#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/resize.hpp"
#include "image/webp.hpp"
#include "prepare.hpp"

namespace gallery {

namespace img = orrisdune::image;

namespace {

using img::to_u8;

template <class T>
bool transparent_pixels(const std::uint8_t* bytes, std::size_t pixels, unsigned channels) {
    const auto* p = reinterpret_cast<const T*>(bytes);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (to_u8(p[i * channels + channels - 1]) != 255) {
            return true;
        }
    }
    return false;
}

// Whether any of these pixels would show as less than opaque in 8 bits.
bool transparent_pixels(const std::uint8_t* bytes, std::size_t pixels, img::PixelFormat format) {
    if (format.channels != 2 && format.channels != 4) {
        return false;
    }
    switch (format.sample) {
    case img::SampleType::U8:
        return transparent_pixels<std::uint8_t>(bytes, pixels, format.channels);
    case img::SampleType::U16:
        return transparent_pixels<std::uint16_t>(bytes, pixels, format.channels);
    case img::SampleType::F32:
        return transparent_pixels<float>(bytes, pixels, format.channels);
    }
    return false;
}

template <class T> void to_8bit(img::Image& picture, unsigned out_channels) {
    const std::size_t n = std::size_t{picture.width} * picture.height;
    const unsigned in_channels = picture.format.channels;
    const std::size_t in_pixel = picture.format.bytes_per_pixel();
    // Each pixel is read whole before it is written, so one buffer serves: front to back where
    // a pixel does not grow (the writes stay behind the reads), back to front where it does,
    // once the buffer has room.
    const bool grows = out_channels > in_pixel;
    if (grows) {
        picture.data.resize(n * out_channels);
    }
    std::uint8_t* data = picture.data.data();
    auto convert = [&](std::size_t i) {
        T in[4];
        std::memcpy(in, data + i * in_pixel, in_pixel);
        std::uint8_t out[4];
        if (in_channels <= 2) {
            out[0] = out[1] = out[2] = to_u8(in[0]);
        } else {
            out[0] = to_u8(in[0]), out[1] = to_u8(in[1]), out[2] = to_u8(in[2]);
        }
        out[3] = in_channels == 2 || in_channels == 4 ? to_u8(in[in_channels - 1]) : 255;
        std::memcpy(data + i * out_channels, out, out_channels);
    };
    if (grows) {
        for (std::size_t i = n; i-- > 0;) {
            convert(i);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            convert(i);
        }
        picture.data.resize(n * out_channels);
    }
    picture.format = out_channels == 3 ? img::rgb8 : img::rgba8;
}

// In place: the picture as 8-bit RGB when it is opaque, 8-bit RGBA when it is not (alpha
// dropped without compositing, as the pictures it drops it from have none to show).
void to_working_format(img::Image& picture, bool transparent) {
    const img::PixelFormat wanted = transparent ? img::rgba8 : img::rgb8;
    if (picture.format == wanted) {
        return;
    }
    const unsigned channels = transparent ? 4 : 3;
    switch (picture.format.sample) {
    case img::SampleType::U8:
        to_8bit<std::uint8_t>(picture, channels);
        break;
    case img::SampleType::U16:
        to_8bit<std::uint16_t>(picture, channels);
        break;
    case img::SampleType::F32:
        to_8bit<float>(picture, channels);
        break;
    }
}

// Makes the display copy while the upload is decoded, as the application's preparation does.
// A decoder that can hand its rows over one by one writes them into the resize's ring of rows,
// so the full-size picture never exists; one that keeps the picture has the resize follow its
// rows. A JPEG much larger than the copy is decoded at 1/2, 1/4 or 1/8 of its size when that
// still leaves twice the copy's size for Lanczos3 to reduce.
class DisplayWhileDecoding final : public img::RowSink {
public:
    explicit DisplayWhileDecoding(img::Budget& budget)
        : budget_(budget) {}

    img::Size smallest_useful(img::Size declared) override {
        target_ = orrisdune::fitted_size(declared.width, declared.height, display_long_side);
        return img::jpeg_scaled_size(declared, orrisdune::halving_eighths(declared, *target_));
    }
    bool take_rows(const img::Image& header) override {
        started_ = true;
        const img::Size size = target_for(header);
        if (size == img::Size{header.width, header.height}) {
            return false; // nothing to scale: the decoder keeps the picture
        }
        if (auto ok = img::StreamingResize::start_within(budget_, resize_,
                                                         img::Size{header.width, header.height},
                                                         header.format, size.width, size.height);
            !ok) {
            error_ = ok.error();
            return false;
        }
        streaming_ = true;
        width_ = header.width;
        format_ = header.format;
        return true;
    }
    std::uint8_t* row(std::uint32_t y) override {
        // Asking for row y says the one before holds its final pixels; it is still in the
        // ring until the decoder writes the rows after it.
        note_last_row();
        last_row_ = resize_->row(y);
        return last_row_;
    }
    void rows_ready(const img::Image& partial, std::uint32_t rows) override {
        if (!started_) {
            started_ = true;
            // The decoder's picture exists already (within the decode's own check): the
            // resize gets what is left beside it.
            picture_claimed_ = true;
            (void)budget_.claim(partial.data.size(), "the picture");
            const img::Size size = target_for(partial);
            if (size != img::Size{partial.width, partial.height}) {
                if (auto ok = img::StreamingResize::start_within(budget_, resize_, partial,
                                                                 size.width, size.height);
                    !ok) {
                    error_ = ok.error();
                }
            }
        }
        if (resize_) {
            resize_->rows_ready(rows);
        }
    }
    void abandon() override {
        if (resize_) {
            resize_->abandon();
        }
        resize_.reset();
        streaming_ = false;
    }

    // The display copy of the decoded upload, in the decoder's pixel format, and whether the
    // upload has transparency; the decoded picture is gone once it is made.
    Outcome<std::pair<img::Image, bool>> finish(img::Image decoded) {
        if (error_) {
            return tl::unexpected(*error_);
        }
        if (streaming_) {
            note_last_row();
            auto scaled = resize_->finish();
            resize_.reset();
            if (!scaled) {
                return tl::unexpected(scaled.error());
            }
            return std::pair{std::move(*scaled), transparent_};
        }
        const bool transparent = transparent_pixels(
            decoded.data.data(), std::size_t{decoded.width} * decoded.height, decoded.format);
        if (resize_) {
            auto scaled = resize_->finish();
            resize_.reset();
            if (!scaled) {
                return tl::unexpected(scaled.error());
            }
            return std::pair{std::move(*scaled), transparent};
        }
        const img::Size size = target_for(decoded);
        if (size == img::Size{decoded.width, decoded.height}) {
            return std::pair{std::move(decoded), transparent};
        }
        // A decoder that told nothing of its rows.
        if (!picture_claimed_) {
            (void)budget_.claim(decoded.data.size(), "the picture");
        }
        auto scaled = img::resize_lanczos3(decoded, size.width, size.height, budget_.left());
        if (!scaled) {
            return tl::unexpected(scaled.error());
        }
        return std::pair{std::move(*scaled), transparent};
    }

private:
    // The size of the display copy: fitted to the size the file declares, which a decoder
    // scaling by eighths may have delivered larger than that.
    img::Size target_for(const img::Image& decoded) const {
        return target_.value_or(
            orrisdune::fitted_size(decoded.width, decoded.height, display_long_side));
    }
    void note_last_row() {
        if (last_row_ != nullptr && !transparent_) {
            transparent_ = transparent_pixels(last_row_, width_, format_);
        }
    }

    img::Budget& budget_;
    std::optional<img::Size> target_;
    bool started_ = false;
    bool picture_claimed_ = false;
    bool streaming_ = false;
    std::optional<std::string> error_;
    std::optional<img::StreamingResize> resize_;
    // While the rows stream: the last one asked for, and whether any so far is transparent.
    std::uint8_t* last_row_ = nullptr;
    std::uint32_t width_ = 0;
    img::PixelFormat format_;
    bool transparent_ = false;
};

Outcome<img::Image> shrink(const img::Image& source, std::uint32_t long_side) {
    const img::Size size = orrisdune::fitted_size(source.width, source.height, long_side);
    if (size == img::Size{source.width, source.height}) {
        img::Image copy;
        copy.width = source.width;
        copy.height = source.height;
        copy.format = source.format;
        copy.data = source.data;
        return copy;
    }
    return img::resize_lanczos3(source, size.width, size.height);
}

Outcome<std::vector<std::uint8_t>> encode(const img::Image& picture) {
    if (picture.format == img::rgb8) {
        return img::encode_jpeg(picture.data.data(), picture.width, picture.height);
    }
    return img::encode_webp(picture);
}

// The display copy, 8-bit, in sRGB, made while the upload is decoded; the upload's bytes are
// released as soon as the decoder is done with them.
Outcome<img::Image> display_copy(std::string_view file_name, StoredBytes& upload) {
    const std::string extension = img::lower_ascii(img::extension_of(file_name));
    // What making the copies of one photo holds at once counts against the allowance the
    // application gives the preparation of one photo: whatever the upload, the service stays
    // within it.
    img::Budget budget("making the copies");
    DisplayWhileDecoding sink(budget);
    auto decoded = img::decode_as(extension, upload.bytes(), &sink);
    upload.release();
    if (!decoded) {
        return tl::unexpected(decoded.error());
    }
    if (decoded->width == 0 || decoded->height == 0) {
        return tl::unexpected(std::string(img::no_pixels));
    }
    const std::vector<std::uint8_t> profile = std::move(decoded->icc_profile);
    auto made = sink.finish(std::move(*decoded));
    if (!made) {
        return tl::unexpected(made.error());
    }
    auto& [display, transparent] = *made;
    // On the scaled picture, in its own sample type, as the application's web copies are
    // converted: browsers take an untagged picture for sRGB. Untagged and sRGB pictures are
    // left as they are.
    img::convert_to_srgb(display, profile);
    to_working_format(display, transparent);
    return std::move(display);
}

} // namespace

Outcome<Derived> make_derivatives(std::string_view file_name, StoredBytes upload) {
    Derived out;
    img::Image display;
    try {
        auto made = display_copy(file_name, upload);
        if (!made) {
            return tl::unexpected(made.error());
        }
        display = std::move(*made);
    } catch (const std::bad_alloc&) {
        // Everything is claimed first, but the system may still refuse memory: this photo's
        // failure, not the service's.
        return tl::unexpected(std::string("not enough memory to make the copies"));
    }
    out.content_type = display.format == img::rgb8 ? "image/jpeg" : "image/webp";
    out.width = display.width;
    out.height = display.height;
    // The thumbnails from the display copy, the smaller from the larger: the upload is decoded
    // once.
    auto thumb2x = shrink(display, thumb2x_long_side);
    if (!thumb2x) {
        return tl::unexpected(thumb2x.error());
    }
    auto thumb = shrink(*thumb2x, thumb_long_side);
    if (!thumb) {
        return tl::unexpected(thumb.error());
    }
    for (auto [picture, target] :
         {std::pair{&display, &out.display}, std::pair{&*thumb2x, &out.thumb2x},
          std::pair{&*thumb, &out.thumb}}) {
        auto encoded = encode(*picture);
        if (!encoded) {
            return tl::unexpected(encoded.error());
        }
        *target = std::move(*encoded);
    }
    return out;
}

DerivativeMaker::DerivativeMaker(Store& store)
    : store_(store)
    , worker_([this] { run(); }) {}

DerivativeMaker::~DerivativeMaker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void DerivativeMaker::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

void DerivativeMaker::run() {
    using namespace std::chrono_literals;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            woken_ = false;
        }
        auto batch = store_.claim_derivatives(claim_batch, claim_lease_seconds);
        bool stalled = !batch;
        if (!batch) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", batch.error());
        } else {
            for (const auto& photo : *batch) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) {
                        // The rest of the batch is another instance's to make, at once.
                        (void)store_.release_claims();
                        return;
                    }
                }
                if (!make(photo)) {
                    stalled = true;
                    break;
                }
            }
        }
        if (batch && !batch->empty() && !stalled) {
            continue;
        }
        // Idle until the next upload; after a storage failure, retry a little later. Uploads
        // through other instances wake nobody here: when the records are shared, the queue is
        // looked at every minute, for the photos of an instance that died with its claims.
        std::unique_lock lock(mutex_);
        const auto idle = store_.shared() ? 60s : 600s;
        changed_.wait_for(lock, stalled ? 30s : idle, [&] { return stopping_ || woken_; });
    }
}

bool DerivativeMaker::make(const PendingPhoto& photo) {
    PhotoStorage& storage = store_.storage();
    const std::string source = photo_key(photo.gallery_id, photo.photo_id);
    auto bytes = storage.read(source);
    if (!bytes) {
        fmt::print(stderr, "orrisdune-gallery: cannot read {}: {}\n", source, bytes.error());
        if (store_.shared()) {
            // A network mount may show another machine's new file a little later: the claim
            // runs out and the photo is tried again, by whichever instance takes it.
            return true;
        }
        // The gallery went meanwhile, or its file is missing: nothing to show either way.
        (void)store_.finish_derivatives(photo.photo_id, DerivedState::Impossible, 0, 0, "");
        return true;
    }
    auto made = make_derivatives(photo.file_name, std::move(*bytes));
    if (!made) {
        // Not an error of the service: the page shows the upload as it is.
        fmt::print(stderr, "orrisdune-gallery: photo {} (\"{}\") has no viewable copies: {}\n",
                   photo.photo_id, photo.file_name, made.error());
        (void)store_.finish_derivatives(photo.photo_id, DerivedState::Impossible, 0, 0, "");
        return true;
    }
    auto store_copy = [&](Derivative kind,
                          const std::vector<std::uint8_t>& encoded) -> Outcome<void> {
        auto file = storage.stage();
        if (!file) {
            return tl::unexpected(file.error());
        }
        if (auto r = file->write(reinterpret_cast<const char*>(encoded.data()), encoded.size());
            !r) {
            return r;
        }
        return storage.put(*file,
                           derived_key(photo.gallery_id, photo.photo_id, derivative_name(kind)));
    };
    Outcome<void> stored;
    for (auto [kind, encoded] : {std::pair{Derivative::Thumb, &made->thumb},
                                 std::pair{Derivative::Thumb2x, &made->thumb2x},
                                 std::pair{Derivative::Display, &made->display}}) {
        if (stored) {
            stored = store_copy(kind, *encoded);
        }
    }
    // The record says "made" only once every copy is durable.
    Outcome<bool> recorded =
        stored ? store_.finish_derivatives(photo.photo_id, DerivedState::Made, made->width,
                                           made->height, made->content_type)
               : tl::unexpected(stored.error());
    if (recorded && *recorded) {
        return true;
    }
    for (Derivative kind : all_derivatives) {
        (void)storage.remove(derived_key(photo.gallery_id, photo.photo_id, derivative_name(kind)));
    }
    if (!recorded) {
        fmt::print(stderr, "orrisdune-gallery: cannot store the copies of photo {}: {}\n",
                   photo.photo_id, recorded.error());
        return false;
    }
    return true; // the photo was deleted meanwhile
}

} // namespace gallery
