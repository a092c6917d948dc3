/*
 * Checks the picture encoders and decoders at byte level. The encoder tests build a synthetic
 * picture, encode it, take the file apart with small parsers written here, and mostly decode it
 * again to compare pixels, or just format and size where JPEG is involved. Further tests hold two
 * encoding routes against each other, or against libtiff, and demand identical files. The decoder
 * tests go the other way and feed small files whose pixels are known. The parsers do little bounds
 * checking and expect well-formed input.
 */
#include "image/bmp.hpp"
#include "image/decode.hpp"
#include "image/formats.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/tiff.hpp"
#include "image/webp.hpp"

#include "helpers.hpp"

#include <tiffio.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace orrisdune::image {
namespace {

using orrisdune::testing::be32;
using orrisdune::testing::Bytes;
using orrisdune::testing::le16;
using orrisdune::testing::le32;
using orrisdune::testing::pattern_rgba;

// The example tables of the JPEG standard, Annex K.1 and K.2, in natural order.
constexpr std::array<int, 64> annex_k_luma{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annex_k_chroma{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry k is the row-by-row index of the k-th stored coefficient: zigzag[2] is 8, so the third
// stored value belongs at the start of the second row.
constexpr std::array<int, 64> zigzag{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The standard DC luminance table (Annex K.3): code lengths, then values.
constexpr std::array<std::uint8_t, 16> dc_luma_bits{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// The AC counterpart: entry k counts the codes of k + 1 bits. They add up to 162, of which 0x7d =
// 125 are 16 bits long.
constexpr std::array<std::uint8_t, 16> ac_luma_bits{0, 2, 1, 3, 3, 2, 4, 3,
                                                    5, 5, 4, 4, 0, 0, 1, 0x7d};

// One header segment; body leaves out the marker and the two length bytes.
struct Segment {
    std::uint8_t marker;
    Bytes body;
};

// Splits the JPEG header into its segments, in file order, up to and including the start of scan.
// The walk also ends where a position does not begin with 0xFF, and it expects lengths that stay
// inside the file.
std::vector<Segment> jpeg_segments(const Bytes& jpeg) {
    std::vector<Segment> out;
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        // The length counts its own two bytes but not the marker, so the body runs from i + 4 to i
        // + 2 + len: a length of 16 leaves 14 bytes.
        const std::size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
        out.push_back({marker, Bytes(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len)});
        // Compressed data follows the scan header without a length of its own, so there is no next
        // segment to step to.
        if (marker == 0xDA)
            break;
        i += 2 + len;
    }
    return out;
}

TEST(JpegEncoder, WritesBaselineJfif102WithTheStandardTablesAndNoSubsampling) {
    const Image rgba = pattern_rgba(64, 48);
    const auto rgb = rgba_to_rgb(rgba);
    auto jpeg = encode_jpeg(rgb.data(), 64, 48);
    ASSERT_TRUE(jpeg.has_value());
    const auto segments = jpeg_segments(*jpeg);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(jpeg->at(jpeg->size() - 2), 0xFF);
    EXPECT_EQ(jpeg->back(), 0xD9);

    // APP0 first: JFIF 1.02, no units, 1:1, no thumbnail.
    ASSERT_EQ(segments[0].marker, 0xE0);
    const Bytes app0 = segments[0].body;
    ASSERT_EQ(app0.size(), 14u);
    EXPECT_EQ(std::memcmp(app0.data(), "JFIF\0", 5), 0);
    EXPECT_EQ(app0[5], 1);
    EXPECT_EQ(app0[6], 2);
    EXPECT_EQ(app0[7], 0);
    EXPECT_EQ((app0[8] << 8) | app0[9], 1);
    EXPECT_EQ((app0[10] << 8) | app0[11], 1);
    EXPECT_EQ(app0[12], 0);
    EXPECT_EQ(app0[13], 0);

    std::map<int, std::array<int, 64>> tables;
    int sof0 = 0, dht = 0;
    for (const auto& s : segments) {
        // No other application segment (EXIF, ICC, XMP, Adobe), no progressive frame.
        EXPECT_TRUE(s.marker == 0xE0 || s.marker == 0xDB || s.marker == 0xC0 || s.marker == 0xC4 ||
                    s.marker == 0xDA)
            << std::hex << int(s.marker);
        if (s.marker == 0xDB) {
            // One segment may hold several tables, each an id byte and 64 values. Stepping by 65
            // accepts both one table per segment and two in a single one.
            for (std::size_t i = 0; i + 65 <= s.body.size(); i += 65) {
                ASSERT_EQ(s.body[i] >> 4, 0) << "8-bit tables";
                std::array<int, 64> natural{};
                for (int k = 0; k < 64; ++k)
                    natural[zigzag[k]] = s.body[i + 1 + k];
                tables[s.body[i] & 15] = natural;
            }
        }
        if (s.marker == 0xC0) {
            ++sof0;
            ASSERT_EQ(s.body.size(), 15u);
            EXPECT_EQ(s.body[0], 8);
            EXPECT_EQ((s.body[1] << 8) | s.body[2], 48);
            EXPECT_EQ((s.body[3] << 8) | s.body[4], 64);
            ASSERT_EQ(s.body[5], 3);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(s.body[6 + 3 * c], c + 1);
                // 0x11 means one horizontal and one vertical sample, so with the same value in the
                // three components nothing is subsampled.
                EXPECT_EQ(s.body[7 + 3 * c], 0x11) << "component " << c;
            }
        }
        if (s.marker == 0xC4) {
            // A table is one byte of class and id, 16 length counts and then as many values as the
            // counts add up to. The DC luminance table takes 17 + 12 = 29 bytes, which is the step
            // to the next one.
            for (std::size_t i = 0; i < s.body.size();) {
                const int cls_id = s.body[i];
                std::size_t count = 0;
                for (int k = 0; k < 16; ++k)
                    count += s.body[i + 1 + k];
                if (cls_id == 0x00) {
                    EXPECT_TRUE(std::equal(dc_luma_bits.begin(), dc_luma_bits.end(),
                                           s.body.begin() + i + 1));
                }
                if (cls_id == 0x10) {
                    EXPECT_TRUE(std::equal(ac_luma_bits.begin(), ac_luma_bits.end(),
                                           s.body.begin() + i + 1));
                }
                ++dht;
                i += 17 + count;
            }
        }
    }
    EXPECT_EQ(sof0, 1);
    // Counted per table, not per segment: DC and AC, for luminance and for chrominance.
    EXPECT_EQ(dht, 4);
    ASSERT_EQ(tables.size(), 2u);
    // For example 11 becomes (11 * 50 + 50) / 100 = 6, so 5.5 rounds up, and 99 becomes 50.
    for (int k = 0; k < 64; ++k) {
        // Quality 75 scales by 50 %, rounding, within 1..255.
        EXPECT_EQ(tables[0][k], std::clamp((annex_k_luma[k] * 50 + 50) / 100, 1, 255)) << k;
        EXPECT_EQ(tables[1][k], std::clamp((annex_k_chroma[k] * 50 + 50) / 100, 1, 255)) << k;
    }

    // JPEG is lossy, so the round trip checks the format and width and leaves the pixels alone.
    auto back = decode_jpeg(*jpeg);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->format, rgb8);
    EXPECT_EQ(back->width, 64u);
}

struct Chunk {
    std::string type;
    Bytes data;
};

// Lists the chunks from byte 8, just past the signature. A chunk costs 12 bytes beyond its data
// (length, type and CRC), so the step is 12 + len. An empty chunk such as IEND still fits the loop
// condition exactly at the end of the file.
std::vector<Chunk> png_chunks(const Bytes& png) {
    std::vector<Chunk> out;
    for (std::size_t i = 8; i + 12 <= png.size();) {
        const std::uint32_t len = be32(png.data() + i);
        out.push_back({std::string(png.begin() + i + 4, png.begin() + i + 8),
                       Bytes(png.begin() + i + 8, png.begin() + i + 8 + len)});
        i += 12 + len;
    }
    return out;
}

// The encoder deflates stripes of rows apart and joins them: a single stripe, several
// with a short last one, and rows so narrow that a stripe holds tens of thousands.
TEST(PngEncoder, WritesRgba8WithOnlyCriticalChunksAndRoundTrips) {
    for (const auto& [w, h] : {std::pair{33u, 17u}, {97u, 1500u}, {1u, 70000u}, {700u, 401u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image rgba = pattern_rgba(w, h, true);
        auto png = encode_png(rgba);
        ASSERT_TRUE(png.has_value());
        const auto chunks = png_chunks(*png);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().type, "IHDR");
        EXPECT_EQ(be32(chunks.front().data.data()), w);
        EXPECT_EQ(be32(chunks.front().data.data() + 4), h);
        EXPECT_EQ(chunks.front().data[8], 8);  // bit depth
        EXPECT_EQ(chunks.front().data[9], 6);  // RGBA
        EXPECT_EQ(chunks.front().data[12], 0); // not interlaced
        EXPECT_EQ(chunks.back().type, "IEND");
        Bytes idat;
        for (std::size_t i = 8; i + 12 <= png->size();) { // every chunk's CRC
            const std::uint32_t len = be32(png->data() + i);
            // The CRC covers the type and the data but not the length, hence len + 4 bytes from i
            // + 4, with the stored value right behind them at i + 8 + len.
            EXPECT_EQ(crc32(0, png->data() + i + 4, len + 4), be32(png->data() + i + 8 + len));
            i += 12 + len;
        }
        for (const auto& c : chunks) {
            EXPECT_TRUE(c.type == "IHDR" || c.type == "IDAT" || c.type == "IEND") << c.type;
            // The compressed stream may be cut anywhere between IDAT chunks, so the pieces are
            // joined in file order before inflating.
            if (c.type == "IDAT")
                idat.insert(idat.end(), c.data.begin(), c.data.end());
        }
        // One zlib stream whose Adler-32 holds: zlib checks it, spng may not.
        Bytes raw((std::size_t{w} * 4 + 1) * h);
        // uncompress reads this as the room available and overwrites it with the size produced. A
        // row is a filter byte and four bytes per pixel, so 33 x 17 must give 133 * 17 = 2261
        // bytes.
        uLongf raw_size = raw.size();
        EXPECT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
        EXPECT_EQ(raw_size, raw.size());
        auto back = decode_png(*png);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->format, rgba8);
        EXPECT_EQ(back->data, rgba.data);
    }
}

// The route for four-byte pixels must give the same bytes as converting to RGB first. Three of the
// sizes are not multiples of 8, so the partly filled blocks at the right and bottom edges are
// compared too.
TEST(JpegEncoder, FourBytePixelsGiveTheFileOfTheirRgb) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {17, 9}, {64, 48}, {333, 7}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << " x " << h);
        const Image rgba = pattern_rgba(w, h, true); // alpha varies: it must be dropped
        const auto rgb = rgba_to_rgb(rgba);
        auto expected = encode_jpeg(rgb.data(), w, h);
        auto got = encode_jpeg_rgbx(rgba.data.data(), w, h);
        ASSERT_TRUE(expected.has_value());
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == *expected);
    }
    EXPECT_FALSE(encode_jpeg_rgbx(nullptr, 0, 5).has_value());
}

// Rows handed over a few at a time, in slices that do not follow the 8-row blocks
// the encoder works in, give the file of the whole picture; rows past the bottom
// are ignored, and a size JPEG cannot hold is refused before anything is written.
TEST(JpegEncoder, RowsHandedOverInSlicesGiveTheWholePicturesFile) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {37, 29}, {128, 65}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << " x " << h);
        const Image rgba = pattern_rgba(w, h);
        const auto rgb = rgba_to_rgb(rgba);
        auto expected = encode_jpeg(rgb.data(), w, h);
        ASSERT_TRUE(expected.has_value());
        auto encoder = JpegRowEncoder::start(w, h);
        ASSERT_TRUE(encoder.has_value());
        // Slices grow as 1, 3, 7, 15, 31 rows. With 29 rows they start at 0, 1, 4, 11 and 26, and
        // the last is cut to 3.
        for (std::uint32_t first = 0, step = 1; first < h; first += step, step = step * 2 + 1) {
            const std::uint32_t count = std::min(step, h - first);
            ASSERT_TRUE(encoder->write(rgb.data() + std::size_t{first} * w * 3, count, w * 3));
            EXPECT_EQ(encoder->rows_written(), first + count);
        }
        ASSERT_TRUE(encoder->write(rgb.data(), 3, w * 3)); // past the bottom
        EXPECT_EQ(encoder->rows_written(), h);
        auto got = encoder->finish();
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(*got == *expected);
    }
    for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{65501u, 1u}}) {
        auto refused = JpegRowEncoder::start(w, h);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "JPEG cannot hold a picture of this size (1 to 65500 pixels a side)");
    }
}

TEST(WebpEncoder, WritesPlainLosslessAndRoundTripsExactly) {
    const Image rgba = pattern_rgba(40, 30, true);
    auto webp = encode_webp(rgba);
    ASSERT_TRUE(webp.has_value());
    ASSERT_GE(webp->size(), 20u);
    EXPECT_EQ(std::memcmp(webp->data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(webp->data() + 4) + 8, webp->size());
    // The form type and the first chunk's name are compared in one go: the lossless data must
    // directly follow WEBP.
    EXPECT_EQ(std::memcmp(webp->data() + 8, "WEBPVP8L", 8), 0) << "no VP8X, EXIF or ICCP chunk";
    auto back = decode_webp(*webp);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, rgba.data);
}

TEST(TiffEncoder, WritesRgba8WithUnassociatedAlphaAndRoundTrips) {
    const Image rgba = pattern_rgba(21, 19, true);
    auto tiff = encode_tiff(rgba);
    ASSERT_TRUE(tiff.has_value());
    // II marks little-endian, which the le16 and le32 reads below rely on; hence ASSERT and not
    // EXPECT.
    ASSERT_EQ(std::memcmp(tiff->data(), "II*\0", 4), 0);
    const std::uint32_t ifd = le32(tiff->data() + 4);
    const unsigned entries = le16(tiff->data() + ifd);
    std::map<unsigned, std::uint32_t> tags;
    for (unsigned i = 0; i < entries; ++i) {
        // An entry is 12 bytes: tag, type, count and value. The entries start after the two-byte
        // count at the head of the directory.
        const std::uint8_t* e = tiff->data() + ifd + 2 + 12 * i;
        const unsigned type = le16(e + 2);
        // Type 3 is a 16-bit value, stored in the first two bytes of the field. Other types are
        // read as 32 bits, which is an offset when the values do not fit, so the map is meaningful
        // for single small values.
        tags[le16(e)] = type == 3 ? le16(e + 8) : le32(e + 8);
    }
    EXPECT_EQ(tags.at(256), 21u); // width
    EXPECT_EQ(tags.at(257), 19u); // height
    EXPECT_EQ(tags.at(277), 4u);  // samples per pixel
    EXPECT_EQ(tags.at(262), 2u);  // RGB
    EXPECT_EQ(tags.at(338), 2u);  // unassociated alpha
    EXPECT_EQ(tags.at(259), 8u);  // Deflate, lossless
    for (unsigned banned : {270u, 305u, 306u, 315u, 700u, 33432u, 34377u, 34665u, 34675u})
        EXPECT_EQ(tags.count(banned), 0u) << "metadata tag " << banned;
    auto back = decode_tiff(*tiff);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, rgba.data);
}

// The file libtiff makes of the same picture, row by row through its own
// predictor and deflate, with the encoder's tags.
Bytes libtiff_rows(const Image& rgba, const std::string& path) {
    // The tags must be in place before the first scanline is written, and the compression before
    // the predictor and level that belong to it.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rgba.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rgba.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The deflate level shapes the compressed bytes, so the files can match just as long as the
    // encoder uses this one too.
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    // libtiff derives the default from the row size, so width, depth and samples per pixel have to
    // be set already.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<std::uint8_t> row(rgba.stride());
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        // The predictor replaces samples by differences in the buffer it is given, so it works on
        // a copy and the picture stays intact.
        std::memcpy(row.data(), rgba.row(y), row.size());
        EXPECT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
    }
    TIFFClose(t);
    return orrisdune::testing::read_bytes(path);
}

// Rows of 8 KiB and more become strips of one row, which the encoder compresses on
// several cores; narrower ones are left to libtiff. Either way the file is libtiff's.
TEST(TiffEncoder, StripsCompressedOnSeveralCoresGiveLibtiffsFile) {
    // At four bytes per pixel 2048 columns are exactly 8 KiB, the smallest row that gets its own
    // strip; 1365 columns make 5460 bytes and stay below it.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2048, 300}, {1365, 97}, {3001, 5},
                                                             {2049, 1},   {700, 41},  {1, 1}};
    orrisdune::testing::TempDir dir;
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << " x " << h);
        // A generator seeded from the size gives the same picture on each run. The four noisy bits
        // keep the rows from compressing to almost nothing.
        std::uint32_t noise = w * 7 + h;
        const Image rgba =
            orrisdune::testing::make_image(w, h, rgba8, [&](auto x, auto y, unsigned c) {
                noise = noise * 1103515245u + 12345u;
                return static_cast<std::uint8_t>(x * 3 + y * 5 + c * 50 + ((noise >> 16) & 15));
            });
        auto tiff = encode_tiff(rgba);
        ASSERT_TRUE(tiff.has_value()) << tiff.error();
        EXPECT_TRUE(*tiff == libtiff_rows(rgba, dir.file("reference.tif")));
        auto back = decode_tiff(*tiff);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(back->data == rgba.data);
    }
}

TEST(BmpEncoder, Writes32BitUncompressedBitmapThatRoundTrips) {
    const Image rgba = pattern_rgba(5, 3, true);
    const Bytes bmp = encode_bmp(rgba);
    // 14 bytes of file header, 108 of info header, then the pixels; rows of 32-bit pixels need no
    // padding.
    ASSERT_EQ(bmp.size(), 14u + 108u + 5 * 3 * 4);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(&bmp[2]), bmp.size());
    EXPECT_EQ(le32(&bmp[10]), 122u);
    EXPECT_EQ(le32(&bmp[14]), 108u);
    EXPECT_EQ(le16(&bmp[28]), 32);
    EXPECT_EQ(le32(&bmp[30]), 3u); // bit fields, not compressed
    // The alpha mask: alpha is the top byte of the little-endian pixel, so the last of its four
    // bytes.
    EXPECT_EQ(le32(&bmp[66]), 0xFF000000u);
    // Bottom-up, BGRA: the first stored pixel is the bottom-left one.
    const std::uint8_t* bl = orrisdune::testing::pixel(rgba, 0, 2);
    // Offset 0 of the stored pixel is blue and offset 3 is alpha, taken from row 2, the last of
    // three.
    EXPECT_EQ(bmp[122], bl[2]);
    EXPECT_EQ(bmp[125], bl[3]);
    auto back = decode_bmp(bmp);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->format, rgba8);
    EXPECT_EQ(back->data, rgba.data);
}

// A BMP assembled byte by byte: 8-bit palette, RLE8, bottom-up.
TEST(BmpDecoder, ReadsRle8AndPalettes) {
    // The one non-zero number here is the pixel offset, 14 + 40 + 8 = 62, which counts the two
    // palette entries. The file size field stays 0 and must not stop the decoder.
    Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14 + 40 + 8, 0, 0, 0};
    const std::uint8_t info[40] = {40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0,
                                   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), info, info + 40);
    const std::uint8_t palette[8] = {0, 0, 255, 0, 255, 0, 0, 0}; // red, blue
    b.insert(b.end(), palette, palette + 8);
    // Bottom row: 4 x index 1; end of line; top row: absolute run 0,1,0 then 1 x 1; end.
    const std::uint8_t rle[] = {4, 1, 0, 0, 0, 3, 0, 1, 0, 0, 1, 1, 0, 1};
    // In the stream above, 0, 3 opens a run of three literal indices. Such runs are padded to an
    // even length, which is the 0 between the run and the pair 1, 1.
    b.insert(b.end(), rle, rle + sizeof rle);
    auto img = decode_bmp(b);
    ASSERT_TRUE(img.has_value()) << img.error();
    ASSERT_EQ(img->format, rgb8);
    const std::uint8_t expected[2][4] = {{0, 1, 0, 1}, {1, 1, 1, 1}};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const auto* p = orrisdune::testing::pixel(*img, x, y);
            const bool blue = expected[y][x] == 1;
            EXPECT_EQ(p[0], blue ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[2], blue ? 255 : 0) << x << "," << y;
        }
}

TEST(Decoders, ChooseByExtensionOnly) {
    // The extension is what follows the last dot of the last path component. A dot in a directory,
    // at the start of the name or at its end gives none, and a trailing slash is ignored.
    EXPECT_EQ(extension_of("/a/b/IMG_1.JPG"), "JPG");
    EXPECT_EQ(extension_of("a.tar.gz"), "gz");
    EXPECT_EQ(extension_of("/a.b/noext"), "");
    EXPECT_EQ(extension_of(".png"), "");
    EXPECT_EQ(extension_of("photo."), "");
    EXPECT_EQ(extension_of("dir/photo.png/"), "png");
    // Valid PNG bytes under another extension must fail: the content is not used to pick a
    // decoder.
    const Bytes png = *encode_png(pattern_rgba(4, 4));
    EXPECT_TRUE(decode_as("png", png).has_value());
    EXPECT_FALSE(decode_as("jpg", png).has_value());
    EXPECT_FALSE(decode_as("webp", png).has_value());
    EXPECT_FALSE(decode_as("avif", png).has_value());
    EXPECT_FALSE(decode_as("", png).has_value());
}

// An entry pairing one format's encoder with another's decoder would export files
// that no longer open under their own name; a listed photo is exported under its own
// name, so it must have an encoder.
TEST(Formats, WhatIsWrittenReadsBackUnderItsOwnExtension) {
    const Image rgba = pattern_rgba(6, 5, true);
    int writable = 0;
    for (const Format& format : formats()) {
        EXPECT_EQ(format.extension, lower_ascii(format.extension));
        EXPECT_TRUE(!format.photo || format.encode) << format.extension;
        if (!format.encode)
            continue;
        ++writable;
        auto bytes = format.encode(rgba);
        ASSERT_TRUE(bytes.has_value()) << format.extension << ": " << bytes.error();
        auto back = decode_as(format.extension, *bytes);
        ASSERT_TRUE(back.has_value()) << format.extension << ": " << back.error();
        EXPECT_EQ(Size(back->width, back->height), Size(6, 5)) << format.extension;
        // The lookup must return this very entry, by address, so a second entry with the same
        // extension would fail.
        EXPECT_EQ(find_format(format.extension), &format);
    }
    // jpg and jpeg, like tif and tiff, are entries of their own; a new writable format changes
    // this number.
    EXPECT_EQ(writable, 7) << "jpg, jpeg, png, webp, tif, tiff, bmp";
    EXPECT_EQ(find_format("JPG"), nullptr) << "callers lower the extension first";
}

// Small files of each decode-only format, assembled by hand.
TEST(Decoders, ReadTheOddFormats) {
    struct Case {
        const char* extension;
        Bytes bytes;
        PixelFormat format;
        std::array<std::uint8_t, 4> first_rgba; // first pixel as 8-bit RGBA
    };
    using namespace std::literals;
    // Takes a string_view so that the sv literals keep their zero bytes, as in the PGM and HDR
    // samples; a plain C string would end at the first one.
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    Bytes ff = text("farbfeld"sv);
    for (std::uint8_t v : {0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0x80, 0x00, 0, 0, 0xFF, 0xFF})
        ff.push_back(v);
    Bytes qoi = text("qoif"sv);
    for (std::uint8_t v : {0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0xFF, 10, 20, 30, 40})
        qoi.push_back(v); // header, then QOI_OP_RGBA
    for (std::uint8_t v : {0, 0, 0, 0, 0, 0, 0, 1})
        qoi.push_back(v);
    Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0x20, 30, 20, 10};
    Bytes gif = text("GIF89a"sv);
    for (std::uint8_t v : {1, 0, 1, 0, 0x80, 0, 0, 10, 20, 30, 40,   50,   60, 0x2C, 0,
                           0, 0, 0, 1, 0,    1, 0, 0,  2,  2,  0x44, 0x01, 0,  0x3B})
        gif.push_back(v);
    Bytes ico = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0};
    // The height is 2 for a picture of one row, because an icon's bitmap counts its mask rows as
    // well.
    const Bytes dib = {40, 0, 0, 0, 1, 0, 0, 0, 2,  0,  0,  0,   1, 0, 32, 0,
                       0,  0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,   0, 0, 0,  0,
                       0,  0, 0, 0, 0, 0, 0, 0, 30, 20, 10, 128, 0, 0, 0,  0};
    ico.insert(ico.end(), dib.begin(), dib.end());
    ico[14] = static_cast<std::uint8_t>(dib.size());
    // A PBM bit of 1 is black, so the samples starting with 1 and 0 give 0 and 255. The HDR pixel
    // holds 1.0, 0.5 and 0 and gives 255, 128 and 0, so floats are scaled without a transfer
    // curve.
    const Case cases[] = {
        {"ppm", text("P6 1 1 255\n\x0A\x14\x1E"sv), rgb8, {10, 20, 30, 255}},
        {"ppm",
         text("P3\n# comment\n1 1\n65535\n65535 0 32768\n"sv),
         {3, SampleType::U16},
         {255, 0, 128, 255}},
        {"pgm", text("P5 2 1 15\n\x0F\x00"sv), {1, SampleType::U8}, {255, 255, 255, 255}},
        {"pbm", text("P1 2 1\n1 0"sv), {1, SampleType::U8}, {0, 0, 0, 255}},
        {"pbm", text("P1 4 1\n0110"sv), {1, SampleType::U8}, {255, 255, 255, 255}},
        {"pbm", text("P4 2 1\n\x40"sv), {1, SampleType::U8}, {255, 255, 255, 255}},
        {"pam",
         text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
              "\x01\x02\x03\x04"),
         rgba8,
         {1, 2, 3, 4}},
        {"ff", ff, {4, SampleType::U16}, {255, 128, 0, 255}},
        {"qoi", qoi, rgba8, {10, 20, 30, 40}},
        {"tga", tga, rgb8, {10, 20, 30, 255}},
        {"gif", gif, rgba8, {10, 20, 30, 255}},
        {"ico", ico, rgba8, {10, 20, 30, 128}},
        {"hdr",
         text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x40\x00\x81"sv),
         {3, SampleType::F32},
         {255, 128, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        auto img = decode_as(c.extension, c.bytes);
        ASSERT_TRUE(img.has_value()) << img.error();
        EXPECT_EQ(img->format, c.format);
        const Image rgba = to_rgba8(*img);
        EXPECT_EQ(std::vector<std::uint8_t>(rgba.data.begin(), rgba.data.begin() + 4),
                  std::vector<std::uint8_t>(c.first_rgba.begin(), c.first_rgba.end()));
    }
}

} // namespace
} // namespace orrisdune::image

#include <ImfRgbaFile.h>

namespace orrisdune::image {
namespace {

TEST(Decoders, ReadOpenExrAsFloatRgba) {
    orrisdune::testing::TempDir dir;
    // The capital extension has to be accepted by decode_file, although the table lookup itself
    // takes lower case.
    const std::string path = dir.file("logo.EXR");
    {
        // A 3 x 2 data window that does not start at the origin.
        const Imath::Box2i window(Imath::V2i(5, 7), Imath::V2i(7, 8));
        // The file is complete once out leaves this block, which is before decode_file opens it.
        Imf::RgbaOutputFile out(path.c_str(), Imf::Header(window, window), Imf::WRITE_RGBA);
        Imf::Rgba px[2][3];
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                px[y][x] = Imf::Rgba(0.5f * x, 0.25f * y, 2.0f, 0.75f);
        // OpenEXR addresses pixels from the window's origin, before the array.
        const auto origin =
            reinterpret_cast<std::uintptr_t>(&px[0][0]) - (5 + 7 * 3) * sizeof(Imf::Rgba);
        // Pixel 5, 7 is then found 5 + 7 * 3 = 26 pixels after origin, which is px[0][0]. The
        // address is computed as an integer because pointer arithmetic may not leave the array.
        out.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, 3);
        out.writePixels(2);
    }
    auto img = decode_file(path);
    ASSERT_TRUE(img.has_value()) << img.error();
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->format, (PixelFormat{4, SampleType::F32}));
    const Image rgba = to_rgba8(*img);
    const auto* p = orrisdune::testing::pixel(rgba, 2, 1);
    EXPECT_EQ(p[0], 255); // 1.0
    EXPECT_EQ(p[1], 64);  // 0.25
    EXPECT_EQ(p[2], 255); // 2.0, clamped
    EXPECT_EQ(p[3], 191); // 0.75
    const Bytes bytes = orrisdune::testing::read_bytes(path);
    // Cut to nothing, to four bytes, to half and by a single byte: each has to give an error, not
    // a partial picture.
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, bytes.size() / 2, bytes.size() - 1})
        EXPECT_FALSE(decode_as("exr", {bytes.data(), cut}).has_value()) << cut;
}

} // namespace
} // namespace orrisdune::image
