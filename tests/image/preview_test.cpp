#include "preview.hpp"

#include "prepare.hpp"

#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/jpeg_rows.hpp"
#include "image/png.hpp"
#include "image/resize.hpp"

#include "helpers.hpp"
#include "libjpeg_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace orrisdune {
namespace {

using image::Image;
using orrisdune::testing::Bytes;
using orrisdune::testing::TempDir;

WatermarkPreset preset(std::uint32_t max_dimension) {
    return WatermarkPreset{
        TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.7f, 0.2f, 0.03f, max_dimension};
}

// Soft shapes a few dozen pixels across, like the detail of a photo.
Image photo_like(std::uint32_t w, std::uint32_t h, bool with_alpha = false) {
    return orrisdune::testing::make_image(
        w, h, image::rgba8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
            if (c == 3)
                return static_cast<std::uint8_t>(with_alpha ? 64 + (x * 191) / w : 255);
            const double v = 128 + 60 * std::sin(x / (9.0 + 4 * c)) * std::cos(y / 13.0) +
                             50 * std::sin((x + 2.0 * y) / 57.0 + c);
            return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        });
}

Image decoded(std::span<const std::uint8_t> bytes, std::string_view extension) {
    auto img = image::decode_as(extension, bytes);
    EXPECT_TRUE(img.has_value()) << img.error();
    return img ? image::to_rgba8(*img) : Image{};
}

// The published copy, as the service receives it, scaled to `size` by the same
// resampler.
Image published_scaled(const std::string& path, std::uint32_t max_dimension, image::Size size) {
    auto bytes = process_and_encode(path, preset(max_dimension));
    EXPECT_TRUE(bytes.has_value());
    if (!bytes)
        return {};
    const Image published = decoded(*bytes, image::lower_ascii(image::extension_of(path)));
    auto scaled = image::resize_lanczos3(published, size.width, size.height);
    EXPECT_TRUE(scaled.has_value());
    return scaled ? std::move(*scaled) : Image{};
}

struct Difference {
    double mean = 0;
    unsigned max = 0;
};

Difference difference(const Image& a, const Image& b) {
    Difference d;
    if (a.data.size() != b.data.size() || a.data.empty())
        return {1e9, 255};
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        const unsigned e = static_cast<unsigned>(std::abs(int{a.data[i]} - int{b.data[i]}));
        d.mean += e;
        d.max = std::max(d.max, e);
    }
    d.mean /= static_cast<double>(a.data.size());
    return d;
}

Bytes from_data_url(const std::string& url, std::string_view prefix) {
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : url.substr(prefix.size())) {
        const auto at =
            std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                .find(ch);
        if (at == std::string_view::npos)
            break;
        bits = bits << 6 | static_cast<std::uint32_t>(at);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

TEST(Base64, EncodesTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(
            base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            expected);
}

// A photo the codec cannot scale while decoding: the preview is the published
// copy scaled, to the byte; PNG where there is transparency, JPEG otherwise.
TEST(PreviewWatermark, IsThePublishedCopyScaledDown) {
    TempDir dir;
    struct Case {
        const char* name;
        bool alpha;
        std::uint32_t preset_max, preview_max;
        image::Size size;
    };
    const Case cases[] = {
        {"alpha.png", true, 600, 200, {200, 133}},
        {"alpha.webp", true, 0, 300, {300, 200}},     // no preset limit
        {"opaque.png", false, 600, 1000, {600, 400}}, // never enlarged past the copy
        {"opaque.tif", false, 450, 0, {450, 300}},    // 0 keeps the published size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image source = photo_like(900, 600, c.alpha);
        const std::string ext = image::extension_of(c.name).data();
        const auto* format = image::find_format(ext);
        ASSERT_NE(format, nullptr);
        const auto path = dir.write(c.name, *format->encode(source));

        auto rendered = render_preview(path, preset(c.preset_max), c.preview_max);
        ASSERT_TRUE(rendered.has_value());
        ASSERT_EQ((image::Size{rendered->width, rendered->height}), c.size);
        const Image expected = published_scaled(path, c.preset_max, c.size);
        EXPECT_TRUE(rendered->data == expected.data);

        auto preview = preview_watermark(path, preset(c.preset_max), c.preview_max);
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->width, c.size.width);
        EXPECT_EQ(preview->height, c.size.height);
        if (c.alpha) {
            const Image shown =
                decoded(from_data_url(preview->data_url, "data:image/png;base64,"), "png");
            EXPECT_TRUE(shown.data == expected.data) << "PNG keeps every value";
        } else {
            const Image shown =
                decoded(from_data_url(preview->data_url, "data:image/jpeg;base64,"), "jpg");
            EXPECT_LT(difference(shown, expected).mean, 2.0);
        }
    }
}

// A JPEG is decoded at an eighth of its size that still covers the published
// copy. Against the exact copy before its encoding, that costs a few levels at
// most; against the published file, the preview is as close as the file itself is
// to the pixels it was encoded from (the JPEG loss of the copy dominates).
TEST(PreviewWatermark, JpegScaledWhileDecodingStaysCloseToThePublishedCopy) {
    TempDir dir;
    const Image source = photo_like(2400, 1600);
    const auto rgb = image::rgba_to_rgb(source);
    const auto path = dir.write("photo.jpg", *image::encode_jpeg(rgb.data(), 2400, 1600));
    struct Case {
        std::uint32_t preset_max, preview_max;
    };
    for (const auto& c : {Case{800, 320}, Case{1000, 640}, Case{2048, 640}, Case{301, 300}}) {
        SCOPED_TRACE(::testing::Message() << c.preset_max << " " << c.preview_max);
        auto rendered = render_preview(path, preset(c.preset_max), c.preview_max);
        ASSERT_TRUE(rendered.has_value());
        const image::Size size{rendered->width, rendered->height};

        auto exact = prepare_picture(path, preset(c.preset_max), DecodeScaling::Off);
        ASSERT_TRUE(exact.has_value());
        auto exact_scaled = image::resize_lanczos3(*exact, size.width, size.height);
        ASSERT_TRUE(exact_scaled.has_value());
        const auto scaling_cost = difference(*rendered, *exact_scaled);
        EXPECT_LT(scaling_cost.mean, 0.5);
        EXPECT_LE(scaling_cost.max, 4u);

        const Image published = published_scaled(path, c.preset_max, size);
        const auto file_loss = difference(published, *exact_scaled);
        const auto against_file = difference(*rendered, published);
        EXPECT_LE(against_file.mean, file_loss.mean + 0.5);
        EXPECT_LE(against_file.max, file_loss.max + 4);
    }
}

// The smallest eighth that covers what the sink needs; for a sink that takes any
// larger picture as well, the half or the whole picture where the helper threads
// decode it (a sequential file, whatever the machine has for helpers), never for
// a file they leave to libjpeg (a progressive one).
TEST(PreviewWatermark, JpegDecoderScalesByEighthsToWhatTheSinkNeeds) {
    const Image source = photo_like(801, 403);
    const auto rgb = image::rgba_to_rgb(source);
    const Bytes sequential = *image::encode_jpeg(rgb.data(), 801, 403);
    const Bytes progressive = orrisdune::testing::libjpeg_write(
        rgb.data(), 801, 403, 3, JCS_RGB,
        [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
    struct Wants final : image::RowSink {
        image::Size wanted;
        bool larger = false;
        void rows_ready(const Image&, std::uint32_t) override {}
        void abandon() override {}
        image::Size smallest_useful(image::Size) override { return wanted; }
        bool larger_serves() override { return larger; }
    };
    struct Case {
        image::Size wanted;
        bool larger;
        const Bytes& jpeg;
        image::Size delivered;
    };
    const Case cases[] = {
        {{100, 50}, false, sequential, {101, 51}},  // 1/8, sides rounded up
        {{101, 51}, false, sequential, {101, 51}},  // still 1/8
        {{102, 10}, false, sequential, {201, 101}}, // 2/8
        {{300, 10}, false, sequential, {301, 152}}, // 3/8
        {{10, 400}, false, sequential, {801, 403}}, // only the whole picture covers it
        {{801, 403}, false, sequential, {801, 403}},
        {{100, 50}, true, sequential, {401, 202}}, // the helpers' half
        {{300, 10}, true, sequential, {401, 202}},
        {{401, 202}, true, sequential, {401, 202}},
        {{402, 10}, true, sequential, {801, 403}},  // 5/8: the whole picture
        {{300, 10}, true, progressive, {301, 152}}, // libjpeg's own: its eighths
        {{402, 10}, true, progressive, {501, 252}},
    };
    struct AnyMachine {
        AnyMachine() { image::JpegRows::need_helpers(0); }
        ~AnyMachine() { image::JpegRows::need_helpers(1); }
    } any_machine;
    for (const auto& c : cases) {
        Wants sink;
        sink.wanted = c.wanted;
        sink.larger = c.larger;
        auto img = image::decode_jpeg(c.jpeg, &sink);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ((image::Size{img->width, img->height}), c.delivered)
            << c.wanted.width << "x" << c.wanted.height << (c.larger ? ", larger serves" : "")
            << (&c.jpeg == &progressive ? ", progressive" : "");
    }
}

TEST(PreviewWatermark, FailsAsAPreparationDoes) {
    TempDir dir;
    const Bytes png = *image::encode_png(photo_like(16, 16));
    const std::string paths[] = {
        dir.write("photo.jpg", png), // a PNG under a JPEG name
        dir.file("gone.jpg"),
        dir.write("scan.Qoi", {'q', 'o',  'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3,
                               0,   0xFE, 1,   2,   3, 0, 0, 0, 0, 0, 0, 0, 1}),
        dir.write("noext", png),
    };
    for (const auto& path : paths) {
        auto preview = preview_watermark(path, preset(100), 50);
        auto run = process_and_encode(path, preset(100));
        ASSERT_FALSE(preview.has_value()) << path;
        ASSERT_FALSE(run.has_value()) << path;
        EXPECT_EQ(preview.error(), run.error()) << path;
    }
    const WatermarkPreset no_logo{
        LogoContent{dir.file("nope.png")}, WatermarkPosition::Center, 1, 0.1f, 0, 0};
    auto logo = preview_watermark(dir.write("ok.png", png), no_logo, 50);
    ASSERT_FALSE(logo.has_value());
    EXPECT_EQ(logo.error(), process_and_encode(dir.file("ok.png"), no_logo).error());
}

} // namespace
} // namespace orrisdune
