// orrisdune-prepare IN OUT PRESET_JSON
// Writes to OUT the exact bytes a publishing run would upload for IN.
#include "prepare.hpp"
#include "preset.hpp"

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

int main(int argc, char** argv) {
    using namespace orrisdune;
    if (argc != 4) {
        fmt::print(stderr, "usage: {} IN OUT PRESET_JSON\n",
                   argc > 0 ? argv[0] : "orrisdune-prepare");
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
    auto bytes = process_and_encode(argv[1], *preset);
    if (!bytes) {
        fmt::print(stderr, "{}\n", bytes.error().to_json_text());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
        fmt::print(stderr, "cannot write {}\n", argv[2]);
        return 1;
    }
    return 0;
}
