#pragma once

#include "commands.hpp"
#include "error.hpp"
#include "service/records.hpp"
#include "watermark.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    // Sent right after the creation when any is given, before any photo.
    service::GallerySettings settings = {};
};

struct PublishResult {
    std::string gallery_id;
    std::string url;
    // The run was asked to stop and ended before its last photo.
    bool stopped = false;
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
    bool stopped = false;
};
using PublishProgress = std::variant<PublishStarted, PhotoUploaded, PublishFinished>;

nlohmann::ordered_json to_json(const PublishResult& result);
nlohmann::ordered_json to_json(const PublishProgress& progress);

using PublishProgressFn = std::function<void(const PublishProgress&)>;

// Set from another thread to end a run after the photo in flight; that photo's
// upload still finishes, and the gallery keeps what was uploaded.
using StopFlag = std::atomic<bool>;

// The runs in progress, so that one call can stop them all. Thread-safe.
class PublishRuns {
public:
    // The stop flag of a run that has begun, registered until `end`.
    std::shared_ptr<StopFlag> begin();
    void end(const std::shared_ptr<StopFlag>& run);
    // Asks every run in progress to stop; a run begun later is not affected.
    void stop_all();
    bool any() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StopFlag>> running_;
};

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress,
                                  const StopFlag* stop = nullptr);

// The two local steps of a run, passed in so a run can be driven with stand-ins.
struct PublishSteps {
    std::function<Result<std::vector<ImageEntry>>(std::string_view folder)> list;
    std::function<Result<std::vector<std::uint8_t>>(std::string_view path,
                                                    const WatermarkPreset& preset)>
        prepare;
    // How many photos beyond the one being sent may be prepared (or held
    // prepared) at once, on other threads; `prepare` must then be callable from
    // several threads at once. 0 prepares each photo on the calling thread only
    // once the one before it was sent.
    std::size_t look_ahead = 0;
};

// The look-ahead of a real run: one fewer than the CPUs this process may use (so
// the current photo and the ones after it are prepared on that many CPUs), and
// at most 3 so that memory stays bounded on large machines.
std::size_t publish_look_ahead();

// The whole publishing run with the given local steps; run_publish uses
// list_images and process_and_encode with publish_look_ahead(). Requests, events
// and outcomes do not depend on the look-ahead: photos go out in listing order,
// a photo that fails to prepare ends the run once the photos before it were sent,
// and copies prepared beyond the point where the run ends are dropped.
Result<PublishResult> run_publish_with(const PublishArgs& args, const PublishProgressFn& progress,
                                       const PublishSteps& steps, const StopFlag* stop = nullptr);

// `public_base_url` without its trailing "/" characters, then "/g/", then the token.
std::string public_link(std::string_view public_base_url, std::string_view access_token);

} // namespace orrisdune
