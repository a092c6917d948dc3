/*
 * Checks and repairs UTF-8 and compares text without regard to ASCII case. Validation and repair
 * walk the bytes through the same helper, so they agree on what is valid: a positive result is a
 * sequence to keep, a negative one a stretch to replace.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>

namespace orrisdune {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of its maximal
// invalid subpart as a negative number (Unicode 3.9, U+FFFD substitution).
int sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    int need;
    // These bounds apply to the second byte. Narrowing them rejects overlong forms after E0 and
    // F0, surrogates after ED, and values above U+10FFFF after F4.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // Input that ends early counts the bytes seen so far: E2 82 at the end returns -2 and
        // becomes one replacement character.
        if (i + k >= s.size())
            return -k;
        const std::uint8_t b = byte(i + k);
        if (b < lo || b > hi)
            return -k;
        // Bytes after the second have the full continuation range again.
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Never zero, so both branches move `i` forward and the loop ends.
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(replacement);
            i += -n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_length(bytes, i);
        if (n < 0)
            return false;
        i += n;
    }
    return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace orrisdune
