#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace gallery {

namespace {

Outcome<std::vector<unsigned char>> random_bytes(std::size_t n) {
    std::vector<unsigned char> buffer(n);
    if (RAND_bytes(buffer.data(), static_cast<int>(n)) != 1) {
        return tl::unexpected(std::string("random generator failed"));
    }
    return buffer;
}

} // namespace

Outcome<std::string> random_token(std::size_t bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto raw = random_bytes(bytes);
    if (!raw) {
        return tl::unexpected(raw.error());
    }
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (unsigned char b : *raw) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) {
        out += alphabet[(acc << (6 - bits)) & 0x3f];
    }
    return out;
}

Outcome<std::string> random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    auto raw = random_bytes(bytes);
    if (!raw) {
        return tl::unexpected(raw.error());
    }
    std::string out;
    for (unsigned char b : *raw) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace gallery
