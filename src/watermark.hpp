#pragma once

#include "error.hpp"
#include "image/image.hpp"
#include "image/overlay.hpp"

#include <cstdint>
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

// Draws the preset's watermark onto a copy of the photo (any decoded pixel format)
// and returns it as 8-bit RGBA of the same size. Fails with fontLoadFailed,
// logoUnreadable or logoEmpty.
Result<image::Image> apply_watermark(const image::Image& photo, const WatermarkPreset& preset);

// The same with the font taken from `font` instead of the built-in one.
Result<image::Image> apply_watermark(const image::Image& photo, const WatermarkPreset& preset,
                                     std::span<const std::uint8_t> font);

} // namespace orrisdune
