#pragma once

#include "image/budget.hpp"
#include "image/image.hpp"

#include <functional>
#include <memory>
#include <optional>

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
//
// It reads either a whole source picture, whose pixel buffer must then stay where
// it is until finish() or abandon(), or rows it holds itself in a ring just deep
// enough for the filter's window and the rows being filtered: the decoder writes
// each row where row(y) says, and the full-size picture never exists.
class StreamingResize {
public:
    StreamingResize(const Image& source, std::uint32_t width, std::uint32_t height);
    // The ring form, for a source of this size and format.
    StreamingResize(Size source, PixelFormat format, std::uint32_t width, std::uint32_t height);

    // The bytes such a resize allocates at its peak, to be checked before it starts.
    static std::uint64_t cost(const Image& source, std::uint32_t width, std::uint32_t height);
    // The same for the ring form, its ring included.
    static std::uint64_t cost(Size source, PixelFormat format, std::uint32_t width,
                              std::uint32_t height);
    // Starts `resize` with `args` (either form's) once what it holds at its peak is
    // claimed from `budget`; why not, when the budget cannot hold it.
    template <class... Args>
    static ImageResult<void> start_within(Budget& budget, std::optional<StreamingResize>& resize,
                                          const Args&... args) {
        if (auto ok = budget.claim(cost(args...), "scaling"); !ok)
            return ok;
        resize.emplace(args...);
        return {};
    }
    StreamingResize(const StreamingResize&) = delete;
    StreamingResize& operator=(const StreamingResize&) = delete;
    ~StreamingResize();

    // Ring form: where source row y goes. Rows are written in order; asking for row
    // y says that every row before it holds its final pixels. Waits (or filters on
    // the calling thread) until the row that used that place has been read.
    std::uint8_t* row(std::uint32_t y);
    // Ring form: where source row y goes while only the first `final_rows` rows hold
    // their final pixels, for a decoder that finishes rows on other threads; y must
    // be below final_rows + rows_ahead(). Otherwise as row(y), which is
    // row_ahead(y, y).
    std::uint8_t* row_ahead(std::uint32_t y, std::uint32_t final_rows);
    // How far beyond the final rows the ring has places that no filtering still
    // needs: its depth less one batch's span (every row when it holds them all).
    std::uint32_t rows_ahead() const;
    // The first `rows` rows of the source hold their final pixels.
    void rows_ready(std::uint32_t rows);
    // Has done(result, first, end) called, on the thread that filtered them, each
    // time output rows [first, end) of the result hold their final pixels (in no set
    // order), until finish() returns. Set before the first source row comes in.
    void on_rows_done(std::function<void(Image&, std::uint32_t, std::uint32_t)> done);
    // Every source row is in: waits for the rest and returns the result.
    ImageResult<Image> finish();
    // The decode failed: waits for the tasks already started, drops the rest.
    void abandon();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace orrisdune::image
