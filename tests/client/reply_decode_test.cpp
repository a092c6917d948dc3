// Strictness of the service reply readers.
#include "gallery.hpp"
#include "preset.hpp"
#include "selection.hpp"
#include "service/reply.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orrisdune::service {
namespace {

std::string gallery(std::string_view photo_count, std::string_view extra = "") {
    return fmt::format(R"({{"id":"g","name":"N","accessToken":"t","createdAt":"c",)"
                       R"("photoCount":{},"selectedCount":0{}}})",
                       photo_count, extra);
}

std::string list_of(const std::string& item) {
    return fmt::format(R"({{"galleries":[{}]}})", item);
}

TEST(GalleryListReply, CountsAreJsonIntegersFromZeroToTwoToTheSixtyFourMinusOne) {
    struct Case {
        std::string_view count;
        std::optional<std::uint64_t> read;
    };
    const Case cases[] = {
        {"0", 0u},
        {"3", 3u},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"3.0", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const auto list = decode_gallery_list(list_of(gallery(c.count)));
        if (!c.read) {
            EXPECT_FALSE(list);
            continue;
        }
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->at(0).photo_count, *c.read);
    }
}

TEST(GalleryListReply, ListedKeysOnceAndNotNullOthersIgnored) {
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"galleries":[]})", true},
        {R"({"galleries":[],"galleries":[]})", false},
        {R"({})", false},
        {R"({"galleries":null})", false},
        {R"([])", false},
        {R"({"galleries":[1]})", false},
        {list_of(gallery("1", R"(,"id":"again")")), false},
        {list_of(gallery("1", R"(,"extra":{"id":1,"id":2},"more":[null])")), true},
        {list_of(
             R"({"id":"g","name":null,"accessToken":"t","createdAt":"c","photoCount":1,"selectedCount":0})"),
         false},
        {list_of(
             R"({"id":"g","accessToken":"t","createdAt":"c","photoCount":1,"selectedCount":0})"),
         false},
        {list_of(
             R"({"ID":"g","name":"n","accessToken":"t","createdAt":"c","photoCount":1,"selectedCount":0})"),
         false},
        {R"({"galleries":[]} x)", false},
        {R"({"galleries":[)", false},
        {"{\"galleries\":[],\"note\":\"\xff\"}", false},
        {" \r\n{\"galleries\":[]}\n", true},
        // A byte-order mark is not JSON text, wherever it stands.
        {"\xEF\xBB\xBF{\"galleries\":[]}", false},
        {" \xEF\xBB\xBF{\"galleries\":[]}", false},
        {R"({"galleries":[],"deep":)" + std::string(100, '[') + std::string(100, ']') + "}", true},
        {R"({"galleries":[],"deep":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decode_gallery_list(c.body).has_value(), c.accepted);
    }
}

TEST(GalleryListReply, KeepsTheServicesOrderAndDuplicates) {
    const auto a =
        R"({"id":"a","name":"Éte","accessToken":"ta","createdAt":"x","photoCount":2,"selectedCount":1})";
    const auto b =
        R"({"selectedCount":0,"photoCount":0,"createdAt":"y","accessToken":"tb","name":"","id":"b"})";
    const auto list = decode_gallery_list(fmt::format(R"({{"galleries":[{0},{1},{0}]}})", a, b));
    ASSERT_TRUE(list);
    const GallerySummary ga{"a", "Éte", "ta", "x", 2, 1};
    const GallerySummary gb{"b", "", "tb", "y", 0, 0};
    EXPECT_EQ(*list, (std::vector<GallerySummary>{ga, gb, ga}));
    EXPECT_EQ(
        to_json(ga).dump(),
        R"({"id":"a","name":"Éte","accessToken":"ta","createdAt":"x","photoCount":2,"selectedCount":1})");
}

TEST(CreateGalleryReply, NeedsBothStrings) {
    struct Case {
        std::string_view body;
        std::optional<CreateGalleryResponse> read;
    };
    const Case cases[] = {
        {R"({"id":"g-1","accessToken":"tok"})", CreateGalleryResponse{"g-1", "tok"}},
        {R"({"accessToken":"tok","name":"N","id":"g-1","photos":[]})",
         CreateGalleryResponse{"g-1", "tok"}},
        {R"({"id":"g-1"})", std::nullopt},
        {R"({"id":7,"accessToken":"tok"})", std::nullopt},
        {R"({"id":"g","id":"g","accessToken":"tok"})", std::nullopt},
        {R"({"id":"g","accessToken":null})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decode_create_gallery(c.body), c.read);
    }
}

TEST(SelectionsReply, PhotosPassOnFieldForField) {
    const auto photos = decode_selections(
        R"({"photos":[{"id":"p2","fileName":"b.jpg","x":1},{"id":"p1","fileName":""}]})");
    ASSERT_TRUE(photos);
    EXPECT_EQ(*photos, (std::vector<SelectedPhoto>{{"p2", "b.jpg"}, {"p1", ""}}));
    EXPECT_EQ(to_json(photos->at(0)).dump(), R"({"id":"p2","fileName":"b.jpg"})");
    EXPECT_EQ(decode_selections(R"({"photos":[]})"), std::vector<SelectedPhoto>{});
    EXPECT_FALSE(decode_selections(R"({"photos":[{"id":"p"}]})"));
    EXPECT_FALSE(decode_selections(R"({"photos":[{"id":"p","fileName":3}]})"));
}

// Members a newer service adds are handed on as sent, null included, after the
// record's own; a wrong type or a repeat makes them unknown keys, never a refusal.
TEST(GalleryListReply, AddedMembersPassThroughWhenPresent) {
    const std::string base =
        R"("id":"a","name":"N","accessToken":"t","createdAt":"c","photoCount":2,"selectedCount":1)";
    const std::string plain = R"({"id":"a","name":"N","accessToken":"t","createdAt":"c",)"
                              R"("photoCount":2,"selectedCount":1)";
    struct Case {
        std::string added; // members after the record's own, as the service sends them
        std::string page;  // what follows selectedCount for the page
    };
    const Case cases[] = {
        {"", "}"},
        {R"(,"hasPassword":true,"locked":false,"selectionLimit":30,"expiresAt":"2026-02-01T00:00:00Z","submittedAt":"2026-01-31T18:04:05Z")",
         R"(,"submittedAt":"2026-01-31T18:04:05Z","expiresAt":"2026-02-01T00:00:00Z","selectionLimit":30,"locked":false,"hasPassword":true})"},
        {R"(,"submittedAt":null,"expiresAt":null,"selectionLimit":null,"locked":true,"hasPassword":false)",
         R"(,"submittedAt":null,"expiresAt":null,"selectionLimit":null,"locked":true,"hasPassword":false})"},
        {R"(,"selectionLimit":-1,"locked":"yes","submittedAt":5,"hasPassword":1,"expiresAt":{})",
         "}"},
        {R"(,"selectionLimit":1.5,"submittedAt":"x","submittedAt":"y")", "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        const auto list = decode_gallery_list(R"({"galleries":[{)" + base + c.added + "}]}");
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(to_json(list->front()).dump(), plain + c.page);
    }
    // What was refused before is refused still.
    EXPECT_FALSE(decode_gallery_list(
        R"({"galleries":[{"id":"a","name":"N","accessToken":"t","createdAt":"c","photoCount":2,"locked":true}]})"));
}

TEST(SelectionsReply, NotesPassThroughWhenPresent) {
    const auto photos = decode_selections(
        R"({"photos":[{"id":"p1","fileName":"a.jpg","note":"warmer, <b>please</b>"},)"
        R"({"id":"p2","fileName":"b.jpg","note":""},{"id":"p3","fileName":"c.jpg","note":null},)"
        R"({"id":"p4","fileName":"d.jpg","note":7},{"id":"p5","fileName":"e.jpg"}]})");
    ASSERT_TRUE(photos);
    std::vector<std::string> page;
    for (const auto& photo : *photos)
        page.push_back(to_json(photo).dump());
    EXPECT_EQ(page, (std::vector<std::string>{
                        R"({"id":"p1","fileName":"a.jpg","note":"warmer, <b>please</b>"})",
                        R"({"id":"p2","fileName":"b.jpg","note":""})",
                        R"({"id":"p3","fileName":"c.jpg","note":null})",
                        R"({"id":"p4","fileName":"d.jpg"})",
                        R"({"id":"p5","fileName":"e.jpg"})",
                    }));
    EXPECT_FALSE(decode_selections(R"({"photos":[{"id":"p","note":"x"}]})"));
}

// The page's maxDimension and the service's counts are read by one rule: "-0" is
// written negative and is no count for either, whatever its value.
TEST(CountRule, MinusZeroIsNoCountInARecordNorInAPreset) {
    const std::string preset_text = R"({"content":{"kind":"text","text":"t"},"position":"center",)"
                                    R"("opacity":0.5,"scale":0.1,"margin":0.01,"maxDimension":)";
    struct Case {
        std::string_view written;
        std::optional<std::uint64_t> count;
    };
    const Case cases[] = {{"0", 0u}, {"-0", std::nullopt}, {"0.0", std::nullopt}, {"7", 7u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto list = decode_gallery_list(list_of(gallery(c.written)));
        const auto preset =
            read_preset(nlohmann::json::parse(preset_text + std::string(c.written) + "}"));
        EXPECT_EQ(list.has_value(), c.count.has_value());
        EXPECT_EQ(preset.has_value(), c.count.has_value());
        if (c.count) {
            EXPECT_EQ(list->at(0).photo_count, *c.count);
            EXPECT_EQ(preset->max_dimension, *c.count);
        } else {
            EXPECT_NE(preset.error().find(fmt::format("invalid value: {},", c.written)),
                      std::string::npos)
                << preset.error();
        }
    }
}

} // namespace
} // namespace orrisdune::service
