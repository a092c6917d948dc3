/*
 * Decodes BMP and ICO files into an Image, and encodes four-channel pixels as a 32-bit BMP. Both
 * decoders find where a picture starts and hand it to decode_dib, except that an icon holding a
 * PNG goes to decode_png. decode_dib reads the header, then the palette, checks the declared size
 * against the budget and the data at hand, and only then allocates and fills the rows. The Dib
 * from the header steers the later steps, and the sign of its height decides the row order
 * throughout. Offsets inside a DIB count from its own header, not from the file.
 */
#include "image/bmp.hpp"
#include "try.hpp"

#include "image/bytes.hpp"
#include "image/png.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

// Neither reader checks bounds; the caller must have made sure that the two or four bytes are
// there.
std::uint32_t u16le(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t u32le(const std::uint8_t* p) {
    // The top byte is widened to unsigned first, since as an int a value of 0x80 or more shifted
    // by 24 would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// Pictures inside icons fail through here too, so an icon with a bad DIB also reports an error
// starting with "BMP:".
tl::unexpected<std::string> fail(std::string_view what) {
    return tl::unexpected(fmt::format("BMP: {}", what));
}

// The order matters: read_dib refuses values above BiRle4 that are not one of the two bit field
// kinds.
enum : std::uint32_t { BiRgb = 0, BiRle8 = 1, BiRle4 = 2, BiBitfields = 3, BiAlphaBitfields = 6 };

using Mask = BitMask;

struct Dib {
    std::int64_t width = 0;
    std::int64_t height = 0; // positive: bottom-up
    std::uint32_t bpp = 0;
    std::uint32_t compression = BiRgb;
    std::uint32_t colors = 0;
    Mask r, g, b, a;
    // Distance from the start of the DIB to its palette; it grows when masks follow a bare 40-byte
    // header.
    std::size_t header_size = 0;
    // Bytes per palette colour: 3 after the 12-byte header, 4 after the others.
    std::size_t palette_entry = 4;
};

// Checks everything that can be judged from the header alone, so later steps may rely on a width
// above zero, a nonzero height, a known bit depth and a compression that fits that depth.
ImageResult<Dib> read_dib(std::span<const std::uint8_t> d) {
    if (d.size() < 12)
        return fail("truncated header");
    Dib dib;
    dib.header_size = u32le(d.data());
    if (dib.header_size == 12) {
        dib.width = u16le(d.data() + 4);
        // The cast to 16 bits restores the sign, so 0xFFFF reads as -1, a top-down picture of one
        // row.
        dib.height = static_cast<std::int16_t>(u16le(d.data() + 6));
        dib.bpp = u16le(d.data() + 10);
        dib.palette_entry = 3;
    } else if (dib.header_size >= 40 && dib.header_size <= 124) {
        if (d.size() < dib.header_size)
            return fail("truncated header");
        dib.width = static_cast<std::int32_t>(u32le(d.data() + 4));
        dib.height = static_cast<std::int32_t>(u32le(d.data() + 8));
        dib.bpp = u16le(d.data() + 14);
        dib.compression = u32le(d.data() + 16);
        dib.colors = u32le(d.data() + 32);
        if (dib.compression == BiBitfields || dib.compression == BiAlphaBitfields) {
            const std::size_t masks = dib.compression == BiAlphaBitfields ? 4 : 3;
            // With a bare info header the masks follow it.
            const std::size_t at = 40;
            // Larger headers hold the masks at the same offset 40, inside the header, so one check
            // and one set of reads serve both layouts.
            if (d.size() < at + 4 * masks)
                return fail("truncated bit fields");
            dib.r = Mask(u32le(d.data() + at));
            dib.g = Mask(u32le(d.data() + at + 4));
            dib.b = Mask(u32le(d.data() + at + 8));
            // A header of 56 bytes or more has room for a fourth mask at offset 52 (40 + 12) even
            // when the compression names only three.
            if (masks == 4 || dib.header_size >= 56)
                dib.a = Mask(u32le(d.data() + at + 12));
            // Masks after a bare header push the palette, and in an icon the pixels too, further
            // back: three make it 40 + 12 = 52, four make it 56.
            if (dib.header_size == 40)
                dib.header_size += 4 * masks;
        }
    } else {
        return fail("unknown header variant");
    }
    if (dib.width == 0 || dib.height == 0)
        return tl::unexpected(std::string(no_pixels));
    if (dib.width < 0 || dib.height == INT32_MIN)
        return fail("invalid dimensions");
    if (dib.bpp != 1 && dib.bpp != 2 && dib.bpp != 4 && dib.bpp != 8 && dib.bpp != 16 &&
        dib.bpp != 24 && dib.bpp != 32)
        return fail("unsupported bit depth");
    const bool fields = dib.compression == BiBitfields || dib.compression == BiAlphaBitfields;
    if (dib.compression == BiRle8 && dib.bpp != 8)
        return fail("RLE8 needs 8 bits per pixel");
    if (dib.compression == BiRle4 && dib.bpp != 4)
        return fail("RLE4 needs 4 bits per pixel");
    if (fields && dib.bpp != 16 && dib.bpp != 32)
        return fail("bit fields need 16 or 32 bits per pixel");
    if (dib.compression > BiRle4 && !fields)
        return fail("unsupported compression");
    // Without masks in the file the usual layouts apply: five bits per colour at 16 bits per
    // pixel, a byte per colour at 32. Lower depths go through the palette, and 24 bits are read
    // bytewise.
    if (!fields) {
        if (dib.bpp == 16)
            dib.r = Mask(0x7C00), dib.g = Mask(0x03E0), dib.b = Mask(0x001F);
        else if (dib.bpp == 32)
            dib.r = Mask(0xFF0000), dib.g = Mask(0xFF00), dib.b = Mask(0xFF);
    }
    return dib;
}

struct Palette {
    std::uint8_t rgb[256][3] = {};
    std::uint32_t size = 0;
};

ImageResult<Palette> read_palette(const Dib& dib, std::span<const std::uint8_t> d) {
    Palette pal;
    if (dib.bpp > 8)
        return pal;
    const std::uint32_t max = 1u << dib.bpp;
    // A count of 0 means the full table, and a larger one is cut to what an index can address: at
    // 4 bits per pixel both 0 and 300 give 16 entries. This also keeps the writes inside the 256
    // rows of rgb.
    pal.size = dib.colors == 0 ? max : std::min(dib.colors, max);
    const std::size_t at = dib.header_size;
    if (at + std::size_t{pal.size} * dib.palette_entry > d.size())
        return fail("truncated palette");
    for (std::uint32_t i = 0; i < pal.size; ++i) {
        const std::uint8_t* e = d.data() + at + i * dib.palette_entry;
        // The file stores blue, green, red; the palette keeps red, green, blue, so put_index can
        // copy three bytes straight into a pixel.
        pal.rgb[i][0] = e[2], pal.rgb[i][1] = e[1], pal.rgb[i][2] = e[0];
    }
    return pal;
}

void put_index(const Palette& pal, std::uint32_t index, std::uint8_t* out) {
    // Indices past the palette show black rather than reading beyond it.
    if (index < pal.size)
        std::memcpy(out, pal.rgb[index], 3);
    else
        out[0] = out[1] = out[2] = 0;
}

// Uncompressed rows; `out_row(y)` is the stored row y counted from the top.
ImageResult<void> read_rows(const Dib& dib, const Palette& pal, std::span<const std::uint8_t> px,
                            Image& out) {
    const std::size_t w = static_cast<std::size_t>(dib.width);
    // Rows are padded to whole 32-bit units: 5 pixels at 24 bits are 120 bits, which round up to 4
    // units or 16 bytes, the last byte being padding.
    const std::size_t stride = ((w * dib.bpp + 31) / 32) * 4;
    const std::size_t rows = out.height;
    // Dividing rather than multiplying keeps the test free of overflow; the stride is at least 4,
    // as width and depth are nonzero.
    if (px.size() / stride < rows)
        return fail("truncated pixel data");
    const unsigned c = out.format.channels;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* s = px.data() + r * stride;
        const std::size_t y = dib.height > 0 ? rows - 1 - r : r;
        std::uint8_t* o = out.row(static_cast<std::uint32_t>(y));
        for (std::size_t x = 0; x < w; ++x, o += c) {
            switch (dib.bpp) {
            case 1:
            case 2:
            case 4:
            case 8: {
                const std::size_t bit = x * dib.bpp;
                // The leftmost pixel sits in the highest bits. At 2 bits per pixel, x = 1 gives
                // bit 2 and a shift of 8 - 2 - 2 = 4, which picks bits 5 and 4 of the first byte.
                const unsigned v = (s[bit / 8] >> (8 - dib.bpp - bit % 8)) & ((1u << dib.bpp) - 1);
                put_index(pal, v, o);
                break;
            }
            case 24:
                o[0] = s[3 * x + 2], o[1] = s[3 * x + 1], o[2] = s[3 * x];
                break;
            default: {
                const std::uint32_t v = dib.bpp == 16 ? u16le(s + 2 * x) : u32le(s + 4 * x);
                o[0] = dib.r(v), o[1] = dib.g(v), o[2] = dib.b(v);
                if (c == 4)
                    o[3] = dib.a(v);
            }
            }
        }
    }
    return {};
}

// RLE8 and RLE4; pixels the stream never reaches stay black (transparent in an
// icon). Answers how many bytes of `px` the stream took.
ImageResult<std::size_t> read_rle(const Dib& dib, const Palette& pal,
                                  std::span<const std::uint8_t> px, Image& out) {
    const std::int64_t w = dib.width;
    const std::int64_t h = out.height;
    const bool four = dib.compression == BiRle4;
    const std::size_t channels = out.format.channels;
    std::fill(out.data.begin(), out.data.end(), std::uint8_t{0});
    std::int64_t x = 0;
    std::int64_t r = 0; // stored row, from the bottom when bottom-up
    std::size_t i = 0;
    // Moves on even when the pixel falls outside the picture, so a run that overshoots the row is
    // dropped, not wrapped into the next one.
    auto put = [&](unsigned index) {
        if (x < w && r < h) {
            const std::int64_t y = dib.height > 0 ? h - 1 - r : r;
            put_index(pal, index, out.row(static_cast<std::uint32_t>(y)) + channels * x);
        }
        ++x;
    };
    // Each pass takes at least two bytes or fails, so the loop ends even on a stream that never
    // advances a row.
    while (r < h) {
        if (i + 2 > px.size())
            return fail("truncated RLE data");
        const unsigned count = px[i];
        const unsigned value = px[i + 1];
        i += 2;
        if (count > 0) {
            // In RLE4 the two halves of the byte alternate, high half first: count 3 with value
            // 0x12 paints 1, 2, 1.
            for (unsigned k = 0; k < count; ++k)
                put(four ? (k % 2 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) {
            x = 0, ++r;
        } else if (value == 1) {
            return i;
        } else if (value == 2) {
            if (i + 2 > px.size())
                return fail("truncated RLE data");
            // A jump only moves right and on to later rows. It may leave the picture: put then
            // ignores the pixels, and a row past the last ends the loop.
            x += px[i], r += px[i + 1];
            i += 2;
        } else {
            // A literal run is padded to an even length: 5 RLE4 pixels take 3 bytes and 1 of
            // padding. The padding must be skipped too, or the next pair would be read one byte
            // off.
            const std::size_t bytes = four ? (value + 1) / 2 : value;
            const std::size_t padded = (bytes + 1) & ~std::size_t{1};
            if (i + padded > px.size())
                return fail("truncated RLE data");
            for (unsigned k = 0; k < value; ++k)
                put(four ? (k % 2 ? px[i + k / 2] & 15 : px[i + k / 2] >> 4) : px[i + k]);
            i += padded;
        }
    }
    // The end of the last row may stand in for the end-of-bitmap marker.
    if (i + 2 <= px.size() && px[i] == 0 && px[i + 1] == 1)
        i += 2;
    // decode_dib looks for an icon's mask at this offset, so the count must include the closing
    // marker.
    return i;
}

// The most pixels an RLE stream of `bytes` bytes can paint: every two bytes yield
// at most 255 of them. A header that declares more than that is not believed.
std::uint64_t rle_reach(std::size_t bytes) {
    // A stream of 100 bytes reaches 50 * 255 = 12750 pixels, so a header declaring 200 by 100, or
    // 20000, is refused.
    return std::uint64_t{bytes / 2} * 255;
}

// A bitmap from its DIB header on; `pixels` is where the pixel rows start, and
// for icons the height counts the mask too.
ImageResult<Image> decode_dib(std::span<const std::uint8_t> d, std::size_t pixels, bool icon) {
    ORRISDUNE_TRY(dib, read_dib(d));
    // Must come before the size checks and the allocation, which need the height of the colour
    // rows alone. A stored height of 1 becomes 0 and is refused next.
    if (icon)
        dib->height /= 2;
    if (dib->height == 0)
        return tl::unexpected(std::string(no_pixels));
    ORRISDUNE_TRY(pal, read_palette(*dib, d));
    // An icon has no pixel offset of its own, so the rows are taken to start right after the
    // palette; the argument is overwritten.
    if (icon)
        pixels = dib->header_size + std::size_t{pal->size} * dib->palette_entry;
    if (pixels > d.size())
        return fail("pixel data lies past the end of the file");
    // A 32-bit icon gets alpha even without a mask for it, from the top byte of each pixel. For a
    // plain bitmap only a mask in the header brings an alpha channel.
    const bool alpha = dib->a.bits > 0 || (icon && dib->bpp == 32);
    if (icon && dib->bpp == 32 && dib->a.bits == 0)
        dib->a = Mask(0xFF000000);
    // Only this copy loses the sign; dib keeps it, as the row readers and the mask loop still need
    // the direction.
    const std::uint64_t height = dib->height < 0 ? -dib->height : dib->height;
    const PixelFormat format = alpha || icon ? rgba8 : rgb8;
    ORRISDUNE_TRY(fits, check_budget(dib->width, height, format));
    // Uncompressed rows have a known size: a file too short for them fails before
    // the picture is allocated.
    const std::uint64_t stride =
        ((static_cast<std::uint64_t>(dib->width) * dib->bpp + 31) / 32) * 4;
    const bool rle = dib->compression == BiRle8 || dib->compression == BiRle4;
    // The subtraction cannot wrap, because pixels was checked against the size of d above.
    if (!rle && (d.size() - pixels) / stride < height)
        return fail("truncated pixel data");
    // A compressed picture cannot be larger than its data could paint: a few bytes
    // declaring millions of pixels are refused before the picture is allocated.
    if (rle && rle_reach(d.size() - pixels) < static_cast<std::uint64_t>(dib->width) * height)
        return fail("RLE data too short for the declared picture");
    auto out = allocate(dib->width, height, format);
    if (!out)
        return out;
    const auto px = d.subspan(pixels);
    std::size_t colour_bytes = stride * height;
    if (rle) {
        ORRISDUNE_TRY(taken, read_rle(*dib, *pal, px, *out));
        colour_bytes = *taken;
    } else {
        ORRISDUNE_TRY(rows, read_rows(*dib, *pal, px, *out));
    }
    if (icon) {
        // Below the colour rows lies a 1-bit mask: set bits are transparent.
        const std::size_t w = out->width;
        const std::size_t mask_at = colour_bytes;
        const std::size_t mask_stride = ((w + 31) / 32) * 4;
        // When the data ends before the whole mask, none of it is used and the pixels that depend
        // on it become opaque. A 48-pixel row takes 8 mask bytes, so 48 rows need 384.
        const bool has_mask = px.size() >= mask_at + mask_stride * out->height;
        for (std::uint32_t r = 0; r < out->height; ++r) {
            const std::uint32_t y = dib->height > 0 ? out->height - 1 - r : r;
            std::uint8_t* o = out->row(y);
            for (std::size_t x = 0; x < w; ++x) {
                // At 32 bits the alpha already came from the pixels, and the mask must not
                // overwrite it.
                if (dib->bpp == 32)
                    continue;
                // The mask holds the leftmost pixel in the top bit: x = 10 is byte 1, shifted by
                // 5.
                const bool clear =
                    has_mask && (px[mask_at + r * mask_stride + x / 8] >> (7 - x % 8)) & 1;
                o[4 * x + 3] = clear ? 0 : 255;
            }
        }
    }
    return out;
}

} // namespace

ImageResult<Image> decode_bmp(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 14 + 12 || bytes[0] != 'B' || bytes[1] != 'M')
        return fail("not a bitmap file");
    const std::size_t pixels = u32le(bytes.data() + 10);
    // The offset counts from the start of the file, while decode_dib counts from the DIB header 14
    // bytes in. A smaller offset would wrap around in the subtraction below.
    if (pixels < 14)
        return fail("invalid pixel offset");
    return decode_dib(bytes.subspan(14), pixels - 14, false);
}

ImageResult<Image> decode_ico(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6 || u16le(bytes.data()) != 0 || u16le(bytes.data() + 2) != 1)
        return tl::unexpected(std::string("ICO: not an icon file"));
    const std::size_t count = u16le(bytes.data() + 4);
    if (count == 0 || bytes.size() < 6 + 16 * count)
        return tl::unexpected(std::string("ICO: truncated directory"));
    std::size_t best = 0;
    std::uint64_t best_area = 0;
    // Picks the entry with the largest area, the first one on a tie. The directory's sizes serve
    // only for this choice; the dimensions of the result come from the picture itself.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = bytes.data() + 6 + 16 * i;
        // A size byte of 0 stands for 256, which does not fit in a byte.
        const std::uint64_t w = e[0] ? e[0] : 256;
        const std::uint64_t h = e[1] ? e[1] : 256;
        if (w * h > best_area)
            best = i, best_area = w * h;
    }
    const std::uint8_t* e = bytes.data() + 6 + 16 * best;
    const std::size_t size = u32le(e + 8);
    const std::size_t offset = u32le(e + 12);
    // The offset is tested first so that the subtraction cannot wrap; adding offset and size is
    // avoided for the same reason where size_t has 32 bits.
    if (offset > bytes.size() || size > bytes.size() - offset)
        return tl::unexpected(std::string("ICO: picture lies past the end of the file"));
    const auto picture = bytes.subspan(offset, size);
    static constexpr std::uint8_t png_magic[] = {0x89, 'P', 'N', 'G'};
    if (picture.size() >= 4 && std::equal(png_magic, png_magic + 4, picture.begin()))
        return decode_png(picture);
    // The 0 is a placeholder: for an icon decode_dib works out the pixel start itself.
    return decode_dib(picture, 0, true);
}

// The image must have four channels, as four bytes are read per pixel. Rows of 4-byte pixels are
// already whole 32-bit units, so no padding is written. Header fields not set below stay zero from
// the vector's initial fill.
std::vector<std::uint8_t> encode_bmp(const Image& rgba) {
    constexpr std::size_t file_header = 14;
    constexpr std::size_t info_header = 108;
    const std::size_t row = std::size_t{rgba.width} * 4;
    const std::size_t data = row * rgba.height;
    std::vector<std::uint8_t> out(file_header + info_header + data, 0);
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        out[at] = v & 0xFF, out[at + 1] = (v >> 8) & 0xFF;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = (v >> (8 * i)) & 0xFF;
    };
    const std::uint64_t total = out.size();
    out[0] = 'B', out[1] = 'M';
    // The size field has 32 bits; a larger file gets 0 rather than a truncated number.
    put32(2, total > 0xFFFFFFFF ? 0 : static_cast<std::uint32_t>(total));
    put32(10, file_header + info_header);
    put32(14, info_header);
    put32(18, rgba.width);
    put32(22, rgba.height); // bottom-up, the layout every reader knows
    put16(26, 1);
    put16(28, 32);
    // Bit fields let the header name an alpha mask. The four masks below start at 54, which is 14
    // + 40, where read_dib looks for them.
    put32(30, BiBitfields);
    put32(34, data > 0xFFFFFFFF ? 0 : static_cast<std::uint32_t>(data));
    // Resolution 0 (unknown): no metadata of any kind leaves the machine.
    put32(54, 0x00FF0000);
    put32(58, 0x0000FF00);
    put32(62, 0x000000FF);
    put32(66, 0xFF000000);
    put32(70, 0x57696E20); // 'Win ': the system's colour space, no profile
    std::uint8_t* o = out.data() + file_header + info_header;
    for (std::uint32_t r = 0; r < rgba.height; ++r) {
        // The last image row goes first, to match the positive height in the header. Each pixel is
        // written blue, green, red, alpha, the little-endian byte order of the masks above.
        const std::uint8_t* s = rgba.row(rgba.height - 1 - r);
        for (std::uint32_t x = 0; x < rgba.width; ++x, s += 4, o += 4)
            o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = s[3];
    }
    return out;
}

} // namespace orrisdune::image
