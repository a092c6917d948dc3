#include "publish.hpp"

#include "prepare.hpp"
#include "service/requests.hpp"

namespace orrisdune {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Reporting is best effort: a failing listener never stops the run.
void report(const PublishProgressFn& progress, const PublishProgress& event) {
    if (!progress)
        return;
    try {
        progress(event);
    } catch (...) {
    }
}

} // namespace

nlohmann::ordered_json to_json(const PublishResult& result) {
    nlohmann::ordered_json out;
    out["galleryId"] = result.gallery_id;
    out["url"] = result.url;
    if (result.stopped)
        out["stopped"] = true;
    return out;
}

nlohmann::ordered_json to_json(const PublishProgress& progress) {
    nlohmann::ordered_json out;
    std::visit(Overloaded{
                   [&](const PublishStarted& e) {
                       out["status"] = "started";
                       out["total"] = e.total;
                   },
                   [&](const PhotoUploaded& e) {
                       out["status"] = "photoUploaded";
                       out["fileName"] = e.file_name;
                       out["index"] = e.index;
                       out["total"] = e.total;
                   },
                   [&](const PublishFinished& e) {
                       out["status"] = "finished";
                       out["galleryId"] = e.gallery_id;
                       out["url"] = e.url;
                       if (e.stopped)
                           out["stopped"] = true;
                   },
               },
               progress);
    return out;
}

std::string public_link(std::string_view public_base_url, std::string_view access_token) {
    std::string link = service::service_base(public_base_url);
    link.append("/g/").append(access_token);
    return link;
}

std::shared_ptr<StopFlag> PublishRuns::begin() {
    auto run = std::make_shared<StopFlag>(false);
    std::lock_guard lock(mutex_);
    running_.push_back(run);
    return run;
}

void PublishRuns::end(const std::shared_ptr<StopFlag>& run) {
    std::lock_guard lock(mutex_);
    std::erase(running_, run);
}

void PublishRuns::stop_all() {
    std::lock_guard lock(mutex_);
    for (const auto& run : running_)
        run->store(true);
}

bool PublishRuns::any() const {
    std::lock_guard lock(mutex_);
    return !running_.empty();
}

Result<PublishResult> run_publish_with(const PublishArgs& args, const PublishProgressFn& progress,
                                       const PublishSteps& steps, const StopFlag* stop) {
    ORRISDUNE_TRY(entries, steps.list(args.source_folder));
    const std::uint64_t total = entries->size();

    const std::string base = service::service_base(args.server_url);
    http::Client client;

    ORRISDUNE_TRY(gallery, service::create_gallery(client, base, args.api_key, args.name));
    if (args.settings.any()) {
        ORRISDUNE_TRY(updated, service::update_gallery(client, base, args.api_key, gallery->id,
                                                       args.settings));
    }
    report(progress, PublishStarted{total});

    std::uint64_t uploaded = 0;
    bool stopped = false;
    for (const ImageEntry& entry : *entries) {
        if (stop && stop->load()) {
            stopped = true;
            break;
        }
        // Scoped to this iteration: the prepared copy is gone before the next one is made.
        ORRISDUNE_TRY(bytes, steps.prepare(entry.path, args.preset));
        ORRISDUNE_TRY(sent, service::upload_photo(client, base, args.api_key, gallery->id,
                                                  entry.file_name, *bytes));
        report(progress, PhotoUploaded{entry.file_name, ++uploaded, total});
    }

    PublishResult result{gallery->id, public_link(args.public_base_url, gallery->access_token),
                         stopped};
    report(progress, PublishFinished{result.gallery_id, result.url, stopped});
    return result;
}

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress,
                                  const StopFlag* stop) {
    return run_publish_with(args, progress, PublishSteps{list_images, process_and_encode}, stop);
}

} // namespace orrisdune
