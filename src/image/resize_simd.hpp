#pragma once

#include <cstddef>
#include <cstdint>

namespace orrisdune::image {

// The fixed-point taps of the horizontal pass for one row: output i reads
// `count[i]` pixels from pixel `first[i] - in_first` of `in`, weighted by
// `fixed[i * stride + k]` (14 fraction bits).
struct RowTaps {
    const std::uint32_t* first;
    const std::uint32_t* count;
    const std::int16_t* fixed;
    std::size_t stride;
};

// The kernels of both 8-bit passes, by the instructions they use. SSSE3 brings
// the byte shuffle that gathers three-sample pixels into lanes.
enum class RowKernel : std::uint8_t { Scalar, Sse2, Ssse3, Avx2 };

// Whether this CPU runs the kernel (SSE2 is part of x86-64 itself).
bool cpu_has(RowKernel kernel);

// One output row of the horizontal pass over 8-bit pixels of `channels` (1 to 4)
// samples. Every kernel sums the same 32-bit products, so all give equal bytes;
// horizontal_u8 uses the fastest one the CPU runs for that channel count.
void horizontal_u8_with(RowKernel kernel, const std::uint8_t* in, std::uint32_t in_first,
                        std::uint8_t* out, const RowTaps& taps, std::uint32_t out_count,
                        int channels);
void horizontal_u8(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
                   const RowTaps& taps, std::uint32_t out_count, int channels);

// One output row of the vertical pass: `samples` samples, each the sum over k < n
// of `rows[k][s] * w[k]` (14 fraction bits), rounded and clipped to 8 bits. As
// for rows, every kernel gives equal bytes and vertical_u8 uses the fastest.
void vertical_u8_with(RowKernel kernel, const std::uint8_t* const* rows, std::uint8_t* out,
                      std::size_t samples, const std::int16_t* w, std::uint32_t n);
void vertical_u8(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t samples,
                 const std::int16_t* w, std::uint32_t n);

} // namespace orrisdune::image
