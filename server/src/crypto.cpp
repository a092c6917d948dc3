#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <semaphore>
#include <vector>

#include <sodium.h>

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

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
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

Outcome<std::string> random_token(std::size_t bytes) {
    auto raw = random_bytes(bytes);
    if (!raw) {
        return tl::unexpected(raw.error());
    }
    return base64url(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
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

namespace {

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Each hash takes 64 MiB for its time: at most two at once, whatever the number of workers, so
// that a burst of attempts from many addresses waits instead of growing the service's memory.
std::counting_semaphore<2> hashing(2);

struct HashingSlot {
    HashingSlot() { hashing.acquire(); }
    ~HashingSlot() { hashing.release(); }
    HashingSlot(const HashingSlot&) = delete;
    HashingSlot& operator=(const HashingSlot&) = delete;
};

} // namespace

Outcome<std::string> hash_password(std::string_view password) {
    if (!sodium_ready()) {
        return tl::unexpected(std::string("libsodium could not be initialised"));
    }
    char out[crypto_pwhash_STRBYTES];
    const HashingSlot slot;
    // The interactive costs: about a tenth of a second and 64 MiB per attempt, which the
    // per-address limit on attempts keeps from becoming a way to load the service.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return tl::unexpected(std::string("out of memory while hashing a password"));
    }
    return std::string(out);
}

bool verify_password(std::string_view password, const std::string& hash) {
    if (!sodium_ready() || hash.empty()) {
        return false;
    }
    const HashingSlot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

} // namespace gallery
