#include "dispatcher.hpp"

#include "fuzz.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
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
    // The listing runs as a task: wait for its one answer.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    dispatcher.dispatch("list_images", args, [answers, answered](orrisdune::Answer) {
        if (++*answers == 1)
            answered->set_value();
    });
    done.wait();
    if (*answers != 1)
        std::abort();
    return 0;
}
