// The 8-bit resampling kernels side by side, sized as the 24 MP photo's passes to
// 2048 pixels with Lanczos3: a 6000-pixel row of 1 to 4 channels filtered to 2048
// pixels, and one output row of the vertical pass, 6000 pixels of 1 to 4 channels
// from the 18 source rows a 4000-to-1365 shrink reads. Run by run.sh when built.
#include "image/resize_simd.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

using orrisdune::image::RowKernel;

// Times one row of the horizontal pass. The windows, weights and source bytes are built once
// before the loop, so the loop times little but the kernel. A kernel this CPU lacks is marked as
// skipped, and the function returns before the kernel could run.
void row(benchmark::State& state) {
    const auto kernel = static_cast<RowKernel>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    if (!orrisdune::image::cpu_has(kernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return;
    }
    constexpr std::uint32_t in_width = 6000, out_width = 2048;
    const double scale = double(in_width) / out_width;
    // Slots per output pixel, enough for the widest window. The scale is 6000 / 2048 = 2.93, so a
    // window reaches 8.79 pixels each way; rounded outwards it covers at most 19 pixels, and 9 * 2
    // + 1 = 19.
    const std::size_t stride = static_cast<std::size_t>(std::ceil(3 * scale)) * 2 + 1;
    std::vector<std::uint32_t> first(out_width), count(out_width);
    std::vector<std::int16_t> fixed(out_width * stride);
    for (std::uint32_t i = 0; i < out_width; ++i) {
        const double centre = (i + 0.5) * scale;
        // Windows are clipped at both ends of the row. Output pixel 0 has its centre at 1.46 and
        // would start at -8, so it starts at 0 and ends before 11, which leaves 11 taps.
        const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(centre - 3 * scale)));
        const auto hi =
            static_cast<std::uint32_t>(std::min<double>(in_width, std::ceil(centre + 3 * scale)));
        first[i] = lo;
        count[i] = std::min<std::uint32_t>(hi - lo, static_cast<std::uint32_t>(stride));
        for (std::uint32_t k = 0; k < count[i]; ++k)
            fixed[i * stride + k] = static_cast<std::int16_t>(16384 / count[i]);
    }
    std::vector<std::uint8_t> in(std::size_t{in_width} * channels);
    // The fixed seed gives each kernel the same bytes, so their times compare.
    std::mt19937 random(1);
    for (auto& v : in)
        v = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> out(std::size_t{out_width} * channels);
    const orrisdune::image::RowTaps taps{first.data(), count.data(), fixed.data(), stride};
    for (auto _ : state) {
        orrisdune::image::horizontal_u8_with(kernel, in.data(), 0, out.data(), taps, out_width,
                                             channels);
        // These two calls keep the compiler from dropping the stores to a buffer nothing reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts output pixels, not samples, so a row of 4 channels counts the same as a row of 1.
    state.SetItemsProcessed(state.iterations() * out_width);
}

void column(benchmark::State& state) {
    const auto kernel = static_cast<RowKernel>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    if (!orrisdune::image::cpu_has(kernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return;
    }
    constexpr std::uint32_t width = 6000, taps = 18;
    // The kernel is given a sample count and no channel count: 4 channels simply make a row of
    // 24000 samples.
    const std::size_t samples = std::size_t{width} * channels;
    std::vector<std::uint8_t> source(samples * taps);
    std::mt19937 random(2);
    for (auto& v : source)
        v = static_cast<std::uint8_t>(random());
    std::vector<const std::uint8_t*> rows(taps);
    std::vector<std::int16_t> fixed(taps);
    for (std::uint32_t k = 0; k < taps; ++k) {
        // The source rows lie back to back in one buffer, which must outlive these pointers into
        // it.
        rows[k] = source.data() + k * samples;
        fixed[k] = static_cast<std::int16_t>(16384 / taps);
    }
    std::vector<std::uint8_t> out(samples);
    for (auto _ : state) {
        orrisdune::image::vertical_u8_with(kernel, rows.data(), out.data(), samples, fixed.data(),
                                           taps);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width);
}

// Benchmark arguments are 64-bit integers, so the enumerators pass as numbers and the functions
// above cast them back.
constexpr std::initializer_list<std::int64_t> kernels = {
    int(RowKernel::Scalar), int(RowKernel::Sse2), int(RowKernel::Ssse3), int(RowKernel::Avx2)};

BENCHMARK(row)->ArgNames({"kernel", "channels"})->ArgsProduct({kernels, {1, 2, 3, 4}});
BENCHMARK(column)->ArgNames({"kernel", "channels"})->ArgsProduct({kernels, {1, 3, 4}});

} // namespace

BENCHMARK_MAIN();
