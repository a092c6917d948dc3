#include "watermark.hpp"

#include "image/decode.hpp"
#include "image/font.hpp"
#include "image/font_data.hpp"
#include "image/overlay.hpp"
#include "image/resize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace orrisdune {

namespace {

using image::Image;
using image::OverlaySetup;
using image::Point;
using nlohmann::json;

// ---- reading the preset ----------------------------------------------------

tl::unexpected<std::string> mismatch(const json& value, std::string_view expected) {
    return tl::unexpected(
        fmt::format("invalid type: {}, expected {}", value.type_name(), expected));
}

tl::expected<float, std::string> read_float(const json& v, std::string_view field) {
    // Integers go straight to the nearest float, not through a double first.
    if (v.is_number_unsigned())
        return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float())
        return static_cast<float>(v.get<double>());
    return mismatch(v, fmt::format("a number for `{}`", field));
}

tl::expected<std::uint32_t, std::string> read_max_dimension(const json& v) {
    // A decimal point or an exponent makes a float, even for a whole value.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0)
        return 0u;
    if (v.is_number_integer() || v.is_number_float())
        return tl::unexpected(
            fmt::format("invalid value: {}, expected an integer from 0 to 4294967295 for "
                        "`maxDimension`",
                        v.dump()));
    return mismatch(v, "an integer for `maxDimension`");
}

tl::expected<WatermarkPosition, std::string> read_position(const json& v) {
    static constexpr std::array<std::pair<std::string_view, WatermarkPosition>, 5> names{{
        {"topLeft", WatermarkPosition::TopLeft},
        {"topRight", WatermarkPosition::TopRight},
        {"bottomLeft", WatermarkPosition::BottomLeft},
        {"bottomRight", WatermarkPosition::BottomRight},
        {"center", WatermarkPosition::Center},
    }};
    if (!v.is_string())
        return mismatch(v, "a string for `position`");
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [name, position] : names)
        if (s == name)
            return position;
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of `topLeft`, "
                                      "`topRight`, `bottomLeft`, `bottomRight`, `center`",
                                      s));
}

tl::expected<std::string, std::string> read_string_field(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end())
        return tl::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return mismatch(*it, fmt::format("a string for `{}`", key));
    return it->get<std::string>();
}

tl::expected<WatermarkContent, std::string> read_content(const json& v) {
    if (!v.is_object())
        return mismatch(v, "an object for `content`");
    auto kind = read_string_field(v, "kind");
    if (!kind)
        return tl::unexpected(kind.error());
    if (*kind == "text") {
        auto text = read_string_field(v, "text");
        if (!text)
            return tl::unexpected(text.error());
        return TextContent{std::move(*text)};
    }
    if (*kind == "logo") {
        auto path = read_string_field(v, "path");
        if (!path)
            return tl::unexpected(path.error());
        return LogoContent{std::move(*path)};
    }
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `text` or `logo`", *kind));
}

constexpr std::array<std::string_view, 6> preset_fields{"content", "position", "opacity",
                                                        "scale",   "margin",   "maxDimension"};

tl::expected<WatermarkPreset, std::string> read_fields(const std::array<const json*, 6>& f) {
    WatermarkPreset preset;
    auto content = read_content(*f[0]);
    if (!content)
        return tl::unexpected(content.error());
    preset.content = std::move(*content);
    auto position = read_position(*f[1]);
    if (!position)
        return tl::unexpected(position.error());
    preset.position = *position;
    float* floats[] = {&preset.opacity, &preset.scale, &preset.margin};
    for (int i = 0; i < 3; ++i) {
        auto number = read_float(*f[2 + i], preset_fields[2 + i]);
        if (!number)
            return tl::unexpected(number.error());
        *floats[i] = *number;
    }
    auto max_dimension = read_max_dimension(*f[5]);
    if (!max_dimension)
        return tl::unexpected(max_dimension.error());
    preset.max_dimension = *max_dimension;
    return preset;
}

// ---- drawing -----------------------------------------------------------------

std::int64_t to_i32(std::int64_t v) {
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

Point place(WatermarkPosition position, std::int64_t W, std::int64_t H, std::int64_t m,
            std::int64_t w, std::int64_t h) {
    return image::place(static_cast<image::Corner>(position), W, H, m, w, h);
}

Result<Image> draw_text(Image base, const std::string& text, const OverlaySetup& setup,
                        WatermarkPosition position, std::span<const std::uint8_t> font_data) {
    auto font = image::Font::load(font_data);
    if (!font)
        return tl::unexpected(AppError::font_load_failed("InvalidFont"));
    const std::u32string chars = image::decode_utf8(text);
    const image::TextLayout probe = font->layout(chars, 1000.0f);
    const float s = image::text_scale(setup, probe.width, probe.height);
    const image::TextLayout layout = font->layout(chars, s);
    const Point at =
        place(position, base.width, base.height, setup.margin, layout.width, layout.height);
    const std::int64_t x = to_i32(at.x);
    const std::int64_t y = to_i32(at.y);

    // The layer is transparent black wherever no glyph lands, and compositing leaves
    // the base alone there: only the rectangle the glyphs can reach is made.
    std::int64_t lx0 = base.width, ly0 = base.height, lx1 = 0, ly1 = 0;
    for (const auto& g : layout.glyphs) {
        if (!g.outlined)
            continue;
        lx0 = std::min(lx0, std::max<std::int64_t>(image::saturating_add(x, g.x0), 0));
        ly0 = std::min(ly0, std::max<std::int64_t>(image::saturating_add(y, g.y0), 0));
        lx1 = std::max(lx1, std::min<std::int64_t>(image::saturating_add(x, g.x1), base.width));
        ly1 = std::max(ly1, std::min<std::int64_t>(image::saturating_add(y, g.y1), base.height));
    }
    if (lx1 <= lx0 || ly1 <= ly0)
        return base;
    Image layer;
    layer.width = static_cast<std::uint32_t>(lx1 - lx0);
    layer.height = static_cast<std::uint32_t>(ly1 - ly0);
    layer.format = image::rgba8;
    layer.data.assign(layer.stride() * layer.height, 0);
    image::Surface surface{layer.data.data(), layer.width, layer.height, layer.stride()};
    font->draw(layout, s, x - lx0, y - ly0, surface);
    image::scale_alpha(layer.data.data(), std::size_t{layer.width} * layer.height, setup.opacity);
    image::composite(base, layer, lx0, ly0);
    return base;
}

Result<Image> draw_logo(Image base, const std::string& path, const OverlaySetup& setup,
                        WatermarkPosition position) {
    auto decoded = image::decode_file(path);
    if (!decoded)
        return tl::unexpected(AppError::logo_unreadable(path, decoded.error()));
    const Image logo = image::to_rgba8(*decoded);
    if (logo.width == 0 || logo.height == 0)
        return tl::unexpected(AppError::logo_empty(path));
    const auto [w, h] = image::fitted_logo_size(setup, logo.width, logo.height);
    const Point at = place(position, base.width, base.height, setup.margin, w, h);

    // Only the part of the fitted logo that lands on the photo is resampled.
    const std::int64_t vx0 = std::clamp<std::int64_t>(-at.x, 0, w);
    const std::int64_t vy0 = std::clamp<std::int64_t>(-at.y, 0, h);
    const std::int64_t vx1 = std::clamp<std::int64_t>(std::int64_t{base.width} - at.x, 0, w);
    const std::int64_t vy1 = std::clamp<std::int64_t>(std::int64_t{base.height} - at.y, 0, h);
    if (vx1 <= vx0 || vy1 <= vy0)
        return base;
    const image::Region region{static_cast<std::uint32_t>(vx0), static_cast<std::uint32_t>(vy0),
                               static_cast<std::uint32_t>(vx1 - vx0),
                               static_cast<std::uint32_t>(vy1 - vy0)};
    auto fitted = image::resize_lanczos3(logo, w, h, region);
    if (!fitted)
        return tl::unexpected(AppError::logo_unreadable(path, fitted.error()));
    image::scale_alpha(fitted->data.data(), std::size_t{fitted->width} * fitted->height,
                       setup.opacity);
    image::composite(base, *fitted, at.x + vx0, at.y + vy0);
    return base;
}

} // namespace

tl::expected<WatermarkPreset, std::string> read_preset(const json& value) {
    std::array<const json*, 6> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto it = value.find(preset_fields[i]);
            if (it == value.end())
                return tl::unexpected(fmt::format("missing field `{}`", preset_fields[i]));
            fields[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() != fields.size())
            return tl::unexpected(
                fmt::format("invalid length {}, expected an array of 6 elements", value.size()));
        for (std::size_t i = 0; i < fields.size(); ++i)
            fields[i] = &value[i];
    } else {
        return mismatch(value, "a preset object");
    }
    return read_fields(fields);
}

Result<Image> apply_watermark(const Image& photo, const WatermarkPreset& preset,
                              std::span<const std::uint8_t> font) {
    Image base = image::to_rgba8(photo);
    const OverlaySetup setup =
        image::overlay_setup(preset.margin, preset.opacity, preset.scale, base.width, base.height);
    if (const auto* text = std::get_if<TextContent>(&preset.content))
        return draw_text(std::move(base), text->text, setup, preset.position, font);
    return draw_logo(std::move(base), std::get<LogoContent>(preset.content).path, setup,
                     preset.position);
}

Result<Image> apply_watermark(const Image& photo, const WatermarkPreset& preset) {
    return apply_watermark(photo, preset, image::watermark_font());
}

} // namespace orrisdune
