// Decoders against independent references, and the files that once cost them
// time, memory or a crash.
#include "prepare.hpp"
#include "watermark.hpp"

#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/resize.hpp"
#include "image/webp.hpp"

#include "helpers.hpp"
#include "libjpeg_writer.hpp"

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <squish.h>
#include <webp/encode.h>

namespace orrisdune {
namespace {

namespace fs = std::filesystem;
using image::Image;
using orrisdune::testing::Bytes;
using orrisdune::testing::corpus_files;
using orrisdune::testing::read_bytes;
using orrisdune::testing::TempDir;

// Root of the sample files, fixed at build time by a macro. The tests append subfolders that begin
// with a slash, such as "/png/pngsuite/".
const std::string corpus = ORRISDUNE_CORPUS_DIR;

// A photo preset with a text mark, so the tests need no second input file. The argument bounds the
// prepared picture's size; the budget test passes 0 to keep a picture at full size.
WatermarkPreset text_preset(std::uint32_t max_dimension = 2048) {
    return WatermarkPreset{
        TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.7f, 0.15f, 0.03f, max_dimension};
}

// Makes the file under test the logo, so apply_watermark has to decode it. That way the same file
// can go through the logo path as well as the photo path.
WatermarkPreset logo_preset(const std::string& path) {
    return WatermarkPreset{LogoContent{path}, WatermarkPosition::Center, 1.0f, 1.0f, 0.0f, 0};
}

// Largest gap between bytes at the same offset. It stops at the shorter buffer and gives 0 for an
// empty one, so 0 alone doesn't prove equal sizes; check the dimensions separately. For 16-bit
// samples the bytes are compared one by one: 0x0100 against 0x00FF differs by one as a sample but
// gives 255 here, so a tolerance above 0 makes sense for 8-bit pictures.
int worst_difference(const Image& a, const Image& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i)
        worst = std::max(worst, std::abs(int(a.data[i]) - int(b.data[i])));
    return worst;
}

// The PNG with the chunks that describe colour rather than pixels left out: the
// decoder under test uses the stored samples as they are, while libpng's simplified
// reader would convert them by gamma or profile.
Bytes without_colour_chunks(const Bytes& png) {
    // The 8-byte signature goes over unchanged; the minimum keeps a file shorter than that from
    // being read past its end.
    Bytes out(png.begin(), png.begin() + std::min<std::size_t>(8, png.size()));
    std::size_t i = 8;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so even an empty
    // one takes 12 bytes. Fewer bytes left over at the end are dropped.
    while (i + 12 <= png.size()) {
        const std::uint32_t length = orrisdune::testing::be32(&png[i]);
        const std::string type(reinterpret_cast<const char*>(&png[i + 4]), 4);
        // The length comes from the file and may be damaged, so the end is clamped to the file and
        // a cut chunk is copied as far as it goes. A gAMA chunk with 4 bytes of data spans 4 + 12
        // = 16 bytes, all of which are skipped.
        const std::size_t end = std::min(png.size(), i + 12 + std::size_t{length});
        if (type != "gAMA" && type != "sRGB" && type != "iCCP" && type != "cHRM")
            out.insert(out.end(), png.begin() + i, png.begin() + end);
        i = end;
    }
    return out;
}

// libpng's simplified reader, as 8-bit RGBA; none if libpng refuses the file.
std::optional<Image> libpng_rgba(const Bytes& file) {
    // libpng reads from this copy until the read is finished, so it has to live as long as img.
    const Bytes bytes = without_colour_chunks(file);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return std::nullopt;
    // 16-bit samples scaled down as they are, not taken for linear light.
    img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    // Beginning the read fills in the format found in the file; overwriting it afterwards asks
    // libpng to convert. PNG_IMAGE_SIZE below depends on this field, so the format must be set
    // before the buffer is sized.
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.format = image::rgba8;
    out.data.resize(PNG_IMAGE_SIZE(img));
    // No background colour and no colour map are given, and a row stride of 0 means rows packed
    // without padding, top row first, which is how the buffer was sized.
    if (!png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return out;
}

TEST(CorpusPixels, EveryPngThatLibpngReadsDecodesToTheSamePixels) {
    // These counts keep the test honest: with an empty or misplaced corpus the loop would compare
    // nothing and still pass, but the minimums at the end then fail.
    unsigned compared = 0, grey_alpha = 0;
    for (const auto& path : corpus_files("png")) {
        SCOPED_TRACE(path);
        const Bytes bytes = read_bytes(path);
        // libpng's simplified reader gets interlaced 16-bit files wrong; an
        // interlaced file of the suite holds the picture of its plain twin.
        const fs::path twin =
            fs::path(path).parent_path() / fs::path(path).filename().string().substr(1);
        // For ibasn4a16.png the twin is basn4a16.png, the name without its first letter. The twin
        // supplies the reference alone; our decoder still gets the interlaced file, so its
        // interlaced path is what gets compared.
        const bool interlaced_twin = path.find("/pngsuite/") != std::string::npos &&
                                     fs::path(path).filename().string()[0] == 'i' &&
                                     fs::exists(twin);
        const auto reference = libpng_rgba(interlaced_twin ? read_bytes(twin.string()) : bytes);
        auto ours = image::decode_file(path);
        // Files under crashers are held to this looser rule even where libpng reads them, and they
        // don't add to the count of compared files.
        if (!reference || path.find("/crashers/") != std::string::npos) {
            // A broken file: an error, or at most a picture, never a crash.
            if (ours) {
                EXPECT_GT(ours->width, 0u);
            }
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << ours.error();
        const Image rgba = image::to_rgba8(*ours);
        ASSERT_EQ(rgba.width, reference->width);
        ASSERT_EQ(rgba.height, reference->height);
        // One step is as far as two fair reductions of a 16-bit sample can lie apart: 0x12FF
        // becomes 0x12 when its low byte is cut off and 0x13 when it is rounded.
        EXPECT_LE(worst_difference(rgba, *reference), 1);
        ++compared;
        // Byte 25 is the header's colour type: 8 signature bytes, 8 of chunk length and type, 4
        // each of width and height, then one of bit depth come before it. The value 4 is grey with
        // alpha.
        if (bytes.size() > 25 && bytes[25] == 4)
            ++grey_alpha;
    }
    EXPECT_GT(compared, 150u);
    EXPECT_GE(grey_alpha, 8u); // 8 and 16 bit, interlaced or not
}

// Rows straight from the decoder into a ring-of-rows resize, as a preparation
// scales a photo, halving each side.
struct RingSink final : image::RowSink {
    // Empty until a decoder offers its rows, because the resizer can't be built before size and
    // format are known, and empty again after abandon. The test takes an empty value to mean that
    // nothing was streamed.
    std::optional<image::StreamingResize> resize;
    bool take_rows(const Image& header) override {
        // The floor of 1 keeps a side of one pixel from being halved to 0. The expected picture in
        // the test below uses the same formula, so the two have to change together.
        resize.emplace(image::Size{header.width, header.height}, header.format,
                       std::max(1u, header.width / 2), std::max(1u, header.height / 2));
        return true;
    }
    // The decoder writes into storage that the resizer provides. It needs a resizer in place, so
    // take_rows must have come first.
    std::uint8_t* row(std::uint32_t y) override { return resize->row(y); }
    // Reached if a decoder reports rows of a picture it kept itself, which must not happen to a
    // sink that takes the rows.
    void rows_ready(const Image&, std::uint32_t) override { ADD_FAILURE() << "kept a picture"; }
    void abandon() override { resize.reset(); }
};

TEST(CorpusPixels, RowsStreamedIntoTheResizeGiveTheResizedPicture) {
    unsigned streamed = 0;
    for (const char* extension : {"png", "tif", "tiff", "jpg", "jpeg", "webp"})
        for (const auto& path : corpus_files(extension)) {
            SCOPED_TRACE(path);
            const Bytes bytes = read_bytes(path);
            // The same bytes are decoded twice, first to a whole picture and then into the sink.
            // The first result is the reference for the second, in success as well as in failure.
            auto whole = image::decode_as(extension, bytes);
            RingSink sink;
            auto header = image::decode_as(extension, bytes, &sink);
            ASSERT_EQ(header.has_value(), whole.has_value());
            if (!whole) {
                // A streamed decode must not only fail when the whole one does but give the same
                // text, so callers see no difference between the two ways.
                EXPECT_EQ(header.error(), whole.error());
                continue;
            }
            if (!sink.resize || whole->width == 0) // interlaced or RGBA-read, or empty
                continue;
            // Once the sink has taken the rows, the returned picture is a header: size, format and
            // colour profile without pixels.
            EXPECT_TRUE(header->data.empty());
            EXPECT_EQ(header->icc_profile, whole->icc_profile);
            auto expected = image::resize_lanczos3(*whole, std::max(1u, whole->width / 2),
                                                   std::max(1u, whole->height / 2));
            ASSERT_TRUE(expected.has_value());
            // The resizer is finished after the decoder has returned, when the rows it needs have
            // all been written.
            auto got = sink.resize->finish();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->format, expected->format);
            // Equal byte for byte, with no tolerance: streaming may change how much memory is held
            // but not a single sample of the result.
            EXPECT_TRUE(got->data == expected->data);
            ++streamed;
        }
    EXPECT_GT(streamed, 100u);
}

// Takes the rows into a whole picture of its own, checking that they come in order.
struct CopySink final : image::RowSink {
    // The buffer is allocated in take_rows, so a picture with data shows that a decoder got as far
    // as handing rows over. The cut-file test relies on that.
    Image picture;
    std::uint32_t next = 0;
    bool abandoned = false;
    bool take_rows(const Image& header) override {
        picture = header;
        picture.data.resize(header.stride() * header.height);
        return true;
    }
    std::uint8_t* row(std::uint32_t y) override {
        // The expected row is reset to the one after y, so a gap is reported once: after rows 0,
        // 1, 3 and 4 the check fails at 3 and passes again at 4. When all rows have come, next
        // equals the height.
        EXPECT_EQ(y, next) << "rows out of order";
        next = y + 1;
        return picture.row(y);
    }
    void rows_ready(const Image&, std::uint32_t) override { ADD_FAILURE() << "kept a picture"; }
    // Only notes the call and leaves picture and next as they were, so that a test can see how far
    // the decode had come.
    void abandon() override { abandoned = true; }
};

// Noise over gradients: lossy files of it are large enough to arrive in many steps.
Bytes webp_of(std::uint32_t w, std::uint32_t h, bool alpha, bool lossless) {
    // Seeded from the size, so a case gives the same picture on each run and a failure can be
    // repeated.
    std::minstd_rand noise(w * 131 + h);
    const Image rgba = testing::make_image(w, h, image::rgba8, [&](auto x, auto y, unsigned c) {
        // The cast wraps at 256: x = 100, y = 20, c = 0 gives 400 plus noise of 0 to 47, stored as
        // 144 to 191. Noise is drawn for the alpha channel too, although its value is not used
        // there, so the colours are the same with or without alpha.
        const auto v = static_cast<std::uint8_t>(x * 3 + y * 5 + c * 40 + noise() % 48);
        return c == 3 ? static_cast<std::uint8_t>(alpha ? (x ^ y) : 255) : v;
    });
    // libwebp allocates the output, so it is copied and then given back with WebPFree. An encoder
    // that fails returns a size of 0, which makes the result empty; the row test asserts against
    // that.
    std::uint8_t* out = nullptr;
    const int stride = static_cast<int>(rgba.stride());
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    std::size_t size = 0;
    if (lossless)
        size = WebPEncodeLosslessRGBA(rgba.data.data(), iw, ih, stride, &out);
    else if (alpha)
        size = WebPEncodeRGBA(rgba.data.data(), iw, ih, stride, 90, &out);
    else {
        // The opaque lossy case goes through the three-channel encoder, whose input rows are
        // packed at 3 bytes a pixel. Passing the RGBA stride here would skew the picture.
        const auto rgb = image::rgba_to_rgb(rgba);
        size = WebPEncodeRGB(rgb.data(), iw, ih, iw * 3, 90, &out);
    }
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

TEST(WebpDecoder, RowsHandedOverAsTheyCompleteAreTheOneCallDecodesPixels) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        bool alpha, lossless;
        // The smallest encoded size at which a case still tests what its name says. It is 1 unless
        // a case sets it, so the other cases merely need a file.
        std::size_t least_bytes = 1;
    };
    const Case cases[] = {
        {"lossy, several steps", 900, 700, false, false, 256 * 1024},
        {"lossy with alpha", 517, 389, true, false},
        {"lossless", 333, 211, false, true},
        {"lossless with alpha", 300, 450, true, true},
        {"one pixel", 1, 1, false, false},
        {"one row", 611, 1, true, false},
        {"one column", 1, 300, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = webp_of(c.w, c.h, c.alpha, c.lossless);
        ASSERT_FALSE(bytes.empty());
        // If the encoder made the first case smaller than 262,144 bytes, the decode in several
        // steps might no longer be exercised although the pixels still matched; this makes it fail
        // instead.
        ASSERT_GE(bytes.size(), c.least_bytes);
        auto whole = image::decode_webp(bytes);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        CopySink sink;
        auto header = image::decode_webp(bytes, &sink);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_TRUE(header->data.empty());
        EXPECT_EQ(header->format, whole->format);
        // Together with the order check in CopySink::row, this shows that the rows ran from 0 to
        // the last one without a gap.
        EXPECT_EQ(sink.next, whole->height);
        EXPECT_FALSE(sink.abandoned);
        EXPECT_TRUE(sink.picture.data == whole->data);
    }
}

TEST(WebpDecoder, AFileCutShortFailsAsTheOneCallDecodeDoes) {
    for (const bool lossless : {false, true}) {
        const Bytes bytes = webp_of(480, 360, false, lossless);
        // The cuts run from a tenth of the file to a single missing byte, so the failure falls at
        // different stages of the decode. Taking 100 bytes off relies on the file being longer
        // than that, which the noisy picture sees to.
        for (const std::size_t keep :
             {bytes.size() / 10, bytes.size() / 2, bytes.size() - 100, bytes.size() - 1}) {
            SCOPED_TRACE(::testing::Message() << (lossless ? "lossless" : "lossy") << ", " << keep
                                              << " of " << bytes.size() << " bytes");
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
            auto whole = image::decode_webp(cut);
            CopySink sink;
            auto streamed = image::decode_webp(cut, &sink);
            // No outcome is written down for a cut: the one-call decode decides whether the file
            // is still readable, and the streamed decode has to agree either way.
            ASSERT_EQ(streamed.has_value(), whole.has_value());
            if (whole) {
                EXPECT_TRUE(sink.picture.data == whole->data);
                continue;
            }
            EXPECT_EQ(streamed.error(), whole.error());
            // Rows handed over before the failure are given up.
            EXPECT_EQ(sink.abandoned, sink.next > 0 || !sink.picture.data.empty());
        }
    }
}

TEST(CorpusPixels, GreyAlphaPngServesAsPhotoAndAsLogo) {
    for (const std::string name : {"basn4a08.png", "basn4a16.png", "ibasn4a16.png"}) {
        SCOPED_TRACE(name);
        const std::string path = corpus + "/png/pngsuite/" + name;
        auto photo = process_and_encode(path, text_preset(16));
        EXPECT_TRUE(photo.has_value()) << photo.error().detail;
        // The base is pure red, a colour that no grey logo contains, so any visible logo pixel
        // changes the data and the comparison at the end shows that the logo was drawn.
        const Image base = orrisdune::testing::solid_rgba(64, 64, 255, 0, 0, 255);
        auto marked = apply_watermark(base, logo_preset(path));
        ASSERT_TRUE(marked.has_value()) << marked.error().detail;
        EXPECT_NE(marked->data, base.data);
    }
}

// libjpeg's own reading of a file, to RGB, without any of our settings.
std::optional<Image> libjpeg_rgb(const Bytes& bytes) {
    // pub has to stay the first member: libjpeg passes back a pointer to it, and error_exit casts
    // that pointer to the whole struct to reach the jump buffer.
    struct Err {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } err;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.pub);
    // The default error_exit ends the process. This one jumps back to setjmp below, so a bad file
    // gives an empty result and the other tests go on. The lambda captures nothing, as it must to
    // serve as a C function pointer.
    err.pub.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
    };
    jpeg_create_decompress(&cinfo);
    Image out;
    // setjmp returns 0 when first called and 1 when error_exit jumps here, and only then is this
    // branch taken. It frees what libjpeg had allocated by that point.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header chooses a default output colour space and starting the decompression
    // fixes the choice, so the override has to stand between the two calls.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.format = image::rgb8;
    out.data.resize(out.stride() * out.height);
    // libjpeg advances output_scanline itself with each row read, so the loop has no counter of
    // its own and the row pointer must be fetched anew each time.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.row(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// ImageMagick's reading of a file in the layout of `like` (grey or RGB, 8 or 16
// bits, little-endian); none where it is not installed.
std::optional<Image> magick(const std::string& path, const Image& like) {
    // The shell's exit status tells whether convert can be found, before a pipe is opened to it.
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        return std::nullopt;
    const bool deep = like.format.sample == image::SampleType::U16;
    const std::string command = "convert '" + path + "' -depth " + (deep ? "16" : "8") +
                                " -endian LSB " + (like.format.channels == 1 ? "gray" : "rgb") +
                                ":- 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    Image out;
    // The output is bare samples with no header, so size and format have to come from `like`. A
    // picture whose shape was decoded wrongly therefore shows up as differing or missing samples.
    out.width = like.width, out.height = like.height, out.format = like.format;
    out.data.resize(like.data.size());
    const std::size_t got = std::fread(out.data.data(), 1, out.data.size(), pipe);
    ::pclose(pipe);
    // Fewer bytes than expected, as from a convert that failed, count as no reference rather than
    // as a difference.
    if (got != out.data.size())
        return std::nullopt;
    return out;
}

TEST(CorpusPixels, JpegBmpAndNetpbmMatchTheirReferences) {
    const std::string d = corpus + "/jpeg-turbo/";
    for (const std::string name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
        SCOPED_TRACE(name);
        auto ours = image::decode_file(d + name);
        auto reference = libjpeg_rgb(read_bytes(d + name));
        ASSERT_TRUE(ours && reference);
        EXPECT_EQ(ours->width, reference->width);
        // Nothing less than equality will do here: our decoder's settings must not change a sample
        // against plain libjpeg.
        EXPECT_EQ(worst_difference(*ours, *reference), 0);
    }
    // Shipped reference pixels: the PPM that libjpeg-turbo decodes testorig.jpg to.
    auto ppm = image::decode_file(d + "testorig.ppm");
    auto jpg = libjpeg_rgb(read_bytes(d + "testorig.jpg"));
    ASSERT_TRUE(ppm && jpg);
    // This measures our PPM reader: the PPM goes through decode_file while the JPEG is read by
    // libjpeg alone. Up to 3 steps are allowed between the shipped pixels and those of the library
    // in use.
    EXPECT_LE(worst_difference(*ppm, *jpg), 3);
    auto pgm = image::decode_file(d + "monkey16.pgm");
    ASSERT_TRUE(pgm.has_value());
    EXPECT_EQ(pgm->format, (image::PixelFormat{1, image::SampleType::U16}));
    // 12-bit samples: libjpeg-turbo 2.1 as Debian 12 builds it has no 12-bit decoder.
    auto deep = image::decode_file(d + "monkey12.jpg");
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().find("precision 12"), std::string::npos) << deep.error();

    // BMP and the 16-bit PGM against ImageMagick, sample for sample.
    for (const std::string name :
         {"shira_bird8.bmp", "vgl_6434_0018a.bmp", "vgl_6548_0026a.bmp", "monkey16.pgm"}) {
        SCOPED_TRACE(name);
        auto ours = image::decode_file(d + name);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        auto reference = magick(d + name, *ours);
        // The skip leaves the whole test, not just this turn of the loop. Keep the loop last, or
        // checks added after it won't run on machines without ImageMagick.
        if (!reference)
            GTEST_SKIP() << "ImageMagick is not installed";
        EXPECT_EQ(worst_difference(*ours, *reference), 0);
    }
}

// How the coefficients are split into scans, which decides what a decoder can notice when the end
// of a file is missing. The last kind assumes three components.
enum class Scans { One, Progressive, OnePerComponent };

// A JPEG written by libjpeg, in one scan, progressive or one sequential scan per
// component; CMYK or not.
Bytes write_jpeg(const Image& px, Scans scans, J_COLOR_SPACE in, J_COLOR_SPACE stored, bool adobe) {
    // libjpeg reads the scans' script until the last scan is written.
    jpeg_scan_info per_component[3] = {};
    return testing::libjpeg_write(
        px.data.data(), px.width, px.height, px.format.channels, in,
        [&](jpeg_compress_struct& cinfo) {
            // This call comes first because it sets up the components and resets the Adobe flag to
            // the colour space's default. The flag set on the next line would be lost if the order
            // were turned round, and the progressive script is built from the components chosen
            // here.
            jpeg_set_colorspace(&cinfo, stored);
            cinfo.write_Adobe_marker = adobe;
            if (scans == Scans::Progressive)
                jpeg_simple_progression(&cinfo);
            if (scans == Scans::OnePerComponent) {
                for (int c = 0; c < 3; ++c) {
                    // Each entry holds one component with coefficients 0 to 63 in full precision.
                    // The start of the range and the two bit positions stay at the zeros the array
                    // was initialised with, which keeps the scans sequential.
                    per_component[c].comps_in_scan = 1;
                    per_component[c].component_index[0] = c;
                    per_component[c].Se = 63;
                }
                cinfo.scan_info = per_component;
                cinfo.num_scans = 3;
            }
        },
        px.stride());
}

TEST(JpegDecoder, AcceptsAMissingEndMarkerButNotACutScan) {
    Image rgb = orrisdune::testing::make_image(
        64, 48, image::rgb8, [](std::uint32_t x, std::uint32_t y, unsigned c) {
            return static_cast<std::uint8_t>((x * 4 + y * 3 + c * 50) & 0xFF);
        });
    for (Scans scans : {Scans::One, Scans::Progressive, Scans::OnePerComponent}) {
        SCOPED_TRACE(static_cast<int>(scans));
        // A sequential file in several scans shows no trace of a scan it lacks: for
        // it even a missing end marker stays an error.
        const bool whole_if_marker_missing = scans != Scans::OnePerComponent;
        const Bytes whole = write_jpeg(rgb, scans, JCS_RGB, JCS_YCbCr, false);
        // The end marker is FF D9. The cuts below take off 2 bytes or 1 to remove all or half of
        // it, which means what it says only if the file ends with the marker.
        ASSERT_EQ(whole[whole.size() - 1], 0xD9);
        auto full = image::decode_as("jpg", whole);
        ASSERT_TRUE(full.has_value());
        // The last scan begins at the last start-of-scan marker.
        std::size_t last_sos = 0;
        // Inside compressed data an FF byte is followed by a stuffed 00 or a restart marker, so FF
        // DA doesn't turn up there by chance. The loop keeps overwriting its find, which leaves
        // the last one.
        for (std::size_t i = 0; i + 1 < whole.size(); ++i)
            if (whole[i] == 0xFF && whole[i + 1] == 0xDA)
                last_sos = i;
        struct Case {
            std::size_t keep;
            bool accepted;
        };
        std::vector<Case> cases = {
            {whole.size() - 2, whole_if_marker_missing}, // only the end marker missing
            {whole.size() - 1, whole_if_marker_missing}, // half of it
            {whole.size() - 12, false},                  // inside the last scan's data
            {whole.size() / 2, false},                   // in the middle
        };
        // With a single scan this cut would remove all of the picture's data and would not lie
        // between two scans, so the case is added for the other two kinds.
        if (scans != Scans::One)
            cases.push_back({last_sos, false}); // between two scans: not every bit came
        for (const auto& c : cases) {
            SCOPED_TRACE(c.keep);
            const Bytes cut(whole.begin(), whole.begin() + c.keep);
            auto out = image::decode_as("jpg", cut);
            EXPECT_EQ(out.has_value(), c.accepted) << (out ? "" : out.error());
            if (out && c.accepted) {
                // Accepting the file is not enough: the pixels must be those of the complete file,
                // so the missing marker may not cost even the last block.
                EXPECT_EQ(out->data, full->data);
            }
            if (!out) {
                EXPECT_EQ(out.error(), "Premature end of JPEG file");
            }
        }
    }
}

TEST(JpegDecoder, ArithmeticCodedFilesCutAnywhereStayErrors) {
    // Its decoder reads past the data as zeros without a word: a missing end marker
    // cannot be told from a cut, so neither is taken for a whole picture.
    const Bytes whole = read_bytes(corpus + "/jpeg-turbo/testimgari.jpg");
    // The complete file must decode first. Otherwise the failures below could come from a library
    // without arithmetic decoding and would say nothing about the cuts.
    ASSERT_TRUE(image::decode_as("jpg", whole).has_value());
    for (std::size_t keep : {whole.size() - 2, whole.size() - 40, whole.size() / 2}) {
        auto out = image::decode_as("jpg", Bytes(whole.begin(), whole.begin() + keep));
        ASSERT_FALSE(out.has_value()) << keep;
        EXPECT_EQ(out.error(), "Premature end of JPEG file");
    }
}

TEST(JpegDecoder, CmykInversionFollowsTheAdobeMarker) {
    // Full cyan ink and nothing else: red gone, green and blue full.
    struct Case {
        const char* what;
        J_COLOR_SPACE stored;
        bool adobe;
    };
    for (const Case c : {Case{"Adobe CMYK", JCS_CMYK, true}, Case{"Adobe YCCK", JCS_YCCK, true},
                         Case{"plain CMYK", JCS_CMYK, false}}) {
        SCOPED_TRACE(c.what);
        // Adobe's files carry the samples inverted, plain ones as ink amounts.
        const std::uint8_t ink[4] = {255, 0, 0, 0};
        Image cmyk = orrisdune::testing::make_image(
            16, 16, image::PixelFormat{4, image::SampleType::U8}, [&](auto, auto, unsigned ch) {
                // For Adobe files the stored samples are 0, 255, 255, 255, for plain ones 255, 0,
                // 0, 0. Both mean full cyan, so a decoder that ignored the marker would get one of
                // the two kinds wrong.
                return static_cast<std::uint8_t>(c.adobe ? 255 - ink[ch] : ink[ch]);
            });
        auto out =
            image::decode_as("jpg", write_jpeg(cmyk, Scans::One, JCS_CMYK, c.stored, c.adobe));
        ASSERT_TRUE(out.has_value()) << out.error();
        // One pixel in the middle is enough, as the picture has a single colour. The margin of 3
        // allows for JPEG loss and for the rounding of the YCCK conversion.
        const std::uint8_t* p = orrisdune::testing::pixel(*out, 8, 8);
        EXPECT_LE(p[0], 3);
        EXPECT_GE(p[1], 252);
        EXPECT_GE(p[2], 252);
    }
}

// A file of `size` bytes that takes no room on disk.
std::string sparse_file(const TempDir& dir, const std::string& name, off_t size) {
    // The file is created empty and then extended by ftruncate, so it reads as zeros. The checks
    // are EXPECT because ASSERT can't be used in a function that returns a value.
    const std::string path = dir.file(name);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

TEST(ReadingFiles, RefusesWhatADecodeMayNotClaimAndOpensBeforeChoosing) {
    TempDir dir;
    // One byte more than the budget, the smallest size that has to be refused. The budget is
    // 536,870,912 bytes, so the message names 536,870,913.
    const auto big = sparse_file(dir, "huge.jpg", image::decode_budget + 1);
    const std::string too_large = "the file of 536870913 bytes is larger than the 536870912 "
                                  "bytes a decode may claim";
    const auto start = std::chrono::steady_clock::now();
    auto photo = process_and_encode(big, text_preset());
    ASSERT_FALSE(photo.has_value());
    EXPECT_EQ(photo.error(), AppError::image_decode_failed(big, too_large));
    const Image base = orrisdune::testing::solid_rgba(8, 8, 0, 0, 0, 255);
    // The same file as a logo must be refused with the same reason, wrapped in the logo's own kind
    // of error.
    auto logo = apply_watermark(base, logo_preset(big));
    ASSERT_FALSE(logo.has_value());
    EXPECT_EQ(logo.error(), AppError::logo_unreadable(big, too_large));
    // Refused by its size, not read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // A file that cannot be opened says why, whatever its name.
    for (const std::string name : {"missing.xyz", "missing", "missing.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        // The three names have an unknown extension, none and a known one. Equal texts show that
        // opening comes before the choice of a decoder; the other way round, missing.xyz would
        // complain about its extension.
        const std::string gone = "No such file or directory (os error 2)";
        EXPECT_EQ(process_and_encode(path, text_preset()).error(),
                  AppError::image_decode_failed(path, gone));
        EXPECT_EQ(apply_watermark(base, logo_preset(path)).error(),
                  AppError::logo_unreadable(path, gone));
    }
    // One that opens but names no decoder keeps its own text.
    const auto odd = dir.write("notes.xyz", {1, 2, 3});
    EXPECT_EQ(process_and_encode(odd, text_preset()).error().detail,
              "no decoder for the extension xyz");
}

// Writes the lowest `bytes` bytes of v at `at`, low byte first: 0x1007 in 2 bytes becomes 07 10.
// The range must already lie inside b, and `bytes` may be 4 at most, since a shift by 32 is
// undefined.
std::uint16_t le(Bytes& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return 0;
}

TEST(IcoDecoder, RleColourRowsLandInTheirPixels) {
    // An icon of one 4 x 2 RLE8 bitmap, palette red, green, blue, white; its mask
    // (after the compressed rows) makes the bottom-right pixel transparent.
    Bytes dib(40 + 16, 0);
    // The fields of the 40-byte bitmap header that matter here, by offset: header size, width,
    // height, planes, bits per pixel, compression and number of palette colours. The rest stay 0.
    le(dib, 0, 40, 4);
    le(dib, 4, 4, 4);
    le(dib, 8, 4, 4); // twice the height: colour and mask
    le(dib, 12, 1, 2);
    le(dib, 14, 8, 2);
    le(dib, 16, 1, 4); // RLE8
    le(dib, 32, 4, 4);
    // Palette entries are stored blue, green, red and a spare byte, so 0, 0, 255, 0 is red. The
    // indexes 0 to 3 are red, green, blue and white.
    const std::uint8_t palette[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    std::copy(palette, palette + 16, dib.begin() + 40);
    // Bottom row: red, green, blue, white as an absolute run; top row: four blue.
    for (std::uint8_t v : {0, 4, 0, 1, 2, 3, 0, 0, 4, 2, 0, 0, 0, 1})
        dib.push_back(v);
    // Mask rows, bottom first, 4 bytes each.
    for (std::uint8_t v : {0x10, 0, 0, 0, 0, 0, 0, 0})
        dib.push_back(v);
    Bytes ico(6 + 16, 0);
    // The icon directory is 6 bytes, with type 1 at offset 2 and the number of images at 4. One
    // 16-byte entry follows, starting with width and height as single bytes.
    le(ico, 2, 1, 2);
    le(ico, 4, 1, 2);
    ico[6] = 4, ico[7] = 2;
    le(ico, 6 + 8, static_cast<std::uint32_t>(dib.size()), 4);
    // Offset of the bitmap in the file: 6 directory bytes plus a 16-byte entry make 22, where the
    // bitmap is appended next.
    le(ico, 6 + 12, 22, 4);
    ico.insert(ico.end(), dib.begin(), dib.end());
    auto out = image::decode_as("ico", ico);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->format, image::rgba8);
    // The output has its top row first, so the second coded row comes first: the pair 4, 2 repeats
    // index 2 four times. The bottom row comes from 0, 4 and the four indexes after it. Mask byte
    // 0x10 has its fourth bit from the left set, which is column 3, so the white pixel keeps its
    // colour and gets alpha 0.
    const Bytes expected = {0,   0, 255, 255, 0, 0,   255, 255, 0, 0, 255, 255, 0,   0,   255, 255,
                            255, 0, 0,   255, 0, 255, 0,   255, 0, 0, 255, 255, 255, 255, 255, 0};
    EXPECT_EQ(Bytes(out->data.begin(), out->data.end()), expected);
}

// A DDS file: the 128-byte header, an optional DX10 header, then `data`.
Bytes dds(std::uint32_t w, std::uint32_t h, std::uint32_t flags, std::uint32_t fourcc,
          std::uint32_t bits, std::array<std::uint32_t, 4> masks, const Bytes& data,
          std::optional<std::uint32_t> dxgi = std::nullopt) {
    // The header and its DX10 extension, then the data; the size is known from the start.
    const std::size_t header = dxgi ? 148 : 128;
    // Starts as zeros, so header fields not written below are 0. The DX10 extension adds 20 bytes,
    // 148 instead of 128, and pushes the pixel data back by as much.
    Bytes b(header + data.size(), 0);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(header));
    b[0] = 'D', b[1] = 'D', b[2] = 'S', b[3] = ' ';
    le(b, 4, 124, 4);
    le(b, 8, 0x1007, 4);
    // Height stands before width in this header. The cases use square pictures, so swapping the
    // two would go unnoticed here.
    le(b, 12, h, 4);
    le(b, 16, w, 4);
    le(b, 76, 32, 4);
    le(b, 80, flags, 4);
    le(b, 84, fourcc, 4);
    le(b, 88, bits, 4);
    // Four masks of 4 bytes from offset 92 on, for red, green, blue and alpha. A mask of 0 means
    // that the channel is absent.
    for (int i = 0; i < 4; ++i)
        le(b, 92 + 4 * i, masks[i], 4);
    if (dxgi) {
        le(b, 128, *dxgi, 4);
        le(b, 132, 3, 4);
    }
    return b;
}

// Packs four characters into the number whose little-endian bytes spell them: "DXT1" gives
// 0x31545844. The step through an unsigned byte keeps a negative char from spreading its sign into
// the higher bits. The string needs at least four characters.
constexpr std::uint32_t cc(const char* s) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

TEST(DdsDecoder, ReadsUncompressedAndBc1ToBc3AndNamesWhatItRefuses) {
    const Image src = orrisdune::testing::pattern_rgba(8, 8, true);
    // Block formats are lossy: their source has one colour per 4 x 4 block, which
    // they keep to within their quantisation.
    const Image flat = orrisdune::testing::make_image(
        8, 8, image::rgba8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
            // Dividing and multiplying by 4 rounds down to the block's corner: x = 6 gives 4. All
            // 16 pixels of a block thus take the colour of its top-left one.
            return orrisdune::testing::pixel(src, x / 4 * 4, y / 4 * 4)[c];
        });
    // DXT1 can store alpha as on or off at most, and pixels it holds as transparent lose their
    // colour, so its source is made opaque first. The other two formats keep the pattern's alpha.
    auto blocks = [&](int flags, bool opaque) {
        Image in = flat;
        if (opaque)
            for (std::size_t i = 3; i < in.data.size(); i += 4)
                in.data[i] = 255;
        // 8 x 8 pixels are four blocks: 32 bytes in DXT1, 64 in DXT3 and DXT5.
        Bytes out(squish::GetStorageRequirements(8, 8, flags));
        squish::CompressImage(in.data.data(), 8, 8, out.data(), flags);
        return out;
    };
    Bytes bgra, rgb, lum;
    for (std::size_t i = 0; i < src.data.size(); i += 4) {
        // The uncompressed files store blue first. Read as a little-endian number, the third byte
        // falls under the mask 0xFF0000, which the cases give for red.
        for (int c : {2, 1, 0, 3})
            bgra.push_back(src.data[i + c]);
        for (int c : {2, 1, 0})
            rgb.push_back(src.data[i + c]);
        // The luminance file holds the red channel alone, which is why its expected picture
        // repeats red in green and blue.
        lum.push_back(src.data[i]);
    }
    struct Case {
        const char* what;
        Bytes file;
        int tolerance; // block formats are lossy
        bool alpha, grey;
    };
    const std::vector<Case> cases = {
        {"BGRA 32", dds(8, 8, 0x41, 0, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, bgra), 0, true,
         false},
        {"BGR 24", dds(8, 8, 0x40, 0, 24, {0xFF0000, 0xFF00, 0xFF, 0}, rgb), 0, false, false},
        {"luminance", dds(8, 8, 0x20000, 0, 8, {0xFF, 0, 0, 0}, lum), 0, false, true},
        {"DX10 RGBA", dds(8, 8, 4, cc("DX10"), 0, {}, Bytes(src.data.begin(), src.data.end()), 28),
         0, true, false},
        {"DXT1", dds(8, 8, 4, cc("DXT1"), 0, {}, blocks(squish::kDxt1, true)), 8, false, false},
        {"DXT3", dds(8, 8, 4, cc("DXT3"), 0, {}, blocks(squish::kDxt3, false)), 8, true, false},
        {"DXT5", dds(8, 8, 4, cc("DXT5"), 0, {}, blocks(squish::kDxt5, false)), 8, true, false},
        {"BC3 in DX10", dds(8, 8, 4, cc("DX10"), 0, {}, blocks(squish::kDxt5, false), 77), 8, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = image::decode_as("dds", c.file);
        ASSERT_TRUE(out.has_value()) << out.error();
        ASSERT_EQ(out->format, image::rgba8);
        ASSERT_EQ(out->width, 8u);
        // The tolerance also tells which source a case was made from: 0 for the full pattern,
        // anything else for the picture with one colour per block.
        Image expected = c.tolerance ? flat : src;
        for (std::size_t i = 0; i < expected.data.size(); i += 4) {
            if (c.grey)
                expected.data[i + 1] = expected.data[i + 2] = expected.data[i];
            // A format without alpha has to come out fully opaque, whatever alpha the source
            // pattern had.
            if (!c.alpha)
                expected.data[i + 3] = 255;
        }
        EXPECT_LE(worst_difference(*out, expected), c.tolerance);
    }
    // The first three files have the full 64 bytes of data, so it is the format that gets them
    // refused. The other two are one byte short: 63 of 64 for the four DXT5 blocks, 255 of the 256
    // bytes that 8 x 8 pixels at 4 bytes need.
    const std::vector<std::pair<Bytes, std::string>> refused = {
        {dds(8, 8, 4, cc("ATI2"), 0, {}, Bytes(64)), "BC5"},
        {dds(8, 8, 4, cc("DX10"), 0, {}, Bytes(64), 98), "BC7"},
        {dds(8, 8, 4, cc("DX10"), 0, {}, Bytes(64), 95), "BC6H"},
        {dds(8, 8, 4, cc("DXT5"), 0, {}, Bytes(63)), "truncated"},
        {dds(8, 8, 0x41, 0, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, Bytes(255)), "truncated"},
    };
    for (const auto& [file, text] : refused) {
        auto out = image::decode_as("dds", file);
        ASSERT_FALSE(out.has_value()) << text;
        EXPECT_NE(out.error().find(text), std::string::npos) << out.error();
        // Searching backwards from position 0 can match at the start alone, so this checks that
        // the message begins with the format's name.
        EXPECT_EQ(out.error().rfind("DDS: ", 0), 0u) << out.error();
    }
    // As a logo.
    TempDir dir;
    // Index 4 is the DXT1 case, so a case inserted before it changes which file is tried here. The
    // extension in capitals also shows that the decoder is found whatever the letter case.
    const auto logo = dir.write("logo.DDS", cases[4].file);
    EXPECT_TRUE(
        apply_watermark(orrisdune::testing::solid_rgba(32, 32, 0, 0, 0, 255), logo_preset(logo)));
}

TEST(Regressions, TinyFilesClaimingHugeOrEmptyPicturesEndPromptlyAndCleanly) {
    unsigned files = 0;
    for (const auto& entry : fs::directory_iterator(corpus + "/regressions")) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        ++files;
        const auto start = std::chrono::steady_clock::now();
        // Decoding alone and the full preparation share the one-second limit, so neither may spend
        // time on pixels that the file merely claims.
        auto decoded = image::decode_file(path);
        auto out = process_and_encode(path, text_preset(2048));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        if (decoded) {
            EXPECT_LE(decoded->data.size(), 4096u); // at most a correct small picture
        }
        // Even a file that decodes to a small picture has to fail as a photo, either while it is
        // decoded or when it is encoded.
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(out.error().kind == ErrorKind::ImageDecodeFailed ||
                    out.error().kind == ErrorKind::ImageEncodeFailed)
            << out.error().detail;
    }
    // Guards against an empty folder, over which the loop would pass without having tried
    // anything.
    EXPECT_GE(files, 4u);
}

TEST(HeaderChecks, DeclaredPixelsAreHeldAgainstTheData) {
    // Fills the file with 0x40 and then clears the 18 header bytes, leaving `data` bytes of
    // pixels. At 24 bits a 3 x 2 picture needs 3 * 2 * 3 = 18 of them, so 17 is the longest file
    // that is still too short.
    auto tga = [](std::uint16_t w, std::uint16_t h, std::uint8_t type, std::size_t data) {
        Bytes b(18 + data, 0x40);
        std::fill_n(b.begin(), 18, std::uint8_t{0});
        b[2] = type;
        le(b, 12, w, 2);
        le(b, 14, h, 2);
        b[16] = 24;
        return b;
    };
    // A pixel takes 4 bytes when stored flat, so 3 x 2 pixels need 24 bytes and 23 must be
    // refused. The size line is passed as text because the format states its dimensions that way.
    auto hdr = [](std::string size_line, std::size_t data) {
        std::string s = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + size_line + "\n";
        Bytes b(s.begin(), s.end());
        b.resize(b.size() + data, 0x80);
        return b;
    };
    // A byte of 0xFD repeats the last pixel 62 times, so two of them fill 62 x 2 = 124 pixels
    // exactly, while a single one falls far short of 10000 x 10000.
    auto qoi = [](std::uint32_t w, std::uint32_t h, std::size_t ops) {
        const std::uint8_t header[] = {'q', 'o', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 4, 0};
        Bytes b(sizeof header + ops, 0xFD); // runs of 62
        std::copy(std::begin(header), std::end(header), b.begin());
        // QOI stores its sizes high byte first, so le() doesn't fit: the shifts run 24, 16, 8, 0.
        for (int i = 0; i < 4; ++i)
            b[4 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i)),
                  b[8 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        // The end marker, seven zeros and a one. It is present in the short file too, so what is
        // missing there is pixel data and not the ending.
        for (std::uint8_t v : {0, 0, 0, 0, 0, 0, 0, 1})
            b.push_back(v);
        return b;
    };
    Bytes bmp_no_width(54, 0);
    // Pixel data would start at 54, after a 14-byte file header and a 40-byte bitmap header.
    // Height, planes and depth are valid; the width at offset 18 is left at 0, so nothing else can
    // be the cause of the result.
    bmp_no_width[0] = 'B', bmp_no_width[1] = 'M', bmp_no_width[10] = 54, bmp_no_width[14] = 40;
    bmp_no_width[22] = 2, bmp_no_width[26] = 1, bmp_no_width[28] = 24;
    struct Case {
        const char* what;
        const char* ext;
        Bytes file;
        std::string error; // empty: decodes
    };
    const std::vector<Case> cases = {
        {"TGA whole", "tga", tga(3, 2, 2, 18), ""},
        {"TGA a byte short", "tga", tga(3, 2, 2, 17), "TGA: truncated pixel data"},
        {"TGA header only", "tga", tga(3079, 3597, 2, 0), "TGA: truncated pixel data"},
        {"TGA cut header", "tga", Bytes(17, 0), "TGA: truncated header"},
        {"TGA RLE too short", "tga", tga(2000, 2000, 10, 100), "TGA: truncated pixel data"},
        {"TGA zero width", "tga", tga(0, 5, 2, 10), std::string(image::no_pixels)},
        {"HDR flat whole", "hdr", hdr("-Y 2 +X 3", 24), ""},
        {"HDR flat short", "hdr", hdr("-Y 2 +X 3", 23), "HDR: truncated pixel data"},
        {"HDR huge, no data", "hdr", hdr("-Y 8000 +X 8000", 16), "HDR: truncated pixel data"},
        {"HDR zero width", "hdr", hdr("-Y 5 +X 0", 16), std::string(image::no_pixels)},
        {"BMP zero width", "bmp", bmp_no_width, std::string(image::no_pixels)},
        {"QOI whole", "qoi", qoi(62, 2, 2), ""},
        {"QOI huge, no data", "qoi", qoi(10000, 10000, 1), "QOI: truncated pixel data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = image::decode_as(c.ext, c.file);
        // The error field selects one of three outcomes, and no_pixels stands for the middle one:
        // success with an empty picture. It has to be singled out before the last branch, which
        // expects a real error.
        if (c.error.empty()) {
            EXPECT_TRUE(out.has_value()) << out.error();
        } else if (c.error == image::no_pixels) {
            // Refused after the header: handed back without pixels.
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->width * out->height, 0u);
            EXPECT_TRUE(out->data.empty());
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST(HeaderChecks, EmptyPicturesFailAsPhotosAndAreEmptyAsLogos) {
    TempDir dir;
    // A farbfeld header: 8 bytes of signature, then width 0 and height 3, high byte first. One
    // zero side is enough to make the picture empty.
    const Bytes ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 0, 0, 0, 0, 3};
    for (const auto& [name, bytes] :
         {std::pair{"e.ff", ff},
          {"e.hdr", read_bytes(corpus + "/regressions/hdr-zero-width.hdr")}}) {
        const auto path = dir.write(name, bytes);
        auto out = process_and_encode(path, text_preset());
        ASSERT_FALSE(out.has_value());
        // decode_as hands a zero-width HDR back without an error, as the previous test shows, yet
        // as a photo it must end as a failed decode.
        EXPECT_EQ(out.error().kind, ErrorKind::ImageDecodeFailed);
    }
    const auto logo = dir.write("e.ff", ff);
    EXPECT_EQ(apply_watermark(orrisdune::testing::solid_rgba(8, 8, 0, 0, 0, 255), logo_preset(logo))
                  .error(),
              AppError::logo_empty(logo));
}

TEST(Budget, RleBitmapsMayNotDeclareMoreThanTheirDataPaints) {
    // 4 x 16,777,214 pixels declared by a 75-byte file.
    const Bytes tiny = read_bytes(corpus + "/regressions/bmp-rle8-4x16777214.bmp");
    // The budget alone would let this through: 67,108,856 pixels at 4 bytes are 268,435,424 bytes,
    // about half of what a decode may claim. The refusal has to come from comparing the declared
    // size with the data.
    auto out = image::decode_as("bmp", tiny);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "BMP: RLE data too short for the declared picture");
}

TEST(Budget, ScalingCountsItsWeightTablesBeforeAllocatingThem) {
    // A 1 x 20,000,000 strip: its vertical weight tables to 2048 rows would take some
    // 700 MB, far more than the strip itself.
    Image strip;
    strip.width = 1;
    strip.height = 20'000'000;
    strip.format = image::PixelFormat{1, image::SampleType::U8};
    strip.data.resize(strip.height, 0x80);
    // The width stays at 1, so the cost lies in the vertical direction. The strip itself is just
    // 20 MB, which is why a check of the pixels alone would not catch it.
    auto scaled = image::resize_lanczos3(strip, 1, 2048);
    ASSERT_FALSE(scaled.has_value());
    EXPECT_NE(scaled.error().find("scaling needs"), std::string::npos) << scaled.error();
    // The estimate can be asked for without building a resizer, so the refusal needs no large
    // allocation first.
    EXPECT_GT(image::StreamingResize::cost(strip, 1, 2048), image::decode_budget);
    // Through a preparation: a PGM of that strip.
    TempDir dir;
    const std::string head = "P5 1 20000000 255\n";
    Bytes pgm(head.begin(), head.end());
    pgm.resize(pgm.size() + strip.height, 0x80);
    const auto path = dir.write("strip.pgm", pgm);
    // The same refusal has to come through the whole preparation, reported as a failed decode and
    // with the resizer's reason still in the detail.
    auto prepared = process_and_encode(path, text_preset(2048));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind, ErrorKind::ImageDecodeFailed);
    EXPECT_NE(prepared.error().detail.find("scaling needs"), std::string::npos);
    // Kept at full size, a grey picture of 121 MB would need a 484 MB RGBA copy
    // for its watermark: together more than a preparation may claim.
    const std::string grey_head = "P5 11000 11000 255\n";
    Bytes grey(grey_head.begin(), grey_head.end());
    grey.resize(grey.size() + 11000ull * 11000, 0x80);
    // With a limit of 0 nothing is scaled, so the resizer's check can't step in. 121,000,000 and
    // 484,000,000 bytes would each fit alone but make 605,000,000 together, over the budget of
    // 536,870,912.
    auto unscaled = process_and_encode(dir.write("grey.pgm", grey), text_preset(0));
    ASSERT_FALSE(unscaled.has_value());
    EXPECT_NE(unscaled.error().detail.find("watermarking needs"), std::string::npos)
        << unscaled.error().detail;
    // What fits is unchanged: a small shrink still works.
    EXPECT_TRUE(image::resize_lanczos3(orrisdune::testing::pattern_rgba(300, 200), 150, 100));
}

// The file is held whole while its picture is decoded: the two together, not each
// alone, must fit in what a preparation may claim. A grey PGM of 3000 x 3000 (9 MB
// of pixels) carries zeros after its pixels up to the size of each case (a sparse
// file). A logo is decoded outside any preparation and is not affected.
TEST(Budget, TheFileCountsBesideItsPicture) {
    TempDir dir;
    const std::string head = "P5 3000 3000 255\n";
    const std::uint64_t pixels = 3000ull * 3000;
    struct Case {
        const char* what;
        std::uint64_t size;
        bool fits;
    };
    // The picture needs 9,000,000 bytes. A file 16 MiB under the budget leaves 16,777,216 beside
    // it, which is enough; one 8 MiB under leaves 8,388,608, which is not.
    const Case cases[] = {
        {"the picture alone", head.size() + pixels, true},
        {"a large file and its picture within the budget", image::decode_budget - (16 << 20), true},
        {"together past the budget", image::decode_budget - (8 << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reuses this path, so opening must truncate: the smaller or larger size is then
        // set afresh, and the bytes after the header read as zeros.
        const std::string path = dir.file("grey.pgm");
        {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
            ::close(fd);
        }
        auto out = prepare_picture(path, text_preset(2048), DecodeScaling::Off);
        if (c.fits) {
            EXPECT_TRUE(out.has_value()) << out.error().detail;
            continue;
        }
        ASSERT_FALSE(out.has_value());
        // The whole message is compared, so both numbers have to be right: 9,000,000 bytes needed
        // and 8,388,608 left once the file's own size is taken off the budget.
        EXPECT_EQ(out.error(),
                  AppError::image_decode_failed(
                      path, fmt::format("image of 3000 x 3000 pixels needs {} bytes, more than the "
                                        "{} bytes left beside the file it is decoded from",
                                        pixels, image::decode_budget - c.size)));
        const Image base = orrisdune::testing::solid_rgba(8, 8, 0, 0, 0, 255);
        EXPECT_TRUE(apply_watermark(base, logo_preset(path)).has_value());
    }
}

} // namespace
} // namespace orrisdune
