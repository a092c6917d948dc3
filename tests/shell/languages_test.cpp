#include "shell/languages.hpp"

#include <gtest/gtest.h>

namespace orrisdune::shell {
namespace {

TEST(WebLanguageTags, FollowTheDesktopLocaleInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {{"fr_FR.UTF-8", "fr_FR", "fr.UTF-8", "fr", "C.UTF-8", "C"}, {"fr-FR", "fr"}},
        {{"de_CH.utf8@euro", "de_CH", "de", "en_GB", "en", "C"}, {"de-CH", "de", "en-GB", "en"}},
        {{"C.UTF-8", "C", "POSIX"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_language_tags(c.names), c.tags);
}

} // namespace
} // namespace orrisdune::shell
