/*
 * Builds inputs for image tests and picks results apart. Synthetic pictures all come from one
 * generator that fills a tightly packed buffer from a callback, and the pixel accessor relies on
 * that same row-by-row layout. Files written by a test live in a folder tied to the lifetime of
 * its owning object, so paths handed out go stale once that object is destroyed. The byte readers
 * assemble integers from raw output without depending on the host's byte order or alignment.
 */
#pragma once

#include "image/decode.hpp"
#include "image/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orrisdune::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("orrisdune-image-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec, which is ignored, so the
        // destructor does not throw during cleanup.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const auto p = file(name);
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Calls byte once per channel, rows from the top and channels innermost, so a stateful callback
// sees a fixed order.
inline image::Image
make_image(std::uint32_t w, std::uint32_t h, image::PixelFormat format,
           const std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, unsigned c)>& byte) {
    image::Image img;
    img.width = w;
    img.height = h;
    img.format = format;
    // Widening w first makes the product size_t arithmetic, where two 32-bit factors could wrap.
    img.data.resize(std::size_t{w} * h * format.bytes_per_pixel());
    const unsigned bpp = static_cast<unsigned>(format.bytes_per_pixel());
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < bpp; ++c)
                img.data[(std::size_t{y} * w + x) * bpp + c] = byte(x, y, c);
    return img;
}

inline image::Image solid_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b, std::uint8_t a) {
    const std::uint8_t px[4] = {r, g, b, a};
    return make_image(w, h, image::rgba8, [&](auto, auto, unsigned c) { return px[c]; });
}

// A photo-like RGBA picture: smooth gradients plus a deterministic ripple.
inline image::Image pattern_rgba(std::uint32_t w, std::uint32_t h, bool with_alpha = false) {
    return make_image(w, h, image::rgba8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
        switch (c) {
        case 0:
            // The max keeps a one-pixel-wide picture from dividing by zero; at width 256 the value
            // equals x.
            return static_cast<std::uint8_t>((x * 255) / std::max(w - 1, 1u));
        case 1:
            return static_cast<std::uint8_t>((y * 255) / std::max(h - 1, 1u));
        case 2:
            // Wraps at 256: x = 30, y = 10 gives 210 + 130 = 340, stored as 84.
            return static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
        default:
            return static_cast<std::uint8_t>(with_alpha ? (x + y) % 256 : 255);
        }
    });
}

// Unchecked pointer into img's own buffer, so it must not outlive img or a resize. In a 4-wide
// RGBA image, (2, 1) lies at byte (4 + 2) * 4 = 24.
inline const std::uint8_t* pixel(const image::Image& img, std::uint32_t x, std::uint32_t y) {
    return img.data.data() + (std::size_t{y} * img.width + x) * img.format.bytes_per_pixel();
}

// A file that cannot be opened yields an empty vector, not an error.
inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

#ifdef ORRISDUNE_CORPUS_DIR
// The corpus's files with this extension (in any case), sorted.
inline std::vector<std::string> corpus_files(std::string_view extension) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ORRISDUNE_CORPUS_DIR))
        if (entry.is_regular_file() &&
            image::lower_ascii(image::extension_of(entry.path().string())) == extension)
            files.push_back(entry.path().string());
    // Directory iteration order is unspecified; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}
#endif

inline std::uint32_t be32(const std::uint8_t* p) {
    // Only the top byte needs the unsigned cast: shifted by 24 as an int, 0x80 or more would reach
    // the sign bit.
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace orrisdune::testing
