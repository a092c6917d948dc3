// The public page as the service renders it, before any script runs: its catalogues, its tiles
// and what a gallery's settings change on it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "assets.hpp"
#include "html.hpp"

namespace {

using gallery::DerivedState;
using gallery::GalleryInfo;
using gallery::Language;
using gallery::LanguageChoice;
using gallery::PhotoInfo;

std::set<std::string> placeholders(const std::string& text) {
    std::set<std::string> out;
    static const std::regex brace(R"(\{(\w+)\})");
    for (std::sregex_iterator it(text.begin(), text.end(), brace), end; it != end; ++it) {
        out.insert((*it)[1]);
    }
    return out;
}

TEST(PageTexts, EveryCatalogueHasEveryTextWithTheSamePlaceholders) {
    const auto all = gallery::all_texts();
    ASSERT_EQ(all.size(), 6u);
    const auto& english = all["en"];
    ASSERT_GT(english.size(), 30u);
    for (const auto& [code, catalogue] : all.items()) {
        std::set<std::string> keys;
        for (const auto& [key, value] : catalogue.items()) {
            keys.insert(key);
            ASSERT_TRUE(value.is_string()) << code << " " << key;
            EXPECT_FALSE(value.get<std::string>().empty()) << code << " " << key;
            ASSERT_TRUE(english.contains(key)) << code << " has a text English lacks: " << key;
            EXPECT_EQ(placeholders(value), placeholders(english[key])) << code << " " << key;
        }
        for (const auto& [key, value] : english.items()) {
            EXPECT_TRUE(keys.count(key)) << code << " lacks " << key;
        }
    }
    // Wording the page has always had stays as it was.
    EXPECT_EQ(gallery::count_text(Language::French, 3), "3 photos sélectionnées");
    EXPECT_EQ(gallery::total_text(Language::English, 1), "out of 1 photo");
    EXPECT_EQ(gallery::text(Language::German, "noSuchKey"), "noSuchKey");
}

PhotoInfo photo(std::string id, std::string name, bool made, bool selected = false,
                std::string note = "") {
    PhotoInfo p;
    p.id = std::move(id);
    p.file_name = std::move(name);
    p.content_type = "image/jpeg";
    p.selected = selected;
    p.note = std::move(note);
    if (made) {
        p.derived = DerivedState::Made;
        p.width = 2048;
        p.height = 1365;
    }
    return p;
}

GalleryInfo gallery_named(std::string name) {
    GalleryInfo g;
    g.id = "g1";
    g.name = std::move(name);
    g.access_token = "TOKEN";
    return g;
}

std::vector<std::string> images(const std::string& html) {
    std::vector<std::string> out;
    static const std::regex img(R"(<img [^>]*>)");
    for (std::sregex_iterator it(html.begin(), html.end(), img), end; it != end; ++it) {
        out.push_back(it->str());
    }
    return out;
}

TEST(PageTiles, ThumbnailsWithTheirSizeOnceMadeTheUploadUntilThenLazyBelowTheFirstScreen) {
    std::vector<PhotoInfo> photos;
    for (int i = 0; i < 12; ++i) {
        photos.push_back(photo(fmt::format("{:032x}", i), fmt::format("IMG_{}.jpg", i), i != 3));
    }
    const auto html = gallery::render_gallery_page(gallery_named("G"), photos, std::nullopt,
                                                   LanguageChoice{Language::English, true});
    const auto tiles = images(html);
    ASSERT_EQ(tiles.size(), 13u); // twelve tiles and the viewer's
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string& img = tiles[i];
        const std::string base = "TOKEN/photos/" + photos[i].id;
        SCOPED_TRACE(img);
        if (i == 3) {
            EXPECT_NE(img.find("src=\"" + base + "\""), std::string::npos);
            EXPECT_EQ(img.find("srcset"), std::string::npos);
        } else {
            EXPECT_NE(img.find("src=\"" + base + "/thumb\""), std::string::npos);
            EXPECT_NE(img.find("srcset=\"" + base + "/thumb 480w, " + base + "/thumb2x 960w\""),
                      std::string::npos);
            EXPECT_NE(img.find("width=\"2048\" height=\"1365\""), std::string::npos);
        }
        EXPECT_EQ(img.find("loading=\"lazy\"") != std::string::npos, i >= 8);
        EXPECT_EQ(img.find("fetchpriority=\"high\"") != std::string::npos, i < 2);
    }
}

TEST(PageTiles, NotesAndNamesAreTextNeverMarkup) {
    const std::string note = "</script><script>alert('x')</script> \"quoted\" & more";
    const auto html = gallery::render_gallery_page(
        gallery_named("<b>G</b>"),
        {photo("aa", "<img src=x onerror=alert(1)>.jpg", true, true, note),
         photo("bb", "b.jpg", true)},
        std::nullopt, LanguageChoice{});
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("<b>G"), std::string::npos);
    EXPECT_NE(
        html.find("data-note=\"&lt;/script&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; "
                  "&quot;quoted&quot; &amp; more\""),
        std::string::npos);
    // Only the photo with a note says so to screen readers.
    EXPECT_NE(html.find("aria-describedby=\"has-note\""), std::string::npos);
    EXPECT_EQ(html.find("aria-describedby"), html.rfind("aria-describedby"));
}

TEST(PageSettings, LimitLockAndSubmissionShowBeforeTheScriptRuns) {
    struct Case {
        std::optional<std::int64_t> limit;
        bool locked;
        bool submitted;
        const char* counter;
        bool done_shown;
        bool locked_shown;
        const char* sent;
    };
    const Case cases[] = {
        {std::nullopt, false, false,
         "1 photo selected</strong> <span class=\"total\">out of 2 photos", true, false, nullptr},
        {30, false, true, "1 of 30</strong> <span class=\"total\">photos selected", true, false,
         "You can still change it"},
        {1, true, true, "1 of 1</strong>", false, true, "sent to your photographer.</p>"},
    };
    for (const auto& c : cases) {
        GalleryInfo g = gallery_named("G");
        g.selection_limit = c.limit;
        g.locked = c.locked;
        if (c.submitted) {
            g.submitted_at = "2026-01-31T18:04:05Z";
        }
        const auto html = gallery::render_gallery_page(
            g, {photo("aa", "a.jpg", true, true), photo("bb", "b.jpg", false)}, std::nullopt,
            LanguageChoice{Language::English, true});
        SCOPED_TRACE(c.counter);
        EXPECT_NE(html.find(c.counter), std::string::npos);
        EXPECT_EQ(html.find("id=\"done\" data-i18n") != std::string::npos, c.done_shown);
        EXPECT_EQ(html.find("id=\"locked\" role=\"status\" data-i18n") != std::string::npos,
                  c.locked_shown);
        const std::string body =
            fmt::format("<body data-total=\"2\" data-locked=\"{}\"{}>", c.locked ? "true" : "false",
                        c.limit ? fmt::format(" data-limit=\"{}\"", *c.limit) : "");
        EXPECT_NE(html.find(body), std::string::npos);
        const std::string status_attrs = "id=\"done-status\" role=\"status\"";
        const auto status = html.find(status_attrs);
        ASSERT_NE(status, std::string::npos);
        EXPECT_EQ(html.compare(status + status_attrs.size(), 7, " hidden") == 0, c.sent == nullptr);
        if (c.sent) {
            EXPECT_NE(html.find(c.sent, status), std::string::npos);
        }
    }
}

TEST(PagePassword, TheFormAloneNothingOfThePhotos) {
    GalleryInfo g = gallery_named("Private & co");
    g.password_hash = "$argon2id$...";
    const auto html =
        gallery::render_password_page(g, std::nullopt, LanguageChoice{Language::Dutch, true});
    EXPECT_NE(html.find("<html lang=\"nl\""), std::string::npos);
    EXPECT_NE(html.find("Private &amp; co"), std::string::npos);
    EXPECT_NE(html.find("<input type=\"password\" id=\"password\""), std::string::npos);
    EXPECT_NE(html.find("Galerij openen"), std::string::npos);
    EXPECT_EQ(html.find("data-photo-id"), std::string::npos);
    EXPECT_EQ(html.find("argon2"), std::string::npos);
    // Only the language asked for travels with the page.
    EXPECT_EQ(html.find("\"en\":{"), std::string::npos);
    EXPECT_NE(html.find("\"nl\":{"), std::string::npos);
}

} // namespace
