#include "image/overlay.hpp"

#include "helpers.hpp"

namespace orrisdune::image {
namespace {

TEST(Overlay, LogoOnA2048PhotoLandsWhereTheNumbersSay) {
    const OverlaySetup s = overlay_setup(0.03f, 0.7f, 0.15f, 2048, 1365);
    EXPECT_EQ(s.margin, 41); // round(40.95)
    EXPECT_FLOAT_EQ(s.box_w, 307.2f);
    EXPECT_FLOAT_EQ(s.box_h, 204.75f);
    EXPECT_EQ(fitted_logo_size(s, 500, 250), (Size{307, 153}));
    EXPECT_EQ(place(Corner::BottomRight, 2048, 1365, s.margin, 307, 153), (Point{1700, 1171}));
    EXPECT_EQ(place(Corner::Center, 2048, 1365, s.margin, 307, 153), (Point{870, 606}));
    EXPECT_EQ(place(Corner::TopLeft, 2048, 1365, s.margin, 307, 153), (Point{41, 41}));
    EXPECT_EQ(place(Corner::TopRight, 2048, 1365, s.margin, 307, 153), (Point{1700, 41}));
    EXPECT_EQ(place(Corner::BottomLeft, 2048, 1365, s.margin, 307, 153), (Point{41, 1171}));
    // Centre halves truncate toward zero, also for a watermark wider than the photo.
    EXPECT_EQ(place(Corner::Center, 10, 10, 3, 15, 4), (Point{-2, 3}));
}

TEST(Overlay, SetupClampsAndFloorsItsInputs) {
    struct Case {
        float margin, opacity, scale;
        std::int64_t m;
        float o, box_w, box_h;
    };
    const Case cases[] = {
        {-0.5f, 1.5f, 0.0f, 0, 1.0f, 1.0f, 1.0f},  // scale 0: a 1 x 1 box
        {0.0f, -1.0f, -2.0f, 0, 0.0f, 1.0f, 1.0f}, // negative scale counts as 0
        {0.5f, 0.25f, 2.0f, 500, 0.25f, 4000.0f, 2000.0f},
    };
    for (const auto& c : cases) {
        const OverlaySetup s = overlay_setup(c.margin, c.opacity, c.scale, 2000, 1000);
        EXPECT_EQ(s.margin, c.m);
        EXPECT_EQ(s.opacity, c.o);
        EXPECT_EQ(s.box_w, c.box_w);
        EXPECT_EQ(s.box_h, c.box_h);
    }
    // Scale 0 fits a logo of any shape into one pixel.
    EXPECT_EQ(fitted_logo_size(overlay_setup(0, 1, 0, 2048, 1365), 500, 250), (Size{1, 1}));
}

TEST(Overlay, TextScaleFollowsTheBoxWithAFloorOfFour) {
    const OverlaySetup s = overlay_setup(0.03f, 0.7f, 0.15f, 2048, 1365);
    EXPECT_FLOAT_EQ(text_scale(s, 4000, 800), 76.8f);
    EXPECT_EQ(text_scale(s, 0, 800), 1000.0f);
    EXPECT_EQ(text_scale(s, 4000, 0), 1000.0f);
    EXPECT_EQ(text_scale(overlay_setup(0, 1, 0, 2048, 1365), 4000, 800), 4.0f);
}

TEST(Overlay, OpacityScalesAlphaRoundingHalvesAway) {
    std::uint8_t px[] = {9, 9, 9, 255, 9, 9, 9, 0, 9, 9, 9, 1, 9, 9, 9, 128};
    scale_alpha(px, 4, 0.7f);
    EXPECT_EQ(px[3], 179); // 178.5 in single precision
    EXPECT_EQ(px[7], 0);
    EXPECT_EQ(px[11], 1);  // 0.7
    EXPECT_EQ(px[15], 90); // 89.6
    EXPECT_EQ(px[0], 9);   // colour untouched
}

TEST(Overlay, BlendFollowsSourceOverOnStraightAlpha) {
    struct Case {
        std::array<std::uint8_t, 4> base, source, expected;
    };
    const Case cases[] = {
        {{10, 20, 30, 255}, {200, 100, 0, 0}, {10, 20, 30, 255}},     // transparent: base stays
        {{10, 20, 30, 40}, {200, 100, 0, 255}, {200, 100, 0, 255}},   // opaque: replaced
        {{0, 0, 0, 255}, {255, 255, 255, 128}, {128, 128, 128, 255}}, // over opaque: mix
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{100, 100, 100, 0}, {255, 0, 0, 51}, {255, 0, 0, 51}}, // over transparent: own colour
        {{0, 0, 0, 255}, {255, 255, 255, 179}, {179, 179, 179, 255}}, // opaque stays opaque
        {{0, 0, 0, 255}, {255, 255, 255, 1}, {1, 1, 1, 255}},
        {{200, 0, 0, 128}, {0, 0, 200, 128}, {66, 0, 133, 191}},
    };
    for (const auto& c : cases) {
        auto b = c.base;
        blend_pixel(b.data(), c.source.data());
        EXPECT_EQ(b, c.expected) << int(c.source[3]);
    }
}

TEST(Overlay, CompositeCutsOffWhatFallsOutside) {
    Image base = orrisdune::testing::solid_rgba(4, 3, 0, 0, 0, 255);
    const Image src = orrisdune::testing::solid_rgba(3, 3, 255, 255, 255, 255);
    composite(base, src, -1, 2);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(orrisdune::testing::pixel(base, x, y)[0], (y == 2 && x < 2) ? 255 : 0)
                << x << "," << y;
    composite(base, src, 1000, -1000); // wholly outside: nothing happens
}

// An RGB base stands for an opaque RGBA one: compositing onto it gives the colours
// its RGBA copy gets, wherever the source lands (partly off either edge, wholly
// inside, wholly off), and row by row in uneven slices as in one go.
TEST(Overlay, CompositeOnRgbMatchesItsOpaqueRgbaCopy) {
    const Image rgba = orrisdune::testing::pattern_rgba(23, 17);
    Image rgb;
    rgb.width = rgba.width;
    rgb.height = rgba.height;
    rgb.format = rgb8;
    const auto packed = rgba_to_rgb(rgba);
    rgb.data.assign(packed.begin(), packed.end());
    // Every alpha from clear to opaque, and colours that mix differently per channel.
    const Image source = orrisdune::testing::make_image(
        9, 7, rgba8, [](std::uint32_t x, std::uint32_t y, unsigned c) {
            return static_cast<std::uint8_t>(c == 3 ? (x * 7 + y) * 255 / 69
                                                    : x * 31 + y * 17 + c * 90);
        });
    struct Case {
        std::int64_t x, y;
    };
    const Case cases[] = {{3, 4}, {-4, -3}, {18, 13}, {0, 0}, {14, 10}, {40, 2}, {-9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        Image expected = rgba;
        composite(expected, source, c.x, c.y);
        const auto expected_rgb = rgba_to_rgb(expected);

        Image whole = rgb;
        composite(whole, source, c.x, c.y);
        EXPECT_EQ(std::vector<std::uint8_t>(whole.data.begin(), whole.data.end()), expected_rgb);

        Image sliced = rgb;
        for (std::uint32_t first = 0, step = 1; first < rgb.height; first += step, step += 2)
            composite_rows(sliced, source, c.x, c.y, first, first + step);
        EXPECT_EQ(sliced.data, whole.data);

        // Rows outside the range are left alone.
        Image top = rgb;
        composite_rows(top, source, c.x, c.y, 0, 6);
        const std::size_t cut = 6 * top.stride();
        EXPECT_TRUE(std::equal(top.data.begin(), top.data.begin() + cut, whole.data.begin()));
        EXPECT_TRUE(std::equal(top.data.begin() + cut, top.data.end(), rgb.data.begin() + cut));
    }
}

} // namespace
} // namespace orrisdune::image
