#pragma once

#include "commands.hpp"
#include "publish.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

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
