#include "watermark.hpp"

#include "image/decode.hpp"
#include "image/font.hpp"
#include "image/font_data.hpp"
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

struct Setup {
    std::int64_t margin;
    float opacity;
    float box_w;
    float box_h;
};

std::int64_t to_i64(float v) {
    if (!(v > -9.2e18f))
        return v != v ? 0 : std::numeric_limits<std::int64_t>::min();
    if (v > 9.2e18f)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

std::uint32_t to_u32_trunc(float v) {
    if (!(v > 0.0f))
        return 0;
    if (v >= 4294967295.0f)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

float non_negative(float v) {
    return v > 0.0f ? v : 0.0f;
}

Setup set_up(const WatermarkPreset& preset, std::uint32_t w, std::uint32_t h) {
    Setup s;
    // std::round on a float rounds halves away from zero, in single precision.
    s.margin = to_i64(std::round(non_negative(preset.margin) * static_cast<float>(std::min(w, h))));
    s.opacity = preset.opacity > 1.0f ? 1.0f : non_negative(preset.opacity);
    const float k = non_negative(preset.scale);
    s.box_w = std::max(static_cast<float>(w) * k, 1.0f);
    s.box_h = std::max(static_cast<float>(h) * k, 1.0f);
    return s;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

struct Point {
    std::int64_t x;
    std::int64_t y;
};

Point place(WatermarkPosition position, std::int64_t W, std::int64_t H, std::int64_t m,
            std::int64_t w, std::int64_t h) {
    const std::int64_t right = sat_add(W - w, -m);
    const std::int64_t bottom = sat_add(H - h, -m);
    switch (position) {
    case WatermarkPosition::TopLeft:
        return {m, m};
    case WatermarkPosition::TopRight:
        return {right, m};
    case WatermarkPosition::BottomLeft:
        return {m, bottom};
    case WatermarkPosition::BottomRight:
        return {right, bottom};
    case WatermarkPosition::Center:
        return {(W - w) / 2, (H - h) / 2};
    }
    return {0, 0};
}

std::int64_t to_i32(std::int64_t v) {
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

// alpha = round(alpha * o), halves away from zero, in single precision.
void scale_alpha(std::uint8_t* pixels, std::size_t count, float opacity) {
    std::uint8_t table[256];
    for (int a = 0; a < 256; ++a) {
        const float v = std::round(static_cast<float>(a) * opacity);
        table[a] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    for (std::size_t i = 0; i < count; ++i)
        pixels[4 * i + 3] = table[pixels[4 * i + 3]];
}

void blend(std::uint8_t* b, const std::uint8_t* s) {
    const unsigned sa = s[3];
    if (sa == 0)
        return;
    if (sa == 255) {
        std::copy(s, s + 4, b);
        return;
    }
    const float fa = static_cast<float>(sa) / 255.0f;
    const float fb = static_cast<float>(b[3]) / 255.0f;
    const float a = fb + fa - fb * fa;
    if (a == 0.0f)
        return;
    for (int c = 0; c < 3; ++c) {
        const float v = std::trunc(255.0f *
                                   (static_cast<float>(s[c]) / 255.0f * fa +
                                    static_cast<float>(b[c]) / 255.0f * fb * (1.0f - fa)) /
                                   a);
        b[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    b[3] = static_cast<std::uint8_t>(std::clamp(std::trunc(255.0f * a), 0.0f, 255.0f));
}

// Composites an RGBA picture whose top-left corner lies at (x, y) of the base;
// whatever falls outside the base is cut off.
void composite(Image& base, const Image& source, std::int64_t x, std::int64_t y) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(sat_add(x, source.width), base.width);
    const std::int64_t y1 = std::min<std::int64_t>(sat_add(y, source.height), base.height);
    for (std::int64_t by = y0; by < y1; ++by) {
        std::uint8_t* b = base.row(static_cast<std::uint32_t>(by)) + 4 * x0;
        const std::uint8_t* s = source.row(static_cast<std::uint32_t>(by - y)) + 4 * (x0 - x);
        for (std::int64_t bx = x0; bx < x1; ++bx, b += 4, s += 4)
            blend(b, s);
    }
}

Result<Image> draw_text(Image base, const std::string& text, const Setup& setup,
                        WatermarkPosition position, std::span<const std::uint8_t> font_data) {
    auto font = image::Font::load(font_data);
    if (!font)
        return tl::unexpected(AppError::font_load_failed("InvalidFont"));
    const std::u32string chars = image::decode_utf8(text);
    const image::TextLayout probe = font->layout(chars, 1000.0f);
    float s = 1000.0f;
    if (probe.width > 0 && probe.height > 0)
        s = std::max(std::min(setup.box_w / static_cast<float>(probe.width),
                              setup.box_h / static_cast<float>(probe.height)) *
                         1000.0f,
                     4.0f);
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
        lx0 = std::min(lx0, std::max<std::int64_t>(sat_add(x, g.x0), 0));
        ly0 = std::min(ly0, std::max<std::int64_t>(sat_add(y, g.y0), 0));
        lx1 = std::max(lx1, std::min<std::int64_t>(sat_add(x, g.x1), base.width));
        ly1 = std::max(ly1, std::min<std::int64_t>(sat_add(y, g.y1), base.height));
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
    scale_alpha(layer.data.data(), std::size_t{layer.width} * layer.height, setup.opacity);
    composite(base, layer, lx0, ly0);
    return base;
}

Result<Image> draw_logo(Image base, const std::string& path, const Setup& setup,
                        WatermarkPosition position) {
    auto decoded = image::decode_file(path);
    if (!decoded)
        return tl::unexpected(AppError::logo_unreadable(path, decoded.error()));
    const Image logo = image::to_rgba8(*decoded);
    if (logo.width == 0 || logo.height == 0)
        return tl::unexpected(AppError::logo_empty(path));
    const float lw = static_cast<float>(logo.width);
    const float lh = static_cast<float>(logo.height);
    const float f = std::min(setup.box_w / lw, setup.box_h / lh);
    const std::uint32_t w = std::max(to_u32_trunc(std::max(lw * f, 1.0f)), 1u);
    const std::uint32_t h = std::max(to_u32_trunc(std::max(lh * f, 1.0f)), 1u);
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
    scale_alpha(fitted->data.data(), std::size_t{fitted->width} * fitted->height, setup.opacity);
    composite(base, *fitted, at.x + vx0, at.y + vy0);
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
    const Setup setup = set_up(preset, base.width, base.height);
    if (const auto* text = std::get_if<TextContent>(&preset.content))
        return draw_text(std::move(base), text->text, setup, preset.position, font);
    return draw_logo(std::move(base), std::get<LogoContent>(preset.content).path, setup,
                     preset.position);
}

Result<Image> apply_watermark(const Image& photo, const WatermarkPreset& preset) {
    return apply_watermark(photo, preset, image::watermark_font());
}

} // namespace orrisdune
