/*
 * Feeds parsed JSON to read_preset and checks both outcomes. Accepted input must give a
 * WatermarkPreset equal to the expected one, field for field, and rejected input must give an
 * error; for a bad object, its text must also name the culprit. The tests share no state, and each
 * table loop traces the JSON in use so that a failure shows which input caused it.
 */
#include "preset.hpp"

#include <gtest/gtest.h>

namespace orrisdune {
namespace {

using nlohmann::json;

// Expected value for the first accepted case. Its numbers repeat that case's JSON, so the two have
// to change together.
WatermarkPreset text_preset() {
    return WatermarkPreset{
        TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.7f, 0.15f, 0.03f, 2048};
}

// Reading does not judge ranges: opacity -1, scale 2 and margin -0.5 come through as given, and so
// do the spaces around the text. The array form is positional: content, position, opacity, scale,
// margin, maxDimension. 4294967295 is the largest value 32 bits hold.
TEST(ReadPreset, AcceptsTheObjectAndTheSixElementArray) {
    struct Case {
        const char* json;
        WatermarkPreset expected;
    };
    const Case cases[] = {
        {R"({"content":{"kind":"text","text":"© Studio"},"position":"bottomRight",
             "opacity":0.7,"scale":0.15,"margin":0.03,"maxDimension":2048})",
         text_preset()},
        // "kind" after the payload, extra keys anywhere, integers for the floats.
        {R"({"extra":1,"maxDimension":0,"margin":0,"scale":1,"opacity":1,"position":"center",
             "content":{"path":"/l/logo.PNG","text":"ignored","kind":"logo"}})",
         WatermarkPreset{LogoContent{"/l/logo.PNG"}, WatermarkPosition::Center, 1, 1, 0, 0}},
        {R"([{"kind":"text","text":"  a  "},"topLeft",-1,2,-0.5,4294967295])",
         WatermarkPreset{TextContent{"  a  "}, WatermarkPosition::TopLeft, -1, 2, -0.5f,
                         4294967295u}},
        // A duplicated key counts once, with its last value.
        {R"({"content":{"kind":"text","text":"x"},"position":"topRight","opacity":0.1,
             "scale":0.2,"margin":0.3,"maxDimension":5,"maxDimension":7})",
         WatermarkPreset{TextContent{"x"}, WatermarkPosition::TopRight, 0.1f, 0.2f, 0.3f, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto preset = read_preset(json::parse(c.json));
        // Leaves the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(preset.has_value()) << preset.error();
        EXPECT_EQ(*preset, c.expected);
    }
}

// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to the
// even one. 1e-50 lies below the smallest positive float, so it becomes 0 and is not an error.
// Empty text is accepted too.
TEST(ReadPreset, NumbersBecomeTheNearestSingleFloat) {
    auto preset = read_preset(json::parse(
        R"({"content":{"kind":"text","text":""},"position":"topLeft","opacity":0.1,
            "scale":16777217,"margin":1e-50,"maxDimension":1})"));
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(preset->opacity, 0.1f);
    EXPECT_EQ(preset->scale, 16777216.0f);
    EXPECT_EQ(preset->margin, 0.0f);
}

TEST(ReadPreset, RejectsWhatThePresetCannotHold) {
    const json valid = json::parse(
        R"({"content":{"kind":"text","text":"t"},"position":"center","opacity":0.5,
            "scale":0.1,"margin":0.01,"maxDimension":100})");
    struct Case {
        const char* key;
        json value; // null here means: remove the key
        // Substring the error must contain; the wording around it is free.
        const char* needle;
    };
    // maxDimension must be written as an integer: 3.0 and 1e3 are whole numbers but parse as
    // floating point. 4294967296 is one past the 32-bit range. Position and kind names are
    // case-sensitive, and the payload key has to match the kind.
    const Case cases[] = {
        {"maxDimension", json::parse("3.0"), "maxDimension"},
        {"maxDimension", json::parse("1e3"), "maxDimension"},
        {"maxDimension", json::parse("-1"), "maxDimension"},
        {"maxDimension", json::parse("4294967296"), "maxDimension"},
        {"maxDimension", json::parse("\"5\""), "maxDimension"},
        {"opacity", json::parse("\"0.5\""), "opacity"},
        {"scale", json::parse("true"), "scale"},
        {"margin", json::parse("[0.1]"), "margin"},
        {"position", json::parse("\"Center\""), "Center"},
        {"position", json::parse("\"middle\""), "middle"},
        {"position", json::parse("3"), "position"},
        {"content", json::parse(R"({"kind":"Text","text":"t"})"), "Text"},
        {"content", json::parse(R"({"kind":"text","path":"p"})"), "missing field `text`"},
        {"content", json::parse(R"({"kind":"logo","text":"t"})"), "missing field `path`"},
        {"content", json::parse(R"({"text":"t"})"), "missing field `kind`"},
        {"content", json::parse(R"({"kind":"text","text":5})"), "text"},
        {"content", json::parse(R"("text")"), "content"},
        {"content", json(), "missing field `content`"},
        {"maxDimension", json(), "missing field `maxDimension`"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so exactly one key differs from a valid preset.
        json v = valid;
        // Because null is the removal marker, this table cannot test a key that is present with a
        // null value.
        if (c.value.is_null())
            v.erase(c.key);
        else
            v[c.key] = c.value;
        SCOPED_TRACE(v.dump());
        auto preset = read_preset(v);
        ASSERT_FALSE(preset.has_value());
        EXPECT_NE(preset.error().find(c.needle), std::string::npos) << preset.error();
    }
    // Wrong overall shapes, including arrays that are too short or too long: the last one is a
    // valid six-element preset plus one extra number. Only the failure is checked here, not its
    // message.
    for (const char* text : {"[1,2,3]", "null", "\"preset\"", "42",
                             R"([{"kind":"text","text":"t"},"center",1,1,1,1,1])"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_preset(json::parse(text)).has_value());
    }
}

} // namespace
} // namespace orrisdune
