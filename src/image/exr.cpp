#include "image/exr.hpp"
#include "try.hpp"

#include <cstdint>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

namespace orrisdune::image {

namespace {

// The file held in memory, as OpenEXR's input stream.
class MemoryStream final : public Imf::IStream {
public:
    explicit MemoryStream(std::span<const std::uint8_t> bytes)
        : Imf::IStream("memory")
        , bytes_(bytes) {}

    bool read(char c[], int n) override {
        if (n < 0 || position_ > bytes_.size() || bytes_.size() - position_ < std::uint64_t(n))
            throw std::runtime_error("unexpected end of file");
        std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
        position_ += static_cast<std::uint64_t>(n);
        return position_ < bytes_.size();
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t pos) override { position_ = pos; }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

} // namespace

// OpenEXR reports failures by exceptions; none leaves this function.
ImageResult<Image> decode_exr(std::span<const std::uint8_t> bytes) {
    try {
        MemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream, 1);
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0)
            return tl::unexpected(std::string(no_pixels));
        const PixelFormat format{4, SampleType::F32};
        // The half-float frame buffer takes another half of the picture's size.
        ORRISDUNE_TRY(fits, check_budget(w, h, PixelFormat{6, SampleType::F32}));
        Imf::Array2D<Imf::Rgba> pixels(h, w);
        // OpenEXR addresses the buffer from the data window's origin, which may lie
        // outside it: the base is computed as an address, not by pointer arithmetic.
        const auto origin =
            reinterpret_cast<std::uintptr_t>(&pixels[0][0]) -
            static_cast<std::uintptr_t>(window.min.x + window.min.y * w) * sizeof(Imf::Rgba);
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(w));
        file.readPixels(window.min.y, window.max.y);
        auto out = allocate(w, h, format);
        if (!out)
            return out;
        auto* o = reinterpret_cast<float*>(out->data.data());
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x, o += 4) {
                const Imf::Rgba& p = pixels[y][x];
                o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
            }
        return out;
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("EXR: {}", e.what()));
    }
}

} // namespace orrisdune::image
