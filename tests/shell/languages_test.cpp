/*
 * Checks how locale names become web language tags, and how those tags pick the page's language
 * and the wording of the close question.
 */
#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace orrisdune::shell {
namespace {

TEST(WebLanguageTags, FollowTheDesktopLocaleInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> tags;
    };
    // Encoding and modifier are cut off and repeats merge: fr_FR.UTF-8 and fr_FR give a single
    // fr-FR. C and POSIX give no tag.
    const Case cases[] = {
        {{"fr_FR.UTF-8", "fr_FR", "fr.UTF-8", "fr", "C.UTF-8", "C"}, {"fr-FR", "fr"}},
        {{"de_CH.utf8@euro", "de_CH", "de", "en_GB", "en", "C"}, {"de-CH", "de", "en-GB", "en"}},
        {{"C.UTF-8", "C", "POSIX"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_language_tags(c.names), c.tags);
}

TEST(PageLanguage, ChoosesAsThePageDoes) {
    struct Case {
        std::vector<std::string> tags;
        std::string language;
    };
    // The region does not matter, so fr-CA picks fr; de has no match and falls back to en.
    const Case cases[] = {
        {{"fr-FR", "fr"}, "fr"},
        {{"fr-CA", "en"}, "en"},
        {{"fr-CA", "de"}, "fr"},
        {{"de-CH", "de"}, "en"},
        {{}, "en"},
        {{"en-GB", "fr-FR"}, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_language(c.tags), c.language) << ::testing::PrintToString(c.tags);
    EXPECT_NE(close_question("fr").message, close_question("en").message);
    EXPECT_EQ(close_question("de").close, "_Close anyway");
}

} // namespace
} // namespace orrisdune::shell
