#include "image/png.hpp"
#include "try.hpp"

#include "image/colour.hpp"
#include "image/parallel.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

namespace orrisdune::image {

namespace {

struct CtxDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

std::string failure(int code) {
    return fmt::format("PNG: {}", spng_strerror(code));
}

struct Target {
    int fmt;
    PixelFormat format;
};

Target choose(const spng_ihdr& ihdr, bool has_trns) {
    const bool deep = ihdr.bit_depth == 16;
    const SampleType sample = deep ? SampleType::U16 : SampleType::U8;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        if (has_trns)
            return {deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8, {2, sample}};
        return {deep ? SPNG_FMT_PNG : SPNG_FMT_G8, {1, sample}};
    case SPNG_COLOR_TYPE_TRUECOLOR:
        if (has_trns)
            return {deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, {4, sample}};
        return {deep ? SPNG_FMT_PNG : SPNG_FMT_RGB8, {3, sample}};
    case SPNG_COLOR_TYPE_INDEXED:
        return has_trns ? Target{SPNG_FMT_RGBA8, rgba8} : Target{SPNG_FMT_RGB8, rgb8};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        // The GA formats are only a conversion target for plain grey: grey + alpha
        // is already stored as such, in the PNG's own layout (host byte order).
        return {SPNG_FMT_PNG, {2, sample}};
    default:
        return {deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, {4, sample}};
    }
}

// The colour space, in the precedence PNG gives its chunks: an ICC profile, then
// the sRGB chunk, then gAMA with cHRM. Read after the pixels, when every chunk
// before the image data has been seen.
std::vector<std::uint8_t> colour_profile(spng_ctx* ctx, const spng_ihdr& ihdr) {
    spng_iccp iccp{};
    if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(iccp.profile);
        return std::vector<std::uint8_t>(p, p + iccp.profile_len);
    }
    std::uint8_t rendering_intent = 0;
    if (spng_get_srgb(ctx, &rendering_intent) == 0)
        return {};
    double gamma = 0;
    if (spng_get_gama(ctx, &gamma) != 0)
        return {};
    std::optional<Chromaticities> chromaticities;
    if (spng_chrm c{}; spng_get_chrm(ctx, &c) == 0)
        chromaticities = Chromaticities{c.white_point_x, c.white_point_y, c.red_x,  c.red_y,
                                        c.green_x,       c.green_y,       c.blue_x, c.blue_y};
    const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                      ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    return profile_from_png_chunks(gamma, chromaticities, grey);
}

} // namespace

ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes, RowSink* sink) {
    Ctx ctx(spng_ctx_new(0));
    if (!ctx)
        return tl::unexpected(std::string("PNG: out of memory"));
    // Of the ancillary chunks only the colour ones are used: keep what a crafted
    // file can make us hold small.
    spng_set_chunk_limits(ctx.get(), 1u << 26, 1u << 26);
    spng_set_image_limits(ctx.get(), 0x7FFFFFFF, 0x7FFFFFFF);
    if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
        return tl::unexpected(failure(rc));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr))
        return tl::unexpected(failure(rc));
    spng_trns trns{};
    const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
    const Target target = choose(ihdr, has_trns);
    Image header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.format = target.format;
    // The rows of an interlaced file are final only after its last pass.
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    ORRISDUNE_TRY(out, RowTarget::start(std::move(header), interlaced ? nullptr : sink));
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), target.fmt, &size))
        return tl::unexpected(failure(rc));
    const std::size_t stride = std::size_t{ihdr.width} * target.format.bytes_per_pixel();
    if (size != stride * ihdr.height)
        return tl::unexpected(std::string("PNG: unexpected decoded size"));
    const int flags = has_trns ? SPNG_DECODE_TRNS : 0;
    if (!out->streaming()) {
        if (int rc =
                spng_decode_image(ctx.get(), out->picture().data.data(), size, target.fmt, flags))
            return tl::unexpected(failure(rc));
    } else {
        const auto failed = [&](int rc) {
            out->abandon();
            return tl::unexpected(failure(rc));
        };
        if (int rc = spng_decode_image(ctx.get(), nullptr, 0, target.fmt,
                                       flags | SPNG_DECODE_PROGRESSIVE))
            return failed(rc);
        // The last row comes back with SPNG_EOI.
        for (std::uint32_t y = 0; y < ihdr.height; ++y)
            if (int rc = spng_decode_row(ctx.get(), out->row(y), stride); rc != 0) {
                if (rc == SPNG_EOI && y + 1 == ihdr.height)
                    break;
                return failed(rc);
            }
    }
    out->picture().icc_profile = colour_profile(ctx.get(), ihdr);
    return out->done();
}

namespace {

// The encoder writes the PNG itself, signature, IHDR, one IDAT and IEND, so that it
// can filter and compress stripes of rows on several cores: each stripe is its own
// raw deflate stream ended by a sync flush (byte-aligned, not final), so the stripes
// joined are one zlib stream, whose Adler-32 and the chunk's CRC are combined from
// the stripes' own.

void put_u32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put_u32(out.data() + out.size() - 4, v);
}

// A whole chunk from its type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typed = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, out.data() + typed, static_cast<uInt>(out.size() - typed))));
}

// The Average filter for every row (Sub for the first, which has nothing above).
// On photos an all-filters search picks it or Paeth for most rows, and the file it
// gives is the same size within a percent, for a seventh of the work.
void filter_row(const std::uint8_t* row, const std::uint8_t* up, std::size_t stride,
                std::uint8_t* out) {
    constexpr std::size_t bpp = 4;
    if (!up) {
        out[0] = 1; // Sub
        for (std::size_t i = 0; i < stride; ++i)
            out[1 + i] = static_cast<std::uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
        return;
    }
    out[0] = 3; // Average
    for (std::size_t i = 0; i < bpp; ++i)
        out[1 + i] = static_cast<std::uint8_t>(row[i] - (up[i] >> 1));
    for (std::size_t i = bpp; i < stride; ++i)
        out[1 + i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + up[i]) >> 1));
}

struct Stripe {
    std::vector<std::uint8_t> packed; // raw deflate
    uLong adler = 1;
    uLong crc = 0;
    std::size_t raw_size = 0;
    bool ok = false;
};

// About 256 KiB of filtered rows per stripe: enough that the flush between stripes
// costs nothing measurable, small enough to spread a preview over every core.
constexpr std::size_t stripe_bytes = 256 * 1024;

void pack_stripe(const Image& rgba, std::uint32_t first, std::uint32_t last, bool final,
                 Stripe& stripe) {
    const std::size_t stride = rgba.stride();
    std::vector<std::uint8_t> filtered((stride + 1) * (last - first));
    for (std::uint32_t y = first; y < last; ++y)
        filter_row(rgba.row(y), y ? rgba.row(y - 1) : nullptr, stride,
                   filtered.data() + (y - first) * (stride + 1));
    stripe.raw_size = filtered.size();
    stripe.adler = adler32(1, filtered.data(), static_cast<uInt>(filtered.size()));

    z_stream z{};
    // Level 1 with run-length matches only: after the row filters a photo has few
    // long matches to find, and this search costs a fraction of the default one.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return;
    stripe.packed.resize(deflateBound(&z, filtered.size()) + 16);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = stripe.packed.data();
    z.avail_out = static_cast<uInt>(stripe.packed.size());
    const int rc = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
    stripe.ok = (final ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    stripe.packed.resize(z.total_out);
    deflateEnd(&z);
    stripe.crc = crc32(0, stripe.packed.data(), static_cast<uInt>(stripe.packed.size()));
}

} // namespace

ImageResult<std::vector<std::uint8_t>> encode_png(const Image& rgba) {
    const std::size_t stride = rgba.stride();
    if (rgba.format.bytes_per_pixel() != 4 || rgba.width == 0 || rgba.height == 0 ||
        rgba.width > 0x7FFFFFFFu || rgba.height > 0x7FFFFFFFu ||
        rgba.data.size() < stride * rgba.height)
        return tl::unexpected(std::string("PNG: not an 8-bit RGBA image"));

    const std::uint32_t rows =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, stripe_bytes / (stride + 1)));
    const std::size_t count = (rgba.height + rows - 1) / rows;
    std::vector<Stripe> stripes(count);
    parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto first = static_cast<std::uint32_t>(i * rows);
            const auto last = std::min<std::uint32_t>(rgba.height, first + rows);
            pack_stripe(rgba, first, last, i + 1 == count, stripes[i]);
        }
    });

    std::size_t packed = 2 + 4; // the zlib header and the Adler-32
    uLong adler = 1;
    for (const Stripe& s : stripes) {
        if (!s.ok)
            return tl::unexpected(std::string("PNG: compression failed"));
        packed += s.packed.size();
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.raw_size));
    }
    if (packed > 0x7FFFFFFFu)
        return tl::unexpected(std::string("PNG: the image is too large to encode"));

    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> out(std::begin(signature), std::end(signature));
    out.reserve(out.size() + 25 + 12 + packed + 12);

    std::uint8_t ihdr[13] = {};
    put_u32(ihdr, rgba.width);
    put_u32(ihdr + 4, rgba.height);
    ihdr[8] = 8; // bits per sample
    ihdr[9] = 6; // RGBA; deflate, adaptive filters and no interlace are zeros
    put_chunk(out, "IHDR", ihdr);

    // IDAT: its CRC runs over the type, the zlib header, the stripes and the Adler-32.
    put_u32(out, static_cast<std::uint32_t>(packed));
    static constexpr std::uint8_t idat_head[] = {'I', 'D', 'A', 'T', 0x78, 0x01};
    out.insert(out.end(), std::begin(idat_head), std::end(idat_head));
    uLong crc = crc32(0, idat_head, sizeof idat_head);
    for (const Stripe& s : stripes) {
        out.insert(out.end(), s.packed.begin(), s.packed.end());
        crc = crc32_combine(crc, s.crc, static_cast<z_off_t>(s.packed.size()));
    }
    std::uint8_t tail[4];
    put_u32(tail, static_cast<std::uint32_t>(adler));
    out.insert(out.end(), std::begin(tail), std::end(tail));
    put_u32(out, static_cast<std::uint32_t>(crc32(crc, tail, 4)));

    put_chunk(out, "IEND", {});
    return out;
}

} // namespace orrisdune::image
