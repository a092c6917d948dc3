/*
 * Turns a parsed JSON value into a WatermarkPreset, or into a text saying why it cannot be one. An
 * object with named fields and an array of bare values are both accepted: read_preset reduces
 * either to pointers in one fixed order, and read_fields converts them, so both forms pass the
 * same checks. The first failure ends the reading and is the one returned.
 */
#include "preset.hpp"

#include "json_count.hpp"
#include "json_mismatch.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orrisdune {

namespace {

using nlohmann::json;

tl::unexpected<std::string> mismatch(const json& value, std::string_view expected) {
    return tl::unexpected(type_mismatch(value, expected));
}

// The number's range is not checked here: -3 comes back as -3.0f.
tl::expected<float, std::string> read_float(const json& v, std::string_view field) {
    // Integers go straight to the nearest float, not through a double first.
    if (v.is_number_unsigned())
        return static_cast<float>(v.get<std::uint64_t>());
    // True for unsigned values too, so those must be taken first: one of 2^63 or more does not fit
    // in an int64_t.
    if (v.is_number_integer())
        return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float())
        return static_cast<float>(v.get<double>());
    return mismatch(v, fmt::format("a number for `{}`", field));
}

} // namespace

// 4294967295 is accepted; 4294967296 falls through to the range message, where the cast alone
// would wrap it to 0, which fitted_size takes as no limit.
tl::expected<std::uint32_t, std::string> read_max_dimension(const json& v) {
    // A decimal point or an exponent makes a float, even for a whole value; "-0" is
    // negative as written, as in the service's replies.
    if (const auto count = json_count(v); count && *count <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(*count);
    if (v.is_number_integer() || v.is_number_float()) {
        // "-0" is stored as a signed integer equal to 0, which dump() would print as "0", a value
        // the message itself calls valid.
        const bool minus_zero = v.is_number_integer() && !v.is_number_unsigned() && v == 0;
        return tl::unexpected(
            fmt::format("invalid value: {}, expected an integer from 0 to 4294967295 for "
                        "`maxDimension`",
                        minus_zero ? std::string("-0") : v.dump()));
    }
    return mismatch(v, "an integer for `maxDimension`");
}

namespace {

// Names match exactly, case included: "TopLeft" is an unknown variant.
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

// A key holding null counts as present, so it gives a type mismatch, not a missing field. An empty
// string is accepted.
tl::expected<std::string, std::string> read_string_field(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end())
        return tl::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return mismatch(*it, fmt::format("a string for `{}`", key));
    return it->get<std::string>();
}

// `kind` decides which other field is read; the rest are ignored, so a `path` beside kind "text"
// may hold anything.
tl::expected<WatermarkContent, std::string> read_content(const json& v) {
    if (!v.is_object())
        return mismatch(v, "an object for `content`");
    ORRISDUNE_TRY(kind, read_string_field(v, "kind"));
    if (*kind == "text")
        return read_string_field(v, "text").map(
            [](std::string t) -> WatermarkContent { return TextContent{std::move(t)}; });
    if (*kind == "logo")
        return read_string_field(v, "path").map(
            [](std::string p) -> WatermarkContent { return LogoContent{std::move(p)}; });
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `text` or `logo`", *kind));
}

// The order is a contract: it is the order of the array form, and read_fields picks values by
// these indexes.
constexpr std::array<std::string_view, 6> preset_fields{"content", "position", "opacity",
                                                        "scale",   "margin",   "maxDimension"};

// Every pointer must be set, as read_preset ensures before calling.
tl::expected<WatermarkPreset, std::string> read_fields(const std::array<const json*, 6>& f) {
    WatermarkPreset preset;
    ORRISDUNE_TRY(content, read_content(*f[0]));
    preset.content = std::move(*content);
    ORRISDUNE_TRY(position, read_position(*f[1]));
    preset.position = *position;
    // In the order of preset_fields 2 to 4: i = 1 reads f[3], "scale", into preset.scale.
    float* floats[] = {&preset.opacity, &preset.scale, &preset.margin};
    for (int i = 0; i < 3; ++i) {
        ORRISDUNE_TRY(number, read_float(*f[2 + i], preset_fields[2 + i]));
        *floats[i] = *number;
    }
    ORRISDUNE_TRY(max_dimension, read_max_dimension(*f[5]));
    preset.max_dimension = *max_dimension;
    return preset;
}

} // namespace

tl::expected<WatermarkPreset, std::string> read_preset(const json& value) {
    std::array<const json*, 6> fields{};
    if (value.is_object()) {
        // Every field is looked up before one is converted, so a missing `margin` is reported
        // ahead of a bad `position`. Unknown keys are ignored.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto it = value.find(preset_fields[i]);
            if (it == value.end())
                return tl::unexpected(fmt::format("missing field `{}`", preset_fields[i]));
            fields[i] = &*it;
        }
    } else if (value.is_array()) {
        // Checked before indexing, since operator[] on a const array does not check its bounds.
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

} // namespace orrisdune
