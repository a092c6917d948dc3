// orrisdune-cli: the headless host of the command dispatcher, for scripting the core
// from a terminal. Same dispatcher, same commands, same runtime as the window.
//
//   orrisdune-cli COMMAND [ARGS_JSON | -]
//   orrisdune-cli --help
//
// Prints each event as {"event":NAME,"payload":RECORD} and then the answer as
// {"ok":RESULT} or {"error":VALUE}, one compact JSON line each.
// Exit status: 0 after ok, 1 after an error answer, 2 for a usage error.

#include "dispatcher.hpp"
#include "runtime.hpp"
#include "shell/secret_store.hpp"

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* usage = "usage: orrisdune-cli COMMAND [ARGS_JSON | -]\n"
                              "  ARGS_JSON defaults to {}; - reads it from standard input.\n";

// Arguments on a command line can be read by every local user in /proc: the help
// shows the API key going in on standard input.
constexpr const char* help =
    "\n"
    "Runs one command of the core and prints each event it emits, then its answer,\n"
    "one JSON line each: {\"event\":NAME,\"payload\":RECORD}, then {\"ok\":RESULT} or\n"
    "{\"error\":VALUE}. Exit status: 0 after ok, 1 after an error, 2 for a usage error.\n"
    "\n"
    "Commands: list_images, publish_gallery, list_galleries, delete_gallery,\n"
    "fetch_selections, upload_logo, export_selected, load_api_key, store_api_key,\n"
    "preview_watermark, cancel_publish.\n"
    "\n"
    "Give arguments that hold an API key on standard input (-), never on the command\n"
    "line, where every local user can read them:\n"
    "  orrisdune-cli list_galleries - <<'EOF'\n"
    "  {\"serverUrl\":\"https://proofs.example.com\",\"apiKey\":\"YOUR-API-KEY\"}\n"
    "  EOF\n";

std::mutex output_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return 0;
    }
    std::string args = "{}";
    if (argc == 3) {
        args = argv[2];
        if (args == "-")
            args.assign(std::istreambuf_iterator<char>(std::cin), {});
    }

    orrisdune::Runtime runtime;
    orrisdune::SecretServiceKeyStore keys;
    const auto emit = [](std::string_view event, std::string payload) {
        print_line("{\"event\":" + json_string(event) + ",\"payload\":" + payload + "}");
    };
    orrisdune::Dispatcher dispatcher(runtime, emit, keys);

    std::promise<orrisdune::Answer> answered;
    auto answer = answered.get_future();
    const bool taken = dispatcher.dispatch(
        command, args, [&answered](orrisdune::Answer a) { answered.set_value(std::move(a)); });
    if (!taken) {
        print_line("{\"error\":" + json_string(orrisdune::Dispatcher::not_found_text(command)) +
                   "}");
        return 1;
    }

    const auto result = answer.get();
    switch (result.kind) {
    case orrisdune::Answer::Kind::Ok:
        print_line("{\"ok\":" + result.body + "}");
        return 0;
    case orrisdune::Answer::Kind::Error:
        print_line("{\"error\":" + result.body + "}");
        return 1;
    case orrisdune::Answer::Kind::Rejected:
        print_line("{\"error\":" + json_string(result.body) + "}");
        return 1;
    }
    return 1;
}
