#pragma once

#include <cstddef>
#include <cstdint>

namespace orrisdune::image {

// The inverse DCT of baseline JPEG decoding, giving byte for byte what the
// system's libjpeg-turbo gives with its default accurate integer method: 13-bit
// constants, 2 extra bits between the passes, and the same 16-bit intermediate
// values its x86 SIMD code keeps (dequantized coefficients and the sums of pairs
// of them wrap at 16 bits, the first pass's results saturate there). Photos never
// come near those limits; they only decide what a crafted file decodes to.

// One 8x8 block: `coef` holds the 64 quantized coefficients in natural (row-major,
// not zigzag) order, `quant` the component's 64 quantization values in natural
// order. Dequantizes, inverse-transforms, adds 128 and limits to 0..255
// (saturating), and writes 8 rows of 8 samples, `stride` bytes apart, at `out`.
void idct_islow(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
                std::size_t stride);

// `count` consecutive blocks (64 coefficients each, one after another in `coefs`),
// the same component: block i goes to out + 8 * i (a row of blocks side by side).
// The fast entry point.
void idct_islow_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                    std::uint8_t* out, std::size_t stride);

// The reduced transform of a decode at half size: from one 8x8 block (as above),
// the 4x4 samples libjpeg-turbo's x86 code gives, with its arithmetic: the
// accurate method's 13-bit constants on the odd and even parts of seven of the
// eight coefficients per column and row (the fifth does not reach a half-size
// sample), 16-bit products of dequantization, 32-bit sums that wrap, each pass's
// results saturating at 16 bits, and the first pass's shortcut taken only where
// the whole block has nothing below its first row but the fifth. Writes 4 rows of
// 4 samples, `stride` bytes apart, at `out`.
void idct_4x4(const std::int16_t* coef, const std::uint16_t* quant, std::uint8_t* out,
              std::size_t stride);

// `count` consecutive blocks of the same component: block i goes to out + 4 * i.
void idct_4x4_row(const std::int16_t* coefs, std::size_t count, const std::uint16_t* quant,
                  std::uint8_t* out, std::size_t stride);

// The implementations by the instructions they use; all give equal bytes.
enum class IdctKernel : std::uint8_t { Scalar, Sse2, Avx2 };

// Whether this CPU runs the kernel (SSE2 is part of x86-64 itself).
bool idct_kernel_available(IdctKernel kernel);

// idct_islow_row with a chosen kernel, which must be available.
void idct_islow_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                         const std::uint16_t* quant, std::uint8_t* out, std::size_t stride);

// idct_4x4_row likewise (its AVX2 kernel is the SSE2 one in VEX encoding).
void idct_4x4_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                       const std::uint16_t* quant, std::uint8_t* out, std::size_t stride);

} // namespace orrisdune::image
