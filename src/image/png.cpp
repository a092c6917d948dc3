#include "image/png.hpp"

#include "image/colour.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

namespace orrisdune::image {

namespace {

struct CtxDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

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

ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes) {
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
    auto out = allocate(ihdr.width, ihdr.height, target.format);
    if (!out)
        return out;
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), target.fmt, &size))
        return tl::unexpected(failure(rc));
    if (size != out->data.size())
        return tl::unexpected(std::string("PNG: unexpected decoded size"));
    const int flags = has_trns ? SPNG_DECODE_TRNS : 0;
    if (int rc = spng_decode_image(ctx.get(), out->data.data(), size, target.fmt, flags))
        return tl::unexpected(failure(rc));
    out->icc_profile = colour_profile(ctx.get(), ihdr);
    return out;
}

ImageResult<std::vector<std::uint8_t>> encode_png(const Image& rgba) {
    Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        return tl::unexpected(std::string("PNG: out of memory"));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    // Run-length matches only: after the row filters a photo has few long matches
    // to find, and this search costs a fraction of the default one.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    spng_ihdr ihdr{};
    ihdr.width = rgba.width;
    ihdr.height = rgba.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int rc = spng_set_ihdr(ctx.get(), &ihdr))
        return tl::unexpected(failure(rc));
    if (int rc = spng_encode_image(ctx.get(), rgba.data.data(), rgba.data.size(), SPNG_FMT_PNG,
                                   SPNG_ENCODE_FINALIZE))
        return tl::unexpected(failure(rc));
    std::size_t len = 0;
    int rc = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &rc)));
    if (!buffer)
        return tl::unexpected(failure(rc));
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + len);
}

} // namespace orrisdune::image
