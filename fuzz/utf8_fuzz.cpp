#include "text.hpp"

#include "fuzz.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// The lossy conversion always yields valid UTF-8 and leaves valid text unchanged.
std::size_t orrisdune_fuzz_variants() {
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = single_variant_input(data, size);
    const auto text = orrisdune::utf8_lossy(bytes);
    if (!orrisdune::is_valid_utf8(text))
        std::abort();
    if (orrisdune::is_valid_utf8(bytes) && text != bytes)
        std::abort();
    return 0;
}
