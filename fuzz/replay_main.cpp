// Without libFuzzer, each target builds as a replay program: it runs every file
// under the paths given (folders are walked), once per variant of the first byte.
#include "fuzz.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void replay(const std::filesystem::path& path, std::size_t& runs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> input(1);
    input.insert(input.end(), std::istreambuf_iterator<char>(in), {});
    for (std::size_t v = 0; v < orrisdune_fuzz_variants(); ++v) {
        input[0] = static_cast<std::uint8_t>(v);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.is_regular_file())
                    replay(e.path(), runs);
        } else {
            replay(root, runs);
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
