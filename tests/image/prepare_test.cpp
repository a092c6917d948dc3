#include "prepare.hpp"

#include "image/bmp.hpp"
#include "image/colour.hpp"
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/resize.hpp"
#include "image/tiff.hpp"
#include "image/webp.hpp"

#include "helpers.hpp"
#include "libjpeg_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>

#include <jpeglib.h>

namespace orrisdune {
namespace {

using image::Image;
using orrisdune::testing::Bytes;
using orrisdune::testing::pattern_rgba;
using orrisdune::testing::TempDir;

WatermarkPreset preset(std::uint32_t max_dimension = 2048) {
    return WatermarkPreset{
        TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.7f, 0.15f, 0.03f, max_dimension};
}

TEST(FittedSize, ScalesTheLongerSideToMaxDimension) {
    struct Case {
        std::uint32_t w, h, d;
        image::Size expected;
    };
    const Case cases[] = {
        {6000, 4000, 2048, {2048, 1365}}, {4000, 6000, 2048, {1365, 2048}},
        {3000, 4000, 2048, {1536, 2048}}, {2048, 1000, 2048, {2048, 1000}},
        {1000, 800, 2048, {1000, 800}},   {5000, 5, 800, {800, 1}},
        {6000, 4000, 0, {6000, 4000}},    {3, 2, 1, {1, 1}},
        {4095, 2, 2048, {2048, 1}},       {3001, 2001, 2000, {2000, 1334}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitted_size(c.w, c.h, c.d), c.expected) << c.w << "x" << c.h << " to " << c.d;
}

Image decode(const Bytes& bytes, std::string_view extension) {
    auto img = image::decode_as(extension, bytes);
    EXPECT_TRUE(img.has_value()) << img.error();
    return img ? *img : Image{};
}

TEST(ProcessAndEncode, KeepsFormatNameAndScalesBeforeWatermarking) {
    TempDir dir;
    const Image src = pattern_rgba(300, 200, true);
    const auto rgb = image::rgba_to_rgb(src);
    struct Case {
        std::string name;
        Bytes bytes;
        image::PixelFormat decoded_format;
    };
    const Case cases[] = {
        {"IMG_1.JPG", *image::encode_jpeg(rgb.data(), 300, 200), image::rgb8},
        {"a.jpeg", *image::encode_jpeg(rgb.data(), 300, 200), image::rgb8},
        {"b.png", *image::encode_png(src), image::rgba8},
        {"c.WebP", *image::encode_webp(src), image::rgba8},
        {"d.tif", *image::encode_tiff(src), image::rgba8},
        {"e.TIFF", *image::encode_tiff(src), image::rgba8},
        {"f.bmp", image::encode_bmp(src), image::rgba8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name, c.bytes);
        auto out = process_and_encode(path, preset(150));
        ASSERT_TRUE(out.has_value()) << out.error().to_json_text();
        const Image img = decode(*out, image::lower_ascii(image::extension_of(c.name)));
        EXPECT_EQ(img.width, 150u);
        EXPECT_EQ(img.height, 100u);
        EXPECT_EQ(img.format, c.decoded_format);
    }
}

// Photos are scaled while they decode, their rows going straight from the decoder
// into the resize; the bytes must be those of the plain decode, resize, watermark
// and encode. Tall enough that the resize's ring of rows is reused several times.
// The same file cut short fails as the plain decode does, after rows were already
// handed over, and leaves nothing running.
TEST(ProcessAndEncode, ScalingWhileDecodingChangesNoByte) {
    TempDir dir;
    const Image src = pattern_rgba(900, 1601);
    const auto rgb = image::rgba_to_rgb(src);
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"p.jpg", *image::encode_jpeg(rgb.data(), 900, 1601)},
        {"p.png", *image::encode_png(src)},
        {"p.tif", *image::encode_tiff(src)},
        {"p.webp", *image::encode_webp(src)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name, c.bytes);
        auto prepared = process_and_encode(path, preset(512));
        ASSERT_TRUE(prepared.has_value());

        auto decoded = image::decode_file(path);
        ASSERT_TRUE(decoded.has_value());
        auto scaled = image::resize_lanczos3(*decoded, 288, 512);
        ASSERT_TRUE(scaled.has_value());
        image::convert_to_srgb(*scaled, decoded->icc_profile);
        auto marked = apply_watermark(*scaled, preset(512));
        ASSERT_TRUE(marked.has_value());
        auto output = process_and_encode(path, preset(512)); // the same twice over
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(*prepared, *output);
        auto expected = image::find_format(image::extension_of(c.name))->encode(*marked);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(*prepared, *expected);

        const auto cut = dir.write(
            "cut-" + c.name, Bytes(c.bytes.begin(), c.bytes.begin() + c.bytes.size() * 2 / 3));
        auto cut_decoded = image::decode_file(cut);
        ASSERT_FALSE(cut_decoded.has_value());
        auto cut_prepared = process_and_encode(cut, preset(512));
        ASSERT_FALSE(cut_prepared.has_value());
        EXPECT_EQ(cut_prepared.error().kind, ErrorKind::ImageDecodeFailed);
        EXPECT_EQ(cut_prepared.error().detail, cut_decoded.error());
    }
}

// The same JPEG with an ICC profile in one APP2 marker right after SOI.
Bytes with_profile(const Bytes& jpeg, const Bytes& icc) {
    const std::size_t length = icc.size() + 16;
    const char tag[] = "ICC_PROFILE"; // written with its NUL
    Bytes out;
    out.reserve(jpeg.size() + 2 + length);
    const auto append = [&out](const auto& bytes) {
        for (const auto b : bytes)
            out.push_back(static_cast<std::uint8_t>(b));
    };
    append(std::span(jpeg).first(2));
    append(std::array<std::uint8_t, 4>{0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xFF)});
    append(tag);
    append(std::array<std::uint8_t, 2>{1, 1});
    append(icc);
    append(std::span(jpeg).subspan(2));
    return out;
}

// Packed samples, `components` a pixel, as libjpeg writes them with its defaults
// (4:2:0 chroma for colour) at `quality`.
Bytes libjpeg_file(const std::uint8_t* samples, std::uint32_t w, std::uint32_t h, int components,
                   J_COLOR_SPACE space, int quality) {
    return testing::libjpeg_write(
        samples, w, h, components, space,
        [quality](jpeg_compress_struct& c) { jpeg_set_quality(&c, quality, TRUE); });
}

// The green of packed RGB as a one-channel JPEG, at libjpeg's default quality.
Bytes grey_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> green(std::size_t{w} * h);
    for (std::size_t i = 0; i < green.size(); ++i)
        green[i] = rgb[i * 3 + 1];
    return libjpeg_file(green.data(), w, h, 1, JCS_GRAYSCALE, 75);
}

// The JPEG copy made one plain step after the other on whole pictures.
Bytes jpeg_by_plain_steps(const std::string& path, const WatermarkPreset& p) {
    auto decoded = image::decode_file(path);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded)
        return {};
    const image::Size size = fitted_size(decoded->width, decoded->height, p.max_dimension);
    Image scaled = *decoded;
    if (size.width != decoded->width || size.height != decoded->height)
        scaled = *image::resize_lanczos3(*decoded, size.width, size.height);
    image::convert_to_srgb(scaled, decoded->icc_profile);
    auto marked = apply_watermark(scaled, p);
    EXPECT_TRUE(marked.has_value());
    if (!marked)
        return {};
    return *image::encode_jpeg_rgbx(marked->data.data(), marked->width, marked->height);
}

// A JPEG copy is converted, watermarked and encoded while the photo is still
// decoding, on its RGB rows: the file must be the one the plain steps make. Text
// and logo in every position, one far larger than the photo and cut off; photos
// without a profile, with an sRGB one (nothing to convert), with Adobe RGB
// (converted a few rows at a time), grey, and one not scaled at all.
TEST(ProcessAndEncode, JpegCopiesAreThoseOfThePlainSteps) {
    TempDir dir;
    const Image src = pattern_rgba(700, 1100);
    const auto rgb = image::rgba_to_rgb(src);
    const Bytes plain = *image::encode_jpeg(rgb.data(), 700, 1100);
    const Bytes srgb = orrisdune::testing::read_bytes("/usr/share/color/icc/colord/sRGB.icc");
    const Bytes adobe =
        orrisdune::testing::read_bytes("/usr/share/color/icc/colord/AdobeRGB1998.icc");
    ASSERT_FALSE(srgb.empty());
    ASSERT_FALSE(adobe.empty());
    const std::string photos[] = {dir.write("plain.jpg", plain),
                                  dir.write("srgb.jpg", with_profile(plain, srgb)),
                                  dir.write("adobe.jpg", with_profile(plain, adobe)),
                                  dir.write("grey.jpg", grey_jpeg(rgb, 700, 1100))};
    const auto logo_path = dir.write("logo.png", *image::encode_png(pattern_rgba(90, 40, true)));
    const WatermarkPosition positions[] = {
        WatermarkPosition::TopLeft, WatermarkPosition::TopRight, WatermarkPosition::BottomLeft,
        WatermarkPosition::BottomRight, WatermarkPosition::Center};
    for (const auto& path : photos)
        for (const auto position : positions)
            for (const WatermarkContent& content : {WatermarkContent{TextContent{"© Studio"}},
                                                    WatermarkContent{LogoContent{logo_path}}}) {
                SCOPED_TRACE(::testing::Message() << path << " position " << int(position)
                                                  << (content.index() ? " logo" : " text"));
                const WatermarkPreset p{content, position, 0.7f, 0.15f, 0.03f, 400};
                auto out = process_and_encode(path, p);
                ASSERT_TRUE(out.has_value()) << out.error().to_json_text();
                EXPECT_TRUE(*out == jpeg_by_plain_steps(path, p));
            }
    const WatermarkPreset cut_off{
        TextContent{"© Studio"}, WatermarkPosition::Center, 1.0f, 3.0f, 0.0f, 400};
    const WatermarkPreset unscaled{
        LogoContent{logo_path}, WatermarkPosition::BottomLeft, 0.5f, 0.3f, 0.1f, 0};
    for (const auto& path : {photos[0], photos[2]})
        for (const auto& p : {cut_off, unscaled}) {
            auto out = process_and_encode(path, p);
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(*out == jpeg_by_plain_steps(path, p)) << path;
        }
}

// The watermark is made while the photo decodes, but a photo that fails still
// fails as a photo first; one that decodes reports the watermark's own failure.
TEST(ProcessAndEncode, PhotoFailuresComeBeforeTheWatermarksOnJpegCopies) {
    TempDir dir;
    const Image src = pattern_rgba(300, 500);
    const auto rgb = image::rgba_to_rgb(src);
    const Bytes whole = *image::encode_jpeg(rgb.data(), 300, 500);
    const auto good = dir.write("good.jpg", whole);
    const auto cut = dir.write("cut.jpg", Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    const WatermarkPreset missing_logo{
        LogoContent{dir.file("missing.png")}, WatermarkPosition::TopLeft, 1.0f, 0.2f, 0.0f, 100};
    auto logo_failed = process_and_encode(good, missing_logo);
    ASSERT_FALSE(logo_failed.has_value());
    EXPECT_EQ(logo_failed.error().kind, ErrorKind::LogoUnreadable);
    EXPECT_EQ(logo_failed.error(), apply_watermark(src, missing_logo).error());
    auto photo_failed = process_and_encode(cut, missing_logo);
    ASSERT_FALSE(photo_failed.has_value());
    EXPECT_EQ(photo_failed.error().kind, ErrorKind::ImageDecodeFailed);
}

// A photo-like picture: broad gradients and blobs under sensor-like noise, written
// as cameras and the benchmark write them (quality 92, 4:2:0 chroma).
Bytes noisy_photo_jpeg(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v = 128.0f + 70.0f * std::sin(x * 0.0041f + c) * std::cos(y * 0.0057f) +
                                35.0f * std::sin((x + 2.0f * y) * 0.0013f * (c + 1)) +
                                noise(random);
                rgb[(std::size_t{y} * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
    return libjpeg_file(rgb.data(), width, height, 3, JCS_RGB, 92);
}

// Over the colour channels of two RGBA pictures of one size.
double psnr(const Image& a, const Image& b) {
    double squares = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a.data[i]) - double(b.data[i]);
        squares += d * d;
        ++samples;
    }
    return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * samples / squares);
}

TEST(HalvingEighths, KeepsAtLeastTwiceThePublishedSize) {
    struct Case {
        image::Size declared, target;
        unsigned eighths;
    };
    const Case cases[] = {
        {{8192, 5464}, {2048, 1366}, 4}, // half of it is exactly twice the copy
        {{6000, 4000}, {2048, 1365}, 8}, // half would leave 1.46x
        {{8193, 5464}, {2048, 1366}, 4},   {{8190, 5464}, {2048, 1366}, 8},
        {{16384, 10928}, {2048, 1366}, 2}, {{16384, 10928}, {1024, 683}, 1},
        {{1000, 7}, {100, 1}, 2},          {{300, 200}, {300, 200}, 8},
        {{4000, 3000}, {4000, 3000}, 8},   {{1, 1}, {1, 1}, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(halving_eighths(c.declared, c.target), c.eighths)
            << c.declared.width << "x" << c.declared.height;
}

// The copy of a photo-like JPEG decoded at a half, a quarter or an eighth of its
// size stays within 48 dB of the copy made from the full decode, at each scale.
// The corpus's JPEGs (227 x 149) are scaled only for copies under 60 px, where
// their fine detail sets them 30-36 dB apart; at the sizes photos are published
// at they are decoded whole, byte for byte as before.
TEST(ProcessAndEncode, HalvingWhileDecodingStaysWithin48DbOfTheFullDecode) {
    TempDir dir;
    const std::string photo = dir.write("noisy.jpg", noisy_photo_jpeg(2400, 1600));
    const std::string corpus = ORRISDUNE_CORPUS_DIR "/jpeg-turbo/";
    struct Case {
        std::string path;
        std::uint32_t max_dimension;
        unsigned eighths;
    };
    std::vector<Case> cases{{photo, 600, 4}, {photo, 300, 2}, {photo, 150, 1}, {photo, 601, 8}};
    for (const char* name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"})
        for (const std::uint32_t d : {60u, 96u, 2048u})
            cases.push_back({corpus + name, d, 8});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " to " + std::to_string(c.max_dimension));
        const auto full = prepare_picture(c.path, preset(c.max_dimension), DecodeScaling::Off);
        const auto halved =
            prepare_picture(c.path, preset(c.max_dimension), DecodeScaling::Halving);
        ASSERT_TRUE(full && halved);
        ASSERT_EQ(halved->width, full->width);
        ASSERT_EQ(halved->height, full->height);
        const auto declared = image::decode_file(c.path);
        ASSERT_TRUE(declared);
        EXPECT_EQ(halving_eighths({declared->width, declared->height},
                                  fitted_size(declared->width, declared->height, c.max_dimension)),
                  c.eighths);
        if (c.eighths == 8) {
            EXPECT_EQ(full->data, halved->data);
        } else {
            EXPECT_NE(full->data, halved->data) << "decoded at full size after all";
            EXPECT_GE(psnr(*full, *halved), 48.0);
        }
    }
}

// A publishing run makes its copy from the scaled decode the guard above holds
// to, and a copy of a few dozen pixels from the whole decode.
TEST(ProcessAndEncode, PublishedJpegCopiesComeFromTheScaledDecode) {
    TempDir dir;
    const std::string photo = dir.write("noisy.jpg", noisy_photo_jpeg(2400, 1600));
    struct Case {
        std::uint32_t max_dimension;
        DecodeScaling made_as;
    };
    for (const Case c : {Case{600, DecodeScaling::Halving}, Case{300, DecodeScaling::Halving},
                         Case{least_halved_copy, DecodeScaling::Halving},
                         Case{least_halved_copy - 1, DecodeScaling::Off}}) {
        SCOPED_TRACE(c.max_dimension);
        const auto published = process_and_encode(photo, preset(c.max_dimension));
        const auto picture = prepare_picture(photo, preset(c.max_dimension), c.made_as);
        ASSERT_TRUE(published && picture);
        const auto rgb = image::rgba_to_rgb(*picture);
        const auto expected = image::encode_jpeg(rgb.data(), picture->width, picture->height);
        ASSERT_TRUE(expected.has_value());
        EXPECT_TRUE(*published == *expected);
    }
    // The smallest copy the scaled decode makes is not the whole decode's.
    EXPECT_NE(prepare_picture(photo, preset(least_halved_copy), DecodeScaling::Halving)->data,
              prepare_picture(photo, preset(least_halved_copy), DecodeScaling::Off)->data);
}

TEST(ProcessAndEncode, TransparentPngStaysTransparentAndJpegBecomesOpaqueRgb) {
    TempDir dir;
    Image src = orrisdune::testing::solid_rgba(200, 100, 10, 200, 30, 255);
    for (std::uint32_t y = 0; y < 50; ++y)
        for (std::uint32_t x = 0; x < 200; ++x)
            src.row(y)[4 * x + 3] = 0;
    const auto png = dir.write("t.png", *image::encode_png(src));
    auto out = process_and_encode(png, preset(0));
    ASSERT_TRUE(out.has_value());
    const Image back = decode(*out, "png");
    ASSERT_EQ(back.format, image::rgba8);
    EXPECT_EQ(orrisdune::testing::pixel(back, 5, 5)[3], 0);
    EXPECT_EQ(orrisdune::testing::pixel(back, 5, 95)[3], 255);

    const auto rgb = image::rgba_to_rgb(orrisdune::testing::solid_rgba(400, 300, 0, 0, 0, 255));
    const auto jpg = dir.write("t.jpg", *image::encode_jpeg(rgb.data(), 400, 300));
    auto jpeg = process_and_encode(
        jpg, WatermarkPreset{TextContent{"HHH"}, WatermarkPosition::Center, 0.5f, 0.5f, 0, 0});
    ASSERT_TRUE(jpeg.has_value());
    const Image j = decode(*jpeg, "jpg");
    ASSERT_EQ(j.format, image::rgb8);
    // Half-opaque white over black is blended in before alpha is dropped: mid grey.
    unsigned max = 0;
    for (std::uint8_t v : j.data)
        max = std::max<unsigned>(max, v);
    EXPECT_GT(max, 110u);
    EXPECT_LT(max, 150u);
}

TEST(ProcessAndEncode, ReportsDecodeAndEncodeFailures) {
    TempDir dir;
    const Bytes png = *image::encode_png(pattern_rgba(8, 8));
    const auto disguised = dir.write("photo.jpg", png);
    const auto missing = dir.file("gone.jpg");
    const auto gif = dir.write(
        "scan.gif", {'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 10,   20,   30, 40,  50,
                     60,  0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0,  0x3B});
    const auto noext = dir.write("noext", png);
    const auto odd = dir.write("odd.Qoi", {'q', 'o',  'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3,
                                           0,   0xFE, 1,   2,   3, 0, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        std::string path;
        AppError expected; // detail empty: any non-empty text
    };
    const Case cases[] = {
        {disguised, AppError::image_decode_failed(disguised, "")},
        {missing, AppError::image_decode_failed(missing, "No such file or directory (os error 2)")},
        {noext, AppError::image_decode_failed(noext, "")},
        {dir.file("x.avif"), AppError::image_decode_failed(dir.file("x.avif"), "")},
        {dir.path().string() + "/", AppError::image_decode_failed(dir.path().string() + "/", "")},
        {gif, AppError::image_encode_failed(gif, "unsupported extension: gif")},
        {odd, AppError::image_encode_failed(odd, "unsupported extension: Qoi")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto out = process_and_encode(c.path, preset());
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, c.expected.kind);
        EXPECT_EQ(out.error().path, c.path);
        if (c.expected.detail.empty()) {
            EXPECT_FALSE(out.error().detail.empty());
        } else {
            EXPECT_EQ(out.error().detail, c.expected.detail);
        }
    }
    // Errors of the watermark pass through unchanged.
    auto logo = process_and_encode(
        dir.write("ok.png", png),
        WatermarkPreset{LogoContent{"nope.png"}, WatermarkPosition::Center, 1, 0.1f, 0, 0});
    ASSERT_FALSE(logo.has_value());
    EXPECT_EQ(logo.error().kind, ErrorKind::LogoUnreadable);
    EXPECT_EQ(logo.error().path, "nope.png");
}

// Headers that promise more than 512 MiB of pixels are refused before decoding.
TEST(ProcessAndEncode, RefusesOversizedPicturesFromTheHeader) {
    TempDir dir;
    auto be = [](Bytes& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // PNG: signature and a 20000 x 10000 8-bit RGB IHDR, then nothing.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    be(png, 20000);
    be(png, 10000);
    for (std::uint8_t v : {8, 2, 0, 0, 0})
        png.push_back(v);
    be(png, 0x3A2F2B4Du); // CRC is checked after the limit below would have failed anyway
    // BMP 24-bit 20000 x 10000 with no pixel data.
    Bytes bmp(54, 0);
    bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40;
    bmp[18] = 0x20, bmp[19] = 0x4E; // 20000
    bmp[22] = 0x10, bmp[23] = 0x27; // 10000
    bmp[26] = 1, bmp[28] = 24;
    // JPEG: SOI, SOF0 of 20000 x 10000 x 3 with tables missing.
    Bytes jpg = {0xFF, 0xD8, 0xFF, 0xC0, 0,    17, 8, 0x27, 0x10, 0x4E, 0x20, 3,
                 1,    0x11, 0,    2,    0x11, 0,  3, 0x11, 0,    0xFF, 0xD9};
    Bytes ppm = {'P', '6', ' ', '2', '0', '0', '0', '0', ' ', '1',
                 '0', '0', '0', '0', ' ', '2', '5', '5', '\n'};
    for (auto [name, bytes] : {std::pair{"big.png", png}, {"big.bmp", bmp}, {"big.ppm", ppm}}) {
        SCOPED_TRACE(name);
        auto out = process_and_encode(dir.write(name, bytes), preset());
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, ErrorKind::ImageDecodeFailed);
        EXPECT_NE(out.error().detail.find("536870912"), std::string::npos) << out.error().detail;
    }
    auto out = process_and_encode(dir.write("big.jpg", jpg), preset());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::ImageDecodeFailed);
}

// Every file of the corpus gives an image or an error, never a crash.
TEST(ProcessAndEncode, CorpusFilesDecodeOrFailCleanly) {
    namespace fs = std::filesystem;
    unsigned ok = 0, failed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ORRISDUNE_CORPUS_DIR)) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        const std::string ext = image::lower_ascii(image::extension_of(path));
        if (ext != "png" && ext != "jpg" && ext != "bmp" && ext != "webp" && ext != "ppm" &&
            ext != "pgm")
            continue;
        auto out = process_and_encode(path, preset(64));
        if (out) {
            ++ok;
            continue;
        }
        ++failed;
        EXPECT_TRUE(out.error().kind == ErrorKind::ImageDecodeFailed ||
                    out.error().kind == ErrorKind::ImageEncodeFailed)
            << path;
        EXPECT_FALSE(out.error().detail.empty()) << path;
    }
    EXPECT_GT(ok, 100u);
    EXPECT_GT(failed, 5u); // the crashers, the bad CRCs, the 12-bit JPEG
}

TEST(ProcessAndEncode, CorpusReferencesDecodeToKnownPixels) {
    const std::string dir = ORRISDUNE_CORPUS_DIR;
    // A lossy WebP against its reference pixels, and a JPEG against libjpeg-turbo's PPM.
    for (auto [picture, reference, tolerance] :
         {std::tuple{"/webp/test.webp", "/webp/test_ref.ppm", 1},
          std::tuple{"/jpeg-turbo/testorig.jpg", "/jpeg-turbo/testorig.ppm", 3}}) {
        SCOPED_TRACE(picture);
        auto a = image::decode_file(dir + picture);
        auto b = image::decode_file(dir + reference);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->width, b->width);
        ASSERT_EQ(a->height, b->height);
        int worst = 0;
        for (std::size_t i = 0; i < a->data.size(); ++i)
            worst = std::max(worst, std::abs(int(a->data[i]) - int(b->data[i])));
        EXPECT_LE(worst, tolerance);
    }
    auto bad12 = image::decode_file(dir + "/jpeg-turbo/monkey12.jpg");
    EXPECT_FALSE(bad12.has_value());
    auto deep = image::decode_file(dir + "/png/pngsuite/basn6a16.png");
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->format, (image::PixelFormat{4, image::SampleType::U16}));
}

// Valid files of each format, cut short and bit-flipped: an error or an image, never a crash.
TEST(ProcessAndEncode, TruncatedAndCorruptFilesOfEveryFormat) {
    TempDir dir;
    const Image src = pattern_rgba(40, 30, true);
    const auto rgb = image::rgba_to_rgb(src);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"jpg", *image::encode_jpeg(rgb.data(), 40, 30)},
        {"png", *image::encode_png(src)},
        {"webp", *image::encode_webp(src)},
        {"tif", *image::encode_tiff(src)},
        {"bmp", image::encode_bmp(src)},
    };
    for (const std::string ext :
         {"gif", "tga", "hdr", "qoi", "ff", "ppm", "pam", "ico", "pbm", "exr"}) {
        // Give every other decoder a plausible start: the other formats' bytes.
        for (const auto& f : std::vector(files.begin(), files.begin() + 5))
            files.push_back({ext, f.second});
    }
    unsigned cases = 0;
    for (const auto& [ext, bytes] : files) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{30},
                                bytes.size() / 2, bytes.size() * 9 / 10}) {
            const Bytes truncated(bytes.begin(), bytes.begin() + std::min(cut, bytes.size()));
            auto out = process_and_encode(dir.write("t." + ext, truncated), preset(32));
            if (ext == "jpg" || ext == "png" || ext == "webp" || ext == "tif" || ext == "bmp") {
                EXPECT_FALSE(out.has_value()) << ext << " cut at " << cut << " of " << bytes.size();
            }
            ++cases;
        }
        std::mt19937 rng(7);
        for (int round = 0; round < 20; ++round) {
            Bytes corrupt = bytes;
            for (int k = 0; k < 4; ++k)
                corrupt[rng() % corrupt.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            (void)process_and_encode(dir.write("c." + ext, corrupt), preset(32));
            ++cases;
        }
    }
    EXPECT_GT(cases, 100u);
}

} // namespace
} // namespace orrisdune
