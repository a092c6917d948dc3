#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

// One listed photo. Both texts are valid UTF-8 (invalid bytes became U+FFFD).
struct ImageEntry {
    std::string path;
    std::string file_name;

    bool operator==(const ImageEntry&) const = default;
};

nlohmann::ordered_json to_json(const ImageEntry& entry);

// The photos directly inside `folder`, sorted byte-wise by file name.
Result<std::vector<ImageEntry>> list_images(std::string_view folder);

} // namespace orrisdune
