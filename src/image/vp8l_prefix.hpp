#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// The lossless bitstream's bit order and its prefix codes (RFC 9649, 3.7.2).
namespace orrisdune::image::vp8l {

// Bits, least significant first, as the bitstream is read.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out)
        : out_(out) {}

    // n <= 32
    void put(std::uint32_t bits, unsigned n) {
        acc_ |= std::uint64_t{bits} << used_;
        used_ += n;
        if (used_ >= 32) {
            const auto word = static_cast<std::uint32_t>(acc_);
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            out_.insert(out_.end(), bytes, bytes + 4);
            acc_ >>= 32;
            used_ -= 32;
        }
    }
    void finish() {
        for (; used_ > 0; used_ = used_ > 8 ? used_ - 8 : 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned used_ = 0;
};

// The alphabets: green with the 24 length prefixes after it (there is no colour
// cache), red, blue and alpha, and the 40 distance prefixes.
constexpr unsigned literal_symbols = 256;
constexpr unsigned length_symbols = 24;
constexpr unsigned green_symbols = literal_symbols + length_symbols;
constexpr unsigned distance_symbols = 40;
constexpr unsigned max_symbols = green_symbols;
constexpr unsigned max_code_length = 15;
constexpr unsigned code_length_symbols = 19;
constexpr unsigned max_code_length_code_length = 7;
constexpr std::array<std::uint8_t, code_length_symbols> code_length_order = {
    17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

using Histogram = std::array<std::uint32_t, max_symbols>;

struct PrefixCode {
    unsigned alphabet = 0;
    std::array<std::uint8_t, max_symbols> lengths{}; // as transmitted
    std::array<std::uint8_t, max_symbols> bits{};    // as written per symbol
    std::array<std::uint16_t, max_symbols> codes{};  // bit-reversed, ready for BitWriter

    void write(BitWriter& w, unsigned symbol) const { w.put(codes[symbol], bits[symbol]); }
};

// The optimal code for a histogram, at most 15 bits long.
PrefixCode make_code(std::span<const std::uint32_t> histogram);

// The code as the decoder reads it before the symbols: the short form for one or
// two symbols below 256 (or for an alphabet nothing uses), otherwise the lengths,
// run-length coded with a code of their own.
void write_code(BitWriter& w, const PrefixCode& code);

} // namespace orrisdune::image::vp8l

namespace orrisdune::image {

// The lengths of a prefix code for symbols seen `counts` times, none longer than
// `limit` bits: optimal when the optimal code fits, and always complete (the
// decoder refuses any other), except that a single symbol gets length 1 and no
// symbol at all gives no lengths. Empty for more than 280 symbols; 2^limit must
// exceed the number of symbols seen.
std::vector<std::uint8_t> prefix_code_lengths(std::span<const std::uint32_t> counts,
                                              unsigned limit);

} // namespace orrisdune::image
