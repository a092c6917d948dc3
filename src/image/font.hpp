#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orrisdune::image {

// One glyph of a laid-out line, in pixels, with the line's top at y = 0.
struct PlacedGlyph {
    std::uint32_t glyph = 0;
    float origin_x = 0; // pen position
    float origin_y = 0; // baseline
    // Pixel box: the outline's bounds rounded outwards; empty for glyphs without outline.
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool outlined = false;
};

struct TextLayout {
    std::vector<PlacedGlyph> glyphs;
    std::uint32_t width = 0;  // final pen position, truncated
    std::uint32_t height = 0; // tallest pixel box
};

// An 8-bit RGBA surface that glyphs are drawn into.
struct Surface {
    std::uint8_t* pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
};

// A TrueType face parsed from bytes that outlive it. Outlines are used unhinted, in
// font units scaled by the layout's own factor (pixel scale / (ascent - descent)).
class Font {
public:
    static tl::expected<Font, std::string> load(std::span<const std::uint8_t> data);
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    // One line, character by character: no shaping, no line breaks, glyph 0 for
    // characters the font lacks, pair kerning between outlined glyphs.
    TextLayout layout(std::u32string_view text, float scale) const;

    // Draws every outlined glyph of `layout` at (x, y) in white: each covered channel
    // becomes trunc(old * (1 - c) + 255 * c); pixels off the surface are skipped.
    void draw(const TextLayout& layout, float scale, std::int64_t x, std::int64_t y,
              Surface& target) const;

    int ascent() const;
    int descent() const;

private:
    struct Impl;
    explicit Font(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Decodes UTF-8 (already valid: the text came from a JSON string) into scalar values.
std::u32string decode_utf8(std::string_view text);

} // namespace orrisdune::image
