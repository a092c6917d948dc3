/*
 * Works out the size and position of a watermark on a photo and blends it in. overlay_setup turns
 * relative settings into pixels, text_scale or fitted_logo_size fits the watermark into the
 * resulting box, and place gives its top-left corner, which may lie outside the photo.
 * composite_rows clips to the photo and hands each remaining pixel to blend_pixel. Nothing is kept
 * between calls, and float results become integers through conversions that saturate.
 */
#include "image/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orrisdune::image {

namespace {

// NaN fails the comparison and becomes 0 too.
float non_negative(float v) {
    return v > 0.0f ? v : 0.0f;
}

// Casting a NaN or out-of-range float to an integer is undefined, so those cases are settled
// first. The limits lie just inside 2^63, about 9.223e18.
std::int64_t to_i64(float v) {
    if (v != v)
        return 0;
    if (v <= -9.2e18f)
        return std::numeric_limits<std::int64_t>::min();
    if (v >= 9.2e18f)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

std::uint32_t to_u32(float v) {
    if (!(v > 0.0f))
        return 0;
    // As a float this constant is 2^32, so every smaller float fits the cast.
    if (v >= 4294967295.0f)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

} // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

// margin is a fraction of the shorter side and scale one of each side: on a 4000 x 3000 photo,
// 0.05 gives 150 pixels and 0.25 a box of 1000 x 750.
OverlaySetup overlay_setup(float margin, float opacity, float scale, std::uint32_t width,
                           std::uint32_t height) {
    OverlaySetup s;
    // std::round on a float rounds halves away from zero, in single precision.
    s.margin =
        to_i64(std::round(non_negative(margin) * static_cast<float>(std::min(width, height))));
    s.opacity = opacity > 1.0f ? 1.0f : non_negative(opacity);
    const float k = non_negative(scale);
    s.box_w = std::max(static_cast<float>(width) * k, 1.0f);
    s.box_h = std::max(static_cast<float>(height) * k, 1.0f);
    return s;
}

// A watermark larger than the photo gives negative coordinates, which composite_rows cuts off.
// Center ignores the margin.
Point place(Corner corner, std::int64_t W, std::int64_t H, std::int64_t m, std::int64_t w,
            std::int64_t h) {
    // m is never negative, so negating it cannot overflow.
    const std::int64_t right = saturating_add(W - w, -m);
    const std::int64_t bottom = saturating_add(H - h, -m);
    switch (corner) {
    case Corner::TopLeft:
        return {m, m};
    case Corner::TopRight:
        return {right, m};
    case Corner::BottomLeft:
        return {m, bottom};
    case Corner::BottomRight:
        return {right, bottom};
    case Corner::Center:
        return {(W - w) / 2, (H - h) / 2};
    }
    return {0, 0};
}

// The tighter side decides: a text of 4000 x 500 in a 1000 x 750 box gives min(0.25, 1.5) * 1000 =
// 250. An empty text returns early to avoid dividing by zero.
float text_scale(const OverlaySetup& setup, std::uint32_t w1, std::uint32_t h1) {
    if (w1 == 0 || h1 == 0)
        return 1000.0f;
    return std::max(
        std::min(setup.box_w / static_cast<float>(w1), setup.box_h / static_cast<float>(h1)) *
            1000.0f,
        4.0f);
}

Size fitted_logo_size(const OverlaySetup& setup, std::uint32_t lw, std::uint32_t lh) {
    const float w = static_cast<float>(lw);
    const float h = static_cast<float>(lh);
    // One factor for both sides keeps the proportions, and it may enlarge: 400 x 200 in a 1000 x
    // 750 box becomes 1000 x 500.
    const float f = std::min(setup.box_w / w, setup.box_h / h);
    // The outer max is not redundant: a 0 x 0 logo makes w * f NaN, which the inner max lets
    // through and to_u32 turns into 0.
    return {std::max(to_u32(std::max(w * f, 1.0f)), 1u),
            std::max(to_u32(std::max(h * f, 1.0f)), 1u)};
}

// Alpha has only 256 values, so each is rounded once in a table; at opacity 0.5, 255 becomes 128.
void scale_alpha(std::uint8_t* rgba, std::size_t count, float opacity) {
    std::uint8_t table[256];
    for (int a = 0; a < 256; ++a) {
        const float v = std::round(static_cast<float>(a) * opacity);
        table[a] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    for (std::size_t i = 0; i < count; ++i)
        rgba[4 * i + 3] = table[rgba[4 * i + 3]];
}

void blend_pixel(std::uint8_t* b, const std::uint8_t* s) {
    const unsigned sa = s[3];
    if (sa == 0)
        return;
    // A plain copy keeps opaque pixels exact, where the arithmetic below could truncate a value
    // down by one.
    if (sa == 255) {
        std::copy(s, s + 4, b);
        return;
    }
    const float fa = static_cast<float>(sa) / 255.0f;
    const float fb = static_cast<float>(b[3]) / 255.0f;
    // Over an opaque base the result is opaque. Written as fb + fa - fb * fa, single
    // precision can land just below 1 there and an opaque photo would come out with a
    // translucent rim around the watermark.
    const float a = b[3] == 255 ? 1.0f : fb + fa - fb * fa;
    if (a == 0.0f)
        return;
    for (int c = 0; c < 3; ++c) {
        // Dividing by a returns to straight alpha. For example 200 at alpha 128 over an opaque 100
        // is about 150.2, stored as 150.
        const float v = std::trunc(255.0f *
                                   (static_cast<float>(s[c]) / 255.0f * fa +
                                    static_cast<float>(b[c]) / 255.0f * fb * (1.0f - fa)) /
                                   a);
        b[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    b[3] = static_cast<std::uint8_t>(std::clamp(std::trunc(255.0f * a), 0.0f, 255.0f));
}

void composite(Image& base, const Image& source, std::int64_t x, std::int64_t y) {
    composite_rows(base, source, x, y, 0, base.height);
}

void composite_rows(Image& base, const Image& source, std::int64_t x, std::int64_t y,
                    std::uint32_t first_row, std::uint32_t end_row) {
    // The overlap in base coordinates. With x = -10 it starts at base column 0 and source column
    // 10; without an overlap the loops blend nothing.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(std::max<std::int64_t>(y, 0), first_row);
    const std::int64_t x1 = std::min<std::int64_t>(saturating_add(x, source.width), base.width);
    const std::int64_t y1 = std::min<std::int64_t>(
        std::min<std::int64_t>(saturating_add(y, source.height), base.height), end_row);
    const bool opaque_rgb = base.format.channels == 3;
    const std::int64_t pixel = opaque_rgb ? 3 : 4;
    for (std::int64_t by = y0; by < y1; ++by) {
        std::uint8_t* b = base.row(static_cast<std::uint32_t>(by)) + pixel * x0;
        // source is read as four bytes a pixel whatever the base's format.
        const std::uint8_t* s = source.row(static_cast<std::uint32_t>(by - y)) + 4 * (x0 - x);
        if (!opaque_rgb) {
            for (std::int64_t bx = x0; bx < x1; ++bx, b += 4, s += 4)
                blend_pixel(b, s);
            continue;
        }
        // Blended as the opaque RGBA pixel it stands for, so that both bases agree.
        for (std::int64_t bx = x0; bx < x1; ++bx, b += 3, s += 4) {
            std::uint8_t p[4] = {b[0], b[1], b[2], 255};
            blend_pixel(p, s);
            std::copy(p, p + 3, b);
        }
    }
}

} // namespace orrisdune::image
