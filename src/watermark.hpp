#pragma once

#include "error.hpp"
#include "image/image.hpp"
#include "image/overlay.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>

namespace orrisdune {

struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
};

struct LogoContent {
    std::string path;
    bool operator==(const LogoContent&) const = default;
};

using WatermarkContent = std::variant<TextContent, LogoContent>;

// The watermark's corner is the overlay's own list of corners.
using WatermarkPosition = image::Corner;

struct WatermarkPreset {
    WatermarkContent content;
    WatermarkPosition position = WatermarkPosition::BottomRight;
    float opacity = 0;
    float scale = 0;
    float margin = 0;
    std::uint32_t max_dimension = 0;

    bool operator==(const WatermarkPreset&) const = default;
};

// The preset's watermark drawn on its own layer, placed for a photo of a given
// size: it depends on nothing else, so it can be made while the photo is still
// being decoded. Only the part that lands on the photo is made.
struct WatermarkLayer {
    image::Image pixels; // RGBA, its opacity applied; empty when nothing lands on the photo
    std::int64_t x = 0;  // where its top-left corner lies on the photo
    std::int64_t y = 0;
};

// Fails as apply_watermark does: fontLoadFailed, logoUnreadable or logoEmpty.
Result<WatermarkLayer> make_watermark_layer(image::Size photo, const WatermarkPreset& preset);
Result<WatermarkLayer> make_watermark_layer(image::Size photo, const WatermarkPreset& preset,
                                            std::span<const std::uint8_t> font);

// Composites the layer onto rows [first_row, end_row) of an 8-bit RGBA picture of
// the size it was made for, or of an 8-bit RGB one taken as opaque.
void apply_watermark_layer(image::Image& picture, const WatermarkLayer& layer,
                           std::uint32_t first_row = 0,
                           std::uint32_t end_row = std::numeric_limits<std::uint32_t>::max());

// Draws the preset's watermark onto a copy of the photo (any decoded pixel format)
// and returns it as 8-bit RGBA of the same size. Fails with fontLoadFailed,
// logoUnreadable or logoEmpty.
Result<image::Image> apply_watermark(const image::Image& photo, const WatermarkPreset& preset);

// The same with the font taken from `font` instead of the built-in one.
Result<image::Image> apply_watermark(const image::Image& photo, const WatermarkPreset& preset,
                                     std::span<const std::uint8_t> font);

} // namespace orrisdune
