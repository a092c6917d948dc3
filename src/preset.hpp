#pragma once

#include "watermark.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace orrisdune {

// Reads the preset argument (an object, or an array of the six fields in order).
// On failure the text describes the mismatch; the bridge puts it after
// "invalid args `preset` for command `publish_gallery`: ".
tl::expected<WatermarkPreset, std::string> read_preset(const nlohmann::json& value);

// Reads a size limit in pixels: an integer from 0 to 2^32-1, as the preset's
// `maxDimension` is read.
tl::expected<std::uint32_t, std::string> read_max_dimension(const nlohmann::json& value);

} // namespace orrisdune
