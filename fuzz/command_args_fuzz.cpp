#include "dispatcher.hpp"

#include "fuzz.hpp"

#include <atomic>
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
    static MemoryKeys keys;
    const std::string_view args = single_variant_input(data, size);
    std::atomic<int> answers = 0;
    {
        // The listing runs as a task on a thread of its own, which goes on (freeing
        // what it held) after it answers: the runtime is the input's own, and
        // waits for its tasks when it ends, so nothing of this input outlives it.
        orrisdune::Runtime runtime;
        orrisdune::Dispatcher dispatcher(
            runtime, [](std::string_view, std::string) {}, keys);
        dispatcher.dispatch("list_images", args, [&answers](orrisdune::Answer) { ++answers; });
    }
    if (answers != 1)
        std::abort();
    return 0;
}
