#include "image/jpeg_idct.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orrisdune::image {

namespace {

// The 13-bit constants of the accurate integer method, round(x * 2^13).
constexpr std::int32_t f_0_298 = 2446;
constexpr std::int32_t f_0_390 = 3196;
constexpr std::int32_t f_0_541 = 4433;
constexpr std::int32_t f_0_765 = 6270;
constexpr std::int32_t f_0_899 = 7373;
constexpr std::int32_t f_1_175 = 9633;
constexpr std::int32_t f_1_501 = 12299;
constexpr std::int32_t f_1_847 = 15137;
constexpr std::int32_t f_1_961 = 16069;
constexpr std::int32_t f_2_053 = 16819;
constexpr std::int32_t f_2_562 = 20995;
constexpr std::int32_t f_3_072 = 25172;

constexpr int const_bits = 13;
constexpr int pass1_bits = 2;
constexpr int pass1_shift = const_bits - pass1_bits;
constexpr int pass2_shift = const_bits + pass1_bits + 3;

// The products are paired the way a 16 x 16 -> 32-bit multiply-add takes them
// (each output a sum of two products with merged constants), which is the same
// integer as the textbook factorisation.
constexpr std::int32_t even_z2_hi = f_0_541 + f_0_765; // tmp3 = z2 * this + z3 * f_0_541
constexpr std::int32_t even_z3_lo = f_0_541 - f_1_847; // tmp2 = z2 * f_0_541 + z3 * this
constexpr std::int32_t odd_z3 = f_1_175 - f_1_961;     // z3' = z3 * this + z4 * f_1_175
constexpr std::int32_t odd_z4 = f_1_175 - f_0_390;     // z4' = z3 * f_1_175 + z4 * this
constexpr std::int32_t odd_t0 = f_0_298 - f_0_899;
constexpr std::int32_t odd_t1 = f_2_053 - f_2_562;
constexpr std::int32_t odd_t2 = f_3_072 - f_2_562;
constexpr std::int32_t odd_t3 = f_1_501 - f_0_899;

// 16-bit lanes wrap and narrowing saturates, as in the SIMD decoder whose output
// this reproduces. Conversions to signed types are modular since C++20.
std::int16_t wrap16(std::int32_t v) {
    return static_cast<std::int16_t>(v);
}

std::int16_t saturate16(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}

std::int16_t dequantize(std::int16_t coef, std::uint16_t quant) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(coef)) * quant));
}

// With 16-bit inputs every sum fits in 32 bits, so neither the scalar kernel
// overflows nor a vector lane wraps: the largest, tmp12 - o1 below, sums these
// constants' magnitudes times 2^15.
static_assert(std::int64_t{32768} * ((1 << const_bits) + f_0_541 - even_z3_lo - odd_t1 + f_2_562 +
                                     f_1_175 + odd_z4) +
                  (1 << (pass2_shift - 1)) <
              (std::int64_t{1} << 31));

template <int Shift> std::int16_t descale(std::int32_t v) {
    return saturate16((v + (1 << (Shift - 1))) >> Shift);
}

// One 8-point inverse transform of `in[0], in[in_step], ... in[7 * in_step]`
// into `out[0], out[out_step], ...`.
template <std::size_t in_step, std::size_t out_step, int Shift>
void transform8(const std::int16_t* in, std::int16_t* out) {
    const std::int32_t x0 = in[0], x1 = in[in_step], x2 = in[2 * in_step], x3 = in[3 * in_step],
                       x4 = in[4 * in_step], x5 = in[5 * in_step], x6 = in[6 * in_step],
                       x7 = in[7 * in_step];

    const std::int32_t tmp0 = wrap16(x0 + x4) * (1 << const_bits);
    const std::int32_t tmp1 = wrap16(x0 - x4) * (1 << const_bits);
    const std::int32_t tmp3 = x2 * even_z2_hi + x6 * f_0_541;
    const std::int32_t tmp2 = x2 * f_0_541 + x6 * even_z3_lo;
    const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const std::int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    const std::int32_t z3 = wrap16(x7 + x3), z4 = wrap16(x5 + x1);
    const std::int32_t z3r = z3 * odd_z3 + z4 * f_1_175;
    const std::int32_t z4r = z3 * f_1_175 + z4 * odd_z4;
    const std::int32_t o0 = x7 * odd_t0 - x1 * f_0_899 + z3r;
    const std::int32_t o1 = x5 * odd_t1 - x3 * f_2_562 + z4r;
    const std::int32_t o2 = x3 * odd_t2 - x5 * f_2_562 + z3r;
    const std::int32_t o3 = x1 * odd_t3 - x7 * f_0_899 + z4r;

    out[0] = descale<Shift>(tmp10 + o3);
    out[7 * out_step] = descale<Shift>(tmp10 - o3);
    out[1 * out_step] = descale<Shift>(tmp11 + o2);
    out[6 * out_step] = descale<Shift>(tmp11 - o2);
    out[2 * out_step] = descale<Shift>(tmp12 + o1);
    out[5 * out_step] = descale<Shift>(tmp12 - o1);
    out[3 * out_step] = descale<Shift>(tmp13 + o0);
    out[4 * out_step] = descale<Shift>(tmp13 - o0);
}

std::uint8_t to_sample(std::int32_t v) {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, -128, 127) + 128);
}

bool rows_1_to_7_zero(const std::int16_t* coef) {
    for (int i = 8; i < 64; ++i)
        if (coef[i] != 0)
            return false;
    return true;
}

bool ac_zero(const std::int16_t* coef) {
    for (int i = 1; i < 8; ++i)
        if (coef[i] != 0)
            return false;
    return rows_1_to_7_zero(coef);
}

// A block whose AC coefficients are all zero is flat: the first pass leaves
// 4 * DC (in 16 bits) everywhere, the second rounds it by 32.
std::uint8_t flat_sample(std::int16_t dc, std::uint16_t quant) {
    const std::int32_t pass1 = wrap16(dequantize(dc, quant) * 4);
    return to_sample((pass1 + 16) >> 5);
}

void fill_flat(std::uint8_t value, std::uint8_t* out, std::size_t stride) {
    for (int r = 0; r < 8; ++r)
        std::memset(out + r * stride, value, 8);
}

void scalar_block(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
                  std::size_t stride) {
    if (ac_zero(coef))
        return fill_flat(flat_sample(coef[0], quant[0]), out, stride);

    std::int16_t work[64];
    if (rows_1_to_7_zero(coef)) {
        // Every column holds only its first coefficient, which the first pass
        // scales by 4 in 16 bits (where the full pass would saturate instead).
        for (int c = 0; c < 8; ++c) {
            const std::int16_t v = wrap16(dequantize(coef[c], quant[c]) * 4);
            for (int r = 0; r < 8; ++r)
                work[r * 8 + c] = v;
        }
    } else {
        std::int16_t dequantized[64];
        for (int i = 0; i < 64; ++i)
            dequantized[i] = dequantize(coef[i], quant[i]);
        for (int c = 0; c < 8; ++c) {
            bool ac = false;
            for (int r = 1; r < 8; ++r)
                ac |= dequantized[r * 8 + c] != 0;
            if (ac) {
                transform8<8, 8, pass1_shift>(dequantized + c, work + c);
                continue;
            }
            // What the full pass gives a column of only its first value.
            const std::int16_t v = saturate16(dequantized[c] * 4);
            for (int r = 0; r < 8; ++r)
                work[r * 8 + c] = v;
        }
    }

    for (int r = 0; r < 8; ++r) {
        const std::int16_t* w = work + r * 8;
        if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
            // Likewise for a row of only its first value.
            std::memset(out + r * stride, to_sample((w[0] + 16) >> 5), 8);
            continue;
        }
        std::int16_t row[8];
        transform8<1, 1, pass2_shift>(w, row);
        for (int c = 0; c < 8; ++c)
            out[r * stride + c] = to_sample(row[c]);
    }
}

void scalar_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                std::uint8_t* out, std::size_t stride) {
    for (std::size_t i = 0; i < count; ++i)
        scalar_block(coefs + 64 * i, quant, out + 8 * i, stride);
}

// --- The reduced transform: 4x4 samples from an 8x8 block ---

// Its further constants, round(x * 2^13).
constexpr std::int32_t f_0_211 = 1730;
constexpr std::int32_t f_0_509 = 4176;
constexpr std::int32_t f_0_601 = 4926;
constexpr std::int32_t f_1_061 = 8697;
constexpr std::int32_t f_1_451 = 11893;
constexpr std::int32_t f_2_172 = 17799;

// Each pass descales by one bit more than the full transform's: a 4-point output
// is the 8-point one's sum of two neighbours, halved.
constexpr int reduced_pass1_shift = pass1_shift + 1;
constexpr int reduced_pass2_shift = pass2_shift + 1;

// The vector code's 32-bit lanes: every sum modulo 2^32. (Its paired products
// never overflow on their own: no constant reaches 2^15.)
std::int32_t wrap32(std::int64_t v) {
    return static_cast<std::int32_t>(v);
}

// The 4-point transform of x0..x7 (x4 does not take part) into out[0..3], each
// output descaled with rounding and saturated to 16 bits.
template <int Shift>
void transform4(std::int32_t x0, std::int32_t x1, std::int32_t x2, std::int32_t x3, std::int32_t x5,
                std::int32_t x6, std::int32_t x7, std::int16_t* out) {
    const std::int64_t tmp0 = std::int64_t{x0} * (1 << (const_bits + 1));
    const std::int64_t tmp2 = std::int64_t{x2} * f_1_847 - std::int64_t{x6} * f_0_765;
    const std::int64_t tmp10 = tmp0 + tmp2, tmp12 = tmp0 - tmp2;
    const std::int64_t odd0 = std::int64_t{x1} * f_1_061 - std::int64_t{x3} * f_2_172 +
                              std::int64_t{x5} * f_1_451 - std::int64_t{x7} * f_0_211;
    const std::int64_t odd2 = std::int64_t{x1} * f_2_562 + std::int64_t{x3} * f_0_899 -
                              std::int64_t{x5} * f_0_601 - std::int64_t{x7} * f_0_509;
    constexpr std::int64_t rounding = std::int64_t{1} << (Shift - 1);
    out[0] = saturate16(wrap32(tmp10 + odd2 + rounding) >> Shift);
    out[1] = saturate16(wrap32(tmp12 + odd0 + rounding) >> Shift);
    out[2] = saturate16(wrap32(tmp12 - odd0 + rounding) >> Shift);
    out[3] = saturate16(wrap32(tmp10 - odd2 + rounding) >> Shift);
}

void scalar_block_4x4(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
                      std::size_t stride) {
    bool lower_zero = true;
    for (int r = 1; r < 8; ++r)
        if (r != 4)
            for (int c = 0; c < 8; ++c)
                lower_zero &= coef[r * 8 + c] == 0;
    std::int16_t work[4][8] = {};
    if (lower_zero) {
        if ((coef[1] | coef[2] | coef[3] | coef[5] | coef[6] | coef[7]) == 0) {
            // Flat: the second pass of a row holding only its first value, v,
            // leaves (v + 16) >> 5 as the full transform's flat block does.
            const std::uint8_t v = flat_sample(coef[0], quant[0]);
            for (int r = 0; r < 4; ++r)
                std::memset(out + r * stride, v, 4);
            return;
        }
        // The first pass's shortcut scales by 4 in 16 bits, where the full pass
        // would saturate.
        for (int c = 0; c < 8; ++c) {
            const std::int16_t v = wrap16(dequantize(coef[c], quant[c]) * 4);
            for (int r = 0; r < 4; ++r)
                work[r][c] = v;
        }
    } else {
        for (int c = 0; c < 8; ++c) {
            if (c == 4)
                continue;
            const auto d = [&](int r) { return dequantize(coef[r * 8 + c], quant[r * 8 + c]); };
            std::int16_t column[4];
            transform4<reduced_pass1_shift>(d(0), d(1), d(2), d(3), d(5), d(6), d(7), column);
            for (int r = 0; r < 4; ++r)
                work[r][c] = column[r];
        }
    }
    for (int r = 0; r < 4; ++r) {
        const std::int16_t* w = work[r];
        std::int16_t row[4];
        transform4<reduced_pass2_shift>(w[0], w[1], w[2], w[3], w[5], w[6], w[7], row);
        for (int c = 0; c < 4; ++c)
            out[r * stride + c] = to_sample(row[c]);
    }
}

#if defined(__x86_64__)

// The vector kernels run the scalar steps on 8 columns (then 8 rows) at once:
// 16-bit lanes for the coefficients and the pair sums, two 32-bit halves for the
// products, narrowed again with saturation after each pass.

// A multiply-add constant: `a` for the first of each 16-bit pair, `b` for the second.
constexpr int pair(std::int32_t a, std::int32_t b) {
    return static_cast<int>((static_cast<std::uint32_t>(b) << 16) |
                            (static_cast<std::uint32_t>(a) & 0xFFFF));
}

constexpr int k_even_tmp3 = pair(even_z2_hi, f_0_541);
constexpr int k_even_tmp2 = pair(f_0_541, even_z3_lo);
constexpr int k_odd_z3 = pair(odd_z3, f_1_175);
constexpr int k_odd_z4 = pair(f_1_175, odd_z4);
constexpr int k_odd_o0 = pair(odd_t0, -f_0_899); // on (x7, x1)
constexpr int k_odd_o3 = pair(-f_0_899, odd_t3); // on (x7, x1)
constexpr int k_odd_o1 = pair(odd_t1, -f_2_562); // on (x5, x3)
constexpr int k_odd_o2 = pair(-f_2_562, odd_t2); // on (x5, x3)

// --- SSE2: one block per call ---

// The SSE2 helpers are also inlined into the AVX2 kernel, for its odd block.
#define ORRISDUNE_INLINE inline __attribute__((always_inline))

struct Halves128 {
    __m128i lo, hi;
};

ORRISDUNE_INLINE Halves128 madd128(__m128i a, __m128i b, int k) {
    const __m128i c = _mm_set1_epi32(k);
    return {_mm_madd_epi16(_mm_unpacklo_epi16(a, b), c),
            _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c)};
}

ORRISDUNE_INLINE Halves128 add128(Halves128 a, Halves128 b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

ORRISDUNE_INLINE Halves128 sub128(Halves128 a, Halves128 b) {
    return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}

// v << 13 plus the rounding of the pass's final shift, in one multiply-add of
// (v, m) by (2^13, k) with m * k the rounding. Every output sums one of these,
// so the rounding is added once here instead of at each of the eight outputs.
template <int Shift> struct Rounding {
    static constexpr std::int32_t value = 1 << (Shift - 1);
    static constexpr std::int32_t k = value < (1 << const_bits) ? value : 1 << const_bits;
    static constexpr std::int16_t m = static_cast<std::int16_t>(value / k);
    static_assert(m * k == value);
};

template <int Shift> ORRISDUNE_INLINE Halves128 shifted128(__m128i v) {
    const __m128i m = _mm_set1_epi16(Rounding<Shift>::m);
    const __m128i c = _mm_set1_epi32(pair(1 << const_bits, Rounding<Shift>::k));
    return {_mm_madd_epi16(_mm_unpacklo_epi16(v, m), c),
            _mm_madd_epi16(_mm_unpackhi_epi16(v, m), c)};
}

template <int Shift> ORRISDUNE_INLINE __m128i descale128(Halves128 v) {
    return _mm_packs_epi32(_mm_srai_epi32(v.lo, Shift), _mm_srai_epi32(v.hi, Shift));
}

template <int Shift> ORRISDUNE_INLINE void pass128(__m128i x[8]) {
    const Halves128 tmp0 = shifted128<Shift>(_mm_add_epi16(x[0], x[4]));
    const Halves128 tmp1 = shifted128<Shift>(_mm_sub_epi16(x[0], x[4]));
    const Halves128 tmp3 = madd128(x[2], x[6], k_even_tmp3);
    const Halves128 tmp2 = madd128(x[2], x[6], k_even_tmp2);
    const Halves128 tmp10 = add128(tmp0, tmp3), tmp13 = sub128(tmp0, tmp3);
    const Halves128 tmp11 = add128(tmp1, tmp2), tmp12 = sub128(tmp1, tmp2);

    const __m128i z3 = _mm_add_epi16(x[7], x[3]), z4 = _mm_add_epi16(x[5], x[1]);
    const Halves128 z3r = madd128(z3, z4, k_odd_z3), z4r = madd128(z3, z4, k_odd_z4);
    const Halves128 o0 = add128(madd128(x[7], x[1], k_odd_o0), z3r);
    const Halves128 o3 = add128(madd128(x[7], x[1], k_odd_o3), z4r);
    const Halves128 o1 = add128(madd128(x[5], x[3], k_odd_o1), z4r);
    const Halves128 o2 = add128(madd128(x[5], x[3], k_odd_o2), z3r);

    x[0] = descale128<Shift>(add128(tmp10, o3));
    x[7] = descale128<Shift>(sub128(tmp10, o3));
    x[1] = descale128<Shift>(add128(tmp11, o2));
    x[6] = descale128<Shift>(sub128(tmp11, o2));
    x[2] = descale128<Shift>(add128(tmp12, o1));
    x[5] = descale128<Shift>(sub128(tmp12, o1));
    x[3] = descale128<Shift>(add128(tmp13, o0));
    x[4] = descale128<Shift>(sub128(tmp13, o0));
}

ORRISDUNE_INLINE void transpose128(__m128i x[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(x[0], x[1]), a1 = _mm_unpackhi_epi16(x[0], x[1]);
    const __m128i a2 = _mm_unpacklo_epi16(x[2], x[3]), a3 = _mm_unpackhi_epi16(x[2], x[3]);
    const __m128i a4 = _mm_unpacklo_epi16(x[4], x[5]), a5 = _mm_unpackhi_epi16(x[4], x[5]);
    const __m128i a6 = _mm_unpacklo_epi16(x[6], x[7]), a7 = _mm_unpackhi_epi16(x[6], x[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    x[0] = _mm_unpacklo_epi64(b0, b4);
    x[1] = _mm_unpackhi_epi64(b0, b4);
    x[2] = _mm_unpacklo_epi64(b1, b5);
    x[3] = _mm_unpackhi_epi64(b1, b5);
    x[4] = _mm_unpacklo_epi64(b2, b6);
    x[5] = _mm_unpackhi_epi64(b2, b6);
    x[6] = _mm_unpacklo_epi64(b3, b7);
    x[7] = _mm_unpackhi_epi64(b3, b7);
}

ORRISDUNE_INLINE void store_flat(std::uint8_t value, std::uint8_t* out, std::size_t stride) {
    const std::uint64_t row = value * 0x0101010101010101ULL;
    for (int r = 0; r < 8; ++r)
        std::memcpy(out + r * stride, &row, 8);
}

// Two rows of 8 samples, the low half of `v` at `out`, the high half a row below.
ORRISDUNE_INLINE void store_rows(__m128i v, std::uint8_t* out, std::size_t stride) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + stride), _mm_castsi128_ps(v));
}

// The block's quantization rows are in `q`.
ORRISDUNE_INLINE void sse2_block(const std::int16_t* coef, const __m128i q[8], std::uint16_t q_dc,
                                 std::uint8_t* out, std::size_t stride) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i not_dc = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    const __m128i centre = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * r));
    __m128i lower = _mm_or_si128(_mm_or_si128(x[1], x[2]), _mm_or_si128(x[3], x[4]));
    lower = _mm_or_si128(lower, _mm_or_si128(_mm_or_si128(x[5], x[6]), x[7]));
    const bool lower_zero = _mm_movemask_epi8(_mm_cmpeq_epi16(lower, zero)) == 0xFFFF;
    if (lower_zero &&
        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(x[0], not_dc), zero)) == 0xFFFF)
        return store_flat(flat_sample(coef[0], q_dc), out, stride);
    if (lower_zero) {
        const __m128i first = _mm_slli_epi16(_mm_mullo_epi16(x[0], q[0]), pass1_bits);
        for (int r = 0; r < 8; ++r)
            x[r] = first;
    } else {
        for (int r = 0; r < 8; ++r)
            x[r] = _mm_mullo_epi16(x[r], q[r]);
        pass128<pass1_shift>(x);
    }
    transpose128(x);
    pass128<pass2_shift>(x);
    // x[c] is output column c; narrowed to bytes first, the transpose back
    // to rows moves half as much.
    __m128i t[4];
    for (int c = 0; c < 4; ++c) {
        const __m128i bytes = _mm_add_epi8(_mm_packs_epi16(x[2 * c], x[2 * c + 1]), centre);
        t[c] = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8));
    }
    const __m128i rows[4] = {_mm_unpacklo_epi16(t[0], t[1]), _mm_unpackhi_epi16(t[0], t[1]),
                             _mm_unpacklo_epi16(t[2], t[3]), _mm_unpackhi_epi16(t[2], t[3])};
    for (int half = 0; half < 2; ++half) {
        const __m128i lo = _mm_unpacklo_epi32(rows[half], rows[half + 2]);
        const __m128i hi = _mm_unpackhi_epi32(rows[half], rows[half + 2]);
        std::uint8_t* o = out + 4 * half * stride;
        store_rows(lo, o, stride);
        store_rows(hi, o + 2 * stride, stride);
    }
}

ORRISDUNE_INLINE void load_quant(const std::uint16_t* quant, __m128i q[8]) {
    for (int r = 0; r < 8; ++r)
        q[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * r));
}

void sse2_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
              std::uint8_t* out, std::size_t stride) {
    __m128i q[8];
    load_quant(quant, q);
    for (std::size_t i = 0; i < count; ++i)
        sse2_block(coefs + 64 * i, q, quant[0], out + 8 * i, stride);
}

// --- AVX2: two blocks per call, one in each 128-bit lane ---

#define ORRISDUNE_AVX2 __attribute__((target("avx2"))) inline __attribute__((always_inline))

struct Halves256 {
    __m256i lo, hi;
};

ORRISDUNE_AVX2 Halves256 madd256(__m256i a, __m256i b, int k) {
    const __m256i c = _mm256_set1_epi32(k);
    return {_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c)};
}

ORRISDUNE_AVX2 Halves256 add256(Halves256 a, Halves256 b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}

ORRISDUNE_AVX2 Halves256 sub256(Halves256 a, Halves256 b) {
    return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)};
}

template <int Shift> ORRISDUNE_AVX2 Halves256 shifted256(__m256i v) {
    const __m256i m = _mm256_set1_epi16(Rounding<Shift>::m);
    const __m256i c = _mm256_set1_epi32(pair(1 << const_bits, Rounding<Shift>::k));
    return {_mm256_madd_epi16(_mm256_unpacklo_epi16(v, m), c),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(v, m), c)};
}

template <int Shift> ORRISDUNE_AVX2 __m256i descale256(Halves256 v) {
    return _mm256_packs_epi32(_mm256_srai_epi32(v.lo, Shift), _mm256_srai_epi32(v.hi, Shift));
}

template <int Shift> ORRISDUNE_AVX2 void pass256(__m256i x[8]) {
    const Halves256 tmp0 = shifted256<Shift>(_mm256_add_epi16(x[0], x[4]));
    const Halves256 tmp1 = shifted256<Shift>(_mm256_sub_epi16(x[0], x[4]));
    const Halves256 tmp3 = madd256(x[2], x[6], k_even_tmp3);
    const Halves256 tmp2 = madd256(x[2], x[6], k_even_tmp2);
    const Halves256 tmp10 = add256(tmp0, tmp3), tmp13 = sub256(tmp0, tmp3);
    const Halves256 tmp11 = add256(tmp1, tmp2), tmp12 = sub256(tmp1, tmp2);

    const __m256i z3 = _mm256_add_epi16(x[7], x[3]), z4 = _mm256_add_epi16(x[5], x[1]);
    const Halves256 z3r = madd256(z3, z4, k_odd_z3), z4r = madd256(z3, z4, k_odd_z4);
    const Halves256 o0 = add256(madd256(x[7], x[1], k_odd_o0), z3r);
    const Halves256 o3 = add256(madd256(x[7], x[1], k_odd_o3), z4r);
    const Halves256 o1 = add256(madd256(x[5], x[3], k_odd_o1), z4r);
    const Halves256 o2 = add256(madd256(x[5], x[3], k_odd_o2), z3r);

    x[0] = descale256<Shift>(add256(tmp10, o3));
    x[7] = descale256<Shift>(sub256(tmp10, o3));
    x[1] = descale256<Shift>(add256(tmp11, o2));
    x[6] = descale256<Shift>(sub256(tmp11, o2));
    x[2] = descale256<Shift>(add256(tmp12, o1));
    x[5] = descale256<Shift>(sub256(tmp12, o1));
    x[3] = descale256<Shift>(add256(tmp13, o0));
    x[4] = descale256<Shift>(sub256(tmp13, o0));
}

ORRISDUNE_AVX2 void transpose256(__m256i x[8]) {
    const __m256i a0 = _mm256_unpacklo_epi16(x[0], x[1]), a1 = _mm256_unpackhi_epi16(x[0], x[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(x[2], x[3]), a3 = _mm256_unpackhi_epi16(x[2], x[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(x[4], x[5]), a5 = _mm256_unpackhi_epi16(x[4], x[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(x[6], x[7]), a7 = _mm256_unpackhi_epi16(x[6], x[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    x[0] = _mm256_unpacklo_epi64(b0, b4);
    x[1] = _mm256_unpackhi_epi64(b0, b4);
    x[2] = _mm256_unpacklo_epi64(b1, b5);
    x[3] = _mm256_unpackhi_epi64(b1, b5);
    x[4] = _mm256_unpacklo_epi64(b2, b6);
    x[5] = _mm256_unpackhi_epi64(b2, b6);
    x[6] = _mm256_unpacklo_epi64(b3, b7);
    x[7] = _mm256_unpackhi_epi64(b3, b7);
}

// How the first pass treats a block.
enum class Shape : std::uint8_t { Flat, FirstRow, Full };

ORRISDUNE_AVX2 Shape shape_of(const std::int16_t* coef) {
    const auto* p = reinterpret_cast<const __m256i*>(coef);
    const __m256i rows01 = _mm256_loadu_si256(p);
    const __m256i rest =
        _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2)),
                        _mm256_loadu_si256(p + 3));
    const __m256i below_first = _mm256_set_epi64x(-1, -1, 0, 0);
    if (!_mm256_testz_si256(rest, rest) || !_mm256_testz_si256(rows01, below_first))
        return Shape::Full;
    const __m256i first_ac = _mm256_set_epi64x(0, 0, -1, -1 & ~0xFFFFLL);
    return _mm256_testz_si256(rows01, first_ac) ? Shape::Flat : Shape::FirstRow;
}

// Two blocks that are not flat, `a` in the low lane and `b` in the high one. A
// block whose rows below the first are zero takes the first pass's shortcut, as
// in the scalar kernel, whatever the other block needs.
ORRISDUNE_AVX2 void avx2_pair(const std::int16_t* a, Shape shape_a, const std::int16_t* b,
                              Shape shape_b, const __m256i q[8], std::uint8_t* out_a,
                              std::uint8_t* out_b, std::size_t stride) {
    __m256i x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = _mm256_mullo_epi16(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8 * r),
                                                      reinterpret_cast<const __m128i*>(a + 8 * r)),
                                  q[r]);
    const __m256i first = _mm256_slli_epi16(x[0], pass1_bits);
    if (shape_a == Shape::FirstRow && shape_b == Shape::FirstRow) {
        for (int r = 0; r < 8; ++r)
            x[r] = first;
    } else {
        pass256<pass1_shift>(x);
        if (shape_a == Shape::FirstRow || shape_b == Shape::FirstRow) {
            const __m256i lane = shape_a == Shape::FirstRow ? _mm256_set_epi64x(0, 0, -1, -1)
                                                            : _mm256_set_epi64x(-1, -1, 0, 0);
            for (int r = 0; r < 8; ++r)
                x[r] = _mm256_blendv_epi8(x[r], first, lane);
        }
    }
    transpose256(x);
    pass256<pass2_shift>(x);
    // As in the SSE2 kernel: to bytes, then back to rows (in each lane).
    const __m256i centre = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i interleave = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
    __m256i t[4];
    for (int c = 0; c < 4; ++c)
        t[c] = _mm256_shuffle_epi8(
            _mm256_add_epi8(_mm256_packs_epi16(x[2 * c], x[2 * c + 1]), centre), interleave);
    const __m256i rows[4] = {_mm256_unpacklo_epi16(t[0], t[1]), _mm256_unpackhi_epi16(t[0], t[1]),
                             _mm256_unpacklo_epi16(t[2], t[3]), _mm256_unpackhi_epi16(t[2], t[3])};
    for (int half = 0; half < 2; ++half) {
        const __m256i lo = _mm256_unpacklo_epi32(rows[half], rows[half + 2]);
        const __m256i hi = _mm256_unpackhi_epi32(rows[half], rows[half + 2]);
        const std::size_t at = 4 * half * stride;
        store_rows(_mm256_castsi256_si128(lo), out_a + at, stride);
        store_rows(_mm256_castsi256_si128(hi), out_a + at + 2 * stride, stride);
        store_rows(_mm256_extracti128_si256(lo, 1), out_b + at, stride);
        store_rows(_mm256_extracti128_si256(hi, 1), out_b + at + 2 * stride, stride);
    }
}

__attribute__((target("avx2"))) void avx2_row(const std::int16_t* coefs, std::size_t count,
                                              const std::uint16_t* quant, std::uint8_t* out,
                                              std::size_t stride) {
    __m256i q[8];
    for (int r = 0; r < 8; ++r)
        q[r] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * r)));
    const std::int16_t* pending = nullptr;
    Shape pending_shape = Shape::Full;
    std::uint8_t* pending_out = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t* coef = coefs + 64 * i;
        const Shape shape = shape_of(coef);
        if (shape == Shape::Flat) {
            store_flat(flat_sample(coef[0], quant[0]), out + 8 * i, stride);
        } else if (pending == nullptr) {
            pending = coef;
            pending_shape = shape;
            pending_out = out + 8 * i;
        } else {
            avx2_pair(pending, pending_shape, coef, shape, q, pending_out, out + 8 * i, stride);
            pending = nullptr;
        }
    }
    if (pending != nullptr) {
        __m128i q128[8];
        load_quant(quant, q128);
        sse2_block(pending, q128, quant[0], pending_out, stride);
    }
}

// A single block goes through the one-block kernel, VEX-encoded here.
__attribute__((target("avx2"))) void avx2_single(const std::int16_t* coefs, std::size_t count,
                                                 const std::uint16_t* quant, std::uint8_t* out,
                                                 std::size_t stride) {
    __m128i q[8];
    load_quant(quant, q);
    for (std::size_t i = 0; i < count; ++i)
        sse2_block(coefs + 64 * i, q, quant[0], out + 8 * i, stride);
}

// --- The reduced transform, one block per call: the scalar steps on the eight
// columns at once in the first pass, on the four rows at once in the second ---

constexpr int k_reduced_even = pair(f_1_847, -f_0_765);   // on (x2, x6)
constexpr int k_reduced_odd2_13 = pair(f_2_562, f_0_899); // on (x1, x3)
constexpr int k_reduced_odd2_57 = pair(-f_0_601, -f_0_509);
constexpr int k_reduced_odd0_13 = pair(f_1_061, -f_2_172);
constexpr int k_reduced_odd0_57 = pair(f_1_451, -f_0_211);

// x0 scaled by 2^(13 + 1) in 32 bits: in the upper half of each 32-bit lane,
// shifted down by two.
ORRISDUNE_INLINE __m128i widened_lo(__m128i x) {
    return _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), x), 16 - const_bits - 1);
}

ORRISDUNE_INLINE __m128i widened_hi(__m128i x) {
    return _mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), x), 16 - const_bits - 1);
}

template <int Shift> ORRISDUNE_INLINE __m128i descale_reduced(__m128i v) {
    return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (Shift - 1))), Shift);
}

// The four outputs, each in 32-bit lanes, from the 32-bit lanes of x0 << 14 and
// the pairs (x2, x6), (x1, x3), (x5, x7) interleaved for the multiply-add.
template <int Shift>
ORRISDUNE_INLINE void reduced4(__m128i tmp0, __m128i x26, __m128i x13, __m128i x57,
                               __m128i out[4]) {
    const __m128i tmp2 = _mm_madd_epi16(x26, _mm_set1_epi32(k_reduced_even));
    const __m128i tmp10 = _mm_add_epi32(tmp0, tmp2), tmp12 = _mm_sub_epi32(tmp0, tmp2);
    const __m128i odd2 = _mm_add_epi32(_mm_madd_epi16(x13, _mm_set1_epi32(k_reduced_odd2_13)),
                                       _mm_madd_epi16(x57, _mm_set1_epi32(k_reduced_odd2_57)));
    const __m128i odd0 = _mm_add_epi32(_mm_madd_epi16(x13, _mm_set1_epi32(k_reduced_odd0_13)),
                                       _mm_madd_epi16(x57, _mm_set1_epi32(k_reduced_odd0_57)));
    out[0] = descale_reduced<Shift>(_mm_add_epi32(tmp10, odd2));
    out[1] = descale_reduced<Shift>(_mm_add_epi32(tmp12, odd0));
    out[2] = descale_reduced<Shift>(_mm_sub_epi32(tmp12, odd0));
    out[3] = descale_reduced<Shift>(_mm_sub_epi32(tmp10, odd2));
}

ORRISDUNE_INLINE void sse2_block_4x4(const std::int16_t* coef, const __m128i q[8],
                                     std::uint16_t q_dc, std::uint8_t* out, std::size_t stride) {
    __m128i x[8];
    for (int r = 0; r < 8; ++r)
        if (r != 4)
            x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * r));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lower = _mm_or_si128(_mm_or_si128(_mm_or_si128(x[1], x[2]), x[3]),
                                       _mm_or_si128(_mm_or_si128(x[5], x[6]), x[7]));
    // The four rows of the first pass's results, eight columns each (the fifth
    // column's is computed but never read).
    __m128i w[4];
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(lower, zero)) == 0xFFFF) {
        // Nothing below the first row but the fifth: the flat block, or the
        // shortcut's first row scaled by 4 in 16 bits.
        const __m128i ac = _mm_and_si128(x[0], _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, zero)) == 0xFFFF) {
            const std::uint32_t v = flat_sample(coef[0], q_dc) * 0x01010101u;
            for (int r = 0; r < 4; ++r)
                std::memcpy(out + r * stride, &v, 4);
            return;
        }
        const __m128i first = _mm_slli_epi16(_mm_mullo_epi16(x[0], q[0]), pass1_bits);
        for (auto& row : w)
            row = first;
    } else {
        for (int r = 0; r < 8; ++r)
            if (r != 4)
                x[r] = _mm_mullo_epi16(x[r], q[r]);
        __m128i lo[4], hi[4];
        reduced4<reduced_pass1_shift>(widened_lo(x[0]), _mm_unpacklo_epi16(x[2], x[6]),
                                      _mm_unpacklo_epi16(x[1], x[3]),
                                      _mm_unpacklo_epi16(x[5], x[7]), lo);
        reduced4<reduced_pass1_shift>(widened_hi(x[0]), _mm_unpackhi_epi16(x[2], x[6]),
                                      _mm_unpackhi_epi16(x[1], x[3]),
                                      _mm_unpackhi_epi16(x[5], x[7]), hi);
        for (int r = 0; r < 4; ++r)
            w[r] = _mm_packs_epi32(lo[r], hi[r]);
    }
    // Columns for the rows: c01 holds column 0 of the four rows, then column 1;
    // c23, c45 and c67 likewise.
    const __m128i a = _mm_unpacklo_epi16(w[0], w[1]), b = _mm_unpacklo_epi16(w[2], w[3]);
    const __m128i c = _mm_unpackhi_epi16(w[0], w[1]), d = _mm_unpackhi_epi16(w[2], w[3]);
    const __m128i c01 = _mm_unpacklo_epi32(a, b), c23 = _mm_unpackhi_epi32(a, b);
    const __m128i c45 = _mm_unpacklo_epi32(c, d), c67 = _mm_unpackhi_epi32(c, d);
    __m128i o[4]; // output column k of the four rows, in 32-bit lanes
    reduced4<reduced_pass2_shift>(widened_lo(c01), _mm_unpacklo_epi16(c23, c67),
                                  _mm_unpackhi_epi16(c01, c23), _mm_unpackhi_epi16(c45, c67), o);
    // Back to rows, narrowed with saturation, then centred: 16 bytes, row by row.
    const __m128i o02 = _mm_packs_epi32(o[0], o[2]), o13 = _mm_packs_epi32(o[1], o[3]);
    const __m128i left = _mm_unpacklo_epi16(o02, o13), right = _mm_unpackhi_epi16(o02, o13);
    const __m128i rows01 = _mm_unpacklo_epi32(left, right);
    const __m128i rows23 = _mm_unpackhi_epi32(left, right);
    const __m128i bytes =
        _mm_add_epi8(_mm_packs_epi16(rows01, rows23), _mm_set1_epi8(static_cast<char>(0x80)));
    alignas(16) std::uint8_t samples[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(samples), bytes);
    for (int row = 0; row < 4; ++row)
        std::memcpy(out + row * stride, samples + 4 * row, 4);
}

void sse2_row_4x4(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                  std::uint8_t* out, std::size_t stride) {
    __m128i q[8];
    load_quant(quant, q);
    for (std::size_t i = 0; i < count; ++i)
        sse2_block_4x4(coefs + 64 * i, q, quant[0], out + 4 * i, stride);
}

// The same, VEX-encoded.
__attribute__((target("avx2"))) void avx2_row_4x4(const std::int16_t* coefs, std::size_t count,
                                                  const std::uint16_t* quant, std::uint8_t* out,
                                                  std::size_t stride) {
    __m128i q[8];
    load_quant(quant, q);
    for (std::size_t i = 0; i < count; ++i)
        sse2_block_4x4(coefs + 64 * i, q, quant[0], out + 4 * i, stride);
}

#undef ORRISDUNE_AVX2
#undef ORRISDUNE_INLINE

#endif

} // namespace

bool idct_kernel_available(IdctKernel kernel) {
    switch (kernel) {
    case IdctKernel::Scalar:
        return true;
#if defined(__x86_64__)
    case IdctKernel::Sse2:
        return true;
    case IdctKernel::Avx2:
        return __builtin_cpu_supports("avx2");
#else
    case IdctKernel::Sse2:
    case IdctKernel::Avx2:
        return false;
#endif
    }
    return false;
}

namespace {

using RowFunction = void (*)(const std::int16_t*, std::size_t, const std::uint16_t*, std::uint8_t*,
                             std::size_t);

void scalar_row_4x4(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                    std::uint8_t* out, std::size_t stride) {
    for (std::size_t i = 0; i < count; ++i)
        scalar_block_4x4(coefs + 64 * i, quant, out + 4 * i, stride);
}

// One transform's kernels for a row of blocks, by the instructions they use.
struct RowKernels {
    RowFunction scalar, sse2, avx2;
};

#if defined(__x86_64__)
constexpr RowKernels islow_kernels{scalar_row, sse2_row, avx2_row};
constexpr RowKernels reduced_kernels{scalar_row_4x4, sse2_row_4x4, avx2_row_4x4};
#else
constexpr RowKernels islow_kernels{scalar_row, scalar_row, scalar_row};
constexpr RowKernels reduced_kernels{scalar_row_4x4, scalar_row_4x4, scalar_row_4x4};
#endif

RowFunction kernel_of(const RowKernels& kernels, IdctKernel kernel) {
    switch (kernel) {
    case IdctKernel::Sse2:
        return kernels.sse2;
    case IdctKernel::Avx2:
        return kernels.avx2;
    case IdctKernel::Scalar:
        break;
    }
    return kernels.scalar;
}

IdctKernel best_kernel() {
    static const IdctKernel best = idct_kernel_available(IdctKernel::Avx2)   ? IdctKernel::Avx2
                                   : idct_kernel_available(IdctKernel::Sse2) ? IdctKernel::Sse2
                                                                             : IdctKernel::Scalar;
    return best;
}

// A single block of the accurate transform: AVX2's row kernel works two at a time.
RowFunction islow_single() {
#if defined(__x86_64__)
    static const RowFunction single = best_kernel() == IdctKernel::Avx2 ? avx2_single : sse2_row;
#else
    static const RowFunction single = scalar_row;
#endif
    return single;
}

} // namespace

void idct_islow_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                         const std::uint16_t* quant, std::uint8_t* out, std::size_t stride) {
    kernel_of(islow_kernels, kernel)(coefs, count, quant, out, stride);
}

void idct_islow(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
                std::size_t stride) {
    islow_single()(coef, 1, quant, out, stride);
}

void idct_islow_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                    std::uint8_t* out, std::size_t stride) {
    static const RowFunction row = kernel_of(islow_kernels, best_kernel());
    row(coefs, count, quant, out, stride);
}

void idct_4x4_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                       const std::uint16_t* quant, std::uint8_t* out, std::size_t stride) {
    kernel_of(reduced_kernels, kernel)(coefs, count, quant, out, stride);
}

void idct_4x4(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
              std::size_t stride) {
    idct_4x4_row(coef, 1, quant, out, stride);
}

void idct_4x4_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                  std::uint8_t* out, std::size_t stride) {
    static const RowFunction row = kernel_of(reduced_kernels, best_kernel());
    row(coefs, count, quant, out, stride);
}

} // namespace orrisdune::image
