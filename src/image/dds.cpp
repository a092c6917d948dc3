/*
 * Turns a DirectDraw Surface held in memory into one RGBA8 picture. decode_dds checks the fixed
 * header, reads size and pixel format from it, then picks a route: compressed blocks go through
 * decode_blocks to libsquish, plain pixels through decode_masked, which cuts channels out by bit
 * mask. A DX10 code means a second header, whose format number dx10_format turns into one of these
 * routes or a refusal. One width by height surface is read from the start of the pixel data, and
 * bytes after it are ignored.
 */
#include "image/dds.hpp"
#include "try.hpp"

#include "image/bytes.hpp"

#include <fmt/format.h>
#include <squish.h>

namespace orrisdune::image {

namespace {

constexpr auto u32le = le32;

tl::unexpected<std::string> fail(std::string_view what) {
    return tl::unexpected(fmt::format("DDS: {}", what));
}

// The magic and the 124-byte header end at 128; with the DX10 header, pixels start at 148 instead.
constexpr std::size_t header_end = 4 + 124;
constexpr std::size_t dx10_end = header_end + 20;

enum : std::uint32_t {
    AlphaPixels = 0x1,
    AlphaOnly = 0x2,
    FourCc = 0x4,
    Rgb = 0x40,
    Yuv = 0x200,
    Luminance = 0x20000,
};

// Low byte first, to match what u32le reads: "DXT1" gives 0x31545844. Being constexpr, it can
// serve as a case label.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) | std::uint32_t(std::uint8_t(c[1])) << 8 |
           std::uint32_t(std::uint8_t(c[2])) << 16 | std::uint32_t(std::uint8_t(c[3])) << 24;
}

using Mask = BitMask;

// The block format a DX10 header names; 0 for the uncompressed ones it names.
struct Dx10 {
    int squish_flags = 0;        // 0: not a block format we decode
    std::string_view name;       // of a block format we refuse, else empty
    std::uint32_t masks[4] = {}; // of an uncompressed 32-bit format
};

// The caller tests squish_flags, then name, then falls back to masks, so a refused format must
// carry a name or it would be read as 32-bit pixels.
Dx10 dx10_format(std::uint32_t dxgi) {
    switch (dxgi) {
    case 70:
    case 71:
    case 72:
        return {squish::kDxt1, {}, {}};
    case 73:
    case 74:
    case 75:
        return {squish::kDxt3, {}, {}};
    case 76:
    case 77:
    case 78:
        return {squish::kDxt5, {}, {}};
    case 79:
    case 80:
    case 81:
        return {0, "BC4", {}};
    case 82:
    case 83:
    case 84:
        return {0, "BC5", {}};
    case 94:
    case 95:
    case 96:
        return {0, "BC6H", {}};
    case 97:
    case 98:
    case 99:
        return {0, "BC7", {}};
    case 27:
    case 28:
    case 29:
        return {0, {}, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}};
    case 87:
    case 90:
    case 91:
        return {0, {}, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}};
    case 88:
    case 92:
    case 93:
        // The empty alpha mask makes decode_masked write 255, whatever the fourth byte holds.
        return {0, {}, {0xFF0000, 0xFF00, 0xFF, 0}};
    default:
        return {0, "this DXGI format", {}};
    }
}

ImageResult<Image> decode_blocks(std::span<const std::uint8_t> data, std::uint32_t w,
                                 std::uint32_t h, int flags) {
    const std::uint64_t block = flags == squish::kDxt1 ? 8 : 16;
    // Partial blocks at the edges are stored whole, hence the rounding up: 5 by 5 pixels in DXT1
    // take 2 * 2 * 8 = 32 bytes. Widening first keeps w + 3 from wrapping.
    const std::uint64_t need = (std::uint64_t{w} + 3) / 4 * ((std::uint64_t{h} + 3) / 4) * block;
    if (data.size() < need)
        return fail("truncated pixel data");
    auto out = allocate(w, h, rgba8);
    if (!out)
        return out;
    squish::DecompressImage(out->data.data(), static_cast<int>(w), static_cast<int>(h), data.data(),
                            flags);
    return out;
}

ImageResult<Image> decode_masked(std::span<const std::uint8_t> data, std::uint32_t w,
                                 std::uint32_t h, std::uint32_t bits, const std::uint32_t m[4],
                                 bool grey) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail("unsupported bit count");
    const std::uint64_t bytes = bits / 8;
    // Dividing avoids a product that could overflow. With 100 bytes at 24 bits and w = 5, 100 / 3
    // / 5 leaves 6 full rows, so h = 7 is refused. Rows are taken as packed.
    if (data.size() / bytes / w < h)
        return fail("truncated pixel data");
    auto out = allocate(w, h, rgba8);
    if (!out)
        return out;
    const Mask r(m[0]), g(m[1]), b(m[2]), a(m[3]);
    const std::uint8_t* s = data.data();
    std::uint8_t* o = out->data.data();
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t i = 0; i < n; ++i, s += bytes, o += 4) {
        std::uint32_t v = 0;
        // Little-endian assembly: bytes 10, 20, 30 (hex) become 0x302010, from which mask 0xFF0000
        // takes 0x30.
        for (std::uint64_t k = 0; k < bytes; ++k)
            v |= std::uint32_t{s[k]} << (8 * k);
        const std::uint8_t red = r(v, 0);
        o[0] = red;
        // A grey picture has its level in the first mask; the other two colour masks are not used.
        o[1] = grey ? red : g(v, 0);
        o[2] = grey ? red : b(v, 0);
        o[3] = a(v, 255);
    }
    return out;
}

} // namespace

ImageResult<Image> decode_dds(std::span<const std::uint8_t> bytes) {
    // The length test must precede the fixed-offset reads below and the subspan at header_end.
    if (!starts_with(bytes, "DDS ") || bytes.size() < header_end)
        return fail("not a DirectDraw Surface");
    const std::uint8_t* h = bytes.data() + 4;
    if (u32le(h) != 124 || u32le(h + 72) != 32)
        return fail("invalid header");
    const std::uint32_t height = u32le(h + 8);
    const std::uint32_t width = u32le(h + 12);
    const std::uint32_t pf_flags = u32le(h + 76);
    const std::uint32_t code = u32le(h + 80);
    const std::uint32_t bits = u32le(h + 84);
    std::uint32_t masks[4] = {u32le(h + 88), u32le(h + 92), u32le(h + 96), u32le(h + 100)};
    ORRISDUNE_TRY(fits, check_budget(width, height, rgba8));
    auto data = bytes.subspan(header_end);

    // Tested first, so a four-character code wins over the mask flags; every case returns.
    if (pf_flags & FourCc) {
        switch (code) {
        case fourcc("DXT1"):
            return decode_blocks(data, width, height, squish::kDxt1);
        case fourcc("DXT2"):
        case fourcc("DXT3"):
            return decode_blocks(data, width, height, squish::kDxt3);
        case fourcc("DXT4"):
        case fourcc("DXT5"):
            return decode_blocks(data, width, height, squish::kDxt5);
        case fourcc("ATI1"):
        case fourcc("BC4U"):
        case fourcc("BC4S"):
            return fail("BC4 block compression is not supported (only BC1 to BC3)");
        case fourcc("ATI2"):
        case fourcc("BC5U"):
        case fourcc("BC5S"):
            return fail("BC5 block compression is not supported (only BC1 to BC3)");
        case fourcc("DX10"): {
            // The format number and the pixels both lie beyond the first header, so this size must
            // hold before either is reached.
            if (bytes.size() < dx10_end)
                return fail("truncated header");
            const Dx10 f = dx10_format(u32le(bytes.data() + header_end));
            data = bytes.subspan(dx10_end);
            if (f.squish_flags)
                return decode_blocks(data, width, height, f.squish_flags);
            if (!f.name.empty())
                return fail(
                    fmt::format("{} is not supported (only BC1 to BC3 and 8-bit RGBA)", f.name));
            return decode_masked(data, width, height, 32, f.masks, false);
        }
        default:
            return fail("unsupported compression");
        }
    }
    if (pf_flags & Yuv)
        return fail("YUV surfaces are not supported");
    if (pf_flags & (Rgb | Luminance | AlphaOnly)) {
        // Without an alpha flag the mask's contents are ignored and the picture comes out opaque.
        if (!(pf_flags & AlphaPixels) && !(pf_flags & AlphaOnly))
            masks[3] = 0;
        if (pf_flags & AlphaOnly) {
            // Alpha only: a white picture with that transparency.
            const std::uint32_t alpha[4] = {0, 0, 0, masks[3] ? masks[3] : 0xFF};
            // Empty colour masks give black here; the loop then sets the three colour bytes to 255
            // and leaves alpha alone.
            auto out = decode_masked(data, width, height, bits, alpha, true);
            if (out)
                for (std::size_t i = 0; i < out->data.size(); i += 4)
                    out->data[i] = out->data[i + 1] = out->data[i + 2] = 255;
            return out;
        }
        return decode_masked(data, width, height, bits, masks, (pf_flags & Luminance) != 0);
    }
    return fail("unsupported pixel format");
}

} // namespace orrisdune::image
