#include "image/resize_simd.hpp"

#include <cstring>

#include <emmintrin.h>

namespace orrisdune::image {

namespace {

constexpr int precision = 14;

std::uint8_t clip8(std::int32_t acc) {
    acc >>= precision;
    return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

template <int C>
void scalar_row(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
                const RowTaps& taps, std::uint32_t out_count) {
    for (std::uint32_t i = 0; i < out_count; ++i, out += C) {
        const std::uint8_t* src = in + std::size_t{taps.first[i] - in_first} * C;
        const std::int16_t* w = taps.fixed + i * taps.stride;
        std::int32_t acc[C];
        for (int c = 0; c < C; ++c)
            acc[c] = 1 << (precision - 1);
        for (std::uint32_t k = 0; k < taps.count[i]; ++k)
            for (int c = 0; c < C; ++c)
                acc[c] += src[k * C + c] * w[k];
        for (int c = 0; c < C; ++c)
            out[c] = clip8(acc[c]);
    }
}

// One pixel's C samples widened to 16 bits in the low four lanes. Copies exactly
// C bytes, so the last pixel of a row is never read past.
template <int C> __m128i pixel16(const std::uint8_t* p) {
    std::uint32_t v = 0;
    if constexpr (C == 4) {
        std::memcpy(&v, p, 4);
    } else {
        for (int c = 0; c < C; ++c)
            v |= std::uint32_t{p[c]} << (8 * c);
    }
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// Two taps per multiply-add: the samples of pixels k and k + 1 interleaved
// (a0 b0 a1 b1 ...) against (w_k, w_k+1) in every 32-bit lane, which sums the
// same products as the scalar loop.
template <int C>
inline __attribute__((always_inline)) void simd_row(const std::uint8_t* in, std::uint32_t in_first,
                                                    std::uint8_t* out, const RowTaps& taps,
                                                    std::uint32_t out_count) {
    const __m128i round = _mm_set1_epi32(1 << (precision - 1));
    for (std::uint32_t i = 0; i < out_count; ++i, out += C) {
        const std::uint8_t* src = in + std::size_t{taps.first[i] - in_first} * C;
        const std::int16_t* w = taps.fixed + i * taps.stride;
        const std::uint32_t n = taps.count[i];
        __m128i acc = round;
        std::uint32_t k = 0;
        for (; k + 1 < n; k += 2) {
            const __m128i pair =
                _mm_unpacklo_epi16(pixel16<C>(src + k * C), pixel16<C>(src + (k + 1) * C));
            const std::uint32_t wpair = static_cast<std::uint16_t>(w[k]) |
                                        std::uint32_t{static_cast<std::uint16_t>(w[k + 1])} << 16;
            acc = _mm_add_epi32(acc, _mm_madd_epi16(pair, _mm_set1_epi32(static_cast<int>(wpair))));
        }
        if (k < n) {
            const __m128i last = _mm_unpacklo_epi16(pixel16<C>(src + k * C), _mm_setzero_si128());
            acc = _mm_add_epi32(
                acc, _mm_madd_epi16(last, _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
        }
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
        for (int c = 0; c < C; ++c)
            out[c] = clip8(sums[c]);
    }
}

template <int C>
void sse2_row(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
              const RowTaps& taps, std::uint32_t out_count) {
    simd_row<C>(in, in_first, out, taps, out_count);
}

// The same kernel built for AVX2 (three-operand forms, no moves between them).
template <int C>
__attribute__((target("avx2"))) void avx2_row(const std::uint8_t* in, std::uint32_t in_first,
                                              std::uint8_t* out, const RowTaps& taps,
                                              std::uint32_t out_count) {
    simd_row<C>(in, in_first, out, taps, out_count);
}

using RowFn = void (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, const RowTaps&,
                       std::uint32_t);

template <template <int> class Pick> RowFn for_channels(int channels) {
    switch (channels) {
    case 1:
        return Pick<1>::fn;
    case 2:
        return Pick<2>::fn;
    case 3:
        return Pick<3>::fn;
    default:
        return Pick<4>::fn;
    }
}
template <int C> struct Scalar { static constexpr RowFn fn = scalar_row<C>; };
template <int C> struct Sse2 { static constexpr RowFn fn = sse2_row<C>; };
template <int C> struct Avx2 { static constexpr RowFn fn = avx2_row<C>; };

} // namespace

bool cpu_has(RowKernel kernel) {
    return kernel != RowKernel::Avx2 || __builtin_cpu_supports("avx2");
}

void horizontal_u8_with(RowKernel kernel, const std::uint8_t* in, std::uint32_t in_first,
                        std::uint8_t* out, const RowTaps& taps, std::uint32_t out_count,
                        int channels) {
    switch (kernel) {
    case RowKernel::Scalar:
        return for_channels<Scalar>(channels)(in, in_first, out, taps, out_count);
    case RowKernel::Sse2:
        return for_channels<Sse2>(channels)(in, in_first, out, taps, out_count);
    case RowKernel::Avx2:
        return for_channels<Avx2>(channels)(in, in_first, out, taps, out_count);
    }
}

void horizontal_u8(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
                   const RowTaps& taps, std::uint32_t out_count, int channels) {
    // With one or three samples a pixel, the compiler's own vectorisation of the
    // scalar loop is as fast or faster (bench/resize_kernels): gathering odd-sized
    // pixels into lanes costs what the multiply-adds save.
    static const RowKernel best = cpu_has(RowKernel::Avx2) ? RowKernel::Avx2 : RowKernel::Sse2;
    const RowKernel kernel = channels == 2 || channels == 4 ? best : RowKernel::Scalar;
    horizontal_u8_with(kernel, in, in_first, out, taps, out_count, channels);
}

} // namespace orrisdune::image
