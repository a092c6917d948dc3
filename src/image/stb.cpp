/*
 * Runs stb_image over a file in memory and hands back an Image that owns its pixels. The header is
 * read first, its size is checked against two memory limits, and only then are the pixels decoded,
 * compared with the header and copied. The library is compiled in as static functions, private to
 * this source file.
 */
#include "image/stb.hpp"
#include "try.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace orrisdune::image {

namespace {

// Lets unique_ptr return the pixels to stb_image on every exit, including the failures after
// decoding.
struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

} // namespace

ImageResult<Image> stb_decode(std::span<const std::uint8_t> bytes, std::string_view name,
                              bool floats, std::uint64_t scratch_per_pixel) {
    if (bytes.size() > 0x7FFFFFFF)
        return tl::unexpected(fmt::format("{}: file too large", name));
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp))
        return tl::unexpected(fmt::format("{}: {}", name, stbi_failure_reason()));
    // The loaders may widen to four channels whatever the header says.
    const PixelFormat format{4, floats ? SampleType::F32 : SampleType::U8};
    ORRISDUNE_TRY(fits, check_budget(w, h, format));
    // Both sides are widened before multiplying, as an int product could overflow. At 4 scratch
    // bytes a pixel, 1000 x 1000 asks for 4,000,000.
    if (std::uint64_t(w) * std::uint64_t(h) * scratch_per_pixel > PictureAllowance::current())
        return tl::unexpected(fmt::format("{}: decoding needs more memory than allowed", name));
    int cw = 0, ch = 0, cc = 0;
    std::unique_ptr<void, StbFree> pixels(
        floats ? static_cast<void*>(stbi_loadf_from_memory(bytes.data(), len, &cw, &ch, &cc, 0))
               : static_cast<void*>(stbi_load_from_memory(bytes.data(), len, &cw, &ch, &cc, 0)));
    if (!pixels)
        return tl::unexpected(fmt::format("{}: {}", name, stbi_failure_reason()));
    if (cw != w || ch != h || cc < 1 || cc > 4)
        return tl::unexpected(fmt::format("{}: inconsistent header", name));
    // The budget was checked for four channels, but the result gets only the cc channels actually
    // decoded.
    auto out = allocate(w, h, PixelFormat{static_cast<std::uint8_t>(cc), format.sample});
    if (!out)
        return out;
    // A picture without pixels has no buffer to copy into.
    if (!out->data.empty())
        std::memcpy(out->data.data(), pixels.get(), out->data.size());
    return out;
}

} // namespace orrisdune::image
