#include "image/resize_simd.hpp"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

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

// The bytes of `in` that the row's taps reach, from its start. The kernels for one
// and three samples load whole vectors that may run past an output's own taps,
// but never past this: the row may end right after its last tap.
template <int C>
std::size_t row_bytes(const RowTaps& taps, std::uint32_t in_first, std::uint32_t out_count) {
    std::uint32_t end = in_first;
    for (std::uint32_t i = 0; i < out_count; ++i)
        end = std::max(end, taps.first[i] + taps.count[i]);
    return std::size_t{end - in_first} * C;
}

// The taps of a last block that starts at tap `start` and overlaps those already
// summed, which end at `done`: the weights of lanes before `done - start` are
// zeroed, so that every tap counts once.
inline __m128i fresh_lanes8(std::uint32_t done, std::uint32_t start) {
    return _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                           _mm_set1_epi16(static_cast<std::int16_t>(done - start) - 1));
}

// One sample a pixel: a dot product of widened samples and weights, eight taps per
// multiply-add, the last block ending at the last tap so that the only branches
// are the loop's. Every load stays within the output's own taps.
inline __attribute__((always_inline)) __m128i gray_madd8(const std::uint8_t* src,
                                                         const std::int16_t* w, __m128i mask) {
    const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)),
                                        _mm_setzero_si128());
    const __m128i wv = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), mask);
    return _mm_madd_epi16(v, wv);
}

inline __attribute__((always_inline)) std::uint8_t gray_finish(const std::uint8_t* src,
                                                               const std::int16_t* w,
                                                               std::uint32_t k, std::uint32_t n,
                                                               __m128i acc) {
    const __m128i all = _mm_set1_epi32(-1);
    for (; k + 8 <= n; k += 8)
        acc = _mm_add_epi32(acc, gray_madd8(src + k, w + k, all));
    if (k < n && n >= 8) {
        acc = _mm_add_epi32(acc, gray_madd8(src + n - 8, w + n - 8, fresh_lanes8(k, n - 8)));
        k = n;
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    std::int32_t sum = (1 << (precision - 1)) + _mm_cvtsi128_si32(acc);
    for (; k < n; ++k)
        sum += src[k] * w[k];
    return clip8(sum);
}

void gray_row_sse2(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
                   const RowTaps& taps, std::uint32_t out_count) {
    for (std::uint32_t i = 0; i < out_count; ++i)
        out[i] = gray_finish(in + (taps.first[i] - in_first), taps.fixed + i * taps.stride, 0,
                             taps.count[i], _mm_setzero_si128());
}

__attribute__((target("avx2"))) inline __attribute__((always_inline)) __m256i
gray_madd16(const std::uint8_t* src, const std::int16_t* w) {
    const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    return _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

__attribute__((target("avx2"))) void gray_row_avx2(const std::uint8_t* in, std::uint32_t in_first,
                                                   std::uint8_t* out, const RowTaps& taps,
                                                   std::uint32_t out_count) {
    for (std::uint32_t i = 0; i < out_count; ++i) {
        const std::uint8_t* src = in + (taps.first[i] - in_first);
        const std::int16_t* w = taps.fixed + i * taps.stride;
        const std::uint32_t n = taps.count[i];
        __m256i acc = _mm256_setzero_si256();
        std::uint32_t k = 0;
        for (; k + 16 <= n; k += 16)
            acc = _mm256_add_epi32(acc, gray_madd16(src + k, w + k));
        out[i] = gray_finish(
            src, w, k, n,
            _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
    }
}

// Three samples a pixel. Of a 16-byte load at pixel k, the shuffles below take the
// samples of pixels k, k + 1 (pair01) or k + 2, k + 3 (pair23) as the 16-bit lanes
// (R, R', G, G', B, B', 0, 0), so that one multiply-add against the weights
// (w, w') in every 32-bit lane sums two taps of each channel, as the scalar loop
// does. Sets of taps while a whole 16-byte load fits in the row, then pairs, then
// one; only near the row's end are taps left to the scalar sum.
constexpr char z = -128; // a shuffle index that gives a zero byte
#define ORRISDUNE_PAIR01 0, z, 3, z, 1, z, 4, z, 2, z, 5, z, z, z, z, z
#define ORRISDUNE_PAIR23 6, z, 9, z, 7, z, 10, z, 8, z, 11, z, z, z, z, z

// Four taps from the 16-byte load at `p`, against their weights `wv` (the low
// four 16-bit lanes).
__attribute__((target("ssse3"))) inline __attribute__((always_inline)) __m128i
rgb_madd4(__m128i acc, const std::uint8_t* p, __m128i wv) {
    const __m128i pair01 = _mm_setr_epi8(ORRISDUNE_PAIR01);
    const __m128i pair23 = _mm_setr_epi8(ORRISDUNE_PAIR23);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    acc = _mm_add_epi32(acc,
                        _mm_madd_epi16(_mm_shuffle_epi8(v, pair01), _mm_shuffle_epi32(wv, 0x00)));
    return _mm_add_epi32(acc,
                         _mm_madd_epi16(_mm_shuffle_epi8(v, pair23), _mm_shuffle_epi32(wv, 0x55)));
}

// `acc` holds the round and the sums of taps before k; the pixel's three bytes
// are written with a fourth (the next pixel's, written after it) unless `last`.
// A last set of four that overlaps the taps summed ends at the last tap, its
// first weights zeroed, so that a count that is not a multiple of four takes no
// branch of its own.
__attribute__((target("ssse3"))) inline __attribute__((always_inline)) void
rgb_finish(const std::uint8_t* src, const std::int16_t* w, std::uint32_t k, std::uint32_t n,
           std::size_t room, __m128i acc, std::uint8_t* out, bool last) {
    const __m128i pair01 = _mm_setr_epi8(ORRISDUNE_PAIR01);
    for (; k + 4 <= n && 3 * std::size_t{k} + 16 <= room; k += 4)
        acc = rgb_madd4(acc, src + 3 * k, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k)));
    if (k < n && k + 4 > n && n >= 4 && 3 * std::size_t{n} + 4 <= room) {
        const std::uint32_t start = n - 4;
        const __m128i wv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + start));
        acc = rgb_madd4(acc, src + 3 * start, _mm_and_si128(wv, fresh_lanes8(k, start)));
        k = n;
    }
    for (; k + 2 <= n && 3 * std::size_t{k} + 8 <= room; k += 2) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 3 * k));
        std::int32_t wp;
        std::memcpy(&wp, w + k, sizeof wp);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, pair01), _mm_set1_epi32(wp)));
    }
    if (k + 1 == n && 3 * std::size_t{k} + 4 <= room) {
        // The fourth byte loaded is the next pixel's, weighted 0.
        std::int32_t v;
        std::memcpy(&v, src + 3 * k, sizeof v);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(v), pair01),
                                                _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
        ++k;
    }
    if (k < n) {
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
        for (; k < n; ++k)
            for (int c = 0; c < 3; ++c)
                sums[c] += src[3 * k + c] * w[k];
        for (int c = 0; c < 3; ++c)
            out[c] = clip8(sums[c]);
        return;
    }
    // Shifting and saturating to 16 then 8 bits clips as clip8 does.
    const __m128i v = _mm_srai_epi32(acc, precision);
    const auto bytes =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), v)));
    if (!last) {
        std::memcpy(out, &bytes, 4);
    } else {
        out[0] = static_cast<std::uint8_t>(bytes);
        out[1] = static_cast<std::uint8_t>(bytes >> 8);
        out[2] = static_cast<std::uint8_t>(bytes >> 16);
    }
}

__attribute__((target("ssse3"))) void rgb_row_ssse3(const std::uint8_t* in, std::uint32_t in_first,
                                                    std::uint8_t* out, const RowTaps& taps,
                                                    std::uint32_t out_count) {
    const std::size_t bytes = row_bytes<3>(taps, in_first, out_count);
    const __m128i round = _mm_set1_epi32(1 << (precision - 1));
    for (std::uint32_t i = 0; i < out_count; ++i, out += 3) {
        const std::size_t offset = std::size_t{taps.first[i] - in_first} * 3;
        rgb_finish(in + offset, taps.fixed + i * taps.stride, 0, taps.count[i], bytes - offset,
                   round, out, i + 1 == out_count);
    }
}

// Eight taps at a time: pixels k to k + 3 in the low half, k + 4 to k + 7 in the
// high half, so the same in-lane shuffles apply, and each half's weight pairs
// spread across it.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) __m256i
rgb_madd8(__m256i acc, const std::uint8_t* p, __m128i weights) {
    const __m256i pair01 = _mm256_setr_epi8(ORRISDUNE_PAIR01, ORRISDUNE_PAIR01);
    const __m256i pair23 = _mm256_setr_epi8(ORRISDUNE_PAIR23, ORRISDUNE_PAIR23);
    const __m256i weights01 = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
    const __m256i weights23 = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i wv = _mm256_castsi128_si256(weights);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, pair01),
                                                  _mm256_permutevar8x32_epi32(wv, weights01)));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, pair23),
                                                   _mm256_permutevar8x32_epi32(wv, weights23)));
}

__attribute__((target("avx2"))) void rgb_row_avx2(const std::uint8_t* in, std::uint32_t in_first,
                                                  std::uint8_t* out, const RowTaps& taps,
                                                  std::uint32_t out_count) {
    const std::size_t bytes = row_bytes<3>(taps, in_first, out_count);
    const __m128i round = _mm_set1_epi32(1 << (precision - 1));
    for (std::uint32_t i = 0; i < out_count; ++i, out += 3) {
        const std::size_t offset = std::size_t{taps.first[i] - in_first} * 3;
        const std::size_t room = bytes - offset;
        const std::uint8_t* src = in + offset;
        const std::int16_t* w = taps.fixed + i * taps.stride;
        const std::uint32_t n = taps.count[i];
        __m256i acc = _mm256_setzero_si256();
        std::uint32_t k = 0;
        // The high half's load ends 28 bytes after pixel k.
        for (; k + 8 <= n && 3 * std::size_t{k} + 28 <= room; k += 8)
            acc = rgb_madd8(acc, src + 3 * k,
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
        if (k < n && k + 8 > n && n >= 8 && 3 * std::size_t{n} + 4 <= room) {
            const std::uint32_t start = n - 8;
            const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + start));
            acc = rgb_madd8(acc, src + 3 * start, _mm_and_si128(wv, fresh_lanes8(k, start)));
            k = n;
        }
        const __m128i sums =
            _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        rgb_finish(src, w, k, n, room, _mm_add_epi32(sums, round), out, i + 1 == out_count);
    }
}

#undef ORRISDUNE_PAIR01
#undef ORRISDUNE_PAIR23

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
// The pixel-pair kernel serves two and four samples at every level; SSSE3 adds
// nothing to it.
template <int C> struct Scalar { static constexpr RowFn fn = scalar_row<C>; };
template <int C> struct Sse2 { static constexpr RowFn fn = C == 1 ? gray_row_sse2 : sse2_row<C>; };
template <int C> struct Ssse3 {
    static constexpr RowFn fn = C == 1 ? gray_row_sse2 : C == 3 ? rgb_row_ssse3 : sse2_row<C>;
};
template <int C> struct Avx2 {
    static constexpr RowFn fn = C == 1 ? gray_row_avx2 : C == 3 ? rgb_row_avx2 : avx2_row<C>;
};

// The vertical pass as a plain loop, over samples [from, samples).
__attribute__((target_clones("avx2", "default"))) void
column_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t from,
              std::size_t samples, const std::int16_t* w, std::uint32_t n) {
    // Blocks small enough for the sums to stay in the first level cache.
    constexpr std::size_t block = 256;
    alignas(32) std::int32_t acc[block];
    for (std::size_t s0 = from; s0 < samples; s0 += block) {
        const std::size_t len = std::min(block, samples - s0);
        for (std::size_t j = 0; j < len; ++j)
            acc[j] = 1 << (precision - 1);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* p = rows[k] + s0;
            const std::int16_t wk = w[k];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
            for (std::size_t j = 0; j < len; ++j)
                acc[j] += static_cast<std::int16_t>(p[j]) * wk;
        }
        for (std::size_t j = 0; j < len; ++j)
            out[s0 + j] = clip8(acc[j]);
    }
}

// The SIMD vertical kernels take two rows per multiply-add: the bytes of rows k
// and k + 1 interleaved and widened to 16 bits, against (w_k, w_k+1) in every
// 32-bit lane. An odd last row pairs with itself at weight 0. The sums of a block
// of samples stay in registers across all rows.
inline std::int32_t weight_pair(const std::int16_t* w) {
    std::int32_t pair;
    std::memcpy(&pair, w, sizeof pair);
    return pair;
}

struct Sums16 {
    __m128i a, b, c, d;
};

// Sixteen samples of two rows into their four sums. The unpacking order is
// undone by the packing in column_store16.
inline __attribute__((always_inline)) void column_madd16(Sums16& s, const std::uint8_t* r0,
                                                         const std::uint8_t* r1, __m128i wv) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
    const __m128i lo = _mm_unpacklo_epi8(x, y);
    const __m128i hi = _mm_unpackhi_epi8(x, y);
    s.a = _mm_add_epi32(s.a, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
    s.b = _mm_add_epi32(s.b, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
    s.c = _mm_add_epi32(s.c, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
    s.d = _mm_add_epi32(s.d, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
}

inline __attribute__((always_inline)) void column_store16(const Sums16& s, std::uint8_t* out) {
    const __m128i ab =
        _mm_packs_epi32(_mm_srai_epi32(s.a, precision), _mm_srai_epi32(s.b, precision));
    const __m128i cd =
        _mm_packs_epi32(_mm_srai_epi32(s.c, precision), _mm_srai_epi32(s.d, precision));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(ab, cd));
}

// Samples [s, s + 32).
inline __attribute__((always_inline)) void column_block32(const std::uint8_t* const* rows,
                                                          std::uint8_t* out, std::size_t s,
                                                          const std::int16_t* w, std::uint32_t n) {
    const __m128i round = _mm_set1_epi32(1 << (precision - 1));
    Sums16 p{round, round, round, round};
    Sums16 q = p;
    std::uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
        const __m128i wv = _mm_set1_epi32(weight_pair(w + k));
        column_madd16(p, rows[k] + s, rows[k + 1] + s, wv);
        column_madd16(q, rows[k] + s + 16, rows[k + 1] + s + 16, wv);
    }
    if (k < n) {
        const __m128i wv = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]));
        column_madd16(p, rows[k] + s, rows[k] + s, wv);
        column_madd16(q, rows[k] + s + 16, rows[k] + s + 16, wv);
    }
    column_store16(p, out + s);
    column_store16(q, out + s + 16);
}

// Whole blocks, then one block ending at the last sample, which writes some
// samples again with the same values; rows narrower than a block go to the loop.
inline __attribute__((always_inline)) void
column_sse2_from(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t s,
                 std::size_t samples, const std::int16_t* w, std::uint32_t n) {
    for (; s + 32 <= samples; s += 32)
        column_block32(rows, out, s, w, n);
    if (s == samples)
        return;
    if (samples >= 32)
        column_block32(rows, out, samples - 32, w, n);
    else
        column_scalar(rows, out, s, samples, w, n);
}

void column_sse2(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t samples,
                 const std::int16_t* w, std::uint32_t n) {
    column_sse2_from(rows, out, 0, samples, w, n);
}

struct Sums32 {
    __m256i a, b, c, d;
};

// The AVX2 forms work within each 128-bit half, so the same packing restores the
// order of 32 samples.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) void
column_madd32(Sums32& s, const std::uint8_t* r0, const std::uint8_t* r1, __m256i wv) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1));
    const __m256i lo = _mm256_unpacklo_epi8(x, y);
    const __m256i hi = _mm256_unpackhi_epi8(x, y);
    s.a = _mm256_add_epi32(s.a, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wv));
    s.b = _mm256_add_epi32(s.b, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wv));
    s.c = _mm256_add_epi32(s.c, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wv));
    s.d = _mm256_add_epi32(s.d, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wv));
}

__attribute__((target("avx2"))) inline __attribute__((always_inline)) void
column_store32(const Sums32& s, std::uint8_t* out) {
    const __m256i ab =
        _mm256_packs_epi32(_mm256_srai_epi32(s.a, precision), _mm256_srai_epi32(s.b, precision));
    const __m256i cd =
        _mm256_packs_epi32(_mm256_srai_epi32(s.c, precision), _mm256_srai_epi32(s.d, precision));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(ab, cd));
}

// Samples [s, s + 64): a whole cache line of each row per block.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) void
column_block64(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t s,
               const std::int16_t* w, std::uint32_t n) {
    const __m256i round = _mm256_set1_epi32(1 << (precision - 1));
    Sums32 p{round, round, round, round};
    Sums32 q = p;
    std::uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
        const __m256i wv = _mm256_set1_epi32(weight_pair(w + k));
        column_madd32(p, rows[k] + s, rows[k + 1] + s, wv);
        column_madd32(q, rows[k] + s + 32, rows[k + 1] + s + 32, wv);
    }
    if (k < n) {
        const __m256i wv = _mm256_set1_epi32(static_cast<std::uint16_t>(w[k]));
        column_madd32(p, rows[k] + s, rows[k] + s, wv);
        column_madd32(q, rows[k] + s + 32, rows[k] + s + 32, wv);
    }
    column_store32(p, out + s);
    column_store32(q, out + s + 32);
}

__attribute__((target("avx2"))) void column_avx2(const std::uint8_t* const* rows, std::uint8_t* out,
                                                 std::size_t samples, const std::int16_t* w,
                                                 std::uint32_t n) {
    std::size_t s = 0;
    for (; s + 64 <= samples; s += 64)
        column_block64(rows, out, s, w, n);
    if (s == samples)
        return;
    if (samples >= 64)
        column_block64(rows, out, samples - 64, w, n);
    else
        column_sse2_from(rows, out, 0, samples, w, n);
}

} // namespace

bool cpu_has(RowKernel kernel) {
    switch (kernel) {
    case RowKernel::Scalar:
    case RowKernel::Sse2:
        return true;
    case RowKernel::Ssse3:
        return __builtin_cpu_supports("ssse3");
    case RowKernel::Avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

void horizontal_u8_with(RowKernel kernel, const std::uint8_t* in, std::uint32_t in_first,
                        std::uint8_t* out, const RowTaps& taps, std::uint32_t out_count,
                        int channels) {
    switch (kernel) {
    case RowKernel::Scalar:
        return for_channels<Scalar>(channels)(in, in_first, out, taps, out_count);
    case RowKernel::Sse2:
        return for_channels<Sse2>(channels)(in, in_first, out, taps, out_count);
    case RowKernel::Ssse3:
        return for_channels<Ssse3>(channels)(in, in_first, out, taps, out_count);
    case RowKernel::Avx2:
        return for_channels<Avx2>(channels)(in, in_first, out, taps, out_count);
    }
}

namespace {

RowKernel best_kernel() {
    static const RowKernel best = cpu_has(RowKernel::Avx2)    ? RowKernel::Avx2
                                  : cpu_has(RowKernel::Ssse3) ? RowKernel::Ssse3
                                                              : RowKernel::Sse2;
    return best;
}

} // namespace

void horizontal_u8(const std::uint8_t* in, std::uint32_t in_first, std::uint8_t* out,
                   const RowTaps& taps, std::uint32_t out_count, int channels) {
    // Three samples a pixel without SSSE3's byte shuffle: gathering them into lanes
    // one by one costs more than the multiply-adds save, and the compiler's own
    // vectorisation of the scalar loop is faster (bench/resize_kernels).
    RowKernel kernel = best_kernel();
    if (channels == 3 && kernel == RowKernel::Sse2)
        kernel = RowKernel::Scalar;
    horizontal_u8_with(kernel, in, in_first, out, taps, out_count, channels);
}

void vertical_u8_with(RowKernel kernel, const std::uint8_t* const* rows, std::uint8_t* out,
                      std::size_t samples, const std::int16_t* w, std::uint32_t n) {
    switch (kernel) {
    case RowKernel::Scalar:
        return column_scalar(rows, out, 0, samples, w, n);
    case RowKernel::Sse2:
    case RowKernel::Ssse3:
        return column_sse2(rows, out, samples, w, n);
    case RowKernel::Avx2:
        return column_avx2(rows, out, samples, w, n);
    }
}

void vertical_u8(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t samples,
                 const std::int16_t* w, std::uint32_t n) {
    vertical_u8_with(best_kernel(), rows, out, samples, w, n);
}

} // namespace orrisdune::image
