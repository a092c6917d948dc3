#include "dispatcher.hpp"

#include "account.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "gallery.hpp"
#include "json_mismatch.hpp"
#include "preset.hpp"
#include "preview.hpp"
#include "publish.hpp"
#include "selection.hpp"

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orrisdune {

using json = nlohmann::json;

struct Dispatcher::Context {
    Runtime& runtime;
    Emitter emit;
    ApiKeyStore& keys;
    std::unique_ptr<PublishRuns> publishes = std::make_unique<PublishRuns>();
};

namespace {

using Context = Dispatcher::Context;

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void answer_ok(const Responder& respond, const nlohmann::ordered_json& result) {
    respond({Answer::Kind::Ok, compact(result)});
}

void answer_error(const Responder& respond, const AppError& error) {
    respond({Answer::Kind::Error, error.to_json_text()});
}

void answer_rejected(const Responder& respond, std::string text) {
    respond({Answer::Kind::Rejected, std::move(text)});
}

template <class T> void answer_list(const Responder& respond, const std::vector<T>& items) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : items)
        array.push_back(to_json(item));
    answer_ok(respond, array);
}

// --- reading arguments ---

std::string mismatch(const json& value, std::string_view expected) {
    return type_mismatch(value, expected);
}

tl::expected<void, std::string> convert(const json& value, std::string& out) {
    if (!value.is_string())
        return tl::unexpected(mismatch(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
}

tl::expected<void, std::string> convert(const json& value, std::vector<std::string>& out) {
    if (!value.is_array())
        return tl::unexpected(mismatch(value, "a sequence"));
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string())
            return tl::unexpected(mismatch(element, "a string"));
        out.push_back(element.get_ref<const std::string&>());
    }
    return {};
}

tl::expected<void, std::string> convert(const json& value, WatermarkPreset& out) {
    ORRISDUNE_TRY(preset, read_preset(value));
    out = std::move(*preset);
    return {};
}

tl::expected<void, std::string> convert(const json& value, bool& out) {
    if (!value.is_boolean())
        return tl::unexpected(mismatch(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

tl::expected<void, std::string> convert(const json& value, std::uint32_t& out) {
    ORRISDUNE_TRY(number, read_max_dimension(value));
    out = *number;
    return {};
}

template <class T> struct Field {
    std::string_view key;
    T& out;
};

tl::expected<void, std::string> convert(const json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return {};
    }
    if (value.is_number())
        return tl::unexpected(
            fmt::format("invalid value: {}, expected a non-negative integer", value.dump()));
    return tl::unexpected(mismatch(value, "a non-negative integer"));
}

// A key that may be left out or given as null; `out` stays empty then.
template <class T> struct Optional {
    std::string_view key;
    std::optional<T>& out;
};

template <class T>
std::optional<std::string> read_field(std::string_view command, const json& args, Field<T> field) {
    const auto it = args.find(field.key);
    if (it == args.end())
        return fmt::format(
            "invalid args `{0}` for command `{1}`: command {1} missing required key {0}", field.key,
            command);
    if (auto converted = convert(*it, field.out); !converted)
        return fmt::format("invalid args `{}` for command `{}`: {}", field.key, command,
                           converted.error());
    return std::nullopt;
}

template <class T>
std::optional<std::string> read_field(std::string_view command, const json& args,
                                      Optional<T> field) {
    const auto it = args.find(field.key);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    T value{};
    if (auto bad = read_field(command, args, Field<T>{field.key, value}))
        return bad;
    field.out = std::move(value);
    return std::nullopt;
}

// Reads the fields in order and stops at the first that cannot be read.
template <class... Fs>
std::optional<std::string> read_args(std::string_view command, const json& args, Fs... fields) {
    std::optional<std::string> error;
    const auto read = [&](auto field) {
        error = read_field(command, args, field);
        return !error;
    };
    static_cast<void>((read(fields) && ...));
    return error;
}

// --- the commands ---

void list_images_command(Context&, const json& args, const Responder& respond) {
    std::string folder;
    if (auto bad = read_args("list_images", args, Field<std::string>{"folder", folder}))
        return answer_rejected(respond, std::move(*bad));
    auto images = list_images(folder);
    if (!images)
        return answer_error(respond, images.error());
    answer_list(respond, *images);
}

void upload_logo_command(Context& context, const json& args, const Responder& respond) {
    std::string server_url, api_key, logo_path;
    if (auto bad = read_args("upload_logo", args, Field<std::string>{"serverUrl", server_url},
                             Field<std::string>{"apiKey", api_key},
                             Field<std::string>{"logoPath", logo_path}))
        return answer_rejected(respond, std::move(*bad));
    auto uploaded = upload_logo(context.runtime, server_url, api_key, logo_path);
    if (!uploaded)
        return answer_error(respond, uploaded.error());
    answer_ok(respond, nullptr);
}

void publish_gallery_command(Context& context, const json& args, const Responder& respond) {
    PublishArgs publish;
    if (auto bad =
            read_args("publish_gallery", args, Field<std::string>{"serverUrl", publish.server_url},
                      Field<std::string>{"publicBaseUrl", publish.public_base_url},
                      Field<std::string>{"name", publish.name},
                      Field<std::string>{"sourceFolder", publish.source_folder},
                      Field<WatermarkPreset>{"preset", publish.preset},
                      Field<std::string>{"apiKey", publish.api_key},
                      Optional<std::string>{"password", publish.settings.password},
                      Optional<std::string>{"expiresAt", publish.settings.expires_at},
                      Optional<std::uint64_t>{"selectionLimit", publish.settings.selection_limit}))
        return answer_rejected(respond, std::move(*bad));
    // The page's empty fields mean "none", as leaving them out does.
    for (auto* text : {&publish.settings.password, &publish.settings.expires_at})
        if (*text && (*text)->empty())
            text->reset();
    const auto emit = [&](const PublishProgress& progress) {
        context.emit(publish_progress_event, compact(to_json(progress)));
    };
    // Registered for as long as the run goes, whichever way it ends.
    struct Registration {
        PublishRuns& runs;
        std::shared_ptr<StopFlag> stop = runs.begin();
        ~Registration() { runs.end(stop); }
    } registration{*context.publishes};
    auto published = run_publish(publish, emit, registration.stop.get());
    if (!published)
        return answer_error(respond, published.error());
    answer_ok(respond, to_json(*published));
}

void cancel_publish_command(Context& context, const json&, const Responder& respond) {
    context.publishes->stop_all();
    answer_ok(respond, nullptr);
}

void fetch_selections_command(Context&, const json& args, const Responder& respond) {
    std::string server_url, gallery_id, api_key;
    if (auto bad = read_args("fetch_selections", args, Field<std::string>{"serverUrl", server_url},
                             Field<std::string>{"galleryId", gallery_id},
                             Field<std::string>{"apiKey", api_key}))
        return answer_rejected(respond, std::move(*bad));
    auto photos = fetch_selections(server_url, gallery_id, api_key);
    if (!photos)
        return answer_error(respond, photos.error());
    answer_list(respond, *photos);
}

void list_galleries_command(Context&, const json& args, const Responder& respond) {
    std::string server_url, api_key;
    if (auto bad = read_args("list_galleries", args, Field<std::string>{"serverUrl", server_url},
                             Field<std::string>{"apiKey", api_key}))
        return answer_rejected(respond, std::move(*bad));
    auto galleries = list_galleries(server_url, api_key);
    if (!galleries)
        return answer_error(respond, galleries.error());
    answer_list(respond, *galleries);
}

void delete_gallery_command(Context&, const json& args, const Responder& respond) {
    std::string server_url, gallery_id, api_key;
    if (auto bad = read_args("delete_gallery", args, Field<std::string>{"serverUrl", server_url},
                             Field<std::string>{"galleryId", gallery_id},
                             Field<std::string>{"apiKey", api_key}))
        return answer_rejected(respond, std::move(*bad));
    auto deleted = delete_gallery(server_url, gallery_id, api_key);
    if (!deleted)
        return answer_error(respond, deleted.error());
    answer_ok(respond, nullptr);
}

void export_selected_command(Context& context, const json& args, const Responder& respond) {
    std::string source_folder, output_folder;
    std::vector<std::string> file_names;
    std::optional<bool> with_siblings;
    if (auto bad =
            read_args("export_selected", args, Field<std::string>{"sourceFolder", source_folder},
                      Field<std::string>{"outputFolder", output_folder},
                      Field<std::vector<std::string>>{"fileNames", file_names},
                      Optional<bool>{"withSiblings", with_siblings}))
        return answer_rejected(respond, std::move(*bad));
    const auto emit = [&](const SelectionExportProgress& progress) {
        context.emit(export_progress_event, compact(to_json(progress)));
    };
    auto exported = export_selected(source_folder, output_folder, file_names, emit,
                                    with_siblings.value_or(false) ? Siblings::Yes : Siblings::No);
    if (!exported)
        return answer_error(respond, exported.error());
    answer_ok(respond, nullptr);
}

void preview_watermark_command(Context&, const json& args, const Responder& respond) {
    std::string path;
    WatermarkPreset preset;
    std::uint32_t max_dimension = 0;
    if (auto bad = read_args("preview_watermark", args, Field<std::string>{"path", path},
                             Field<WatermarkPreset>{"preset", preset},
                             Field<std::uint32_t>{"maxDimension", max_dimension}))
        return answer_rejected(respond, std::move(*bad));
    auto preview = preview_watermark(path, preset, max_dimension);
    if (!preview)
        return answer_error(respond, preview.error());
    answer_ok(respond, to_json(*preview));
}

void load_api_key_command(Context& context, const json&, const Responder& respond) {
    auto key = context.keys.load();
    if (!key)
        return answer_rejected(respond, std::move(key.error()));
    answer_ok(respond, *key);
}

void store_api_key_command(Context& context, const json& args, const Responder& respond) {
    std::string key;
    if (auto bad = read_args("store_api_key", args, Field<std::string>{"apiKey", key}))
        return answer_rejected(respond, std::move(*bad));
    auto stored = context.keys.store(key);
    if (!stored)
        return answer_rejected(respond, std::move(stored.error()));
    answer_ok(respond, nullptr);
}

enum class Runs { OnCaller, AsTask };

struct Command {
    std::string_view name;
    Runs runs;
    void (*run)(Context&, const json& args, const Responder& respond);
};

constexpr std::array commands{
    Command{"list_images", Runs::OnCaller, list_images_command},
    Command{"upload_logo", Runs::AsTask, upload_logo_command},
    Command{"publish_gallery", Runs::AsTask, publish_gallery_command},
    Command{"fetch_selections", Runs::AsTask, fetch_selections_command},
    Command{"list_galleries", Runs::AsTask, list_galleries_command},
    Command{"delete_gallery", Runs::AsTask, delete_gallery_command},
    Command{"export_selected", Runs::OnCaller, export_selected_command},
    Command{"load_api_key", Runs::AsTask, load_api_key_command},
    Command{"preview_watermark", Runs::AsTask, preview_watermark_command},
    Command{"cancel_publish", Runs::OnCaller, cancel_publish_command},
    Command{"store_api_key", Runs::AsTask, store_api_key_command},
};

// Anything that is not a JSON object reads as an object with no keys, so every
// argument is then reported missing.
json parse_args(std::string_view text) {
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return json::object();
    return parsed;
}

} // namespace

Dispatcher::Dispatcher(Runtime& runtime, Emitter emitter, ApiKeyStore& keys)
    : context_(std::make_shared<Context>(Context{runtime, std::move(emitter), keys})) {}

bool Dispatcher::publishing() const {
    return context_->publishes->any();
}

std::string Dispatcher::not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Responder respond) {
    const Command* command = nullptr;
    for (const auto& candidate : commands)
        if (candidate.name == name)
            command = &candidate;
    if (!command)
        return false;

    if (command->runs == Runs::OnCaller) {
        command->run(*context_, parse_args(args_json), respond);
        return true;
    }
    // The task owns copies of everything it needs; nothing waits for it.
    context_->runtime.spawn(
        [context = context_, run = command->run, args = std::string(args_json),
         respond = std::move(respond)] { run(*context, parse_args(args), respond); });
    return true;
}

} // namespace orrisdune
