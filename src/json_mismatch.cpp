/*
 * Builds the error text for a JSON value of the wrong type by naming the value's kind, with its
 * content for scalars, and joining that to the caller's expected text. Arrays and objects are
 * named by kind alone, so a large one cannot swell the message.
 */
#include "json_mismatch.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace orrisdune {

namespace {

using json = nlohmann::json;

// How a JSON value is named in a type mismatch.
std::string describe(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
        // dump() brings the quotes itself and escapes line breaks, so the message stays on one
        // line.
        return fmt::format("string {}", value.dump());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

} // namespace

std::string type_mismatch(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

} // namespace orrisdune
