#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// How many values the first input byte selects between; the replay driver tries
// every one of them on each file it is given.
std::size_t orrisdune_fuzz_variants();

#include <string_view>

// The input of a target with a single variant: what follows the variant byte.
inline std::string_view single_variant_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return {};
    return {reinterpret_cast<const char*>(data) + 1, size - 1};
}
