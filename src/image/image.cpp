/*
 * Provides the memory behind decoded pictures, holds their sizes to limits and converts their
 * samples to 8 bits. An allocated picture passes check_budget first; its buffer then comes from
 * allocate_pixels and goes back through free_pixels. Both consult the thread's KeptBuffers, which
 * PixelReuse switches on and finally empties, while check_budget consults the allowance that
 * PictureAllowance swaps in and out. That state is thread-local, so a scope affects only the
 * thread that opened it.
 */
#include "image/image.hpp"

#include "try.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

constexpr std::size_t huge_page = 2u << 20;
constexpr std::size_t huge_threshold = 4u << 20;

// The mask works because huge_page is a power of two: 5,000,000 bytes become 6,291,456, three
// pages, and an exact multiple stays as it is.
std::size_t rounded_to_huge_pages(std::size_t bytes) {
    return (bytes + huge_page - 1) & ~(huge_page - 1);
}

// The large buffers a thread has freed while a PixelReuse is alive on it.
struct KeptBuffers {
    struct Block {
        void* p = nullptr;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t most_blocks = 4;
    static constexpr std::size_t most_bytes = 64u << 20;

    // How many PixelReuse objects are alive on this thread; at zero, buffers are neither kept nor
    // looked up.
    unsigned scopes = 0;
    std::array<Block, most_blocks> blocks{};

    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& b : blocks)
            sum += b.bytes;
        return sum;
    }
    // The smallest kept block that holds `bytes` without being more than twice
    // as large, taken out of the set.
    void* take(std::size_t bytes) {
        // For a request of 6 MiB, a kept 12 MiB block still qualifies (half of it is 6), a 14 MiB
        // one does not, and an 8 MiB one wins over both.
        Block* best = nullptr;
        for (auto& b : blocks)
            if (b.p && b.bytes >= bytes && b.bytes / 2 <= bytes && (!best || b.bytes < best->bytes))
                best = &b;
        if (!best)
            return nullptr;
        // Emptying the slot hands ownership to the caller and takes the block out of total().
        return std::exchange(*best, Block{}).p;
    }
    // Takes ownership only when it returns true; with the byte limit exceeded or all slots
    // occupied, the caller must still free the block.
    bool keep(void* p, std::size_t bytes) {
        if (total() + bytes > most_bytes)
            return false;
        for (auto& b : blocks)
            if (!b.p) {
                b = {p, bytes};
                return true;
            }
        return false;
    }
    // Leaves the slots empty, so a second call, as from the destructor at thread exit, finds only
    // null pointers to free.
    void release() {
        for (auto& b : blocks)
            std::free(std::exchange(b, Block{}).p);
    }
    ~KeptBuffers() { release(); }
};

thread_local KeptBuffers kept;

} // namespace

PixelReuse::PixelReuse() {
    ++kept.scopes;
}

PixelReuse::~PixelReuse() {
    if (--kept.scopes == 0)
        kept.release();
}

std::size_t PixelReuse::kept_bytes() {
    return kept.total();
}

template <> void* PixelAllocator<std::uint8_t>::allocate_pixels(std::size_t bytes) {
    if (bytes < huge_threshold)
        return ::operator new(bytes);
    // Blocks are kept under their rounded size, so the lookup has to use the rounded size too.
    const std::size_t rounded = rounded_to_huge_pages(bytes);
    if (kept.scopes)
        if (void* p = kept.take(rounded))
            return p;
    // aligned_alloc wants a size that is a multiple of the alignment, and a huge page can only
    // back memory aligned to its own size.
    void* p = std::aligned_alloc(huge_page, rounded);
    if (!p)
        throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE); // a hint: without it, ordinary pages
    return p;
}

template <> void PixelAllocator<std::uint8_t>::free_pixels(void* p, std::size_t bytes) noexcept {
    // Must mirror the test in allocate_pixels: below the threshold the memory came from operator
    // new, from there on from aligned_alloc, which pairs with std::free.
    if (bytes < huge_threshold) {
        ::operator delete(p);
        return;
    }
    // A block handed out again is at least as large as this allocation asked, so
    // counting it at the size asked never overstates it.
    if (kept.scopes && kept.keep(p, rounded_to_huge_pages(bytes)))
        return;
    std::free(p);
}

std::size_t PixelFormat::bytes_per_sample() const {
    switch (sample) {
    case SampleType::U8:
        return 1;
    case SampleType::U16:
        return 2;
    case SampleType::F32:
        return 4;
    }
    return 1;
}

namespace {

thread_local std::uint64_t picture_allowance = decode_budget;

} // namespace

// The cap means a scope can never raise the limit above decode_budget, though an inner one may
// allow more than the scope around it. Scopes must end in reverse order for the saved values to
// restore correctly.
PictureAllowance::PictureAllowance(std::uint64_t bytes)
    : previous_(std::exchange(picture_allowance, std::min(bytes, decode_budget))) {}

PictureAllowance::~PictureAllowance() {
    picture_allowance = previous_;
}

std::uint64_t PictureAllowance::current() {
    return picture_allowance;
}

ImageResult<void> check_budget(std::uint64_t width, std::uint64_t height, PixelFormat format,
                               Beside beside) {
    if (width == 0 || height == 0)
        return tl::unexpected(std::string(no_pixels));
    // Both sides below 2^32 keep the products below 2^64.
    const bool too_large = width > 0xFFFFFFFFull || height > 0xFFFFFFFFull ||
                           width * height > decode_budget ||
                           width * height * format.bytes_per_pixel() > decode_budget;
    // The tests above stop at the first that holds, so the pixel size multiplies only a count
    // already within the budget. 20000 x 10000 pixels pass as 8-bit grey (200,000,000 bytes) but
    // fail as RGBA (800,000,000 against 536,870,912).
    if (too_large)
        return tl::unexpected(fmt::format("image of {} x {} pixels needs more than the {} bytes "
                                          "a decode may use",
                                          width, height, decode_budget));
    const std::uint64_t bytes = width * height * format.bytes_per_pixel();
    if (beside == Beside::Counted && bytes > picture_allowance)
        return tl::unexpected(fmt::format("image of {} x {} pixels needs {} bytes, more than the "
                                          "{} bytes left beside the file it is decoded from",
                                          width, height, bytes, picture_allowance));
    return {};
}

ImageResult<Image> allocate(std::uint64_t width, std::uint64_t height, PixelFormat format) {
    ORRISDUNE_TRY(fits, check_budget(width, height, format));
    Image out;
    // The narrowing loses nothing, since check_budget has refused sides of 2^32 and more.
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.format = format;
    // Running out of memory here throws std::bad_alloc instead of returning an error text.
    out.data.resize(width * height * format.bytes_per_pixel());
    return out;
}

namespace {

// T must match the source's sample type, as it selects both the step through the data and the
// to_u8 overload. Grey is repeated into three channels, and missing alpha becomes 255. A 16-bit
// 32768 and a float 0.5 both give 128.
template <class T> void convert(const Image& src, std::uint8_t* out) {
    const std::size_t n = std::size_t{src.width} * src.height;
    const auto* in = reinterpret_cast<const T*>(src.data.data());
    const unsigned c = src.format.channels;
    for (std::size_t i = 0; i < n; ++i, in += c, out += 4) {
        switch (c) {
        case 1:
            out[0] = out[1] = out[2] = to_u8(in[0]), out[3] = 255;
            break;
        case 2:
            out[0] = out[1] = out[2] = to_u8(in[0]), out[3] = to_u8(in[1]);
            break;
        case 3:
            out[0] = to_u8(in[0]), out[1] = to_u8(in[1]), out[2] = to_u8(in[2]), out[3] = 255;
            break;
        default:
            out[0] = to_u8(in[0]), out[1] = to_u8(in[1]), out[2] = to_u8(in[2]);
            out[3] = to_u8(in[3]);
            break;
        }
    }
}

} // namespace

Image to_rgba8(const Image& source) {
    if (source.format == rgba8)
        return source;
    Image out;
    out.width = source.width;
    out.height = source.height;
    out.format = rgba8;
    out.data.resize(std::size_t{source.width} * source.height * 4);
    switch (source.format.sample) {
    case SampleType::U8:
        convert<std::uint8_t>(source, out.data.data());
        break;
    case SampleType::U16:
        convert<std::uint16_t>(source, out.data.data());
        break;
    case SampleType::F32:
        convert<float>(source, out.data.data());
        break;
    }
    return out;
}

// Expects rgba8 input without checking it: the loop steps four bytes a pixel whatever the format
// says.
std::vector<std::uint8_t> rgba_to_rgb(const Image& rgba) {
    const std::size_t n = std::size_t{rgba.width} * rgba.height;
    std::vector<std::uint8_t> out(n * 3);
    const std::uint8_t* in = rgba.data.data();
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < n; ++i, in += 4, o += 3)
        o[0] = in[0], o[1] = in[1], o[2] = in[2];
    return out;
}

} // namespace orrisdune::image
