#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orrisdune::image {

enum class SampleType : std::uint8_t { U8, U16, F32 };

// Interleaved samples: 1 = grey, 2 = grey + alpha, 3 = RGB, 4 = RGBA.
struct PixelFormat {
    std::uint8_t channels = 4;
    SampleType sample = SampleType::U8;

    std::size_t bytes_per_sample() const;
    std::size_t bytes_per_pixel() const { return channels * bytes_per_sample(); }
    bool operator==(const PixelFormat&) const = default;
};

inline constexpr PixelFormat rgba8{4, SampleType::U8};
inline constexpr PixelFormat rgb8{3, SampleType::U8};

// The allocator of pixel buffers: elements are left uninitialised (every decoder
// writes all of its rows), and large buffers are placed on transparent huge pages,
// which spares a 24-megapixel photo some eighteen thousand page faults.
template <class T> struct PixelAllocator {
    using value_type = T;

    PixelAllocator() = default;
    template <class U> PixelAllocator(const PixelAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocate_pixels(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_pixels(p, n * sizeof(T)); }

    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const PixelAllocator<U>&) const noexcept { return true; }

    static void* allocate_pixels(std::size_t bytes);
    static void free_pixels(void* p, std::size_t bytes) noexcept;
};

using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// While one is alive on a thread, the large pixel buffers that thread frees are
// kept (a few, 64 MiB at most) and handed out again to allocations of about their
// size: the photos of a run then reuse memory that is already mapped, where fresh
// memory would have the kernel zero every page of it first. What is kept is freed
// when the thread's last one ends.
class PixelReuse {
public:
    PixelReuse();
    ~PixelReuse();
    PixelReuse(const PixelReuse&) = delete;
    PixelReuse& operator=(const PixelReuse&) = delete;

    // The bytes kept on this thread.
    static std::size_t kept_bytes();
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// A decoded picture. 16-bit samples are stored in native byte order, floats as IEEE
// single precision; rows are packed without padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format;
    PixelBuffer data;
    // The ICC profile the file describes its colours with, as the decoder found it;
    // empty when it names none (the pixels are then taken as sRGB).
    std::vector<std::uint8_t> icc_profile;

    std::size_t stride() const { return std::size_t{width} * format.bytes_per_pixel(); }
    std::uint8_t* row(std::uint32_t y) { return data.data() + y * stride(); }
    const std::uint8_t* row(std::uint32_t y) const { return data.data() + y * stride(); }
};

// Failures inside the image layer are plain texts; the caller knows which
// AppError they become (a photo or a logo).
template <class T> using ImageResult = tl::expected<T, std::string>;

// The most a decoded pixel buffer may take.
inline constexpr std::uint64_t decode_budget = 512ull * 1024 * 1024;

// What check_budget answers for a header of zero width or height: decoders pass it
// on unchanged and stop there.
inline constexpr std::string_view no_pixels = "the picture has no pixels";

// What a picture checked or allocated on this thread may take while one is alive:
// less than decode_budget when the decode's caller holds memory of its own beside the
// picture (the file being decoded, read whole). Scopes nest; the innermost holds.
class PictureAllowance {
public:
    explicit PictureAllowance(std::uint64_t bytes);
    ~PictureAllowance();
    PictureAllowance(const PictureAllowance&) = delete;
    PictureAllowance& operator=(const PictureAllowance&) = delete;

    // decode_budget where no scope is alive.
    static std::uint64_t current();

private:
    std::uint64_t previous_;
};

// Whether a size check holds a picture to the picture allowance as well as to the
// budget: not while its rows may yet go to a sink, which then counts what it holds
// itself (allocate checks a picture that is kept whole after all).
enum class Beside : std::uint8_t { Counted, NotCounted };

// Checks a header's size against the budget (and the picture allowance) before
// anything is allocated; a zero-sized picture is refused with no_pixels.
ImageResult<void> check_budget(std::uint64_t width, std::uint64_t height, PixelFormat format,
                               Beside beside = Beside::Counted);

// Allocates an image after checking its size against the budget and the picture
// allowance; the pixels are not initialised.
ImageResult<Image> allocate(std::uint64_t width, std::uint64_t height, PixelFormat format);

// One sample as 8 bits, as every conversion to 8 bits here rounds it: 16-bit samples
// to the nearest level, floats clamped to 0..1.
inline std::uint8_t to_u8(std::uint8_t v) {
    return v;
}
inline std::uint8_t to_u8(std::uint16_t v) {
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}
inline std::uint8_t to_u8(float v) {
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Any decoded picture as 8-bit RGBA. 16-bit samples keep their top byte rounded,
// floats are clamped to 0..1 and scaled without any tone mapping.
Image to_rgba8(const Image& source);

// 8-bit RGBA to 8-bit RGB, dropping alpha without compositing it.
std::vector<std::uint8_t> rgba_to_rgb(const Image& rgba);

} // namespace orrisdune::image
