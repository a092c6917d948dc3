/*
 * Checks apply_watermark and the font layout under it by drawing on small generated photos and
 * looking at the pixels that come back. Cases build a preset with text() or logo(), pass it with a
 * photo, and test the returned value before they dereference it. Placement checks then run
 * changed() over the result and the untouched photo, so they judge where the mark landed from the
 * pixels alone. Expected sizes and margins come from fractions of the photo's sides, worked out by
 * hand. Logo cases go through real files in a TempDir, because a logo is given as a path.
 */
#include "watermark.hpp"

#include "image/font.hpp"
#include "image/font_data.hpp"
#include "image/png.hpp"

#include "helpers.hpp"

namespace orrisdune {
namespace {

using image::Image;
using orrisdune::testing::pixel;
using orrisdune::testing::solid_rgba;
using orrisdune::testing::TempDir;

// The defaults give a mark at the bottom right, 70% opaque, in a box of 15% of the photo's width
// and height. The initialiser is positional, so its order has to follow the fields of
// WatermarkPreset: opacity, scale and margin are all floats, and swapping two of them would still
// compile.
WatermarkPreset text(std::string t, WatermarkPosition p = WatermarkPosition::BottomRight,
                     float opacity = 0.7f, float scale = 0.15f, float margin = 0.03f) {
    return WatermarkPreset{TextContent{std::move(t)}, p, opacity, scale, margin, 0};
}

// Differs from text() in its content and in its default opacity of 1, which leaves the logo's own
// alpha unscaled unless a case asks for less.
WatermarkPreset logo(std::string path, WatermarkPosition p = WatermarkPosition::BottomRight,
                     float opacity = 1.0f, float scale = 0.15f, float margin = 0.03f) {
    return WatermarkPreset{LogoContent{std::move(path)}, p, opacity, scale, margin, 0};
}

// A half-open pixel rectangle: x1 and y1 lie one past the last pixel, so x1 - x0 is the width. The
// starting values are inverted so that the first pixel found replaces all four, and x1 stays -1
// only if none is found.
struct Box {
    std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};

// Pixels that differ from the base.
Box changed(const Image& out, const Image& base) {
    Box b;
    // The comparison takes four bytes per pixel, so both images must be RGBA of 8 bits, and base
    // must be at least as large as out. A single differing pixel at (5, 7) gives the box 5, 7, 6,
    // 8.
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x)
            if (std::memcmp(pixel(out, x, y), pixel(base, x, y), 4) != 0) {
                // The template argument is spelled out because the box holds signed 64-bit values
                // and x is unsigned 32-bit, so std::min could not deduce one type.
                b.x0 = std::min<std::int64_t>(b.x0, x), b.y0 = std::min<std::int64_t>(b.y0, y);
                b.x1 = std::max<std::int64_t>(b.x1, x + 1),
                b.y1 = std::max<std::int64_t>(b.y1, y + 1);
            }
    return b;
}

TEST(Font, MeasuresOneLineOfTheBuiltInFont) {
    auto font = image::Font::load(image::watermark_font());
    ASSERT_TRUE(font.has_value());
    // The metrics expected below belong to exactly this font data, so swapping the built-in font
    // means working out every number in this test again.
    EXPECT_EQ(image::watermark_font().size(), 708920u);
    EXPECT_EQ(font->ascent(), 1901);
    EXPECT_EQ(font->descent(), -483);
    const auto empty = font->layout(U"", 1000);
    EXPECT_EQ(empty.width, 0u);
    EXPECT_EQ(empty.height, 0u);
    // Width comes from how far the glyphs advance and height from the ink alone, so spaces have a
    // width but no height.
    const auto spaces = font->layout(U"   ", 1000);
    EXPECT_GT(spaces.width, 0u);
    EXPECT_EQ(spaces.height, 0u);
    const auto h = font->layout(U"H", 1000);
    const auto h_spaces = font->layout(U"H  ", 1000);
    EXPECT_GT(h_spaces.width, h.width); // trailing spaces count in the width
    EXPECT_EQ(h_spaces.height, h.height);
    // Capitals without descenders: ink from the cap line to the baseline at A.
    const float a = 1901.0f * 1000.0f / 2384.0f;
    // The divisor 2384 is ascent plus the depth of the descent, 1901 + 483. At scale 1000 the
    // baseline lies at 1901 * 1000 / 2384 = 797.4, and rounding up makes 798 the bottom edge of
    // the H. Its height is about 1493 * 1000 / 2384 = 626.3, with two pixels allowed for rounding
    // at both edges.
    EXPECT_EQ(h.glyphs[0].y1, static_cast<std::int64_t>(std::ceil(a)));
    EXPECT_NEAR(double(h.height), 1493.0 * 1000 / 2384, 2.0); // cap height 1493 units
    // Doubling the scale doubles the width, up to truncation.
    const auto hh = font->layout(U"Hello", 500);
    const auto hh2 = font->layout(U"Hello", 1000);
    EXPECT_NEAR(double(hh2.width), 2.0 * hh.width, 2.0);
    // Pair kerning between outlined glyphs: "AV" is narrower than "A" + "V".
    const auto av = font->layout(U"AV", 1000);
    const auto a1 = font->layout(U"A", 1000);
    const auto v1 = font->layout(U"V", 1000);
    EXPECT_LT(av.width + 0, a1.width + v1.width);
    // A character the font lacks takes the missing-glyph shape, outlined.
    const auto lf = font->layout(U"\n", 1000);
    ASSERT_EQ(lf.glyphs.size(), 1u);
    EXPECT_EQ(lf.glyphs[0].glyph, 0u);
    EXPECT_TRUE(lf.glyphs[0].outlined);
    EXPECT_GT(lf.height, 0u);
}

TEST(ApplyWatermark, FontBytesThatDoNotParseFailWithInvalidFont) {
    const Image photo = solid_rgba(20, 10, 1, 2, 3, 255);
    const std::uint8_t junk[] = {0, 1, 0, 0, 9, 9, 9, 9};
    // Both a short run of bytes and an empty span have to come back as the same error value. The
    // third argument stands in for the font that the other cases leave to the default.
    for (std::span<const std::uint8_t> bytes :
         {std::span<const std::uint8_t>(junk), std::span<const std::uint8_t>()}) {
        auto out = apply_watermark(photo, text("x"), bytes);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), AppError::font_load_failed("InvalidFont"));
    }
}

TEST(ApplyWatermark, TextThatDrawsNothingLeavesThePhotoAsRgba) {
    const Image photo = orrisdune::testing::make_image(
        64, 40, image::rgb8, [](std::uint32_t x, std::uint32_t y, unsigned c) {
            return static_cast<std::uint8_t>(x * 3 + y * 5 + c * 70);
        });
    const Image as_rgba = image::to_rgba8(photo);
    // Four ways to draw nothing: no text, only spaces, opacity 0, and a margin of 10 times the
    // photo's shorter side, which is 400 px on a 64 x 40 photo and puts the text outside it. The
    // result is still converted to RGBA, so it is compared with the converted photo and not with
    // the RGB original.
    for (const auto& preset :
         {text(""), text("    "), text("Studio", WatermarkPosition::Center, 0.0f),
          text("Studio", WatermarkPosition::TopLeft, 1.0f, 0.2f, 10.0f)}) {
        auto out = apply_watermark(photo, preset);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->format, image::rgba8);
        EXPECT_EQ(out->data, as_rgba.data);
    }
}

TEST(ApplyWatermark, TextSitsInItsCornerAndFullCoverageIsWhite) {
    const Image photo = solid_rgba(2048, 1365, 0, 0, 0, 255);
    // The margin is a fraction of the shorter side: 0.03 * 1365 = 40.95, rounded to 41. The right
    // edge of the text may therefore reach 2048 - 41 = 2007 at most, and the checks leave some
    // slack because the ink can end before the glyph's advance does.
    auto out = apply_watermark(photo, text("STUDIO", WatermarkPosition::BottomRight, 1.0f));
    ASSERT_TRUE(out.has_value());
    const Box b = changed(*out, photo);
    ASSERT_FALSE(b.empty());
    // The text fits the 307.2 x 204.75 box on the width, right edge 41 px in.
    EXPECT_LE(b.x1, 2048 - 41);
    EXPECT_GE(b.x1, 2048 - 41 - 30);
    EXPECT_LE(b.x1 - b.x0, 308);
    EXPECT_GT(b.x1 - b.x0, 250);
    // Capitals end at the baseline, a little below y + h.
    EXPECT_GT(b.y1, 1365 - 41 - 10);
    EXPECT_LE(b.y1, 1365);
    // White over opaque black turns coverage straight into brightness: 255 is a fully covered
    // pixel and the values between are smoothed edges. Both kinds must turn up, which rules out
    // text that is only faint or only hard-edged.
    unsigned white = 0, grey = 0;
    for (std::int64_t y = b.y0; y < b.y1; ++y)
        for (std::int64_t x = b.x0; x < b.x1; ++x) {
            const auto* p = pixel(*out, x, y);
            EXPECT_EQ(p[3], 255);
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
            white += p[0] == 255;
            grey += p[0] > 0 && p[0] < 255;
        }
    EXPECT_GT(white, 500u);
    EXPECT_GT(grey, 50u);
    // The same text on the left side lands 41 px from the left edge.
    auto left = apply_watermark(photo, text("STUDIO", WatermarkPosition::TopLeft, 1.0f));
    ASSERT_TRUE(left.has_value());
    const Box l = changed(*left, photo);
    EXPECT_GE(l.x0, 41);
    EXPECT_LE(l.x0, 41 + 10);
    EXPECT_GE(l.y0, 41);
}

TEST(ApplyWatermark, TrailingSpacesPushTheTextAwayFromTheRightEdge) {
    const Image photo = solid_rgba(800, 400, 0, 0, 0, 255);
    auto plain = apply_watermark(photo, text("AB", WatermarkPosition::TopRight, 1, 0.1f));
    auto padded = apply_watermark(photo, text("AB    ", WatermarkPosition::TopRight, 1, 0.1f));
    ASSERT_TRUE(plain && padded);
    EXPECT_LT(changed(*padded, photo).x1, changed(*plain, photo).x1 - 5);
}

TEST(ApplyWatermark, TextOpacityBlendsIntoTheColours) {
    const Image photo = solid_rgba(400, 200, 0, 0, 0, 255);
    auto out = apply_watermark(photo, text("HHHH", WatermarkPosition::Center, 0.7f, 0.5f));
    ASSERT_TRUE(out.has_value());
    unsigned max = 0;
    // Looking at the red byte of each pixel is enough, as white over black keeps the channels
    // equal. The opacity becomes 0.7 * 255 = 178.5, rounded to 179, and float division may land
    // just under that before truncation, hence 178 or 179.
    for (std::size_t i = 0; i < out->data.size(); i += 4)
        max = std::max<unsigned>(max, out->data[i]);
    // Full coverage: white at alpha 179 over black gives trunc(255 * 179/255).
    EXPECT_GE(max, 178u);
    EXPECT_LE(max, 179u);
}

TEST(ApplyWatermark, LogoIsFittedPlacedAndOpacityScaled) {
    TempDir dir;
    // The upper-case extension is deliberate input: the format has to be recognised from PNG as
    // well as from png.
    const auto path =
        dir.write("LOGO.PNG", *image::encode_png(solid_rgba(500, 250, 200, 100, 50, 255)));
    // With a base of zeros throughout, even a faint logo pixel differs from it, so the box can be
    // compared exactly and not within a tolerance.
    const Image photo = solid_rgba(2048, 1365, 0, 0, 0, 0);
    struct Case {
        WatermarkPosition position;
        Box box;
    };
    // The 500 x 250 logo is fitted into 307.2 x 204.75, where the width binds: 307 x 153.6, cut to
    // 307 x 153. At the bottom right it starts at 2048 - 41 - 307 = 1700 and 1365 - 41 - 153 =
    // 1171. Centred, (2048 - 307) / 2 = 870.5 is cut to 870, and the margin plays no part.
    const Case cases[] = {
        {WatermarkPosition::BottomRight, {1700, 1171, 2007, 1324}},
        {WatermarkPosition::Center, {870, 606, 1177, 759}},
        {WatermarkPosition::TopLeft, {41, 41, 348, 194}},
    };
    for (const auto& c : cases) {
        auto out = apply_watermark(photo, logo(path, c.position, 0.7f));
        ASSERT_TRUE(out.has_value());
        const Box b = changed(*out, photo);
        EXPECT_EQ(b.x0, c.box.x0);
        EXPECT_EQ(b.y0, c.box.y0);
        EXPECT_EQ(b.x1, c.box.x1);
        EXPECT_EQ(b.y1, c.box.y1);
        // Over a transparent base the logo keeps its colour, its alpha scaled to 179.
        const auto* p = pixel(*out, static_cast<std::uint32_t>(b.x0 + 10),
                              static_cast<std::uint32_t>(b.y0 + 10));
        // The expected alpha repeats the float arithmetic, so it is 179 where the product reaches
        // 179 and 178 where it falls just short and is truncated.
        EXPECT_EQ(p[3], 178 + (255.0f * (179 / 255.0f) >= 179.0f));
        EXPECT_NEAR(p[0], 200, 1);
        EXPECT_NEAR(p[1], 100, 1);
    }
    // Scale 0: a 1 x 1 logo; a scale above 1 is cut off at the edges.
    auto tiny = apply_watermark(photo, logo(path, WatermarkPosition::TopLeft, 1, 0, 0));
    ASSERT_TRUE(tiny.has_value());
    const Box t = changed(*tiny, photo);
    EXPECT_EQ(t.x1 - t.x0, 1);
    EXPECT_EQ(t.y1 - t.y0, 1);
    // At 1000 times the photo's size the logo covers everything, so the first and the last pixel
    // both carry its red value of 200.
    auto huge = apply_watermark(photo, logo(path, WatermarkPosition::Center, 1, 1000, 0));
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(*pixel(*huge, 0, 0), 200);
    EXPECT_EQ(*pixel(*huge, 2047, 1364), 200);
}

TEST(ApplyWatermark, LogoFailures) {
    TempDir dir;
    const auto text_file = dir.write("notes.png", {'h', 'e', 'l', 'l', 'o'});
    const auto no_ext = dir.write("logo", *image::encode_png(solid_rgba(4, 4, 1, 1, 1, 255)));
    const auto missing = dir.file("missing.png");
    const Image photo = solid_rgba(10, 10, 0, 0, 0, 255);
    // Three causes share one error kind: content that is no image, a valid PNG whose name has no
    // extension, and a file that does not exist. The error carries the path as it was given.
    for (const auto& path : {text_file, no_ext, missing}) {
        auto out = apply_watermark(photo, logo(path));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, ErrorKind::LogoUnreadable) << path;
        EXPECT_EQ(out.error().path, path);
        EXPECT_FALSE(out.error().detail.empty());
    }
    EXPECT_EQ(apply_watermark(photo, logo(missing)).error().detail,
              "No such file or directory (os error 2)");
    // A logo without pixels: a farbfeld header of 0 x 3.
    const auto empty =
        dir.write("empty.ff", {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 0, 0, 0, 0, 3});
    auto out = apply_watermark(photo, logo(empty));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), AppError::logo_empty(empty));
}

TEST(ApplyWatermark, LeavesTheInputUnchangedAndTakesAnyPixelFormat) {
    // The callback supplies single bytes, and the largest value is 29 * 8 = 232, so the cast loses
    // nothing.
    const Image grey16 =
        orrisdune::testing::make_image(30, 20, image::PixelFormat{1, image::SampleType::U16},
                                       [](std::uint32_t x, std::uint32_t, unsigned c) {
                                           return static_cast<std::uint8_t>(c ? x * 8 : 0);
                                       });
    // Taken before the call, so that the last check can tell whether the input's bytes were
    // written to.
    const Image copy = grey16;
    auto out = apply_watermark(grey16, text("A", WatermarkPosition::Center, 1.0f, 1.0f));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->format, image::rgba8);
    EXPECT_EQ(out->width, 30u);
    EXPECT_EQ(grey16.data, copy.data);
}

} // namespace
} // namespace orrisdune
