/*
 * Turns pictures into lossless WebP files and requires libwebp to give back every byte of colour
 * and alpha. Small generators supply noise, gradients and a row that strains the code lengths;
 * expect_round_trip takes each picture through encode_webp, checks the container's fields, then
 * compares the pixels from decode_with_libwebp. The corpus's own pictures take the same path.
 * Separate tests cover pictures that encode_webp must refuse, the size of one-colour files, and
 * prefix_code_lengths called directly with chosen counts.
 */
#include "helpers.hpp"

#include "image/decode.hpp"
#include "image/vp8l.hpp"
#include "image/vp8l_prefix.hpp"
#include "image/webp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include <webp/decode.h>

namespace orrisdune::image {
namespace {

using testing::Bytes;
using testing::le32;
using testing::make_image;

namespace fs = std::filesystem;

Image noise(std::uint32_t w, std::uint32_t h, unsigned seed, bool opaque = false) {
    std::mt19937 rng(seed);
    return make_image(w, h, rgba8, [&](auto, auto, unsigned c) {
        // Drawn even where alpha is then forced to 255, so one seed gives the same colours with
        // and without opaque.
        const auto v = static_cast<std::uint8_t>(rng());
        return c == 3 && opaque ? std::uint8_t{255} : v;
    });
}

// A photo's smooth gradients with a little sensor noise on top.
Image noisy_gradients(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    return make_image(w, h, rgba8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
        if (c == 3)
            return std::uint8_t{255};
        // Red follows x + 3y, green 2x + 2y and blue 3x + y, each starting over at 256: at x =
        // 100, y = 60 red is 280 % 256 = 24.
        const int base = static_cast<int>((x * (c + 1) + y * (3 - c)) % 256);
        // The noise runs from -3 to 3. The remainder becomes an int before 3 is taken away, since
        // an unsigned 0 - 3 would wrap, and the clamp holds 254 + 3 at 255 where the cast alone
        // would give 1.
        return static_cast<std::uint8_t>(
            std::clamp(base + static_cast<int>(rng() % 7) - 3, 0, 255));
    });
}

// One row whose green differences from pixel to pixel are spread like the
// Fibonacci numbers: an unlimited Huffman code for them would be 18 bits deep.
// Red and blue equal green, and alpha alternates, so no two pixels repeat.
Image fibonacci_row() {
    std::vector<std::uint8_t> steps;
    std::vector<std::uint32_t> left = {1, 1};
    // Nineteen counts, 1, 1, 2, 3, 5 up to 4181. Each merge of a Huffman tree over them takes in
    // just one more symbol, hence the depth of 18, beyond the 15 bits a VP8L code may have.
    while (left.size() < 19)
        left.push_back(left[left.size() - 1] + left[left.size() - 2]);
    // Each pass takes one of every step still left, which mixes the steps instead of laying them
    // out in long runs. The first pass emits all nineteen, the last ones only the commonest, and a
    // pass that finds nothing ends the loop.
    for (bool any = true; any;) {
        any = false;
        for (std::size_t s = 0; s < left.size(); ++s)
            if (left[s]) {
                --left[s];
                // Multiples of 11 up to 18 * 11 = 198, so the steps stay distinct within a byte.
                steps.push_back(static_cast<std::uint8_t>(s * 11));
                any = true;
            }
    }
    // A running sum modulo 256, so that subtracting the left neighbour gives the steps back: steps
    // 0, 11, 22, 33 make greens 0, 11, 33, 66.
    std::vector<std::uint8_t> green(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
        green[i] = static_cast<std::uint8_t>((i ? green[i - 1] : 0) + steps[i]);
    // The counts add up to 10,945 pixels, which still fits in one row of at most 16,384.
    return make_image(static_cast<std::uint32_t>(steps.size()), 1, rgba8,
                      [&](std::uint32_t x, auto, unsigned c) {
                          return c == 3 ? static_cast<std::uint8_t>(255 - x % 2) : green[x];
                      });
}

struct Decoded {
    int width = 0;
    int height = 0;
    bool has_alpha = false;
    Bytes rgba;
};

// libwebp's decoder is the judge of what we write.
std::optional<Decoded> decode_with_libwebp(const std::vector<std::uint8_t>& file) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        return std::nullopt;
    Decoded d;
    d.has_alpha = features.has_alpha != 0;
    // libwebp allocates this buffer: it is copied into the result and must go back through
    // WebPFree.
    std::uint8_t* px = WebPDecodeRGBA(file.data(), file.size(), &d.width, &d.height);
    if (!px)
        return std::nullopt;
    d.rgba.assign(px, px + std::size_t(d.width) * d.height * 4);
    WebPFree(px);
    return d;
}

// Expects four bytes a pixel with alpha last; a picture without pixels counts as opaque.
bool any_translucent(const Image& rgba) {
    for (std::size_t i = 3; i < rgba.data.size(); i += 4)
        if (rgba.data[i] != 255)
            return true;
    return false;
}

// Encodes, checks the container, and has libwebp decode it: every byte must
// come back, and the header must say whether there is alpha.
void expect_round_trip(const Image& rgba, const std::string& name) {
    SCOPED_TRACE(name);
    auto file = encode_webp(rgba);
    ASSERT_TRUE(file.has_value()) << file.error();
    // The least that holds the headers: 12 bytes of RIFF, 8 of chunk header, and 5 of VP8L
    // signature, dimensions, alpha flag and version. The fixed offsets read below depend on it.
    ASSERT_GE(file->size(), 25u);
    EXPECT_EQ(std::memcmp(file->data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own tag and length field, 8 bytes in all.
    EXPECT_EQ(le32(file->data() + 4) + 8, file->size());
    EXPECT_EQ(std::memcmp(file->data() + 8, "WEBPVP8L", 8), 0);
    // The chunk's length counts neither its header nor the padding byte: a payload of 33 bytes
    // makes a file of 20 + 33 + 1 = 54.
    const std::uint32_t chunk = le32(file->data() + 16);
    EXPECT_EQ(file->size() % 2, 0u) << "chunks are padded to an even size";
    EXPECT_EQ(20 + chunk + chunk % 2, file->size());
    EXPECT_EQ((*file)[20], 0x2f) << "the lossless signature";
    auto back = decode_with_libwebp(*file);
    ASSERT_TRUE(back.has_value()) << "libwebp refuses the file";
    EXPECT_EQ(back->width, static_cast<int>(rgba.width));
    EXPECT_EQ(back->height, static_cast<int>(rgba.height));
    EXPECT_EQ(back->has_alpha, any_translucent(rgba));
    // Must stop here on a mismatch, because std::equal below takes no end for the second range.
    ASSERT_EQ(back->rgba.size(), rgba.data.size());
    EXPECT_TRUE(std::equal(back->rgba.begin(), back->rgba.end(), rgba.data.begin()))
        << "the pixels differ";
}

TEST(Vp8lEncoder, PicturesComeBackByteForByteFromLibwebp) {
    const struct Case {
        std::string name;
        Image picture;
    } cases[] = {
        {"noise", noise(67, 45, 1)},
        {"opaque noise", noise(100, 37, 2, true)},
        {"gradients", testing::pattern_rgba(300, 200)},
        {"gradients with alpha", testing::pattern_rgba(97, 61, true)},
        {"noisy gradients", noisy_gradients(257, 129, 3)},
        {"transparent, colour under it",
         make_image(50, 40, rgba8,
                    [rng = std::mt19937(4)](auto, auto, unsigned c) mutable {
                        // Colour hidden under zero alpha must survive too; an encoder that cleared
                        // it would fail this case.
                        return c == 3 ? std::uint8_t{0} : static_cast<std::uint8_t>(rng());
                    })},
        // Every alphabet has one symbol, and the runs are longer than one repeat
        // can say.
        {"one colour", testing::solid_rgba(129, 77, 12, 200, 99, 255)},
        {"one translucent colour", testing::solid_rgba(33, 33, 1, 2, 3, 128)},
        {"vertical stripes", make_image(70, 50, rgba8,
                                        [](std::uint32_t x, auto, unsigned c) {
                                            return static_cast<std::uint8_t>(
                                                c == 3 ? 255 : x * 37 + c * 90);
                                        })},
        {"horizontal stripes", make_image(70, 50, rgba8,
                                          [](auto, std::uint32_t y, unsigned c) {
                                              return static_cast<std::uint8_t>(
                                                  c == 3 ? 255 : y * 53 + c * 40);
                                          })},
        {"1 x 1", noise(1, 1, 5)},
        {"1 x 300", noise(1, 300, 6)},
        {"300 x 1", noise(300, 1, 7)},
        {"33 x 65", noisy_gradients(33, 65, 8)},
        {"65 x 33", noise(65, 33, 9)},
        {"31 x 97", testing::pattern_rgba(31, 97, true)},
        {"16384 x 1", testing::pattern_rgba(16384, 1)},
        {"16384 x 3", noisy_gradients(16384, 3, 10)},
        {"1 x 16384", noisy_gradients(1, 16384, 11)},
        {"deep prefix codes", fibonacci_row()},
    };
    // A failed ASSERT leaves only expect_round_trip, so the remaining pictures are still tried.
    for (const auto& c : cases)
        expect_round_trip(c.picture, c.name);
}

TEST(Vp8lEncoder, CorpusPicturesComeBackByteForByte) {
    int tried = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ORRISDUNE_CORPUS_DIR)) {
        // The crafted files there are about refusing pictures, not coding them.
        if (!entry.is_regular_file() ||
            entry.path().string().find("/regressions/") != std::string::npos)
            continue;
        // Files that do not decode are passed over, which is why the count at the end is needed:
        // without it a corpus where nothing decodes would pass.
        auto decoded = decode_file(entry.path().string());
        if (!decoded || decoded->width == 0)
            continue;
        expect_round_trip(to_rgba8(*decoded), entry.path().filename().string());
        ++tried;
    }
    EXPECT_GT(tried, 100) << "the corpus's JPEG, PNG and WebP files";
}

// VP8L stores each side minus one in 14 bits, so 16,384 is the largest side and 16,385 the first
// to be refused.
TEST(Vp8lEncoder, RefusesPicturesItCannotCode) {
    const struct Case {
        std::string name;
        Image picture;
    } cases[] = {
        {"16385 wide", testing::solid_rgba(16385, 1, 0, 0, 0, 255)},
        {"16385 high", testing::solid_rgba(1, 16385, 0, 0, 0, 255)},
        {"no pixels", Image{}},
        {"RGB", make_image(4, 4, rgb8, [](auto, auto, unsigned) { return std::uint8_t{7}; })},
        {"pixels missing",
         [] {
             Image short_of_pixels = testing::solid_rgba(4, 4, 1, 2, 3, 4);
             // One byte short of the 64 that 4 x 4 RGBA needs, while the dimensions still claim
             // them all.
             short_of_pixels.data.resize(4 * 4 * 4 - 1);
             return short_of_pixels;
         }()},
    };
    for (const auto& c : cases) {
        auto file = encode_webp(c.picture);
        ASSERT_FALSE(file.has_value()) << c.name;
        // rfind from position 0 tests for a prefix: each refusal must begin with "WebP: ".
        EXPECT_EQ(file.error().rfind("WebP: ", 0), 0u) << file.error();
    }
    // The loop has already asserted that this picture is refused, so error() may be read without
    // another check.
    auto too_wide = encode_webp(cases[0].picture);
    EXPECT_NE(too_wide.error().find("bad dimension"), std::string::npos) << too_wide.error();
}

// An alphabet of one or two symbols takes the short form of a code, a few bits
// where the full form spends some thirty. In a picture of one colour nearly every
// alphabet of the pixels and of the transforms' block pictures has one symbol:
// such a file stays within 64 bytes while its repeats are few (40 to 62 here; the
// full form would take 70 to 108).
TEST(Vp8lEncoder, OneColourPicturesTakeTheShortCodes) {
    for (const auto& picture : {testing::solid_rgba(1, 1, 12, 200, 99, 255),
                                testing::solid_rgba(129, 77, 12, 200, 99, 255),
                                testing::solid_rgba(64, 64, 0, 0, 0, 0)}) {
        auto file = encode_webp(picture);
        ASSERT_TRUE(file.has_value());
        EXPECT_LE(file->size(), 64u) << picture.width << " x " << picture.height;
    }
}

std::vector<std::uint32_t> fibonacci(std::size_t n) {
    std::vector<std::uint32_t> f = {1, 1};
    while (f.size() < n)
        f.push_back(f[f.size() - 1] + f[f.size() - 2]);
    // Trims the two starting values when n is below 2. Counts fit in 32 bits up to n = 47; the
    // largest n used here is 30.
    f.resize(n);
    return f;
}

TEST(Vp8lPrefixCodes, LengthsAreCompleteAndWithinTheLimit) {
    std::vector<std::uint32_t> sparse(280, 0);
    sparse[3] = 9;
    sparse[250] = 1;
    sparse[279] = 4;
    std::vector<std::uint32_t> skewed(280, 1);
    // One count of 2^30 against 279 ones; the total still fits in 32 bits.
    skewed[0] = 1u << 30;
    // In the tight case eight symbols share at most 3 bits, and 2^3 = 8, so every length has to be
    // 3 however uneven the counts. Every case has at least two used symbols, as a lone one cannot
    // make a complete code.
    const struct Case {
        std::string name;
        std::vector<std::uint32_t> counts;
        unsigned limit;
    } cases[] = {
        {"fibonacci, 30 symbols", fibonacci(30), 15},
        {"fibonacci, the code-length alphabet", fibonacci(19), 7},
        {"a tight limit", {1, 1, 2, 4, 8, 16, 32, 64}, 3},
        {"uniform", std::vector<std::uint32_t>(280, 5), 15},
        {"one symbol far ahead", skewed, 15},
        {"sparse", sparse, 15},
        {"two symbols", {0, 7, 0, 1}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lengths = prefix_code_lengths(c.counts, c.limit);
        ASSERT_EQ(lengths.size(), c.counts.size());
        // Each code of length n fills 2^-n of the code space. Sums of such powers are exact in a
        // double at these lengths, so the total can be compared with 1 without a tolerance.
        double kraft = 0;
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            // Length 0 means that a symbol has no code, which must hold for exactly the symbols
            // never counted.
            EXPECT_EQ(lengths[s] == 0, c.counts[s] == 0) << "symbol " << s;
            EXPECT_LE(lengths[s], c.limit) << "symbol " << s;
            if (lengths[s])
                kraft += std::ldexp(1.0, -lengths[s]);
        }
        EXPECT_EQ(kraft, 1.0) << "the code must be complete";
    }
}

TEST(Vp8lPrefixCodes, OptimalWhenTheLimitAllowsAndDegenerateAlphabets) {
    // Merging runs 1 + 1 = 2, 2 + 2 = 4, 4 + 4 = 8, 8 + 8 = 16, so the first two symbols end four
    // levels down and the last one level down.
    EXPECT_EQ(prefix_code_lengths(std::vector<std::uint32_t>{1, 1, 2, 4, 8}, 15),
              (std::vector<std::uint8_t>{4, 4, 3, 2, 1}));
    EXPECT_EQ(prefix_code_lengths(std::vector<std::uint32_t>{5, 5, 5, 5}, 15),
              (std::vector<std::uint8_t>{2, 2, 2, 2}));
    // A lone symbol still gets length 1, filling only half the code space, so it cannot join the
    // completeness test above.
    EXPECT_EQ(prefix_code_lengths(std::vector<std::uint32_t>{0, 0, 3}, 15),
              (std::vector<std::uint8_t>{0, 0, 1}));
    EXPECT_EQ(prefix_code_lengths(std::vector<std::uint32_t>{0, 0, 0}, 15),
              (std::vector<std::uint8_t>{0, 0, 0}));
}

} // namespace
} // namespace orrisdune::image
