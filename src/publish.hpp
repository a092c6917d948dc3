#pragma once

#include "error.hpp"
#include "watermark.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orrisdune {

// The web copy of one photo: decoded, scaled to the preset's maxDimension,
// watermarked and encoded again in the format its extension names.
Result<std::vector<std::uint8_t>> process_and_encode(std::string_view path,
                                                     const WatermarkPreset& preset);

struct PublishArgs {
    std::string server_url;
    std::string public_base_url;
    std::string name;
    std::string source_folder;
    WatermarkPreset preset;
    std::string api_key;
};

struct PublishResult {
    std::string gallery_id;
    std::string url;
    bool operator==(const PublishResult&) const = default;
};

struct PublishStarted {
    std::uint64_t total;
};
struct PhotoUploaded {
    std::string file_name;
    std::uint64_t index;
    std::uint64_t total;
};
struct PublishFinished {
    std::string gallery_id;
    std::string url;
};
using PublishProgress = std::variant<PublishStarted, PhotoUploaded, PublishFinished>;

nlohmann::ordered_json to_json(const PublishResult& result);
nlohmann::ordered_json to_json(const PublishProgress& progress);

using PublishProgressFn = std::function<void(const PublishProgress&)>;

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress);

} // namespace orrisdune
