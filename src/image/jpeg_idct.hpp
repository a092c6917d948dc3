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

// The implementations by the instructions they use; all give equal bytes.
enum class IdctKernel : std::uint8_t { Scalar, Sse2, Avx2 };

// Whether this CPU runs the kernel (SSE2 is part of x86-64 itself).
bool idct_kernel_available(IdctKernel kernel);

// idct_islow_row with a chosen kernel, which must be available.
void idct_islow_row_with(IdctKernel kernel, const std::int16_t* coefs, std::size_t count,
                         const std::uint16_t* quant, std::uint8_t* out, std::size_t stride);

} // namespace orrisdune::image
