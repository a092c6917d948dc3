#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrisdune::shell {

// The desktop's languages (g_get_language_names(): "fr_FR.UTF-8", "fr_FR", "fr", "C")
// as the web view's preferred languages ("fr-FR", "fr"), most wanted first, without
// the C locale, the codeset or the modifier, each once.
std::vector<std::string> web_language_tags(const std::vector<std::string>& locale_names);

// The page's own choice among its languages ("fr", "en"): an exact tag anywhere
// beats a match on the language part only, and English is the fallback.
std::string page_language(const std::vector<std::string>& tags);

// What the window asks before it closes during a publishing run. The buttons'
// labels carry GTK mnemonics.
struct CloseQuestion {
    std::string message;
    std::string detail;
    std::string keep;  // the default: the run goes on
    std::string close; // closes the window, which ends the run
};
CloseQuestion close_question(std::string_view language);

} // namespace orrisdune::shell
