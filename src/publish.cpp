#include "publish.hpp"

#include "image/image.hpp"
#include "os/cpus.hpp"
#include "prepare.hpp"
#include "service/requests.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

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

using Prepared = Result<std::vector<std::uint8_t>>;

// Prepares the photos of a run on worker threads, in listing order and never more
// than `look_ahead` photos beyond the current one (the one the uploader waits for
// or sends). One worker more than the look-ahead, so that the current photo and
// the ones after it are prepared side by side while the uploader waits: preparing
// is what takes the time, sending to the service is mostly waiting. Whatever is
// still unsent when this goes away is dropped; photos in preparation are finished
// first, since the step cannot be interrupted.
class LookAhead {
public:
    LookAhead(const std::vector<ImageEntry>& entries, const WatermarkPreset& preset,
              const PublishSteps& steps)
        : entries_(entries)
        , preset_(preset)
        , prepare_(steps.prepare)
        , limit_(steps.look_ahead)
        , slots_(entries.size()) {
        const std::size_t threads = std::min(limit_ + 1, entries.size());
        workers_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for still make a run; none, and the
            // caller prepares each photo itself.
        }
    }
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;

    ~LookAhead() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        window_moved_.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }

    bool running() const { return !workers_.empty(); }

    // Photo `index`'s copy, waiting until it is ready; photos are taken in order,
    // and taking one lets the workers move on to the photo `look_ahead` after it.
    Prepared take(std::size_t index) {
        std::unique_lock lock(mutex_);
        current_ = index;
        window_moved_.notify_all();
        ready_.wait(lock, [&] { return slots_[index].done; });
        Slot slot = std::move(slots_[index]);
        slots_[index] = Slot{};
        lock.unlock();
        if (slot.thrown)
            std::rethrow_exception(slot.thrown);
        return std::move(*slot.value);
    }

private:
    struct Slot {
        bool done = false;
        std::optional<Prepared> value;
        std::exception_ptr thrown;
    };

    void work() {
        const image::PixelReuse reuse;
        std::unique_lock lock(mutex_);
        for (;;) {
            window_moved_.wait(lock, [&] {
                return closed_ || next_ >= slots_.size() || next_ <= current_ + limit_;
            });
            if (closed_ || next_ >= slots_.size())
                return;
            const std::size_t index = next_++;
            lock.unlock();
            Slot slot;
            try {
                slot.value.emplace(prepare_(entries_[index].path, preset_));
            } catch (...) {
                slot.thrown = std::current_exception();
            }
            slot.done = true;
            lock.lock();
            slots_[index] = std::move(slot);
            ready_.notify_all();
        }
    }

    const std::vector<ImageEntry>& entries_;
    const WatermarkPreset& preset_;
    const decltype(PublishSteps::prepare)& prepare_;
    const std::size_t limit_;

    std::mutex mutex_;
    std::condition_variable window_moved_;
    std::condition_variable ready_;
    std::vector<Slot> slots_;
    std::size_t current_ = 0;
    std::size_t next_ = 0;
    bool closed_ = false;
    std::vector<std::thread> workers_;
};

} // namespace

std::size_t publish_look_ahead() {
    // Read at each run, not once: the CPUs the process may use can change meanwhile.
    const std::size_t cpus = os::usable_cpu_count(os::system_cpu_sources());
    return std::min<std::size_t>(cpus - 1, 3);
}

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
        auto updated =
            service::update_gallery(client, base, args.api_key, gallery->id, args.settings);
        if (!updated) {
            // Without its password, end date or limit the gallery is not the one asked for:
            // it goes again rather than stay empty and open in the photographer's list. A
            // delete that fails too leaves it, and the run still answers the first failure.
            (void)service::delete_gallery(client, base, args.api_key, gallery->id);
            return tl::unexpected(updated.error());
        }
    }
    report(progress, PublishStarted{total});

    std::optional<LookAhead> ahead;
    if (steps.look_ahead > 0 && entries->size() > 1) {
        ahead.emplace(*entries, args.preset, steps);
        if (!ahead->running())
            ahead.reset();
    }

    std::uint64_t uploaded = 0;
    bool stopped = false;
    // For the photos this thread prepares itself, when none are prepared ahead.
    const image::PixelReuse reuse;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ImageEntry& entry = (*entries)[i];
        if (stop && stop->load()) {
            stopped = true;
            break;
        }
        // Scoped to this iteration: the copy is released once it was sent.
        ORRISDUNE_TRY(bytes, ahead ? ahead->take(i) : steps.prepare(entry.path, args.preset));
        ORRISDUNE_TRY(sent, service::upload_photo(client, base, args.api_key, gallery->id,
                                                  entry.file_name, *bytes));
        report(progress, PhotoUploaded{entry.file_name, ++uploaded, total});
    }
    ahead.reset();

    PublishResult result{gallery->id, public_link(args.public_base_url, gallery->access_token),
                         stopped};
    report(progress, PublishFinished{result.gallery_id, result.url, stopped});
    return result;
}

Result<PublishResult> run_publish(const PublishArgs& args, const PublishProgressFn& progress,
                                  const StopFlag* stop) {
    return run_publish_with(
        args, progress, PublishSteps{list_images, process_and_encode, publish_look_ahead()}, stop);
}

} // namespace orrisdune
