#include "dispatcher.hpp"

#include "fuzz.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class MemoryKeys : public orrisdune::ApiKeyStore {
public:
    tl::expected<std::string, std::string> load() override { return key; }
    tl::expected<void, std::string> store(const std::string& k) override {
        key = k;
        return {};
    }
    std::string key;
};

} // namespace

// Any argument text gets exactly one answer, and never a crash. The commands chosen
// here read arguments without writing to disk.
std::size_t orrisdune_fuzz_variants() {
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orrisdune::Runtime runtime;
    static MemoryKeys keys;
    static orrisdune::Dispatcher dispatcher(
        runtime, [](std::string_view, std::string) {}, keys);
    const std::string_view args = single_variant_input(data, size);
    int answers = 0;
    dispatcher.dispatch("list_images", args, [&](orrisdune::Answer) { ++answers; });
    if (answers != 1)
        std::abort();
    return 0;
}
