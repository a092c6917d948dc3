#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace orrisdune {

// A count as this program reads one from JSON, in the service's replies and in the
// page's arguments alike: digits alone, without sign, fraction or exponent, up to
// 2^64-1. The JSON reader gives exactly these as its unsigned numbers; "-0", worth
// zero but written negative, is none.
inline std::optional<std::uint64_t> json_count(const nlohmann::json& value) {
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

} // namespace orrisdune
