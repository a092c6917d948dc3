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

Result<PublishResult> run_publish_with(const PublishArgs& args, const PublishProgressFn& progress,
                                       const PublishSteps& steps) {
    ORRISDUNE_TRY(entries, steps.list(args.source_folder));
    const std::uint64_t total = entries->size();

    const std::string base = service::service_base(args.server_url);
    http::Client client;

    ORRISDUNE_TRY(gallery, service::create_gallery(client, base, args.api_key, args.name));
    report(progress, PublishStarted{total});

    std::uint64_t uploaded = 0;
    for (const ImageEntry& entry : *entries) {
        // Scoped to this iteration: the prepared copy is gone before the next one is made.
        ORRISDUNE_TRY(bytes, steps.prepare(entry.path, args.preset));
        ORRISDUNE_TRY(sent, service::upload_photo(client, base, args.api_key, gallery->id,
                                                  entry.file_name, *bytes));
        report(progress, PhotoUploaded{entry.file_name, ++uploaded, total});
    }

    PublishResult result{gallery->id, public_link(args.public_base_url, gallery->access_token)};
    report(progress, PublishFinished{result.gallery_id, result.url});
    return result;
}

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress) {
    return run_publish_with(args, progress, PublishSteps{list_images, process_and_encode});
}

} // namespace orrisdune
