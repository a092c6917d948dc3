#pragma once

#include <string>
#include <vector>

namespace orrisdune::shell {

// The desktop's languages (g_get_language_names(): "fr_FR.UTF-8", "fr_FR", "fr", "C")
// as the web view's preferred languages ("fr-FR", "fr"), most wanted first, without
// the C locale, the codeset or the modifier, each once.
std::vector<std::string> web_language_tags(const std::vector<std::string>& locale_names);

} // namespace orrisdune::shell
