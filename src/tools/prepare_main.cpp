// orrisdune-prepare [--preview MAX] IN OUT PRESET_JSON
// Writes to OUT the exact bytes a publishing run would upload for IN; with
// --preview, the watermark preview the page shows, fitted to MAX x MAX.
#include "prepare.hpp"
#include "preset.hpp"
#include "preview.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace {

using namespace orrisdune;

Result<std::vector<std::uint8_t>> make(const char* in, const WatermarkPreset& preset,
                                       std::optional<std::uint32_t> preview_max) {
    if (!preview_max)
        return process_and_encode(in, preset);
    ORRISDUNE_TRY(picture, render_preview(in, preset, *preview_max));
    ORRISDUNE_TRY(encoded, encode_preview(in, *picture));
    return std::move(encoded->bytes);
}

// Ends the process once its work is over. The helper threads are left as they
// are rather than joined: each thread that ends hands its stack back to the
// system, which costs more than this whole tool has left to do. Everything it
// wrote is closed, and stdio is flushed here.
[[noreturn]] void leave(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "orrisdune-prepare";
    std::optional<std::uint32_t> preview_max;
    if (argc == 6 && std::string_view(argv[1]) == "--preview") {
        const std::string_view text = argv[2];
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            fmt::print(stderr, "invalid preview size: {}\n", text);
            return 2;
        }
        preview_max = value;
        argv += 2;
        argc -= 2;
    }
    if (argc != 4) {
        fmt::print(stderr, "usage: {} [--preview MAX] IN OUT PRESET_JSON\n", program);
        return 2;
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(argv[3]);
    } catch (const nlohmann::json::exception& e) {
        fmt::print(stderr, "invalid preset JSON: {}\n", e.what());
        return 2;
    }
    auto preset = read_preset(json);
    if (!preset) {
        fmt::print(stderr, "invalid preset: {}\n", preset.error());
        return 2;
    }
    auto bytes = make(argv[1], *preset, preview_max);
    if (!bytes) {
        fmt::print(stderr, "{}\n", bytes.error().to_json_text());
        leave(1);
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
        fmt::print(stderr, "cannot write {}\n", argv[2]);
        leave(1);
    }
    leave(0);
}
