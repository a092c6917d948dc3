// Input: any text, parsed as JSON the way the bridge does, then read as a preset.
#include "fuzz.hpp"

#include "preset.hpp"

std::size_t orrisdune_fuzz_variants() {
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0; // the variant byte, which this target does not use
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(data + 1, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    (void)orrisdune::read_preset(json);
    return 0;
}
