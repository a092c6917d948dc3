/*
 * Turns a command name and its JSON argument text into a call on the program's own functions, and
 * the outcome into an answer for the responder. dispatch() finds the command in a fixed table and
 * runs it as a task, or on the caller's thread when the table says so. Each handler that takes
 * arguments reads them first and rejects the call if one is unusable. An exception that escapes a
 * handler becomes the failure that the table names for that command. Tasks share one Context,
 * through which a cancel reaches the publishing runs in progress.
 */
#include "dispatcher.hpp"

#include "account.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "fault.hpp"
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

// Shared between the Dispatcher and its running tasks, each holding a shared_ptr, so it lives
// until the last task is done. The runtime and the key store are only referred to and must outlive
// those tasks too.
struct Dispatcher::Context {
    Runtime& runtime;
    Emitter emit;
    ApiKeyStore& keys;
    std::unique_ptr<PublishRuns> publishes = std::make_unique<PublishRuns>();
};

namespace {

using Context = Dispatcher::Context;

// Writes JSON on one line with non-ASCII characters left as they are. The replace handler turns
// invalid UTF-8 into U+FFFD, where the default handler would throw in the middle of an answer or a
// progress event.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void answer_ok(const Responder& respond, const nlohmann::ordered_json& result) {
    respond({Answer::Kind::Ok, compact(result)});
}

// For failures of the command's work: the answer is the AppError as JSON, while answer_rejected
// sends plain text, as for unreadable arguments.
void answer_error(const Responder& respond, const AppError& error) {
    respond({Answer::Kind::Error, error.to_json_text()});
}

void answer_rejected(const Responder& respond, std::string text) {
    respond({Answer::Kind::Rejected, std::move(text)});
}

// Starts from an explicit array, so an empty list is answered as [] and not null. Each item type
// needs a to_json overload.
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
    // Elements are added as they are checked, so after a failure `out` holds those before the bad
    // one. The handlers reject the call then and do not use it.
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

// Ties a JSON key to the variable that receives it; T also selects the convert overload, and with
// it the accepted JSON type. The reference must stay valid while read_args runs.
template <class T> struct Field {
    std::string_view key;
    T& out;
};

// The parser stores non-negative integers as unsigned, so 5 is accepted. -1, 2.5 and even 5.0 are
// numbers of another kind and get the "invalid value" text; a string such as "5" is reported as
// the wrong type.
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

// Gives nothing on success and the rejection text on failure. An overload of convert for a
// built-in or standard type must be declared above this template, because it is found by ordinary
// lookup from here.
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
    // Converted into a local first, so `out` is still empty if the value has the wrong type. Going
    // through the required-field overload keeps the error wording the same for both kinds of
    // field.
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
    // The fold over && runs left to right and ends at the first false, so `error` keeps the text
    // of the first bad field and later ones are not touched.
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
    // Holds this task's thread until the upload ends, since upload_logo waits for the file read it
    // hands to the runtime's blocking pool.
    auto uploaded = upload_logo(context.runtime, server_url, api_key, logo_path);
    if (!uploaded)
        return answer_error(respond, uploaded.error());
    // A command without a result answers the JSON text null.
    answer_ok(respond, nullptr);
}

// Reads the arguments, registers the run so that it can be cancelled, and publishes on this task's
// thread while progress goes out as events. The arguments are read before the registration, so a
// rejected call never counts as a run.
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
    // Captures by reference, which holds because run_publish is called, and returns, within this
    // function.
    const auto emit = [&](const PublishProgress& progress) {
        context.emit(publish_progress_event, compact(to_json(progress)));
    };
    // Registered for as long as the run goes, whichever way it ends.
    struct Registration {
        // Must stay above `stop`: members are initialised in order of declaration, and `stop` is
        // made by calling begin() on `runs`.
        PublishRuns& runs;
        std::shared_ptr<StopFlag> stop = runs.begin();
        ~Registration() { runs.end(stop); }
    } registration{*context.publishes};
    // The run gets a plain pointer to its stop flag; the registration keeps the flag alive until
    // after this call.
    auto published = run_publish(publish, emit, registration.stop.get());
    if (!published)
        return answer_error(respond, published.error());
    answer_ok(respond, to_json(*published));
}

// Reaches the runs through the same PublishRuns in which publish_gallery_command registers them,
// and reads no arguments. Its null answer belongs to the cancel call alone; each publishing call
// still gives its own answer when it ends.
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
    // Leaving out withSiblings, or sending null, means Siblings::No.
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
    // Key store failures come as plain text with no AppError around them, so they are answered as
    // Rejected, here and in store_api_key_command.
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

// --- what a command answers when it throws ---

// The text argument `key` when it was sent as one, for the members of a fault's error.
std::string text_arg(const json& args, std::string_view key) {
    // Checks again instead of trusting the handler's reading, because the fault may have come
    // before the argument was read or while it had the wrong type. The result is empty then.
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Taking the AppError maker as a template argument gives each use a plain function of the
// signature Command::fault needs, so it can stand in the constexpr table. The call's arguments are
// ignored.
template <AppError (*Make)(std::string)> Answer fails_with(const json&, std::string detail) {
    return {Answer::Kind::Error, Make(std::move(detail)).to_json_text()};
}

// Takes the folder from the arguments again, because the handler's own variables are gone once its
// exception is caught.
Answer list_images_fault(const json& args, std::string detail) {
    return {Answer::Kind::Error,
            AppError::directory_read_failed(text_arg(args, "folder"), std::move(detail))
                .to_json_text()};
}

Answer export_selected_fault(const json& args, std::string detail) {
    return {Answer::Kind::Error,
            AppError::output_dir_unavailable(text_arg(args, "outputFolder"), std::move(detail))
                .to_json_text()};
}

// A preview fails as the preparation of its photo would.
Answer preview_watermark_fault(const json& args, std::string detail) {
    return {
        Answer::Kind::Error,
        AppError::image_decode_failed(text_arg(args, "path"), std::move(detail)).to_json_text()};
}

// The key store answers its failures as plain texts; so do its faults, and those
// of a command that has no failure of its own.
Answer rejected_fault(const json&, std::string detail) {
    return {Answer::Kind::Rejected, std::move(detail)};
}

// Where a command runs: as a task of its own, unless it only flips a flag and
// must take effect before dispatch() returns.
enum class Runs : std::uint8_t { AsTask, OnCaller };

// One row of the command table. `run` is expected to answer through the responder itself; `fault`
// only builds the answer for an exception, and run_contained or dispatch() sends it.
struct Command {
    std::string_view name;
    void (*run)(Context&, const json& args, const Responder& respond);
    // The command's own failure kind, for an exception that escapes its run. The
    // steps of a publishing run that can throw have kinds of their own; what is
    // left fails as the gallery not made.
    Answer (*fault)(const json& args, std::string detail);
    Runs runs = Runs::AsTask;
};

constexpr std::array commands{
    Command{"list_images", list_images_command, list_images_fault},
    Command{"upload_logo", upload_logo_command, fails_with<AppError::logo_upload_failed>},
    Command{"publish_gallery", publish_gallery_command,
            fails_with<AppError::gallery_create_failed>},
    Command{"fetch_selections", fetch_selections_command,
            fails_with<AppError::selections_fetch_failed>},
    Command{"list_galleries", list_galleries_command, fails_with<AppError::galleries_fetch_failed>},
    Command{"delete_gallery", delete_gallery_command, fails_with<AppError::gallery_delete_failed>},
    Command{"export_selected", export_selected_command, export_selected_fault},
    Command{"load_api_key", load_api_key_command, rejected_fault},
    Command{"preview_watermark", preview_watermark_command, preview_watermark_fault},
    Command{"cancel_publish", cancel_publish_command, rejected_fault, Runs::OnCaller},
    Command{"store_api_key", store_api_key_command, rejected_fault},
};

// Anything that is not a JSON object reads as an object with no keys, so every
// argument is then reported missing.
json parse_args(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // takes the same path as "[1]" or "7".
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return json::object();
    return parsed;
}

// Runs one call to its answer. An exception never leaves: a call not yet answered
// gets its command's failure; one already answered stays as it was.
void run_contained(Context& context, const Command& command, std::string_view args_text,
                   const Responder& respond) {
    bool answered = false;
    // Sets the flag before passing the answer on, so if the responder itself throws, the handler
    // below does not answer a second time.
    const Responder once = [&answered, &respond](Answer answer) {
        answered = true;
        respond(std::move(answer));
    };
    // Declared outside the try so that the fault can still read it; it stays an empty object if
    // parsing throws.
    json args = json::object();
    try {
        args = parse_args(args_text);
        command.run(context, args, once);
    } catch (...) {
        if (answered)
            return;
        // Called inside the catch block, while the exception it describes is still the current
        // one.
        const std::string detail = current_fault_text();
        try {
            // A throw while building or sending the failure answer is dropped here.
            once(command.fault(args, detail));
        } catch (...) {
        }
    }
}

} // namespace

// Only the emitter is moved in; the runtime and the key store are kept as references, so their
// owner must keep them alive. The Context makes its own empty PublishRuns.
Dispatcher::Dispatcher(Runtime& runtime, Emitter emitter, ApiKeyStore& keys)
    : context_(std::make_shared<Context>(Context{runtime, std::move(emitter), keys})) {}

bool Dispatcher::publishing() const {
    // A run counts from its registration in publish_gallery_command, so a publish whose task has
    // not got that far is not included yet.
    return context_->publishes->any();
}

std::string Dispatcher::not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

// Gives false only for an unknown name, and then the responder is not called; not_found_text has
// the wording for that case. True means the command was found, even if its answer is a rejection
// or a failure.
bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Responder respond) {
    const Command* command = nullptr;
    for (const auto& candidate : commands)
        if (candidate.name == name)
            command = &candidate;
    if (!command)
        return false;

    if (command->runs == Runs::OnCaller) {
        // Uses the caller's views directly, without copies, because the command is finished before
        // dispatch() returns.
        run_contained(*context_, *command, args_json, respond);
        return true;
    }
    // Every other command runs as its own task, the folder listing and the export
    // too, so the caller (the window's main thread) is never held. The task owns
    // copies of everything it needs; nothing waits for it.
    try {
        // The argument text is copied because the view may end with this call. The command pointer
        // needs no copy: the table has static storage. Holding context_ by shared_ptr lets a task
        // finish after the Dispatcher is gone.
        context_->runtime.spawn([context = context_, command, args = std::string(args_json),
                                 respond] { run_contained(*context, *command, args, respond); });
    } catch (...) {
        // No thread to run it on: the call still gets its command's answer.
        const std::string detail = current_fault_text();
        // Answers on the caller's thread, before dispatch() returns. The arguments are parsed here
        // because no task did so, and faults such as list_images_fault put one of them into the
        // error.
        respond(command->fault(parse_args(args_json), detail));
    }
    return true;
}

} // namespace orrisdune
