// Without libFuzzer, each target builds as a replay program: it runs every file
// under the paths given (folders are walked). A plain file is tried once per variant
// of the first byte; after `--as-is`, files are already in the target's input form
// (their first byte chooses the variant, as the fuzzer's own corpus is) and run once.
#include "fuzz.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

void replay(const std::filesystem::path& path, bool as_is, std::size_t& runs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> input(as_is ? 0 : 1);
    input.insert(input.end(), std::istreambuf_iterator<char>(in), {});
    if (as_is) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
        return;
    }
    for (std::size_t v = 0; v < orrisdune_fuzz_variants(); ++v) {
        input[0] = static_cast<std::uint8_t>(v);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::size_t runs = 0;
    bool as_is = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--as-is") {
            as_is = true;
            continue;
        }
        const std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.is_regular_file())
                    replay(e.path(), as_is, runs);
        } else {
            replay(root, as_is, runs);
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
