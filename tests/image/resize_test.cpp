#include "image/resize.hpp"
#include "image/resize_simd.hpp"

#include "helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace orrisdune::image {
namespace {

using orrisdune::testing::make_image;

template <class T> T sample(const Image& img, std::size_t i) {
    T v;
    std::memcpy(&v, img.data.data() + i * sizeof(T), sizeof(T));
    return v;
}

TEST(Resize, ConstantPictureStaysConstantInEveryFormat) {
    const std::uint8_t channel_counts[] = {1, 2, 3, 4};
    for (SampleType type : {SampleType::U8, SampleType::U16, SampleType::F32})
        for (std::uint8_t channels : channel_counts) {
            const PixelFormat format{channels, type};
            Image src;
            src.width = 37;
            src.height = 23;
            src.format = format;
            const std::size_t n = std::size_t{37} * 23 * channels;
            src.data.resize(n * format.bytes_per_sample());
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned c = i % channels;
                if (type == SampleType::U8)
                    src.data[i] = static_cast<std::uint8_t>(40 + 50 * c);
                else if (type == SampleType::U16) {
                    const std::uint16_t v = static_cast<std::uint16_t>(1000 + 20000 * c);
                    std::memcpy(src.data.data() + 2 * i, &v, 2);
                } else {
                    const float v = 0.25f + 0.5f * c;
                    std::memcpy(src.data.data() + 4 * i, &v, 4);
                }
            }
            for (auto [w, h] : {std::pair{11u, 7u}, {80u, 50u}, {37u, 5u}, {1u, 1u}}) {
                SCOPED_TRACE(::testing::Message() << int(channels) << " ch, type " << int(type)
                                                  << ", " << w << "x" << h);
                auto out = resize_lanczos3(src, w, h);
                ASSERT_TRUE(out.has_value());
                ASSERT_EQ(out->width, w);
                ASSERT_EQ(out->height, h);
                ASSERT_EQ(out->format, format);
                for (std::size_t i = 0; i < std::size_t{w} * h * channels; ++i) {
                    const unsigned c = i % channels;
                    if (type == SampleType::U8)
                        ASSERT_EQ(out->data[i], 40 + 50 * c);
                    else if (type == SampleType::U16)
                        ASSERT_EQ(sample<std::uint16_t>(*out, i), 1000 + 20000 * c);
                    else
                        ASSERT_NEAR(sample<float>(*out, i), 0.25f + 0.5f * c, 1e-5f);
                }
            }
        }
}

TEST(Resize, ShrinkingARampKeepsItARamp) {
    // A linear ramp is reproduced by any normalised symmetric filter away from the edges.
    const Image src = make_image(600, 4, rgb8, [](std::uint32_t x, std::uint32_t, unsigned) {
        return static_cast<std::uint8_t>(x * 255 / 599);
    });
    auto out = resize_lanczos3(src, 200, 4);
    ASSERT_TRUE(out.has_value());
    for (std::uint32_t x = 10; x < 190; ++x) {
        const double expected = ((x + 0.5) * 3 - 0.5) * 255.0 / 599.0;
        EXPECT_NEAR(out->data[3 * x], expected, 1.01) << x;
    }
}

TEST(Resize, RingsAtAnEdgeAndClampsTo8Bits) {
    // Lanczos3 overshoots next to a step: the dark side dips, clamped at 0, and the
    // bright side peaks, clamped at 255; the far sides are untouched.
    const Image src = make_image(64, 1, PixelFormat{1, SampleType::U8},
                                 [](std::uint32_t x, std::uint32_t, unsigned) {
                                     return static_cast<std::uint8_t>(x < 32 ? 20 : 235);
                                 });
    auto out = resize_lanczos3(src, 48, 1);
    ASSERT_TRUE(out.has_value());
    const auto mn = *std::min_element(out->data.begin(), out->data.end());
    const auto mx = *std::max_element(out->data.begin(), out->data.end());
    EXPECT_LT(mn, 20);
    EXPECT_GT(mx, 235);
    EXPECT_EQ(out->data.front(), 20);
    EXPECT_EQ(out->data.back(), 235);
}

TEST(Resize, RegionIsTheSameWindowOfTheWholeResult) {
    const Image src = orrisdune::testing::pattern_rgba(50, 40, true);
    for (auto [w, h] : {std::pair{120u, 90u}, {17u, 13u}}) {
        auto whole = resize_lanczos3(src, w, h);
        ASSERT_TRUE(whole.has_value());
        const Region r{w / 3, h / 4, w / 2, h / 2};
        auto part = resize_lanczos3(src, w, h, r);
        ASSERT_TRUE(part.has_value());
        ASSERT_EQ(part->width, r.width);
        ASSERT_EQ(part->height, r.height);
        for (std::uint32_t y = 0; y < r.height; ++y)
            ASSERT_EQ(0, std::memcmp(part->row(y), whole->row(r.y + y) + 4 * r.x, 4 * r.width));
    }
    // A region of an enormous enlargement costs only the region.
    auto far = resize_lanczos3(src, 4000000000u, 3000000000u, Region{1999999990, 5, 20, 20});
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->width, 20u);
    EXPECT_EQ(far->height, 20u);
}

TEST(Resize, IsDeterministicAcrossThreads) {
    const Image src = orrisdune::testing::pattern_rgba(3000, 2000);
    auto a = resize_lanczos3(src, 1024, 683);
    auto b = resize_lanczos3(src, 1024, 683);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data, b->data);
}

} // namespace
} // namespace orrisdune::image

namespace orrisdune::image {
namespace {

TEST(StreamingResize, MatchesTheTwoPassResizeWhateverTheRowOrder) {
    for (PixelFormat format : {rgb8, rgba8, PixelFormat{2, SampleType::U16}}) {
        Image src = orrisdune::testing::make_image(
            523, 389, format, [](std::uint32_t x, std::uint32_t y, unsigned c) {
                return static_cast<std::uint8_t>((x * 31 + y * 17 + c * 101) ^ (x * y));
            });
        for (auto [w, h] : {std::pair{200u, 149u}, {523u, 100u}, {64u, 389u}}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h);
            auto whole = resize_lanczos3(src, w, h);
            ASSERT_TRUE(whole.has_value());
            StreamingResize stream(src, w, h);
            for (std::uint32_t rows = 0; rows < src.height; rows += 7)
                stream.rows_ready(rows);
            auto streamed = stream.finish();
            ASSERT_TRUE(streamed.has_value());
            EXPECT_EQ(streamed->width, w);
            EXPECT_EQ(streamed->height, h);
            EXPECT_EQ(streamed->data, whole->data);
        }
    }
    // Abandoning midway waits for what was started and leaves nothing running.
    Image src = orrisdune::testing::pattern_rgba(300, 300);
    StreamingResize stream(src, 100, 100);
    stream.rows_ready(150);
    stream.abandon();
}

TEST(StreamingResize, ItsRingOfRowsGivesTheTwoPassResult) {
    // Tall sources, so that the ring is far shallower than the picture and its
    // places are reused many times over; shrinking a little and a lot, enlarging.
    for (PixelFormat format :
         {rgb8, PixelFormat{1, SampleType::U8}, PixelFormat{4, SampleType::U16}}) {
        Image src = orrisdune::testing::make_image(
            131, 1601, format, [](std::uint32_t x, std::uint32_t y, unsigned c) {
                return static_cast<std::uint8_t>((x * 29 + y * 13 + c * 71) ^ (x * y >> 3));
            });
        for (auto [w, h] : {std::pair{60u, 733u}, {131u, 97u}, {17u, 40u}, {200u, 2000u}}) {
            SCOPED_TRACE(::testing::Message()
                         << int(format.channels) << " channels, " << w << "x" << h);
            auto whole = resize_lanczos3(src, w, h);
            ASSERT_TRUE(whole.has_value());
            // Run twice: the second resize takes the ring the first one left.
            for (int run = 0; run < 2; ++run) {
                StreamingResize stream({src.width, src.height}, format, w, h);
                for (std::uint32_t y = 0; y < src.height; ++y)
                    std::memcpy(stream.row(y), src.row(y), src.stride());
                auto streamed = stream.finish();
                ASSERT_TRUE(streamed.has_value());
                EXPECT_EQ(streamed->width, w);
                EXPECT_EQ(streamed->height, h);
                EXPECT_EQ(streamed->data, whole->data);
            }
        }
    }
    // The ring is what sets the ring form apart: far less than the picture, and
    // part of what the resize says it costs.
    const Size big{6000, 4000};
    const std::uint64_t ring = StreamingResize::cost(big, rgb8, 2048, 1365) -
                               StreamingResize::cost(Image{6000, 4000, rgb8, {}, {}}, 2048, 1365);
    EXPECT_GT(ring, 100u * 6000 * 3);
    EXPECT_LT(ring, 8u * 1024 * 1024);
    // Abandoned midway with rows still to come.
    StreamingResize stream(big, rgb8, 2048, 1365);
    for (std::uint32_t y = 0; y < 1000; ++y)
        std::memset(stream.row(y), int(y), 6000 * 3);
    stream.abandon();
}

// The buffers a run reuses: kept only while a PixelReuse is alive on the thread,
// handed out again only to allocations of about their size, and freed with the
// last one.
TEST(PixelReuse, KeepsLargeBuffersOnlyWhileARunHoldsThemAndOnlyForTheirSize) {
    constexpr std::size_t mib = 1u << 20;
    { PixelBuffer outside(6 * mib); }
    EXPECT_EQ(PixelReuse::kept_bytes(), 0u) << "nothing is kept outside a run";

    struct Case {
        const char* name;
        std::size_t freed, asked;
        bool reused;
    };
    const Case cases[] = {
        {"the same size", 6 * mib, 6 * mib, true},
        {"smaller, within half", 6 * mib, 5 * mib, true},
        {"larger", 6 * mib, 7 * mib, false},
        {"less than half", 16 * mib, 5 * mib, false},
        {"small buffers are the allocator's", 2 * mib, 2 * mib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelReuse run;
        const std::uint8_t* first = nullptr;
        {
            PixelBuffer buffer(c.freed);
            first = buffer.data();
        }
        const bool kept = PixelReuse::kept_bytes() > 0;
        EXPECT_EQ(kept, c.freed >= 4 * mib);
        PixelBuffer again(c.asked);
        if (c.reused) {
            EXPECT_EQ(again.data(), first);
            EXPECT_EQ(PixelReuse::kept_bytes(), 0u);
        } else if (kept) {
            EXPECT_NE(again.data(), first);
        }
    }
    EXPECT_EQ(PixelReuse::kept_bytes(), 0u) << "the run's end frees what it kept";

    const PixelReuse outer;
    {
        const PixelReuse inner;
        std::vector<PixelBuffer> many;
        for (int i = 0; i < 8; ++i)
            many.emplace_back(24 * mib);
    }
    EXPECT_GT(PixelReuse::kept_bytes(), 0u) << "an inner scope's end keeps the outer one's";
    EXPECT_LE(PixelReuse::kept_bytes(), 64 * mib);
}

} // namespace
const RowKernel all_kernels[] = {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Ssse3,
                                 RowKernel::Avx2};

// The SIMD kernels of the 8-bit horizontal pass give the scalar loop's bytes for
// every channel count, odd and even widths and tap counts, taps that reach the
// last pixel of the row, negative weights and sums that clip at both ends. The
// row is allocated to its exact size, so a load past its end shows in the
// sanitizer build.
TEST(HorizontalKernels, EqualTheScalarLoop) {
    struct Case {
        const char* name;
        std::size_t stride; // the most taps an output reads
    };
    const Case cases[] = {
        {"enlarging", 7},
        {"shrinking three times", 19},
        {"shrinking seven times", 43},
    };
    std::mt19937 random(11);
    for (const auto& c : cases)
        for (const int channels : {1, 2, 3, 4})
            for (const std::uint32_t width : {1u, 2u, 5u, 7u, 33u, 257u, 1001u}) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << ", " << channels << " channels, " << width << " px");
                const std::uint32_t in_first = 5; // the row starts at source pixel 5
                std::vector<std::uint8_t> row(std::size_t{width} * channels);
                for (auto& v : row)
                    v = static_cast<std::uint8_t>(random());
                const std::uint32_t outputs = width * 2 + 3;
                std::vector<std::uint32_t> first(outputs), count(outputs);
                std::vector<std::int16_t> fixed(outputs * c.stride);
                std::uniform_int_distribution<int> weight(-6000, 16384);
                for (std::uint32_t i = 0; i < outputs; ++i) {
                    count[i] = 1 + random() % std::min<std::size_t>(width, c.stride);
                    // Every third output reads up to the row's last pixel.
                    const std::uint32_t span = width - count[i];
                    first[i] = in_first + (i % 3 == 0 ? span : random() % (span + 1));
                    for (std::uint32_t k = 0; k < count[i]; ++k)
                        fixed[i * c.stride + k] = static_cast<std::int16_t>(weight(random));
                }
                const RowTaps taps{first.data(), count.data(), fixed.data(), c.stride};
                std::vector<std::uint8_t> expected(std::size_t{outputs} * channels);
                horizontal_u8_with(RowKernel::Scalar, row.data(), in_first, expected.data(), taps,
                                   outputs, channels);
                // The fixture reaches both clips wherever the row gives it room to.
                if (width >= 33) {
                    std::size_t clipped = 0;
                    for (const auto v : expected)
                        clipped += v == 0 || v == 255;
                    EXPECT_GT(clipped, 0u);
                }
                for (const auto kernel : all_kernels) {
                    if (kernel == RowKernel::Scalar || !cpu_has(kernel))
                        continue;
                    std::vector<std::uint8_t> got(expected.size(), 0xA5);
                    horizontal_u8_with(kernel, row.data(), in_first, got.data(), taps, outputs,
                                       channels);
                    EXPECT_EQ(got, expected) << "kernel " << int(kernel);
                }
            }
}

// Every kernel of the vertical pass against the sum written out plainly: widths
// around the kernels' blocks of 16, 32 and 64 samples and far from them, odd and
// even row counts, weights that clip at both ends. Each row is its own exact-size
// allocation, and the bytes around the output must stay as they were.
TEST(VerticalKernels, EqualAPlainSum) {
    std::mt19937 random(12);
    std::uniform_int_distribution<int> weight(-6000, 16384);
    constexpr std::size_t guard = 64;
    const std::size_t widths[] = {1, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1000, 18001};
    for (const std::uint32_t n : {1u, 2u, 3u, 7u, 18u, 19u})
        for (const std::size_t samples : widths) {
            SCOPED_TRACE(::testing::Message() << n << " rows, " << samples << " samples");
            std::vector<std::vector<std::uint8_t>> source(n, std::vector<std::uint8_t>(samples));
            std::vector<const std::uint8_t*> rows;
            std::vector<std::int16_t> w(n);
            for (std::uint32_t k = 0; k < n; ++k) {
                for (auto& v : source[k])
                    v = static_cast<std::uint8_t>(random());
                rows.push_back(source[k].data());
                w[k] = static_cast<std::int16_t>(weight(random));
            }
            std::vector<std::uint8_t> expected(samples);
            std::size_t clipped = 0;
            for (std::size_t s = 0; s < samples; ++s) {
                std::int64_t sum = 1 << 13;
                for (std::uint32_t k = 0; k < n; ++k)
                    sum += std::int64_t{rows[k][s]} * w[k];
                sum >>= 14;
                expected[s] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum, 0, 255));
                clipped += sum < 0 || sum > 255;
            }
            if (samples >= 1000 && n > 1) {
                EXPECT_GT(clipped, 0u);
            }
            for (const auto kernel : all_kernels) {
                if (!cpu_has(kernel))
                    continue;
                std::vector<std::uint8_t> got(guard + samples + guard, 0xA5);
                vertical_u8_with(kernel, rows.data(), got.data() + guard, samples, w.data(), n);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + guard))
                    << "kernel " << int(kernel);
                const auto untouched = [](auto b, auto e) {
                    return std::all_of(b, e, [](std::uint8_t v) { return v == 0xA5; });
                };
                EXPECT_TRUE(untouched(got.begin(), got.begin() + guard));
                EXPECT_TRUE(untouched(got.end() - guard, got.end()));
            }
        }
}

} // namespace orrisdune::image
