#include "image/jpeg_idct.hpp"

#include <algorithm>
#include <cstring>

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

// The bounds of the inputs (|x| <= 2^15) keep every sum below 2^31 but the
// last: it is formed in 64 bits and wrapped as a 32-bit lane would wrap it.
std::int16_t descale(std::int64_t v, int shift) {
    const auto lane = static_cast<std::int32_t>(v + (std::int64_t{1} << (shift - 1)));
    return saturate16(lane >> shift);
}

// One 8-point inverse transform of `in[0], in[step], ... in[7 * step]` into
// `out[0], out[step], ...`.
void transform8(const std::int16_t* in, std::size_t in_step, std::int16_t* out,
                std::size_t out_step, int shift) {
    const std::int64_t x0 = in[0], x1 = in[in_step], x2 = in[2 * in_step], x3 = in[3 * in_step],
                       x4 = in[4 * in_step], x5 = in[5 * in_step], x6 = in[6 * in_step],
                       x7 = in[7 * in_step];

    const std::int64_t tmp0 = std::int64_t{wrap16(static_cast<std::int32_t>(x0 + x4))}
                              << const_bits;
    const std::int64_t tmp1 = std::int64_t{wrap16(static_cast<std::int32_t>(x0 - x4))}
                              << const_bits;
    const std::int64_t tmp3 = x2 * even_z2_hi + x6 * f_0_541;
    const std::int64_t tmp2 = x2 * f_0_541 + x6 * even_z3_lo;
    const std::int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const std::int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    const std::int64_t z3 = wrap16(static_cast<std::int32_t>(x7 + x3));
    const std::int64_t z4 = wrap16(static_cast<std::int32_t>(x5 + x1));
    const std::int64_t z3r = z3 * odd_z3 + z4 * f_1_175;
    const std::int64_t z4r = z3 * f_1_175 + z4 * odd_z4;
    const std::int64_t o0 = x7 * odd_t0 - x1 * f_0_899 + z3r;
    const std::int64_t o1 = x5 * odd_t1 - x3 * f_2_562 + z4r;
    const std::int64_t o2 = x3 * odd_t2 - x5 * f_2_562 + z3r;
    const std::int64_t o3 = x1 * odd_t3 - x7 * f_0_899 + z4r;

    out[0] = descale(tmp10 + o3, shift);
    out[7 * out_step] = descale(tmp10 - o3, shift);
    out[1 * out_step] = descale(tmp11 + o2, shift);
    out[6 * out_step] = descale(tmp11 - o2, shift);
    out[2 * out_step] = descale(tmp12 + o1, shift);
    out[5 * out_step] = descale(tmp12 - o1, shift);
    out[3 * out_step] = descale(tmp13 + o0, shift);
    out[4 * out_step] = descale(tmp13 - o0, shift);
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
        for (int c = 0; c < 8; ++c)
            transform8(dequantized + c, 8, work + c, 8, pass1_shift);
    }

    for (int r = 0; r < 8; ++r) {
        std::int16_t row[8];
        transform8(work + r * 8, 1, row, 1, pass2_shift);
        for (int c = 0; c < 8; ++c)
            out[r * stride + c] = to_sample(row[c]);
    }
}

void scalar_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                std::uint8_t* out, std::size_t stride) {
    for (std::size_t i = 0; i < count; ++i)
        scalar_block(coefs + 64 * i, quant, out + 8 * i, stride);
}

} // namespace

bool idct_kernel_available(IdctKernel kernel) {
    switch (kernel) {
    case IdctKernel::Scalar:
        return true;
    case IdctKernel::Sse2:
    case IdctKernel::Avx2:
        return false;
    }
    return false;
}

void idct_islow_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                         const std::uint16_t* quant, std::uint8_t* out, std::size_t stride) {
    switch (kernel) {
    case IdctKernel::Scalar:
    case IdctKernel::Sse2:
    case IdctKernel::Avx2:
        return scalar_row(coefs, count, quant, out, stride);
    }
}

void idct_islow(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
                std::size_t stride) {
    scalar_block(coef, quant, out, stride);
}

void idct_islow_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                    std::uint8_t* out, std::size_t stride) {
    scalar_row(coefs, count, quant, out, stride);
}

} // namespace orrisdune::image
