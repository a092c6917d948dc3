/*
 * Lays out a line of text with FreeType and blends its glyphs in white into an RGBA surface.
 * Font::layout measures in pixels and records each glyph's index, pen position and pixel box;
 * Font::draw loads the outlines again and needs the same scale, because the boxes were computed
 * with it. FreeType's rasteriser passes coverage to blend_spans, which writes the pixels. Both
 * methods load into the face's single glyph slot, so although they are const, one Font must not be
 * used by two threads at once.
 */
#include "image/font.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace orrisdune::image {

namespace {

struct LibraryDeleter {
    void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

// Outlines in font units, unhinted, never an embedded bitmap.
constexpr FT_Int32 load_flags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// Past this many pixels a side a glyph is not rasterised: the rasteriser's cell
// coordinates would overflow long before such a box could be seen whole.
constexpr std::int64_t max_glyph_box = 1 << 20;

// The negated comparison also catches NaN, and both tests keep the cast within the range of int64.
// The low substitute is half the minimum because ceil_px negates the result, which min() itself
// would not survive.
std::int64_t floor_px(float v) {
    const float f = std::floor(v);
    if (!(f > -9.2e18f))
        return std::numeric_limits<std::int64_t>::min() / 2;
    if (f > 9.2e18f)
        return std::numeric_limits<std::int64_t>::max() / 2;
    return static_cast<std::int64_t>(f);
}

// Mirrors floor_px to share its range checks: 2.3 becomes -floor(-2.3) = 3.
std::int64_t ceil_px(float v) {
    return -floor_px(-v);
}

struct SpanTarget {
    Surface* surface;
    std::int64_t left; // layer x of the box's left column
    std::int64_t top;  // layer y of the box's top row
    std::int64_t rows; // box height
};

// FreeType counts y upwards from the box's bottom while surface rows run downwards, hence the
// flip: with 10 rows, y = 0 lands on top + 9. The tests on ly and lx keep each write inside the
// surface. Alpha is blended like the colours; a channel of 100 under coverage 128 becomes
// trunc(49.8 + 128) = 177.
void blend_spans(int y, int count, const FT_Span* spans, void* user) {
    const auto& t = *static_cast<SpanTarget*>(user);
    const std::int64_t ly = t.top + (t.rows - 1 - y);
    if (ly < 0 || ly >= t.surface->height)
        return;
    std::uint8_t* row = t.surface->pixels + static_cast<std::size_t>(ly) * t.surface->stride;
    for (int i = 0; i < count; ++i) {
        const float c = spans[i].coverage / 255.0f;
        for (int k = 0; k < spans[i].len; ++k) {
            const std::int64_t lx = t.left + spans[i].x + k;
            if (lx < 0 || lx >= t.surface->width)
                continue;
            std::uint8_t* p = row + 4 * static_cast<std::size_t>(lx);
            for (int ch = 0; ch < 4; ++ch) {
                const float v = std::trunc(p[ch] * (1.0f - c) + 255.0f * c);
                p[ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
}

} // namespace

// The face is declared after the library so that it is destroyed first: FT_Done_FreeType also
// frees the faces still open, and a later FT_Done_Face would free one twice.
struct Font::Impl {
    Library library;
    Face face;
    float units; // ascent - descent, in font units

    // Pixels per font unit: a scale of 40 over 2000 units gives 0.02. Font::load refuses a face
    // whose units would not be positive, so the division is sound.
    float factor(float scale) const { return scale / units; }
};

Font::Font(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete. A moved-from Font has a null impl_ and may only be
// assigned to or destroyed.
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

int Font::ascent() const {
    return impl_->face->ascender;
}
// In font units like ascent(), and normally negative, which is why the line's height is ascender
// minus descender.
int Font::descent() const {
    return impl_->face->descender;
}

tl::expected<Font, std::string> Font::load(std::span<const std::uint8_t> data) {
    auto impl = std::make_unique<Impl>();
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib))
        return tl::unexpected(std::string("InvalidFont"));
    // Owned at once, so that each later return releases the library, and the face once it is
    // stored too.
    impl->library.reset(lib);
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face))
        return tl::unexpected(std::string("InvalidFont"));
    impl->face.reset(face);
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0)
        return tl::unexpected(std::string("InvalidFont"));
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    impl->units = static_cast<float>(face->ascender - face->descender);
    return Font(std::move(impl));
}

TextLayout Font::layout(std::u32string_view text, float scale) const {
    FT_Face face = impl_->face.get();
    const float f = impl_->factor(scale);
    const float baseline = static_cast<float>(face->ascender) * scale / impl_->units;
    TextLayout out;
    out.glyphs.reserve(text.size());
    float pen = 0;
    std::uint32_t previous = 0;
    bool has_previous = false;
    std::int64_t height = 0;
    for (char32_t ch : text) {
        PlacedGlyph g;
        g.glyph = FT_Get_Char_Index(face, ch);
        g.origin_x = pen;
        g.origin_y = baseline;
        // A glyph that fails to load keeps its entry, not outlined, and does not move the pen, so
        // glyphs stays parallel to the text.
        if (FT_Load_Glyph(face, g.glyph, load_flags) != 0) {
            out.glyphs.push_back(g);
            continue;
        }
        const FT_GlyphSlot slot = face->glyph;
        pen += static_cast<float>(slot->metrics.horiAdvance) * f;
        g.outlined = slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_contours > 0 &&
                     slot->outline.n_points > 0;
        if (g.outlined) {
            FT_BBox box;
            FT_Outline_Get_CBox(&slot->outline, &box);
            // The control box also encloses off-curve points, so it may exceed the ink but never
            // cuts it. Font y points up, so yMax gives the top edge: baseline 30, yMax 700 and
            // factor 0.02 give y0 = 16.
            g.x0 = floor_px(g.origin_x + static_cast<float>(box.xMin) * f);
            g.x1 = ceil_px(g.origin_x + static_cast<float>(box.xMax) * f);
            g.y0 = floor_px(baseline - static_cast<float>(box.yMax) * f);
            g.y1 = ceil_px(baseline - static_cast<float>(box.yMin) * f);
            height = std::max(height, g.y1 - g.y0);
            if (has_previous && FT_HAS_KERNING(face)) {
                FT_Vector kern{};
                if (FT_Get_Kerning(face, previous, g.glyph, FT_KERNING_UNSCALED, &kern) == 0)
                    pen += static_cast<float>(kern.x) * f;
            }
            // Glyphs without an outline, such as a space, leave previous alone, so the next pair
            // is formed across them.
            previous = g.glyph;
            has_previous = true;
        }
        out.glyphs.push_back(g);
    }
    const float w = std::trunc(pen);
    // The negated test turns NaN and negative widths into 0; a width too large for 32 bits
    // saturates, as casting it would be undefined.
    out.width = !(w > 0.0f) ? 0 : w >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(std::min<std::int64_t>(height, 0xFFFFFFFF));
    return out;
}

void Font::draw(const TextLayout& layout, float scale, std::int64_t x, std::int64_t y,
                Surface& target) const {
    FT_Library lib = impl_->library.get();
    FT_Face face = impl_->face.get();
    const float f = impl_->factor(scale);
    for (const PlacedGlyph& g : layout.glyphs) {
        if (!g.outlined)
            continue;
        const std::int64_t left = x + g.x0;
        const std::int64_t top = y + g.y0;
        const std::int64_t cols = g.x1 - g.x0;
        const std::int64_t rows = g.y1 - g.y0;
        if (cols <= 0 || rows <= 0 || cols > max_glyph_box || rows > max_glyph_box)
            continue;
        if (left >= target.width || top >= target.height || left + cols <= 0 || top + rows <= 0)
            continue;
        // The slot holds just the glyph loaded last, and the loop below rescales its points in
        // place, so each glyph needs a fresh load, even a repeated one.
        if (FT_Load_Glyph(face, g.glyph, load_flags) != 0)
            continue;
        FT_Outline& outline = face->glyph->outline;
        // Into the box's own frame, y up from its bottom edge, in 26.6 fixed point.
        const float dx = g.origin_x - static_cast<float>(g.x0);
        const float dy = static_cast<float>(g.y1) - g.origin_y;
        for (short i = 0; i < outline.n_points; ++i) {
            FT_Vector& p = outline.points[i];
            // 26.6 stores 64ths of a pixel: 100 units at factor 0.02 with dx = 0.25 is 2.25
            // pixels, stored as 144.
            p.x = std::lround((static_cast<float>(p.x) * f + dx) * 64.0f);
            p.y = std::lround((static_cast<float>(p.y) * f + dy) * 64.0f);
        }
        SpanTarget span_target{&target, left, top, rows};
        FT_Raster_Params params{};
        params.source = &outline;
        // DIRECT sends spans to gray_spans instead of filling a bitmap, and CLIP makes the
        // rasteriser honour clip_box.
        params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
        params.gray_spans = blend_spans;
        params.user = &span_target;
        // Only the part of the box that lies on the surface.
        params.clip_box.xMin = static_cast<FT_Pos>(std::max<std::int64_t>(0, -left));
        params.clip_box.xMax =
            static_cast<FT_Pos>(std::min<std::int64_t>(cols, std::int64_t{target.width} - left));
        // With y pointing up, the surface's bottom edge limits yMin: 20 rows from top = 90 on a
        // surface 100 high start at 10. Its top edge limits yMax: top = -5 leaves 15.
        params.clip_box.yMin = static_cast<FT_Pos>(
            std::max<std::int64_t>(0, rows - (std::int64_t{target.height} - top)));
        params.clip_box.yMax = static_cast<FT_Pos>(std::min<std::int64_t>(rows, rows + top));
        FT_Outline_Render(lib, &outline, &params);
    }
}

// An invalid sequence yields U+FFFD for its first byte alone and decoding resumes at the next
// byte, so C0 80 gives two replacements. E2 82 AC gives U+20AC.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is never read past it.
        bool ok = len > 0 && end - p >= len;
        for (int i = 1; ok && i < len; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest value that needs each length; anything below it is an overlong form and is
        // refused.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++p;
            continue;
        }
        out.push_back(cp);
        p += len;
    }
    return out;
}

} // namespace orrisdune::image
