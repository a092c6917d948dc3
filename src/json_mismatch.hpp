#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orrisdune {

// The one wording of a JSON value of the wrong type, for the command arguments and
// the preset alike: "invalid type: <what the value is>, expected <expected>".
std::string type_mismatch(const nlohmann::json& value, std::string_view expected);

} // namespace orrisdune
