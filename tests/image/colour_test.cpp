/*
 * Checks that pictures carrying colour information come out in sRGB and that others pass through
 * unchanged. Helpers build ICC profiles with lcms and attach them to small PNG, JPEG, TIFF and
 * WebP files made of flat patches. Several tests run such a file through process_and_encode,
 * decode the result and compare its pixels with a gamma-and-matrix computation written out here or
 * with values printed by transicc. Others call the conversion functions directly, one of them
 * against lcms byte by byte. Some profiles are read from the system's colour directories and must
 * be installed there.
 */
#include "image/colour.hpp"

#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "prepare.hpp"

#include "helpers.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <jpeglib.h>
#include <lcms2.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace orrisdune {
namespace {

using image::Image;
using orrisdune::testing::Bytes;
using orrisdune::testing::TempDir;

using Rgb = std::array<int, 3>;

const std::string adobe_rgb_path = "/usr/share/color/icc/colord/AdobeRGB1998.icc";

Bytes adobe_rgb() {
    Bytes icc = orrisdune::testing::read_bytes(adobe_rgb_path);
    // An ICC header alone is 128 bytes, so this catches a missing or empty file. The check does
    // not stop the caller, which then goes on with whatever was read.
    EXPECT_GT(icc.size(), 128u) << adobe_rgb_path << " (colord-data) is missing";
    return icc;
}

// Profiles made here with lcms itself, saved as a file would carry them.
Bytes saved(cmsHPROFILE p) {
    // Takes over p and closes it. The first call, without a buffer, just reports the size; the
    // second fills the buffer.
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &size));
    Bytes bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(p, bytes.data(), &size));
    cmsCloseProfile(p);
    return bytes;
}

Bytes grey_profile(double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    Bytes bytes = saved(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return bytes;
}

// Linear light to sRGB's encoded value, both 0..1. The clamp comes first, so colours outside sRGB
// are clipped here. Linear 0.5 gives 0.735, which to_byte turns into 188.
double srgb_encode(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
int to_byte(double v) {
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

using Matrix = std::array<std::array<double, 3>, 3>;

// Cofactors divided by the determinant. Taking the indices cyclically yields the right sign
// without a separate factor, and writing to inv[j][i] does the transposition. The matrix must not
// be singular.
Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix inv{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            inv[j][i] = (m[(i + 1) % 3][(j + 1) % 3] * m[(i + 2) % 3][(j + 2) % 3] -
                         m[(i + 1) % 3][(j + 2) % 3] * m[(i + 2) % 3][(j + 1) % 3]) /
                        det;
    return inv;
}

// RGB to XYZ for a white point and primaries given as xy: the primaries' columns
// scaled so that RGB 1, 1, 1 lands on the white.
Matrix rgb_to_xyz(const std::array<double, 8>& c) {
    // XYZ of a chromaticity at Y = 1: red at 0.64, 0.33 becomes 1.939, 1, 0.091.
    const auto column = [](double x, double y) { return std::array{x / y, 1.0, (1 - x - y) / y}; };
    const auto r = column(c[2], c[3]), g = column(c[4], c[5]), b = column(c[6], c[7]);
    const auto w = column(c[0], c[1]);
    Matrix m{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    // Taken before the loop below scales m, since the three factors are solved from the unscaled
    // columns.
    const Matrix inv = inverse(m);
    for (int j = 0; j < 3; ++j) {
        // s is how much of primary j the white needs. Once its column is multiplied by s, each row
        // of m adds up to the white's X, Y or Z.
        const double s = inv[j][0] * w[0] + inv[j][1] * w[1] + inv[j][2] * w[2];
        for (auto& row : m)
            row[j] *= s;
    }
    return m;
}

// x and y of the white, then of red, green and blue. The two sets differ in green alone.
constexpr std::array<double, 8> srgb_xy{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr std::array<double, 8> adobe_xy{0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};

// The reference computation: decode with a pure gamma, through XYZ (both spaces
// share the D65 white, so no adaptation), encode with sRGB's curve, clip.
Rgb reference(const Rgb& in, double gamma, const std::array<double, 8>& primaries) {
    // Works in doubles throughout and rounds once, in to_byte, so the tests that use it allow one
    // step for rounding in the code they check.
    const Matrix to_xyz = rgb_to_xyz(primaries);
    const Matrix from_xyz = inverse(rgb_to_xyz(srgb_xy));
    std::array<double, 3> lin{}, xyz{};
    for (int i = 0; i < 3; ++i)
        lin[i] = std::pow(in[i] / 255.0, gamma);
    for (int i = 0; i < 3; ++i)
        xyz[i] = to_xyz[i][0] * lin[0] + to_xyz[i][1] * lin[1] + to_xyz[i][2] * lin[2];
    Rgb out{};
    for (int i = 0; i < 3; ++i)
        out[i] = to_byte(srgb_encode(from_xyz[i][0] * xyz[0] + from_xyz[i][1] * xyz[1] +
                                     from_xyz[i][2] * xyz[2]));
    return out;
}

// Colours in Adobe RGB and what `transicc -t1 -b -i AdobeRGB1998.icc -o '*sRGB'`
// (lcms 2.14) prints for them, rounded and clipped to 0..255.
struct Known {
    Rgb adobe, srgb;
};
const Known known[] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{255, 255, 255}, {255, 255, 255}},
    {{200, 30, 40}, {233, 24, 36}},
    {{30, 200, 60}, {0, 201, 37}},
    {{20, 40, 220}, {0, 35, 225}},
    {{128, 128, 128}, {129, 129, 129}},
    {{250, 180, 120}, {255, 181, 117}},
};
constexpr std::uint32_t patch = 16;

// One 16 x 32 patch per known colour, side by side: whole JPEG blocks, and the
// watermark drawn in the bottom-right corner stays clear of the top rows.
Image patches(const std::vector<Rgb>& colours) {
    const auto n = static_cast<std::uint32_t>(colours.size());
    return orrisdune::testing::make_image(
        patch * n, 2 * patch, image::rgb8, [&](std::uint32_t x, std::uint32_t, unsigned c) {
            return static_cast<std::uint8_t>(colours[x / patch][c]);
        });
}
std::vector<Rgb> adobe_colours() {
    std::vector<Rgb> v;
    for (const auto& k : known)
        v.push_back(k.adobe);
    return v;
}

// Reads the middle column of patch i at row 4, away from the neighbouring patches and, with JPEG,
// inside the first row of blocks.
Rgb at_patch(const Image& img, std::size_t i) {
    const std::uint8_t* p =
        orrisdune::testing::pixel(img, static_cast<std::uint32_t>(i * patch + patch / 2), 4);
    return {p[0], p[1], p[2]};
}

void expect_near(const Rgb& got, const Rgb& want, int steps, const std::string& what) {
    for (int c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(got[c] - want[c]), steps)
            << what << ": channel " << c << " is " << got[c] << ", wanted " << want[c];
}

// --- the files, tagged the way each format carries a profile ---

struct PngChunks {
    // Borrowed, not owned: the bytes must live until png_with returns. Null leaves the iCCP chunk
    // out, as an empty optional does for its chunk.
    const Bytes* icc = nullptr;
    std::optional<double> gamma;
    std::optional<std::array<double, 8>> chrm;
    bool srgb = false;
};

PngChunks icc_only(const Bytes* icc) {
    PngChunks chunks;
    chunks.icc = icc;
    return chunks;
}

// Writes a PNG with just the colour chunks that are set, from 8-bit pixels; one channel is written
// as grey, and any other count is declared as RGB.
Bytes png_with(const Image& img, const PngChunks& chunks) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    // Has to precede the encoding, as the finished file is fetched from this internal buffer.
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = img.width;
    ihdr.height = img.height;
    ihdr.bit_depth = 8;
    ihdr.color_type =
        img.format.channels == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    if (chunks.icc) {
        spng_iccp iccp{};
        std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "test");
        iccp.profile_len = chunks.icc->size();
        iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(chunks.icc->data()));
        EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
    }
    if (chunks.gamma) {
        EXPECT_EQ(spng_set_gama(ctx, *chunks.gamma), 0);
    }
    if (chunks.chrm) {
        const auto& c = *chunks.chrm;
        spng_chrm chrm{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
        EXPECT_EQ(spng_set_chrm(ctx, &chrm), 0);
    }
    if (chunks.srgb) {
        EXPECT_EQ(spng_set_srgb(ctx, 1), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, img.data.data(), img.data.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE),
              0);
    std::size_t len = 0;
    int rc = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &rc));
    Bytes out(buffer, buffer + len);
    // spng_get_png_buffer hands the memory to the caller, so it is released here and not by
    // spng_ctx_free.
    std::free(buffer);
    spng_ctx_free(ctx);
    return out;
}

// APP2 markers right after SOI, the profile split into pieces of at most `piece` bytes.
Bytes jpeg_with(Bytes jpeg, const Bytes& icc, std::size_t piece = 60000) {
    if (icc.empty())
        return jpeg;
    // Rounded up: 15000 bytes in pieces of 7000 need (15000 + 6999) / 7000 = 3 markers. The count
    // is stored in one byte, so it must stay within 255.
    const std::size_t count = (icc.size() + piece - 1) / piece;
    Bytes markers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * piece, size = std::min(piece, icc.size() - begin);
        // The marker length covers its own two bytes, the 12 of the tag, the two of number and
        // count, and the data. As it must fit 16 bits, a piece can have at most 65519 bytes.
        const std::size_t length = 2 + 12 + 2 + size;
        const char tag[] = "ICC_PROFILE";
        markers.insert(markers.end(), {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xFF)});
        // sizeof includes the terminating zero, which belongs to the tag and makes it 12 bytes.
        markers.insert(markers.end(), tag, tag + sizeof tag);
        markers.push_back(static_cast<std::uint8_t>(i + 1));
        markers.push_back(static_cast<std::uint8_t>(count));
        markers.insert(markers.end(), icc.begin() + static_cast<std::ptrdiff_t>(begin),
                       icc.begin() + static_cast<std::ptrdiff_t>(begin + size));
    }
    jpeg.insert(jpeg.begin() + 2, markers.begin(), markers.end());
    return jpeg;
}

Bytes tiff_with(const Image& rgb, const Bytes& icc, const TempDir& dir) {
    // The name is fixed, so a second call with the same directory overwrites the first file;
    // callers get the bytes, not the path.
    const std::string path = dir.file("tagged-source.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rgb.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rgb.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rgb.height);
    if (!icc.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
    for (std::uint32_t y = 0; y < rgb.height; ++y)
        TIFFWriteScanline(t, const_cast<std::uint8_t*>(rgb.row(y)), y, 0);
    // Closing flushes the file and writes its directory, so it comes before the read.
    TIFFClose(t);
    return orrisdune::testing::read_bytes(path);
}

Bytes webp_with(const Image& rgb, const Bytes& icc) {
    std::uint8_t* encoded = nullptr;
    // Lossless, so the patches reach the decoder with exactly the bytes given here.
    const std::size_t size = WebPEncodeLosslessRGB(rgb.data.data(), static_cast<int>(rgb.width),
                                                   static_cast<int>(rgb.height),
                                                   static_cast<int>(rgb.stride()), &encoded);
    EXPECT_GT(size, 0u);
    Bytes plain(encoded, encoded + size);
    WebPFree(encoded);
    if (icc.empty())
        return plain;
    const WebPData image{plain.data(), plain.size()};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    const WebPData profile{icc.data(), icc.size()};
    EXPECT_EQ(WebPMuxSetChunk(mux, "ICCP", &profile, 1), WEBP_MUX_OK);
    WebPData assembled{};
    EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
    // Copied out because assembled owns memory that WebPDataClear releases.
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return out;
}

// Picks the writer by extension; an empty icc means an untagged file, and extensions other than
// the three named become WebP. JPEG gets pieces of 7000 bytes, so that the Adobe profile spreads
// over several markers.
Bytes tagged(const std::string& ext, const Image& rgb, const Bytes& icc, const TempDir& dir) {
    if (ext == "png")
        return png_with(rgb, icc_only(icc.empty() ? nullptr : &icc));
    if (ext == "jpg")
        return jpeg_with(*image::encode_jpeg(rgb.data.data(), rgb.width, rgb.height), icc, 7000);
    if (ext == "tif")
        return tiff_with(rgb, icc, dir);
    return webp_with(rgb, icc);
}

WatermarkPreset text_preset() {
    return WatermarkPreset{
        TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.7f, 0.15f, 0.03f, 0};
}

Bytes prepared(const std::string& path, const WatermarkPreset& preset = text_preset()) {
    // Runs the whole export and returns the finished file, or no bytes after a failure. The
    // message after << is evaluated just on failure, so error() is not called on a result that
    // holds a value.
    auto out = process_and_encode(path, preset);
    EXPECT_TRUE(out.has_value()) << out.error().to_json_text();
    return out ? *out : Bytes{};
}

Image decoded(const Bytes& bytes, const std::string& ext) {
    auto img = image::decode_as(ext, bytes);
    EXPECT_TRUE(img.has_value()) << img.error();
    return img ? *img : Image{};
}

Bytes truncated(Bytes icc) {
    icc.resize(icc.size() / 3);
    return icc;
}

// Every way a file can say "sRGB" or nothing usable, byte for byte as untagged.
std::vector<std::pair<std::string, Bytes>> srgb_or_unusable_profiles() {
    // The names are data: RecognisesSrgbProfilesOnly expects a profile to count as sRGB exactly
    // when its name contains that word, so a new entry must be named accordingly.
    return {
        {"lcms built-in sRGB", saved(cmsCreate_sRGBProfile())},
        {"icc-profiles-free sRGB", orrisdune::testing::read_bytes("/usr/share/color/icc/sRGB.icc")},
        {"colord sRGB", orrisdune::testing::read_bytes("/usr/share/color/icc/colord/sRGB.icc")},
        {"truncated Adobe RGB", truncated(adobe_rgb())},
        {"noise", Bytes(600, 0x5A)},
        {"grey profile on colour pixels", grey_profile(1.0)},
    };
}

TEST(Colour, AdobeRgbPhotosComeOutInSrgbInEveryTaggedFormat) {
    TempDir dir;
    const Bytes icc = adobe_rgb();
    const Image source = patches(adobe_colours());
    for (const std::string ext : {"png", "tif", "webp", "jpg"}) {
        SCOPED_TRACE(ext);
        const auto path = dir.write("adobe." + ext, tagged(ext, source, icc, dir));
        const Image out = decoded(prepared(path), ext);
        ASSERT_EQ(out.width, source.width);
        if (ext == "jpg") {
            // Lossy: the reference is applied to what the untagged file decodes to.
            const auto plain = dir.write("plain.jpg", tagged(ext, source, {}, dir));
            const Image untagged = decoded(prepared(plain), ext);
            for (std::size_t i = 0; i < std::size(known); ++i)
                expect_near(at_patch(out, i),
                            reference(at_patch(untagged, i), 563.0 / 256, adobe_xy), 1,
                            "patch " + std::to_string(i));
            continue;
        }
        // Lossless formats are held against two independent sources: the printed transicc values
        // and the computation above. 563 / 256 = 2.19921875 is the gamma of Adobe RGB.
        for (std::size_t i = 0; i < std::size(known); ++i) {
            expect_near(at_patch(out, i), known[i].srgb, 1, "transicc, patch " + std::to_string(i));
            expect_near(at_patch(out, i), reference(known[i].adobe, 563.0 / 256, adobe_xy), 1,
                        "reference, patch " + std::to_string(i));
        }
    }
}

TEST(Colour, UntaggedSrgbAndBrokenProfilesLeaveEveryByteAsItWas) {
    TempDir dir;
    const Image source = patches(adobe_colours());
    for (const std::string ext : {"png", "tif", "webp", "jpg"}) {
        const auto plain = dir.write("plain." + ext, tagged(ext, source, {}, dir));
        // The output for the untagged file is the yardstick for the profiles below. Whole files
        // are compared, so a profile may leave no trace in the output either.
        const Bytes expected = prepared(plain);
        // Untagged pixels are the source's pixels, watermark aside.
        if (ext != "jpg") {
            const Image out = decoded(expected, ext);
            for (std::size_t i = 0; i < std::size(known); ++i)
                EXPECT_EQ(at_patch(out, i), known[i].adobe) << ext;
        }
        for (const auto& [name, icc] : srgb_or_unusable_profiles()) {
            SCOPED_TRACE(ext + ", " + name);
            ASSERT_FALSE(icc.empty());
            const auto path = dir.write("tagged." + ext, tagged(ext, source, icc, dir));
            EXPECT_EQ(prepared(path), expected);
        }
        if (ext == "jpg") {
            // A profile split over three APP2 markers, the second one lost.
            Bytes jpeg = tagged(ext, source, adobe_rgb(), dir);
            // Size in bytes of the APP2 segment whose 0xFF is at position at: the length field
            // plus the two marker bytes it does not count.
            const auto marker_size = [&](std::size_t at) {
                EXPECT_EQ(jpeg[at + 1], 0xE2);
                return 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
            };
            // The first APP2 starts at 2, right after the start-of-image marker, so the second
            // starts where that one ends.
            const std::size_t second = 2 + marker_size(2);
            // The remaining pieces still say 1 of 3 and 3 of 3, so the decoder can tell that one
            // is lost and must not use the joined rest.
            jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(second),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(second + marker_size(second)));
            EXPECT_EQ(prepared(dir.write("gap.jpg", jpeg)), expected);
        }
    }
}

TEST(Colour, RecognisesSrgbProfilesOnly) {
    for (const auto& [name, icc] : srgb_or_unusable_profiles()) {
        const bool srgb = name.find("sRGB") != std::string::npos;
        EXPECT_EQ(image::is_srgb_profile(icc), srgb) << name;
    }
    EXPECT_FALSE(image::is_srgb_profile(adobe_rgb()));
    // Rec. 709 shares sRGB's primaries but not its curve, so matching primaries are not enough.
    EXPECT_FALSE(image::is_srgb_profile(
        orrisdune::testing::read_bytes("/usr/share/color/icc/colord/Rec709.icc")));
    cmsToneCurve* srgb_curve = nullptr;
    {
        // The order is gamma, a, b, c, d: from d upwards the value is (a * x + b) ^ gamma, below
        // it c * x. A grey profile with this curve counts as sRGB, one with a plain 2.2 gamma does
        // not.
        const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        srgb_curve = cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    EXPECT_TRUE(image::is_srgb_profile(saved(cmsCreateGrayProfile(cmsD50_xyY(), srgb_curve))));
    cmsFreeToneCurve(srgb_curve);
    EXPECT_FALSE(image::is_srgb_profile(grey_profile(2.2)));
}

// gAMA and cHRM describe the colours when there is neither iCCP nor sRGB.
TEST(Colour, PngGammaAndChromaticitiesAreApplied) {
    TempDir dir;
    const std::vector<Rgb> colours{
        {0, 0, 0}, {10, 10, 10}, {64, 128, 192}, {200, 30, 40}, {255, 255, 255}};
    const Image source = patches(colours);
    // The samples are already linear light, so just sRGB's curve is applied: 10 becomes 56.
    const auto linear = [](const Rgb& c) {
        return Rgb{to_byte(srgb_encode(c[0] / 255.0)), to_byte(srgb_encode(c[1] / 255.0)),
                   to_byte(srgb_encode(c[2] / 255.0))};
    };
    struct Case {
        std::string name;
        PngChunks chunks;
        std::function<Rgb(const Rgb&)> expected;
    };
    const auto same = [](const Rgb& c) { return c; };
    // The braces fill icc, gamma, chrm and srgb in that order. gAMA holds the encoding exponent,
    // so 0.45455 means decoding with 1 / 0.45455 = 2.2.
    const Case cases[] = {
        {"linear gamma, no cHRM", {nullptr, 1.0, std::nullopt, false}, linear},
        {"linear gamma, sRGB cHRM", {nullptr, 1.0, srgb_xy, false}, linear},
        {"gamma 1/2.2 on Adobe primaries",
         {nullptr, 0.45455, adobe_xy, false},
         [](const Rgb& c) { return reference(c, 1 / 0.45455, adobe_xy); }},
        {"gamma 1/2.2 on sRGB primaries: sRGB written the old way",
         {nullptr, 0.45455, srgb_xy, false},
         same},
        {"the sRGB chunk wins over gAMA", {nullptr, 1.0, std::nullopt, true}, same},
        {"cHRM alone says nothing", {nullptr, std::nullopt, adobe_xy, false}, same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("g.png", png_with(source, c.chunks));
        const Image out = decoded(prepared(path), "png");
        // Where the wanted colour equals the input the match must be exact. That covers the
        // unconverted cases and also black and white in the converted ones.
        for (std::size_t i = 0; i < colours.size(); ++i)
            expect_near(at_patch(out, i), c.expected(colours[i]),
                        c.expected(colours[i]) == colours[i] ? 0 : 1, "patch " + std::to_string(i));
    }
}

// The profile made from the chunks is the same bytes whenever it is made: a stamp of the time
// would give every second its own cached conversion.
TEST(Colour, ProfilesFromPngChunksDoNotChangeWithTheClock) {
    const image::Chromaticities adobe{0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
    const auto make = [&] { return image::profile_from_png_chunks(1.0, adobe, false); };
    const auto first = make();
    ASSERT_FALSE(first.empty());
    const auto start = std::time(nullptr);
    // An ICC header stores its creation time in whole seconds, so the second profile has to be
    // made after the clock has moved on. The wait is about a second at most.
    while (std::time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(make(), first);
}

TEST(Colour, GreyProfilesConvertGreyPictures) {
    TempDir dir;
    const std::vector<int> levels{0, 5, 40, 128, 200, 255};
    const Image grey = orrisdune::testing::make_image(
        patch * static_cast<std::uint32_t>(levels.size()), 2 * patch, {1, image::SampleType::U8},
        [&](std::uint32_t x, std::uint32_t, unsigned) {
            return static_cast<std::uint8_t>(levels[x / patch]);
        });
    // A grey PNG tagged with a linear grey profile: sRGB's curve applied.
    const Bytes linear = grey_profile(1.0);
    const auto path = dir.write("grey.png", png_with(grey, icc_only(&linear)));
    const Image out = decoded(prepared(path), "png");
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const int want = to_byte(srgb_encode(levels[i] / 255.0));
        expect_near(at_patch(out, i), {want, want, want}, 1, "level " + std::to_string(levels[i]));
    }
    // A grey profile does not fit colour pixels: they are left as they are.
    const auto rgb = image::rgba_to_rgb(image::to_rgba8(grey));
    const Bytes jpeg = *image::encode_jpeg(rgb.data(), grey.width, grey.height);
    Image tagged_jpeg = *image::decode_as("jpg", jpeg_with(jpeg, linear));
    ASSERT_EQ(tagged_jpeg.format.channels, 3u);
    // The decoder still hands over the profile; it is the conversion that refuses it, returns
    // false and leaves the pixels as they were.
    EXPECT_EQ(tagged_jpeg.icc_profile, linear);
    EXPECT_FALSE(image::convert_to_srgb(tagged_jpeg, tagged_jpeg.icc_profile));
    EXPECT_EQ(tagged_jpeg.data, image::decode_as("jpg", jpeg)->data);
}

// An 8-bit RGB conversion runs lcms's matrix-and-curves arithmetic itself: the
// colours must come out as lcms gives them (all 16.7 million for Adobe RGB, every
// fifth red level for the rest), through each kind of curve lcms evaluates (a
// gamma, a parametric curve, a table) and whatever the primaries. Where lcms's
// arithmetic is another (black-point compensation adds an offset), lcms converts.
TEST(Colour, OwnArithmeticGivesLcmsBytesForEveryColour) {
    // Builds an RGB profile with one curve for the three channels. It takes over the curve and
    // frees it after the profile is saved, so a curve can be passed just once.
    const auto rgb_profile = [](const std::array<double, 8>& xy, cmsToneCurve* curve) {
        const cmsCIExyY white{xy[0], xy[1], 1.0};
        const cmsCIExyYTRIPLE primaries{
            {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}, {xy[6], xy[7], 1.0}};
        cmsToneCurve* curves[3] = {curve, curve, curve};
        Bytes bytes = saved(cmsCreateRGBProfile(&white, &primaries, curves));
        cmsFreeToneCurve(curve);
        return bytes;
    };
    constexpr std::array<double, 8> p3_xy{0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
    const cmsFloat64Number srgb_params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    // Black-point compensation then moves every colour by an offset.
    const cmsFloat64Number lifted_black[7] = {2.2, 0.95, 0, 0, 0, 0.05, 0.05};
    std::vector<cmsUInt16Number> table(1024);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<cmsUInt16Number>(std::lround(65535 * std::pow(i / 1023.0, 2.0)));
    const struct {
        const char* name;
        Bytes icc;
        // Whether the conversion should use its own arithmetic; false means it leaves the work to
        // lcms.
        bool own;
    } cases[] = {
        {"Adobe RGB", adobe_rgb(), true},
        {"P3 primaries, sRGB's parametric curve",
         rgb_profile(p3_xy, cmsBuildParametricToneCurve(nullptr, 4, srgb_params)), true},
        {"gamma 1.8 from PNG chunks",
         image::profile_from_png_chunks(
             1 / 1.8,
             image::Chromaticities{0.3457, 0.3585, 0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001},
             false),
         true},
        {"a tabulated curve",
         rgb_profile(adobe_xy, cmsBuildTabulatedToneCurve16(nullptr, 1024, table.data())), true},
        {"linear", rgb_profile(adobe_xy, cmsBuildGamma(nullptr, 1.0)), true},
        {"a black lighter than sRGB's",
         rgb_profile(adobe_xy, cmsBuildParametricToneCurve(nullptr, 5, lifted_black)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto conversion = image::SrgbConversion::create(c.icc, image::rgb8);
        const auto with_alpha = image::SrgbConversion::create(c.icc, image::rgba8);
        ASSERT_TRUE(conversion && with_alpha);
        // The choice must not depend on alpha. The lifted black is the case that has to fall back:
        // its curve gives 0.05, not 0, at level 0, while sRGB starts at 0.
        EXPECT_EQ(conversion->own_arithmetic(), c.own);
        EXPECT_EQ(with_alpha->own_arithmetic(), c.own);

        // The yardstick: lcms itself with relative colorimetric intent and black-point
        // compensation, on 8-bit RGB.
        cmsHPROFILE source = cmsOpenProfileFromMem(c.icc.data(), c.icc.size());
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM lcms =
            cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                               cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
        cmsCloseProfile(source);
        cmsCloseProfile(srgb);
        ASSERT_TRUE(lcms);
        // One red level at a time: 256 x 256 pictures of every green and blue.
        std::size_t wrong = 0;
        Image rgb = orrisdune::testing::make_image(
            256, 256, image::rgb8, [](std::uint32_t, std::uint32_t, unsigned) { return 0; });
        Image rgba = orrisdune::testing::make_image(
            256, 256, image::rgba8, [](std::uint32_t, std::uint32_t, unsigned) { return 0; });
        std::vector<std::uint8_t> want(rgb.data.size());
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer looks at memory, which a few levels show as well as all.
        const unsigned red_step = 51;
#else
        // The first profile gets 256 red levels, hence 256 * 65536 = 16777216 colours; the others
        // get 52, from 0 to 255 in steps of 5.
        const unsigned red_step = &c == &cases[0] ? 1 : 5;
#endif
        for (unsigned r = 0; r < 256; r += red_step) {
            for (std::size_t i = 0; i < 65536; ++i) {
                // i runs through the green and blue pairs, green in its high byte and blue in its
                // low one. Alpha is i * 7 cut to a byte, so a lost or moved alpha shows up.
                const std::uint8_t p[4] = {
                    static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7)};
                for (std::size_t k = 0; k < 4; ++k) {
                    if (k < 3)
                        rgb.data[3 * i + k] = p[k];
                    rgba.data[4 * i + k] = p[k];
                }
            }
            // Must run before apply, which overwrites rgb in place: lcms needs the source colours.
            cmsDoTransform(lcms, rgb.data.data(), want.data(), 65536);
            conversion->apply(rgb);
            with_alpha->apply(rgba);
            for (std::size_t i = 0; i < 65536; ++i) {
                // A pixel counts as right when alpha is untouched and both the RGB and the RGBA
                // result equal lcms's bytes.
                bool same = rgba.data[4 * i + 3] == static_cast<std::uint8_t>(i * 7);
                for (std::size_t k = 0; k < 3; ++k)
                    same = same && rgb.data[3 * i + k] == want[3 * i + k] &&
                           rgba.data[4 * i + k] == want[3 * i + k];
                // wrong counts the differing pixels, but the first one alone is reported in
                // detail, as there can be millions.
                if (!same && wrong++ == 0)
                    ADD_FAILURE() << "first difference at " << r << "," << (i >> 8) << ","
                                  << (i & 255);
            }
        }
        EXPECT_EQ(wrong, 0u);
        cmsDeleteTransform(lcms);
    }
}

// Depth and alpha are kept: the conversion runs in the picture's own format.
TEST(Colour, ConvertsEveryWorkingFormatInPlaceAndKeepsAlpha) {
    const Bytes adobe = adobe_rgb(), linear_grey = grey_profile(1.0);
    const Rgb colour{200, 30, 40};
    const int level = 40;
    // Level 40 in linear light becomes 110.
    const int grey_want = to_byte(srgb_encode(level / 255.0));
    using image::SampleType;
    for (const image::PixelFormat format :
         {image::rgb8, image::rgba8, image::PixelFormat{3, SampleType::U16},
          image::PixelFormat{4, SampleType::U16}, image::PixelFormat{4, SampleType::F32},
          image::PixelFormat{1, SampleType::U8}, image::PixelFormat{2, SampleType::U8},
          image::PixelFormat{1, SampleType::U16}, image::PixelFormat{2, SampleType::F32}}) {
        SCOPED_TRACE(static_cast<int>(format.channels) * 10 + static_cast<int>(format.sample));
        const bool grey = format.channels <= 2;
        const unsigned colours = grey ? 1 : 3;
        Image img;
        img.width = 300;
        img.height = 2;
        img.format = format;
        img.data.resize(img.stride() * img.height);
        for (std::size_t p = 0; p < std::size_t{img.width} * img.height; ++p)
            for (unsigned c = 0; c < format.channels; ++c) {
                // Colour channels get the test colour; the channel after them, where there is one,
                // is alpha at 0.25.
                const double v = c >= colours ? 0.25 : (grey ? level : colour[c]) / 255.0;
                std::uint8_t* at =
                    img.data.data() + p * format.bytes_per_pixel() + c * format.bytes_per_sample();
                if (format.sample == SampleType::U8) {
                    *at = static_cast<std::uint8_t>(std::lround(v * 255));
                } else if (format.sample == SampleType::U16) {
                    const auto s = static_cast<std::uint16_t>(std::lround(v * 65535));
                    // data is an array of bytes, so wider samples are copied in and not written
                    // through a cast pointer.
                    std::memcpy(at, &s, 2);
                } else {
                    const auto f = static_cast<float>(v);
                    std::memcpy(at, &f, 4);
                }
            }
        ASSERT_TRUE(image::convert_to_srgb(img, grey ? linear_grey : adobe));
        const Image rgba = image::to_rgba8(img);
        const Rgb want =
            grey ? Rgb{grey_want, grey_want, grey_want} : reference(colour, 563.0 / 256, adobe_xy);
        // The first and last pixel of the second row are read, so a conversion that stops early
        // along the row or after one row is caught.
        for (const std::uint32_t x : {0u, 299u}) {
            const std::uint8_t* p = orrisdune::testing::pixel(rgba, x, 1);
            expect_near({p[0], p[1], p[2]}, want, 1, "pixel " + std::to_string(x));
            // 0.25 * 255 = 63.75, rounded to 64. Formats without alpha become opaque.
            EXPECT_EQ(p[3], colours < format.channels ? 64 : 255);
        }
    }
}

TEST(Colour, TheLogoIsConvertedToo) {
    TempDir dir;
    const Bytes icc = adobe_rgb();
    const Image logo = patches({{200, 30, 40}});
    const auto logo_path = dir.write("logo.png", png_with(logo, icc_only(&icc)));
    const auto plain_logo = dir.write("plain-logo.png", png_with(logo, {}));
    const auto photo =
        dir.write("photo.png", png_with(patches({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), {}));
    // Exports the black, untagged photo with the logo in its centre and returns the middle pixel,
    // so what differs between calls comes from the logo file.
    const auto centre_of = [&](const std::string& logo_file) {
        const WatermarkPreset preset{
            LogoContent{logo_file}, WatermarkPosition::Center, 1.0f, 0.2f, 0, 0};
        const Image out = decoded(prepared(photo, preset), "png");
        const std::uint8_t* p = orrisdune::testing::pixel(out, out.width / 2, out.height / 2);
        return Rgb{p[0], p[1], p[2]};
    };
    expect_near(centre_of(logo_path), reference({200, 30, 40}, 563.0 / 256, adobe_xy), 1, "logo");
    // Without a profile the logo's bytes must arrive unchanged, which also shows that the
    // watermark settings here do not blend it with the photo.
    EXPECT_EQ(centre_of(plain_logo), (Rgb{200, 30, 40}));
}

// --- CMYK ---

// A CMYK profile of a made-up press: inks multiply in linear light. Naively
// multiplying the encoded values (what happens without a profile) is far off.
Rgb press_model(const std::array<double, 4>& ink) {
    // An ink amount lets 1 - ink of the light through, and black dims the three channels alike.
    // With 0.5, 0.5, 0.5, 0 half the light is left, which encodes as 188.
    Rgb out{};
    for (int c = 0; c < 3; ++c)
        out[c] = to_byte(srgb_encode((1 - ink[c]) * (1 - ink[3])));
    return out;
}

// Called by lcms for each node of the table: in holds four ink amounts as 0..65535, out takes the
// encoded Lab colour. It computes the press model in doubles and leaves the step to Lab to the
// transform passed as cargo. Returning 0 would stop the sampling.
int press_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    auto* to_lab = static_cast<cmsHTRANSFORM>(cargo);
    double rgb[3];
    for (int c = 0; c < 3; ++c)
        rgb[c] = std::clamp((1 - in[c] / 65535.0) * (1 - in[3] / 65535.0), 0.0, 1.0);
    for (double& v : rgb)
        v = srgb_encode(v);
    cmsCIELab lab;
    cmsDoTransform(to_lab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

Bytes press_profile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // The transform handed to press_sampler, so it must live until the sampling below is done.
    cmsHTRANSFORM to_lab =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigInputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // 17 nodes for each of four inks make 83521 nodes of three 16-bit values, about 500 kB. That
    // size is what spreads the profile over several markers later.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, press_sampler, to_lab, 0);
    // Version 4 stores a table between (here identity) curves on either side.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    // The tag holds its own copy of the pipeline by now. The stages belong to the pipeline and go
    // with it, so clut is not freed separately.
    cmsPipelineFree(lut);
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return saved(p);
}

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// A CMYK JPEG as Adobe's applications write it: samples inverted, Adobe marker.
Bytes cmyk_jpeg(const std::vector<std::array<double, 4>>& inks, const Bytes& icc) {
    jpeg_compress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    jpeg_create_compress(&cinfo);
    // Starting from null, jpeg_mem_dest allocates and grows the buffer itself; the caller has to
    // release it with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = patch * static_cast<unsigned>(inks.size());
    cinfo.image_height = 2 * patch;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, which therefore has to be set first. For CMYK input
    // the samples are stored without a colour transform, and the Adobe marker is written.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile's markers belong between jpeg_start_compress and the first scanline.
    if (!icc.empty())
        jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
    // One row serves the whole height, since the patches are vertical stripes. Samples are 255 for
    // no ink and 0 for full ink.
    std::vector<std::uint8_t> row(std::size_t{cinfo.image_width} * 4);
    for (std::uint32_t x = 0; x < cinfo.image_width; ++x)
        for (int c = 0; c < 4; ++c)
            row[4 * x + c] = static_cast<std::uint8_t>(std::lround(255 * (1 - inks[x / patch][c])));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

TEST(Colour, CmykJpegsGoThroughTheirProfileAsTheyDecode) {
    TempDir dir;
    const std::vector<std::array<double, 4>> inks{
        {0, 0, 0, 0}, {0.5, 0.5, 0.5, 0}, {0, 0, 0, 0.5}, {1, 0.2, 0, 0}, {0.1, 0.7, 0.9, 0.2}};
    const Bytes icc = press_profile();
    // 65519 is the most one APP2 marker can carry: 65535 less 2 for the length, 12 for the tag and
    // 2 for number and count.
    ASSERT_GT(icc.size(), 65519u) << "the profile spans several APP2 markers";
    const auto tagged_path = dir.write("press.jpg", cmyk_jpeg(inks, icc));
    const auto plain_path = dir.write("plain.jpg", cmyk_jpeg(inks, {}));
    const auto broken_path = dir.write("broken.jpg", cmyk_jpeg(inks, truncated(icc)));
    const Image with_profile = decoded(prepared(tagged_path), "jpg");
    const Image without = decoded(prepared(plain_path), "jpg");
    bool far_from_naive = false;
    for (std::size_t i = 0; i < inks.size(); ++i) {
        const Rgb want = press_model(inks[i]);
        // The lookup table of the profile is interpolated between 17 nodes a side.
        expect_near(at_patch(with_profile, i), want, 2, "patch " + std::to_string(i));
        const Rgb naive = at_patch(without, i);
        // Guards the test itself: if the output without a profile came close to the model anyway,
        // ignoring the profile would go unnoticed. For the second patch the model gives 188, while
        // multiplying encoded values gives about 128.
        far_from_naive = far_from_naive || std::abs(naive[1] - want[1]) > 20;
    }
    EXPECT_TRUE(far_from_naive);
    // A cut-off profile has to give the same file as none, down to the last byte.
    EXPECT_EQ(prepared(broken_path), prepared(plain_path));
}

} // namespace
} // namespace orrisdune
