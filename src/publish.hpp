#pragma once

#include "commands.hpp"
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

// The two local steps of a run, passed in so a run can be driven with stand-ins.
struct PublishSteps {
    std::function<Result<std::vector<ImageEntry>>(std::string_view folder)> list;
    std::function<Result<std::vector<std::uint8_t>>(std::string_view path,
                                                    const WatermarkPreset& preset)>
        prepare;
};

// The whole publishing run with the given local steps; run_publish uses
// list_images and process_and_encode.
Result<PublishResult> run_publish_with(const PublishArgs& args, const PublishProgressFn& progress,
                                       const PublishSteps& steps);

// `public_base_url` without its trailing "/" characters, then "/g/", then the token.
std::string public_link(std::string_view public_base_url, std::string_view access_token);

} // namespace orrisdune
