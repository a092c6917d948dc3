#pragma once

#include "image/image.hpp"

#include <cstdint>

namespace orrisdune::image {

// The sizes every watermark starts from, computed in single precision.
struct OverlaySetup {
    std::int64_t margin = 0; // pixels
    float opacity = 0;       // clamped to 0..1
    float box_w = 1;         // the box the watermark is fitted into
    float box_h = 1;
};

OverlaySetup overlay_setup(float margin, float opacity, float scale, std::uint32_t width,
                           std::uint32_t height);

enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight, Center };

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Point&) const = default;
};

// Top-left corner of a w x h watermark on a W x H photo; saturates instead of wrapping.
Point place(Corner corner, std::int64_t W, std::int64_t H, std::int64_t margin, std::int64_t w,
            std::int64_t h);

// Pixel scale of a text that measures w1 x h1 at scale 1000.
float text_scale(const OverlaySetup& setup, std::uint32_t w1, std::uint32_t h1);

// The logo's size once fitted into the box: at least 1, saturating at 2^32 - 1.
Size fitted_logo_size(const OverlaySetup& setup, std::uint32_t lw, std::uint32_t lh);

// alpha = round(alpha * opacity), halves away from zero, for `count` RGBA pixels.
void scale_alpha(std::uint8_t* rgba, std::size_t count, float opacity);

// One source pixel over one base pixel (both RGBA), "source over" on straight alpha,
// truncating like the rest of the watermark arithmetic.
void blend_pixel(std::uint8_t* base, const std::uint8_t* source);

// Composites an RGBA picture whose top-left corner lies at (x, y) of the base;
// whatever falls outside the base is cut off. The base is RGBA, or RGB taken as
// opaque: its colours then come out as those of its RGBA copy would.
void composite(Image& base, const Image& source, std::int64_t x, std::int64_t y);

// The same over base rows [first_row, end_row) only, so that a picture made a few
// rows at a time is composited as its rows come in.
void composite_rows(Image& base, const Image& source, std::int64_t x, std::int64_t y,
                    std::uint32_t first_row, std::uint32_t end_row);

std::int64_t saturating_add(std::int64_t a, std::int64_t b);

} // namespace orrisdune::image
