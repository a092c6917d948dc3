/*
 * Draws a preset's text or logo on a layer of its own and composites that layer onto a photo. Text
 * and logo take separate paths, but both place the whole mark from the photo's size and margin
 * first, then cut it to the photo, so cutting never shifts the mark. The layer carries its
 * top-left corner in photo coordinates, so it can be made from the photo's size alone and applied
 * later, a band of rows at a time. A mark that lands nowhere is a successful result with no
 * pixels, and applying it does nothing.
 */
#include "watermark.hpp"

#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/font.hpp"
#include "image/font_data.hpp"
#include "image/overlay.hpp"
#include "image/resize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace orrisdune {

namespace {

using image::Image;
using image::OverlaySetup;
using image::Point;

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647. The result stays 64 bits
// wide for the sums that follow.
std::int64_t to_i32(std::int64_t v) {
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

// A rectangle of photo pixels, right and bottom edges excluded.
struct Box {
    // Signed, because a mark placed for a small photo can start left of it or above it.
    std::int64_t x0, y0, x1, y1;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    // Meant for a box that is not empty: a negative difference would wrap to a huge unsigned
    // width. Both drawing functions test empty() before they ask for a size.
    std::uint32_t width() const { return static_cast<std::uint32_t>(x1 - x0); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(y1 - y0); }
};

// The w x h box whose top-left corner is `at`.
Box box_at(Point at, std::int64_t w, std::int64_t h) {
    return {at.x, at.y, image::saturating_add(at.x, w), image::saturating_add(at.y, h)};
}

// The part of `box` that lies on the photo: the only pixels worth making, since
// compositing cuts off whatever falls outside anyway.
Box on_photo(const Box& box, image::Size photo) {
    const std::int64_t W = photo.width, H = photo.height;
    // Clamping both edges collapses a box that misses the photo: 120 to 150 on a photo 100 wide
    // becomes 100 to 100, which empty() reports. A box from -10 to 30 becomes 0 to 30.
    return {std::clamp<std::int64_t>(box.x0, 0, W), std::clamp<std::int64_t>(box.y0, 0, H),
            std::clamp<std::int64_t>(box.x1, 0, W), std::clamp<std::int64_t>(box.y1, 0, H)};
}

Result<WatermarkLayer> draw_text(image::Size base, const std::string& text,
                                 const OverlaySetup& setup, WatermarkPosition position,
                                 std::span<const std::uint8_t> font_data) {
    auto font = image::Font::load(font_data);
    if (!font)
        return tl::unexpected(AppError::font_load_failed("InvalidFont"));
    const std::u32string chars = image::decode_utf8(text);
    // The text is laid out twice: once at 1000 to learn its proportions, from which the real scale
    // follows, then at that scale, whose width and height decide the placing.
    const image::TextLayout probe = font->layout(chars, 1000.0f);
    const float s = image::text_scale(setup, probe.width, probe.height);
    const image::TextLayout layout = font->layout(chars, s);
    const Point at =
        image::place(position, base.width, base.height, setup.margin, layout.width, layout.height);
    const std::int64_t x = to_i32(at.x);
    const std::int64_t y = to_i32(at.y);

    // The layer is transparent black wherever no glyph lands, and compositing leaves
    // the base alone there: only the rectangle the glyphs can reach is made.
    std::optional<Box> inked;
    // Grows one box around the outlined glyphs: 10 to 20 and 18 to 35 give 10 to 35. Glyphs
    // without an outline add nothing, so text made only of those, or no text, leaves `inked` unset
    // and yields an empty layer.
    for (const auto& g : layout.glyphs) {
        if (!g.outlined)
            continue;
        const Box glyph{image::saturating_add(x, g.x0), image::saturating_add(y, g.y0),
                        image::saturating_add(x, g.x1), image::saturating_add(y, g.y1)};
        inked = !inked ? glyph
                       : Box{std::min(inked->x0, glyph.x0), std::min(inked->y0, glyph.y0),
                             std::max(inked->x1, glyph.x1), std::max(inked->y1, glyph.y1)};
    }
    if (!inked)
        return WatermarkLayer{};
    const Box visible = on_photo(*inked, base);
    if (visible.empty())
        return WatermarkLayer{};
    Image layer;
    layer.width = visible.width();
    layer.height = visible.height();
    layer.format = image::rgba8;
    layer.data.assign(layer.stride() * layer.height, 0);
    image::Surface surface{layer.data.data(), layer.width, layer.height, layer.stride()};
    // The text origin is moved into the layer's own coordinates. With x = 900 and the first ink at
    // 903, the layer starts at 903 and the origin is -3, which puts that ink in column 0.
    font->draw(layout, s, x - visible.x0, y - visible.y0, surface);
    image::scale_alpha(layer.data.data(), std::size_t{layer.width} * layer.height, setup.opacity);
    return WatermarkLayer{std::move(layer), visible.x0, visible.y0};
}

Result<WatermarkLayer> draw_logo(image::Size base, const std::string& path,
                                 const OverlaySetup& setup, WatermarkPosition position) {
    const auto unreadable = [&](std::string detail) {
        return AppError::logo_unreadable(path, std::move(detail));
    };
    ORRISDUNE_TRY(decoded, image::decode_file(path).map_error(unreadable));
    image::convert_to_srgb(*decoded, decoded->icc_profile);
    const Image logo = image::to_rgba8(*decoded);
    // Tested before the fitting, which would otherwise be given a side of zero.
    if (logo.width == 0 || logo.height == 0)
        return tl::unexpected(AppError::logo_empty(path));
    const auto [w, h] = image::fitted_logo_size(setup, logo.width, logo.height);
    const Point at = image::place(position, base.width, base.height, setup.margin, w, h);

    // Only the part of the fitted logo that lands on the photo is resampled.
    const Box visible = on_photo(box_at(at, w, h), base);
    if (visible.empty())
        return WatermarkLayer{};
    // The region counts from the fitted logo's corner, not the photo's: with at.x = -30 and w =
    // 200 on a photo 100 wide, it starts at 30 and is 100 wide. The differences cannot be
    // negative, since a visible box that is not empty starts at or after `at`.
    const image::Region region{static_cast<std::uint32_t>(visible.x0 - at.x),
                               static_cast<std::uint32_t>(visible.y0 - at.y), visible.width(),
                               visible.height()};
    ORRISDUNE_TRY(fitted, image::resize_lanczos3(logo, w, h, region).map_error(unreadable));
    image::scale_alpha(fitted->data.data(), std::size_t{fitted->width} * fitted->height,
                       setup.opacity);
    return WatermarkLayer{std::move(*fitted), visible.x0, visible.y0};
}

} // namespace

Result<WatermarkLayer> make_watermark_layer(image::Size photo, const WatermarkPreset& preset,
                                            std::span<const std::uint8_t> font) {
    const OverlaySetup setup = image::overlay_setup(preset.margin, preset.opacity, preset.scale,
                                                    photo.width, photo.height);
    if (const auto* text = std::get_if<TextContent>(&preset.content))
        return draw_text(photo, text->text, setup, preset.position, font);
    // With two alternatives, what is not text is a logo; a third kind of content would make
    // std::get throw here.
    return draw_logo(photo, std::get<LogoContent>(preset.content).path, setup, preset.position);
}

Result<WatermarkLayer> make_watermark_layer(image::Size photo, const WatermarkPreset& preset) {
    return make_watermark_layer(photo, preset, image::watermark_font());
}

void apply_watermark_layer(image::Image& picture, const WatermarkLayer& layer,
                           std::uint32_t first_row, std::uint32_t end_row) {
    // The layer's position is passed unchanged whatever the band, since it is relative to the
    // whole picture.
    if (!layer.pixels.data.empty())
        image::composite_rows(picture, layer.pixels, layer.x, layer.y, first_row, end_row);
}

Result<Image> apply_watermark(const Image& photo, const WatermarkPreset& preset,
                              std::span<const std::uint8_t> font) {
    Image base = image::to_rgba8(photo);
    ORRISDUNE_TRY(layer, make_watermark_layer({base.width, base.height}, preset, font));
    apply_watermark_layer(base, *layer);
    return base;
}

Result<Image> apply_watermark(const Image& photo, const WatermarkPreset& preset) {
    return apply_watermark(photo, preset, image::watermark_font());
}

} // namespace orrisdune
