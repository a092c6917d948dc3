// The colour photo decoded on the helper threads against libjpeg decoding it alone:
// the same rows, byte for byte, and the same outcome for files libjpeg has to
// recover from.
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/jpeg_rows.hpp"
#include "image/resize.hpp"

#include "helpers.hpp"
#include "libjpeg_writer.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <jpeglib.h>

namespace orrisdune {
namespace {

namespace fs = std::filesystem;
using image::Image;
using orrisdune::testing::Bytes;
using orrisdune::testing::corpus_files;
using orrisdune::testing::read_bytes;

// How a test JPEG is written: luma sampling against chroma 1x1 (or the chroma
// factors given), restart markers, scans, tables.
struct JpegShape {
    std::uint32_t width, height;
    int luma_h = 2, luma_v = 2;
    int chroma_h = 1, chroma_v = 1;
    unsigned restart_rows = 0;
    bool progressive = false;
    J_COLOR_SPACE stored = JCS_YCbCr;
    unsigned restart_mcus = 0;
    bool optimized = false; // Huffman tables made for the picture, with long codes
    int quality = 90;
};

// Noise over gradients in all three channels, so that chroma changes from sample to
// sample and every edge rule of the upsampling shows.
Bytes shaped_jpeg(const JpegShape& shape) {
    std::minstd_rand noise(shape.width * 7919 + shape.height);
    const Image px = testing::make_image(
        shape.width, shape.height, image::rgb8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
            return static_cast<std::uint8_t>(x * (3 + c) + y * (5 - c) + noise() % 96);
        });
    return testing::libjpeg_write(px.data.data(), px.width, px.height, 3, JCS_RGB,
                                  [&](jpeg_compress_struct& cinfo) {
                                      jpeg_set_colorspace(&cinfo, shape.stored);
                                      jpeg_set_quality(&cinfo, shape.quality, TRUE);
                                      cinfo.comp_info[0].h_samp_factor = shape.luma_h;
                                      cinfo.comp_info[0].v_samp_factor = shape.luma_v;
                                      for (int c = 1; c < 3; ++c) {
                                          cinfo.comp_info[c].h_samp_factor = shape.chroma_h;
                                          cinfo.comp_info[c].v_samp_factor = shape.chroma_v;
                                      }
                                      cinfo.restart_in_rows = static_cast<int>(shape.restart_rows);
                                      cinfo.restart_interval = shape.restart_mcus;
                                      cinfo.optimize_coding = shape.optimized;
                                      if (shape.progressive)
                                          jpeg_simple_progression(&cinfo);
                                  });
}

// libjpeg on its own: RGB rows from jpeg_read_scanlines with every default but
// the scale (in eighths), and whether the decoder under test would decode this
// file on its helpers.
struct PlainJpeg {
    Image picture;
    bool on_helpers = false;
};

PlainJpeg plain_jpeg(const Bytes& bytes, unsigned eighths = 8) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = eighths;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    PlainJpeg out;
    out.on_helpers = image::JpegRows::suits(cinfo);
    jpeg_start_decompress(&cinfo);
    out.picture.width = cinfo.output_width;
    out.picture.height = cinfo.output_height;
    out.picture.format = image::rgb8;
    out.picture.data.resize(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.picture.row(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// Takes the rows into a whole picture of its own, letting the decoder ask for
// places up to `ahead` rows beyond the final ones, and checking that it keeps to
// that, asks in order and never takes a final row back. It counts the places
// asked for ahead of the final rows, which only the helpers' decode does, and
// those asked for one by one, as libjpeg's rows are.
struct AheadSink final : image::RowSink {
    explicit AheadSink(std::uint32_t ahead, unsigned eighths = 8)
        : ahead(ahead)
        , eighths(eighths) {}
    std::uint32_t ahead;
    unsigned eighths; // the scale it asks the decoder for, at the least
    Image picture;
    std::uint32_t next = 0;
    std::uint32_t final_rows = 0;
    std::uint32_t asked_ahead = 0;
    std::uint32_t asked_alone = 0;
    bool abandoned = false;
    bool take_rows(const Image& header) override {
        picture = header;
        picture.data.resize(header.stride() * header.height);
        return true;
    }
    image::Size smallest_useful(image::Size declared) override {
        return image::jpeg_scaled_size(declared, eighths);
    }
    std::uint8_t* row(std::uint32_t y) override {
        ++asked_alone;
        return place(y, y);
    }
    std::uint32_t rows_ahead() override { return ahead; }
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final) override {
        asked_ahead += y > final;
        return place(y, final);
    }
    std::uint8_t* place(std::uint32_t y, std::uint32_t final) {
        EXPECT_EQ(y, next) << "rows out of order";
        EXPECT_GE(final, final_rows) << "final rows went down";
        EXPECT_LE(final, y);
        EXPECT_LT(y, final + ahead) << "a place asked for too far ahead";
        next = y + 1;
        final_rows = final;
        return picture.row(y);
    }
    void rows_ready(const Image&, std::uint32_t) override { ADD_FAILURE() << "kept a picture"; }
    void abandon() override { abandoned = true; }
};

// The ring-of-rows resize taking rows ahead of the final ones, as a preparation does.
struct AheadRingSink final : image::RowSink {
    std::optional<image::StreamingResize> resize;
    std::uint32_t width, height;
    unsigned eighths;
    AheadRingSink(std::uint32_t width, std::uint32_t height, unsigned eighths = 8)
        : width(width)
        , height(height)
        , eighths(eighths) {}
    image::Size smallest_useful(image::Size declared) override {
        return image::jpeg_scaled_size(declared, eighths);
    }
    bool take_rows(const Image& header) override {
        resize.emplace(image::Size{header.width, header.height}, header.format, width, height);
        return true;
    }
    std::uint8_t* row(std::uint32_t y) override { return resize->row(y); }
    std::uint32_t rows_ahead() override { return resize->rows_ahead(); }
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final) override {
        return resize->row_ahead(y, final);
    }
    void rows_ready(const Image&, std::uint32_t) override { ADD_FAILURE() << "kept a picture"; }
    void abandon() override { resize.reset(); }
};

// The decode on the helpers, on machines with too few of them to use it otherwise,
// the scan read once (by the calling thread, as with few helpers) or twice (the
// second time on several threads, as with many).
using Reading = image::JpegRows::Reading;
constexpr Reading both_readings[] = {Reading::Once, Reading::Twice};

struct OnAnyMachine {
    explicit OnAnyMachine(Reading reading) {
        image::JpegRows::need_helpers(0);
        image::JpegRows::choose_reading(reading);
    }
    ~OnAnyMachine() {
        image::JpegRows::need_helpers(1);
        image::JpegRows::choose_reading(Reading::Fastest);
    }
};

std::string name_of(Reading reading) {
    return reading == Reading::Once ? "the scan read once" : "the scan read twice";
}

// The rows a decode with this much room ahead asks for before its rows are final:
// an iMCU row of output rows and two, half as many at half size.
std::uint32_t least_room(const JpegShape& shape, unsigned eighths = 8) {
    return static_cast<std::uint32_t>(shape.luma_v * (eighths == 4 ? 4 : 8) + 2);
}

// The scale a sink asking for `eighths` gets: the smallest whose size covers what
// it asks for (tiny pictures are as large at an eighth).
unsigned decoded_eighths(image::Size size, unsigned eighths) {
    const image::Size wanted = image::jpeg_scaled_size(size, eighths);
    for (unsigned m = 1;; ++m) {
        const image::Size got = image::jpeg_scaled_size(size, m);
        if (got.width >= wanted.width && got.height >= wanted.height)
            return m;
    }
}

TEST(JpegRows, ColourPhotosDecodeOnTheHelpersToLibjpegsOwnRows) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        struct Case {
            const char* name;
            JpegShape shape;
            bool on_helpers;
        };
        const Case cases[] = {
            {"4:2:0", {301, 203}, true},
            {"4:2:2", {301, 203, 2, 1}, true},
            {"4:4:4", {301, 203, 1, 1}, true},
            {"4:2:0 one pixel", {1, 1}, true},
            {"4:2:0 17x9", {17, 9}, true},
            {"4:2:2 17x9", {17, 9, 2, 1}, true},
            {"4:4:4 17x9", {17, 9, 1, 1}, true},
            {"4:2:0 4001x3", {4001, 3}, true},
            {"4:2:2 4001x3", {4001, 3, 2, 1}, true},
            {"4:2:0 one column", {1, 77}, true},
            // Two and three pixels across: chroma one or two samples wide, which libjpeg
            // repeats instead of filtering, and the narrowest it filters.
            {"4:2:0 3 wide", {3, 40}, true},
            {"4:2:0 4 wide", {4, 40}, true},
            {"4:2:0 6 wide", {6, 33}, true},
            {"4:2:2 3 wide", {3, 21, 2, 1}, true},
            {"4:2:2 6 wide", {6, 21, 2, 1}, true},
            // Exactly one iMCU row, and one row into the next.
            {"4:2:0 16 high", {40, 16}, true},
            {"4:2:0 17 high", {40, 17}, true},
            {"4:2:0 restart markers", {333, 250, 2, 2, 1, 1, 1}, true},
            {"4:2:2 restart markers", {333, 250, 2, 1, 1, 1, 2}, true},
            {"4:4:4 a restart marker after every MCU",
             {97, 61, 1, 1, 1, 1, 0, false, JCS_YCbCr, 1},
             true},
            {"4:2:0 restart markers within MCU rows",
             {333, 250, 2, 2, 1, 1, 0, false, JCS_YCbCr, 7},
             true},
            // Tables of its own, with codes longer than the decoder's lookahead, and
            // the largest coefficients a quality of 100 keeps.
            {"4:2:0 optimized tables, quality 100",
             {333, 250, 2, 2, 1, 1, 0, false, JCS_YCbCr, 0, true, 100},
             true},
            {"4:2:2 optimized tables, quality 40",
             {333, 250, 2, 1, 1, 1, 0, false, JCS_YCbCr, 0, true, 40},
             true},
            // Left to libjpeg: several scans, 4:1:1, 4:4:0, chroma not 1x1, RGB stored
            // as such.
            {"4:2:0 progressive", {333, 250, 2, 2, 1, 1, 0, true}, false},
            {"4:1:1", {301, 203, 4, 1}, false},
            {"4:4:0", {301, 203, 1, 2}, false},
            {"chroma 2x1 under luma 2x1", {64, 48, 2, 1, 2, 1}, false},
            {"RGB stored", {64, 48, 1, 1, 1, 1, 0, false, JCS_RGB}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = shaped_jpeg(c.shape);
            const PlainJpeg plain = plain_jpeg(bytes);
            EXPECT_EQ(plain.on_helpers, c.on_helpers);
            auto whole = image::decode_jpeg(bytes);
            ASSERT_TRUE(whole.has_value()) << whole.error();
            EXPECT_EQ(whole->width, c.shape.width);
            EXPECT_EQ(whole->height, c.shape.height);
            EXPECT_TRUE(whole->data == plain.picture.data);
            // Rows handed over with as little room ahead as the decoder accepts, with
            // plenty, and with too little, which leaves the rows to libjpeg one by one.
            const std::uint32_t least = least_room(c.shape);
            for (const std::uint32_t ahead : {least, 200u, least - 1}) {
                SCOPED_TRACE(ahead);
                AheadSink sink(ahead);
                auto header = image::decode_jpeg(bytes, &sink);
                ASSERT_TRUE(header.has_value()) << header.error();
                EXPECT_EQ(sink.next, c.shape.height);
                EXPECT_FALSE(sink.abandoned);
                EXPECT_TRUE(sink.picture.data == plain.picture.data);
                // A sink may take a picture scaled while decoding, which only libjpeg
                // does: a single pixel is decoded at an eighth of its size.
                const bool scaled = c.shape.width == 1 && c.shape.height == 1;
                const bool helpers = c.on_helpers && ahead >= least && !scaled;
                EXPECT_EQ(sink.asked_alone == 0, helpers);
            }
        }
    }
}

// At half size libjpeg gives chroma the full transform where the sampling lets it
// instead of upsampling it (4:2:0), else a 4x4 transform and its upsampling
// (4:2:2); other scales stay libjpeg's own.
TEST(JpegRows, HalfSizeDecodesOnTheHelpersToLibjpegsOwnRows) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        struct Case {
            const char* name;
            JpegShape shape;
            unsigned eighths;
            bool on_helpers;
        };
        const Case cases[] = {
            {"4:2:0", {301, 203}, 4, true},
            {"4:2:2", {301, 203, 2, 1}, 4, true},
            {"4:4:4", {301, 203, 1, 1}, 4, true},
            // The smallest pictures are as large at an eighth, which libjpeg decodes.
            {"4:2:0 one pixel", {1, 1}, 4, false},
            {"4:4:4 two pixels", {2, 2, 1, 1}, 4, false},
            {"4:2:0 17x9", {17, 9}, 4, true},
            {"4:2:2 17x9", {17, 9, 2, 1}, 4, true},
            {"4:4:4 17x9", {17, 9, 1, 1}, 4, true},
            {"4:2:0 4001x3", {4001, 3}, 4, true},
            {"4:2:2 4001x3", {4001, 3, 2, 1}, 4, true},
            {"4:4:4 4001x3", {4001, 3, 1, 1}, 4, true},
            {"4:2:0 one column", {1, 77}, 4, true},
            {"4:2:2 one column", {1, 77, 2, 1}, 4, true},
            // Halved chroma rows of one to three samples, which libjpeg repeats below
            // three and filters from three.
            {"4:2:0 3 wide", {3, 40}, 4, true},
            {"4:2:2 3 wide", {3, 21, 2, 1}, 4, true},
            {"4:2:2 7 wide", {7, 21, 2, 1}, 4, true},
            {"4:2:2 10 wide", {10, 21, 2, 1}, 4, true},
            {"4:2:2 12 wide", {12, 21, 2, 1}, 4, true},
            {"4:2:0 16 high", {40, 16}, 4, true},
            {"4:2:0 17 high", {40, 17}, 4, true},
            {"4:2:0 restart markers", {333, 250, 2, 2, 1, 1, 1}, 4, true},
            {"4:2:2 restart markers within MCU rows",
             {333, 250, 2, 1, 1, 1, 0, false, JCS_YCbCr, 7},
             4,
             true},
            {"4:2:0 optimized tables, quality 100",
             {333, 250, 2, 2, 1, 1, 0, false, JCS_YCbCr, 0, true, 100},
             4,
             true},
            {"4:4:4 optimized tables, quality 40",
             {333, 250, 1, 1, 1, 1, 0, false, JCS_YCbCr, 0, true, 40},
             4,
             true},
            // Other scales, and layouts refused at full size, are libjpeg's.
            {"4:2:0 at a quarter", {301, 203}, 2, false},
            {"4:2:0 at an eighth", {301, 203}, 1, false},
            {"4:2:0 at 3/8", {301, 203}, 3, false},
            {"4:2:2 at 3/8", {301, 203, 2, 1}, 3, false},
            {"4:4:4 at 5/8", {301, 203, 1, 1}, 5, false},
            {"4:4:4 at a quarter", {301, 203, 1, 1}, 2, false},
            {"4:2:0 progressive at half", {333, 250, 2, 2, 1, 1, 0, true}, 4, false},
            {"4:1:1 at half", {301, 203, 4, 1}, 4, false},
            {"4:4:0 at half", {301, 203, 1, 2}, 4, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes bytes = shaped_jpeg(c.shape);
            const unsigned eighths = decoded_eighths({c.shape.width, c.shape.height}, c.eighths);
            const PlainJpeg plain = plain_jpeg(bytes, eighths);
            EXPECT_EQ(plain.on_helpers, c.on_helpers);
            const std::uint32_t least = least_room(c.shape, eighths);
            for (const std::uint32_t ahead : {least, 200u, least - 1}) {
                SCOPED_TRACE(ahead);
                AheadSink sink(ahead, c.eighths);
                auto header = image::decode_jpeg(bytes, &sink);
                ASSERT_TRUE(header.has_value()) << header.error();
                EXPECT_EQ(sink.picture.width, plain.picture.width);
                EXPECT_EQ(sink.next, plain.picture.height);
                EXPECT_FALSE(sink.abandoned);
                EXPECT_TRUE(sink.picture.data == plain.picture.data);
                EXPECT_EQ(sink.asked_alone == 0, c.on_helpers && ahead >= least);
            }
        }
    }
}

TEST(JpegRows, RowsDecodedAheadFeedTheRingResizeAsTheWholePictureDoes) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        // Tall enough for the rings of samples and of rows to go round many times, with
        // both ratios of rows.
        for (const JpegShape shape :
             {JpegShape{613, 1501}, JpegShape{613, 1501, 2, 1}, JpegShape{640, 900, 1, 1}}) {
            SCOPED_TRACE(::testing::Message() << shape.luma_h << "x" << shape.luma_v);
            const Bytes bytes = shaped_jpeg(shape);
            const PlainJpeg plain = plain_jpeg(bytes);
            ASSERT_TRUE(plain.on_helpers);
            for (const std::uint32_t height : {shape.height / 3, shape.height - 5}) {
                AheadRingSink sink(shape.width / 2, height);
                auto header = image::decode_jpeg(bytes, &sink);
                ASSERT_TRUE(header.has_value()) << header.error();
                ASSERT_TRUE(sink.resize);
                auto got = sink.resize->finish();
                ASSERT_TRUE(got.has_value());
                auto expected = image::resize_lanczos3(plain.picture, shape.width / 2, height);
                ASSERT_TRUE(expected.has_value());
                EXPECT_TRUE(got->data == expected->data) << height;
            }
        }
    }
}

// A preparation's decode: the ring resize asks for a picture at least as large as
// its output, which libjpeg then decodes at half size; the rows decoded on the
// helpers feed it as libjpeg's own rows do.
TEST(JpegRows, HalfSizeRowsFeedTheRingResizeAsLibjpegsOwnRows) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        for (const JpegShape shape :
             {JpegShape{1229, 1501}, JpegShape{1229, 1501, 2, 1}, JpegShape{1280, 901, 1, 1}}) {
            SCOPED_TRACE(::testing::Message() << shape.luma_h << "x" << shape.luma_v);
            const Bytes bytes = shaped_jpeg(shape);
            const PlainJpeg half = plain_jpeg(bytes, 4);
            ASSERT_TRUE(half.on_helpers);
            for (const std::uint32_t height : {half.picture.height / 3, half.picture.height - 5}) {
                const std::uint32_t width = half.picture.width * height / half.picture.height;
                AheadRingSink sink(width, height, 4);
                auto header = image::decode_jpeg(bytes, &sink);
                ASSERT_TRUE(header.has_value()) << header.error();
                ASSERT_TRUE(sink.resize);
                auto got = sink.resize->finish();
                ASSERT_TRUE(got.has_value());
                auto expected = image::resize_lanczos3(half.picture, width, height);
                ASSERT_TRUE(expected.has_value());
                EXPECT_TRUE(got->data == expected->data) << height;
            }
        }
    }
}

// The byte offsets of the markers of a kind (0xD0 for any restart marker) in the
// scan's coded data: after the start-of-scan header, before the end of the file.
std::vector<std::size_t> markers_in_scan(const Bytes& bytes, std::uint8_t kind) {
    std::vector<std::size_t> at;
    std::size_t i = 2;
    while (i + 1 < bytes.size() && !(bytes[i] == 0xFF && bytes[i + 1] == 0xDA))
        ++i;
    for (; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF &&
            (kind == 0xD0 ? (bytes[i + 1] & 0xF8) == 0xD0 : bytes[i + 1] == kind))
            at.push_back(i);
    return at;
}

Bytes inserted(Bytes bytes, std::size_t at, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), more);
    return bytes;
}

// A file whose coefficients are set one by one, written with libjpeg's own
// transcoding: one block with a coefficient that no photo has.
Bytes jpeg_with_coefficient(int value, int quant) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 64;
    cinfo.image_height = 32;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    unsigned table[64];
    std::fill(std::begin(table), std::end(table), static_cast<unsigned>(quant));
    for (int t = 0; t < 2; ++t)
        jpeg_add_quant_table(&cinfo, t, table, 100, TRUE);
    jvirt_barray_ptr arrays[3];
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
        arrays[c] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      JPOOL_IMAGE, TRUE, 8, 4, 1);
    }
    jpeg_write_coefficients(&cinfo, arrays);
    for (int c = 0; c < 3; ++c) {
        for (JDIMENSION row = 0; row < 4; ++row) {
            JBLOCKARRAY blocks = (*cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], row, 1, TRUE);
            for (JDIMENSION b = 0; b < 8; ++b)
                std::fill(std::begin(blocks[0][b]), std::end(blocks[0][b]), JCOEF{0});
            if (c == 0 && row == 2)
                blocks[0][3][9] = static_cast<JCOEF>(value);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

TEST(JpegRows, FilesLibjpegRecoversFromDecodeAsLibjpegAloneDecodesThem) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        const JpegShape shape{333, 250, 2, 2, 1, 1, 1};
        const Bytes good = shaped_jpeg(shape);
        const auto restarts = markers_in_scan(good, 0xD0);
        ASSERT_GT(restarts.size(), 8u);
        const std::size_t middle = (restarts[4] + restarts[5]) / 2;
        struct Case {
            const char* what;
            Bytes bytes;
        };
        Bytes renumbered = good;
        renumbered[restarts[6] + 1] ^= 0x03;
        Bytes bad_code = good;
        // Sixteen one bits in a row: no code of the standard tables.
        for (std::size_t i = 0; i < 4; ++i)
            bad_code[middle + i] = i % 2 ? 0x00 : 0xFF;
        const Case cases[] = {
            {"a code the table lacks", bad_code},
            {"a restart marker out of turn", renumbered},
            {"a byte of junk before a restart marker", inserted(good, restarts[3], {0x5A})},
            {"a comment between the scan and the end",
             inserted(good, good.size() - 2, {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'})},
            {"a second scan", inserted(good, good.size() - 2, {0xFF, 0xDA, 0x00, 0x02})},
            {"fill bytes before the end marker", inserted(good, good.size() - 2, {0xFF, 0xFF})},
            {"a coefficient past the IDCT's exact range", jpeg_with_coefficient(1000, 40)},
            {"a large coefficient within it", jpeg_with_coefficient(400, 40)},
        };
        // At full size and at half.
        for (const unsigned eighths : {8u, 4u}) {
            SCOPED_TRACE(eighths);
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                AheadSink alone(least_room(shape, eighths) - 1, eighths);
                auto expected = image::decode_jpeg(c.bytes, &alone);
                AheadSink helped(200, eighths);
                auto got = image::decode_jpeg(c.bytes, &helped);
                ASSERT_EQ(got.has_value(), expected.has_value());
                if (!expected) {
                    EXPECT_EQ(got.error(), expected.error());
                    continue;
                }
                EXPECT_TRUE(helped.picture.data == alone.picture.data);
                if (eighths == 8) {
                    auto whole = image::decode_jpeg(c.bytes);
                    ASSERT_TRUE(whole.has_value());
                    EXPECT_TRUE(whole->data == alone.picture.data);
                }
            }
            // The decode on the helpers really stops where libjpeg must take over, and
            // keeps the rows before: a code the table lacks half way down.
            AheadSink helped(200, eighths);
            ASSERT_TRUE(image::decode_jpeg(bad_code, &helped).has_value());
            EXPECT_GT(helped.asked_ahead, 0u);
            EXPECT_GT(helped.asked_alone, 0u);
            EXPECT_LT(helped.asked_alone, helped.picture.height);
            // And does not where nothing is wrong: the fill bytes, the large coefficient.
            for (const Bytes& fine :
                 {inserted(good, good.size() - 2, {0xFF, 0xFF}), jpeg_with_coefficient(400, 40)}) {
                AheadSink sink(200, eighths);
                ASSERT_TRUE(image::decode_jpeg(fine, &sink).has_value());
                EXPECT_EQ(sink.asked_alone, 0u);
            }
        }
    }
}

TEST(JpegRows, AScanReadInPartsJoinsUpAsTheReadingFromTheStart) {
    const OnAnyMachine helpers(Reading::Twice);
    // Megabytes of coded data: the scan is read in parts on several threads, which
    // must join up wherever they started. In a picture a few MCUs wide, the rows
    // start where a part's reading falls back into step, among the MCUs the join
    // reads on its way.
    for (const JpegShape shape :
         {JpegShape{2400, 1500, 2, 2, 1, 1, 0, false, JCS_YCbCr, 0, false, 98},
          JpegShape{1500, 1100, 1, 1, 1, 1, 0, false, JCS_YCbCr, 0, true, 100},
          JpegShape{24, 60000, 1, 1, 1, 1, 0, false, JCS_YCbCr, 0, false, 100}}) {
        SCOPED_TRACE(::testing::Message() << shape.luma_h << "x" << shape.luma_v);
        const Bytes bytes = shaped_jpeg(shape);
        ASSERT_GT(bytes.size(), 2u << 20);
        const PlainJpeg plain = plain_jpeg(bytes);
        AheadSink sink(400);
        ASSERT_TRUE(image::decode_jpeg(bytes, &sink).has_value());
        EXPECT_TRUE(sink.picture.data == plain.picture.data);
        EXPECT_EQ(sink.asked_alone, 0u);
        // The same reading feeds a decode at half size.
        AheadSink half(400, 4);
        ASSERT_TRUE(image::decode_jpeg(bytes, &half).has_value());
        EXPECT_TRUE(half.picture.data == plain_jpeg(bytes, 4).picture.data);
        EXPECT_EQ(half.asked_alone, 0u);
        // Sixteen one bits three quarters of the way in: a code the standard tables
        // lack, where the parts do not join and the reading from the start stops for
        // libjpeg. (Tables made for the picture may read them as a code with its
        // extra bits: libjpeg then decodes on without a word, and so do the helpers.)
        Bytes damaged = bytes;
        for (std::size_t i = 0; i < 4; ++i)
            damaged[damaged.size() / 4 * 3 + i] = i % 2 ? 0x00 : 0xFF;
        AheadSink alone(least_room(shape) - 1);
        ASSERT_TRUE(image::decode_jpeg(damaged, &alone).has_value());
        AheadSink helped(400);
        ASSERT_TRUE(image::decode_jpeg(damaged, &helped).has_value());
        EXPECT_TRUE(helped.picture.data == alone.picture.data);
        if (!shape.optimized) {
            EXPECT_GT(helped.asked_alone, 0u);
            EXPECT_LT(helped.asked_alone, shape.height / 2);
        }
        // Its second half nothing but 0xFF up to the end marker: parts with no byte
        // to start from, and libjpeg's grey for the rows it finds no data for.
        Bytes filled = bytes;
        std::fill(filled.begin() + static_cast<std::ptrdiff_t>(filled.size() / 2), filled.end() - 2,
                  std::uint8_t{0xFF});
        AheadSink filled_alone(least_room(shape) - 1);
        auto expected = image::decode_jpeg(filled, &filled_alone);
        AheadSink filled_helped(400);
        auto got = image::decode_jpeg(filled, &filled_helped);
        ASSERT_EQ(got.has_value(), expected.has_value());
        EXPECT_TRUE(filled_helped.picture.data == filled_alone.picture.data);
    }
}

TEST(JpegRows, PhotosDecodedSideBySideShareTheHelpersToLibjpegsOwnRows) {
    // A publishing run decodes the next photos while one uploads: each decode reads
    // its scan in parts for its share of the helpers, or once where the share is too
    // small for a second reading to pay. Asked to read twice, four decodes on two
    // processors have no helper each to read parts for, and read row by row.
    const Bytes bytes = shaped_jpeg({2400, 1500, 2, 2, 1, 1, 0, false, JCS_YCbCr, 0, false, 98});
    ASSERT_GT(bytes.size(), 2u << 20);
    const Image whole = plain_jpeg(bytes).picture;
    const Image half = plain_jpeg(bytes, 4).picture;
    for (const Reading reading : {Reading::Fastest, Reading::Twice}) {
        SCOPED_TRACE(reading == Reading::Fastest ? "the fastest reading" : name_of(reading));
        const OnAnyMachine helpers(reading);
        constexpr int side_by_side = 4;
        std::vector<std::unique_ptr<AheadSink>> sinks;
        for (int i = 0; i < side_by_side; ++i)
            sinks.push_back(std::make_unique<AheadSink>(400, i % 2 ? 4 : 8));
        bool decoded[side_by_side] = {};
        {
            std::vector<std::jthread> decodes;
            for (int i = 0; i < side_by_side; ++i)
                decodes.emplace_back(
                    [&, i] { decoded[i] = image::decode_jpeg(bytes, sinks[i].get()).has_value(); });
        }
        for (int i = 0; i < side_by_side; ++i) {
            SCOPED_TRACE(i % 2 ? "half size" : "full size");
            EXPECT_TRUE(decoded[i]);
            EXPECT_TRUE(sinks[i]->picture.data == (i % 2 ? half : whole).data);
            EXPECT_EQ(sinks[i]->asked_alone, 0u);
        }
    }
}

// The components of a file whose header this build of libjpeg reads, else 0.
int components_if_readable(const Bytes& bytes) {
    struct Jump {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } err;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1);
    };
    jpeg_create_decompress(&cinfo);
    int components = 0;
    if (!setjmp(err.jump)) {
        jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
        jpeg_read_header(&cinfo, TRUE);
        components = cinfo.num_components;
    }
    jpeg_destroy_decompress(&cinfo);
    return components;
}

TEST(JpegRows, EveryColourJpegOfTheCorpusDecodesToLibjpegsOwnRows) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        unsigned compared = 0, compared_half = 0;
        for (const char* extension : {"jpg", "jpeg"})
            for (const auto& path : corpus_files(extension)) {
                SCOPED_TRACE(path);
                const Bytes bytes = read_bytes(path);
                // 12-bit files are refused by this build of libjpeg (the decoder says so too).
                if (components_if_readable(bytes) != 3)
                    continue;
                const PlainJpeg plain = plain_jpeg(bytes);
                auto ours = image::decode_jpeg(bytes);
                ASSERT_TRUE(ours.has_value()) << ours.error();
                EXPECT_TRUE(ours->data == plain.picture.data);
                AheadSink sink(40);
                ASSERT_TRUE(image::decode_jpeg(bytes, &sink).has_value());
                EXPECT_TRUE(sink.picture.data == plain.picture.data);
                compared += plain.on_helpers && sink.asked_alone == 0;
                // And at half size, as a preparation asks for it.
                const PlainJpeg plain_half = plain_jpeg(
                    bytes, decoded_eighths({plain.picture.width, plain.picture.height}, 4));
                AheadSink half(40, 4);
                ASSERT_TRUE(image::decode_jpeg(bytes, &half).has_value());
                EXPECT_EQ(half.picture.width, plain_half.picture.width);
                EXPECT_TRUE(half.picture.data == plain_half.picture.data);
                compared_half += plain_half.on_helpers && half.asked_alone == 0;
            }
        EXPECT_GE(compared, 2u); // testorig.jpg, testimgint.jpg
        EXPECT_GE(compared_half, 2u);
    }
}

TEST(JpegRows, AFileCutShortFailsAlikeWhereverItsRowsGo) {
    for (const Reading reading : both_readings) {
        SCOPED_TRACE(name_of(reading));
        const OnAnyMachine helpers(reading);
        const Bytes whole = shaped_jpeg({480, 320});
        ASSERT_TRUE(plain_jpeg(whole).on_helpers);
        for (const std::size_t keep : {whole.size() / 3, whole.size() - 12, whole.size() - 2}) {
            SCOPED_TRACE(keep);
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            auto alone = image::decode_jpeg(cut);
            AheadSink sink(64);
            auto streamed = image::decode_jpeg(cut, &sink);
            AheadSink half(64, 4);
            auto halved = image::decode_jpeg(cut, &half);
            AheadRingSink ring(240, 160);
            auto resized = image::decode_jpeg(cut, &ring);
            if (keep == whole.size() - 2) {
                // Only the end marker missing: the whole picture is there.
                ASSERT_TRUE(alone.has_value()) << alone.error();
                ASSERT_TRUE(streamed.has_value());
                EXPECT_TRUE(sink.picture.data == alone->data);
                EXPECT_EQ(sink.asked_alone, 0u);
                ASSERT_TRUE(halved.has_value());
                EXPECT_TRUE(half.picture.data == plain_jpeg(whole, 4).picture.data);
                EXPECT_EQ(half.asked_alone, 0u);
                continue;
            }
            ASSERT_FALSE(alone.has_value());
            EXPECT_EQ(alone.error(), "Premature end of JPEG file");
            ASSERT_FALSE(streamed.has_value());
            EXPECT_EQ(streamed.error(), alone.error());
            EXPECT_TRUE(sink.abandoned);
            ASSERT_FALSE(halved.has_value());
            EXPECT_EQ(halved.error(), alone.error());
            EXPECT_TRUE(half.abandoned);
            ASSERT_FALSE(resized.has_value());
            EXPECT_EQ(resized.error(), alone.error());
            EXPECT_FALSE(ring.resize);
        }
    }
}

} // namespace
} // namespace orrisdune
