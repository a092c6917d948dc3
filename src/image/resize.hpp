#pragma once

#include "image/image.hpp"

#include <memory>

namespace orrisdune::image {

// A rectangle of the resized picture, in its own coordinates.
struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Lanczos3 (radius 3, widened by the reduction factor when shrinking), separable,
// each channel on its own, without premultiplied alpha; any working pixel format,
// which the result keeps. Returns only `region` of the picture of size
// width x height, so an enlargement far beyond the photo costs only what is seen.
// Everything it allocates (weight tables, intermediate rows, result) is summed
// first: more than `allowance` bytes fails before any of it is allocated.
ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height,
                                   Region region, std::uint64_t allowance = decode_budget);

inline ImageResult<Image> resize_lanczos3(const Image& source, std::uint32_t width,
                                          std::uint32_t height,
                                          std::uint64_t allowance = decode_budget) {
    return resize_lanczos3(source, width, height, Region{0, 0, width, height}, allowance);
}

// Resizes a picture while it is still being decoded: output rows are filtered on
// the helper threads as soon as the source rows they read are in, so the resize
// overlaps the decoder. The result is the same as resize_lanczos3's, byte for byte.
// The source's pixel buffer must stay where it is until finish() or abandon().
class StreamingResize {
public:
    StreamingResize(const Image& source, std::uint32_t width, std::uint32_t height);

    // The bytes such a resize allocates at its peak, to be checked before it starts.
    static std::uint64_t cost(const Image& source, std::uint32_t width, std::uint32_t height);
    StreamingResize(const StreamingResize&) = delete;
    StreamingResize& operator=(const StreamingResize&) = delete;
    ~StreamingResize();

    // The first `rows` rows of the source hold their final pixels.
    void rows_ready(std::uint32_t rows);
    // Every source row is in: waits for the rest and returns the result.
    ImageResult<Image> finish();
    // The decode failed: waits for the tasks already started, drops the rest.
    void abandon();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace orrisdune::image
