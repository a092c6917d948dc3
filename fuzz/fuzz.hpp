#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// How many values the first input byte selects between; the replay driver tries
// every one of them on each file it is given.
std::size_t orrisdune_fuzz_variants();
