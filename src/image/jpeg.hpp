#pragma once

#include "image/image.hpp"
#include "image/row_sink.hpp"

#include <memory>

namespace orrisdune::image {

// A picture's size scaled by m/8 while it decodes, rounded up as libjpeg's scaled
// IDCT sizes its output.
inline Size jpeg_scaled_size(Size size, unsigned m) {
    const auto side = [m](std::uint32_t v) {
        return static_cast<std::uint32_t>((std::uint64_t{v} * m + 7) / 8);
    };
    return {side(size.width), side(size.height)};
}

// Decodes a JPEG file held in memory: grey stays grey, everything else becomes RGB.
// With a sink, rows are reported as they are decoded.
ImageResult<Image> decode_jpeg(std::span<const std::uint8_t> bytes, RowSink* sink = nullptr);

// Baseline JPEG, JFIF 1.02 with 1:1 aspect and no thumbnail, quality 75 over the
// Annex K example tables, the standard Huffman tables, YCbCr all sampled 1x1,
// and no other marker. `rgb` holds width x height packed RGB triples.
ImageResult<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height);

// The same file from width x height packed 4-byte pixels whose fourth byte (alpha)
// is dropped, not composited.
ImageResult<std::vector<std::uint8_t>> encode_jpeg_rgbx(const std::uint8_t* rgbx,
                                                        std::uint32_t width, std::uint32_t height);

// The encode_jpeg file made from rows handed over a few at a time, top to bottom,
// so that a picture can be encoded while its lower rows are still being made.
class JpegRowEncoder {
public:
    // Packed RGB pixels (components 3), or RGBX whose fourth byte is dropped (4).
    static ImageResult<JpegRowEncoder> start(std::uint32_t width, std::uint32_t height,
                                             int components = 3);
    JpegRowEncoder(JpegRowEncoder&&) noexcept;
    JpegRowEncoder& operator=(JpegRowEncoder&&) noexcept;
    ~JpegRowEncoder();

    // The next `count` rows, `stride` bytes apart; rows past the picture's height
    // are ignored.
    ImageResult<void> write(const std::uint8_t* rows, std::uint32_t count, std::size_t stride);
    std::uint32_t rows_written() const;
    // Once every row is written: the file.
    ImageResult<std::vector<std::uint8_t>> finish();

    struct State;

private:
    explicit JpegRowEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace orrisdune::image
