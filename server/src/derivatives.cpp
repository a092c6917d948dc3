// The copies every browser can show, made from each upload in the background.
#include "derivatives.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/resize.hpp"
#include "image/webp.hpp"

namespace gallery {

namespace img = orrisdune::image;

namespace {

// The size of a picture whose long side is at most `long_side`, in the same proportions.
img::Size fit(std::uint32_t width, std::uint32_t height, std::uint32_t long_side) {
    const std::uint32_t longest = std::max(width, height);
    if (longest <= long_side) {
        return {width, height};
    }
    const double scale = double(long_side) / longest;
    auto side = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v * scale + 0.5));
    };
    return width >= height ? img::Size{long_side, side(height)} : img::Size{side(width), long_side};
}

bool has_transparency(const img::Image& rgba) {
    const std::uint8_t* p = rgba.data.data();
    const std::size_t n = std::size_t{rgba.width} * rgba.height;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i * 4 + 3] != 255) {
            return true;
        }
    }
    return false;
}

// The picture as 8-bit RGB when it is opaque, 8-bit RGBA when it is not.
img::Image working_copy(img::Image decoded) {
    if (decoded.format == img::rgb8) {
        return decoded;
    }
    img::Image rgba = decoded.format == img::rgba8 ? std::move(decoded) : img::to_rgba8(decoded);
    decoded = {};
    if (has_transparency(rgba)) {
        return rgba;
    }
    auto rgb = img::rgba_to_rgb(rgba);
    img::Image out;
    out.width = rgba.width;
    out.height = rgba.height;
    out.format = img::rgb8;
    out.data.assign(rgb.begin(), rgb.end());
    return out;
}

Outcome<img::Image> shrink(const img::Image& source, std::uint32_t long_side) {
    const img::Size size = fit(source.width, source.height, long_side);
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

} // namespace

Outcome<Derived> make_derivatives(std::string_view file_name, std::span<const std::uint8_t> bytes) {
    const std::string extension = img::lower_ascii(img::extension_of(file_name));
    Derived out;
    img::Image display;
    {
        auto decoded = img::decode_as(extension, bytes);
        if (!decoded) {
            return tl::unexpected(decoded.error());
        }
        if (decoded->width == 0 || decoded->height == 0) {
            return tl::unexpected(std::string("the picture has no pixels"));
        }
        const img::Image source = working_copy(std::move(*decoded));
        auto resized = shrink(source, display_long_side);
        if (!resized) {
            return tl::unexpected(resized.error());
        }
        display = std::move(*resized);
    }
    out.content_type = display.format == img::rgb8 ? "image/jpeg" : "image/webp";
    out.width = display.width;
    out.height = display.height;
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
    auto made = make_derivatives(photo.file_name, *bytes);
    *bytes = {};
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
