// colour_share PLAIN TAGGED PRESET_JSON RUNS
// What converting to sRGB costs in a preparation: TAGGED is PLAIN with an embedded
// profile. Prints, space-separated, the medians in ms of: preparing PLAIN, preparing
// TAGGED (the two interleaved, so that the machine's load weighs on both alike),
// setting the conversion up, converting the scaled picture a preparation converts;
// then the conversion's share of the tagged preparation and the share the two
// preparations' difference makes, in %.
#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/resize.hpp"
#include "prepare.hpp"
#include "preset.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    const auto preset = read_preset(nlohmann::json::parse(argv[3], nullptr, false));
    if (!preset) {
        fmt::print(stderr, "invalid preset: {}\n", preset.error());
        return 2;
    }
    const auto prepare_ms = [&](const std::string& path) {
        const auto start = Clock::now();
        if (!process_and_encode(path, *preset)) {
            fmt::print(stderr, "colour_share: cannot prepare {}\n", path);
            std::exit(1);
        }
        return ms_since(start);
    };

    // The picture a preparation converts: decoded, then scaled.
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

    prepare_ms(tagged); // the file cache and the helper threads warm
    std::vector<double> plain_ms, tagged_ms, setup_ms, convert_ms;
    for (int i = 0; i < runs; ++i) {
        plain_ms.push_back(prepare_ms(plain));
        tagged_ms.push_back(prepare_ms(tagged));

        auto start = Clock::now();
        const auto conversion = image::SrgbConversion::create(icc, scaled->format);
        setup_ms.push_back(ms_since(start));
        if (!conversion) {
            fmt::print(stderr, "colour_share: the profile of {} does not apply\n", tagged);
            return 1;
        }
        image::Image work = *scaled;
        start = Clock::now();
        conversion->apply(work);
        convert_ms.push_back(ms_since(start));
    }
    const double p = median(plain_ms), t = median(tagged_ms), c = median(convert_ms);
    fmt::print("{:.1f} {:.1f} {:.1f} {:.1f} {:.2f} {:.2f}\n", p, t, median(setup_ms), c,
               100.0 * c / t, 100.0 * (t - p) / t);
    return 0;
}
