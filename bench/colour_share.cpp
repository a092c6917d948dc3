// colour_share PLAIN TAGGED PRESET_JSON RUNS
// What converting to sRGB costs inside a preparation: TAGGED is PLAIN with an
// embedded profile. Times whole preparations of both, and the conversion alone on
// the scaled picture a preparation converts, with its set-up and reused; prints
// the medians (ms) and the two shares of the tagged preparation (%).
#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/resize.hpp"
#include "prepare.hpp"
#include "preset.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& timed) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        setup();
        const auto start = std::chrono::steady_clock::now();
        timed();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    using namespace orrisdune;
    if (argc != 5) {
        fmt::print(stderr, "usage: colour_share PLAIN TAGGED PRESET_JSON RUNS\n");
        return 2;
    }
    const std::string plain = argv[1], tagged = argv[2];
    const int runs = std::max(1, std::atoi(argv[4]));
    const auto preset = read_preset(nlohmann::json::parse(argv[3]));
    if (!preset) {
        fmt::print(stderr, "invalid preset: {}\n", preset.error());
        return 2;
    }
    const auto prepare = [&](const std::string& path) {
        return [&preset, path] {
            if (!process_and_encode(path, *preset)) {
                fmt::print(stderr, "colour_share: cannot prepare {}\n", path);
                std::exit(1);
            }
        };
    };
    const auto noop = [] {};
    prepare(tagged)(); // warm the file cache and the helper threads
    const double plain_ms = median_ms(runs, noop, prepare(plain));
    const double tagged_ms = median_ms(runs, noop, prepare(tagged));

    // The picture the preparation converts: decoded, then scaled.
    auto decoded = image::decode_file(tagged);
    if (!decoded || decoded->icc_profile.empty()) {
        fmt::print(stderr, "colour_share: {} carries no profile\n", tagged);
        return 1;
    }
    const auto size = fitted_size(decoded->width, decoded->height, preset->max_dimension);
    const auto scaled = image::resize_lanczos3(*decoded, size.width, size.height);
    if (!scaled)
        return 1;
    const std::span<const std::uint8_t> icc = decoded->icc_profile;
    image::Image work;
    bool converted = true;
    const auto copy = [&] { work = *scaled; };
    // A lone photo sets its conversion up; the later photos of a shoot reuse it.
    const double setup_ms = median_ms(runs, copy, [&] {
        const auto conversion = image::SrgbConversion::create(icc, work.format);
        converted = converted && conversion;
        if (conversion)
            conversion->apply(work);
    });
    const double reused_ms =
        median_ms(runs, copy, [&] { converted = image::convert_to_srgb(work, icc) && converted; });
    if (!converted) {
        fmt::print(stderr, "colour_share: the profile of {} was not applied\n", tagged);
        return 1;
    }
    fmt::print("{:.1f} {:.1f} {:.1f} {:.1f} {:.2f} {:.2f}\n", plain_ms, tagged_ms, setup_ms,
               reused_ms, 100.0 * setup_ms / tagged_ms, 100.0 * reused_ms / tagged_ms);
    return 0;
}
