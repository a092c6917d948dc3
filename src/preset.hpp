#pragma once

#include "watermark.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace orrisdune {

// Reads the preset argument (an object, or an array of the six fields in order).
// On failure the text describes the mismatch; the bridge puts it after
// "invalid args `preset` for command `publish_gallery`: ".
tl::expected<WatermarkPreset, std::string> read_preset(const nlohmann::json& value);

} // namespace orrisdune
