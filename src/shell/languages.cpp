/*
 * Turns locale names into web language tags, picks the page's language from those tags and
 * supplies the close question's texts, with English for anything but "fr".
 */
#include "shell/languages.hpp"

#include <algorithm>

namespace orrisdune::shell {

std::vector<std::string> web_language_tags(const std::vector<std::string>& locale_names) {
    std::vector<std::string> tags;
    for (std::string name : locale_names) {
        // "fr_FR.UTF-8" is cut to "fr_FR", and "C.UTF-8" to "C", which the next test drops; a name
        // with neither mark stays whole.
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty() || name == "C" || name == "POSIX")
            continue;
        std::replace(name.begin(), name.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), name) == tags.end())
            tags.push_back(std::move(name));
    }
    return tags;
}

std::string page_language(const std::vector<std::string>& tags) {
    constexpr std::string_view supported[] = {"fr", "en"};
    const auto is_supported = [&](std::string_view tag) {
        return std::find(std::begin(supported), std::end(supported), tag) != std::end(supported);
    };
    for (const auto& tag : tags)
        if (is_supported(tag))
            return tag;
    // Reached only without an exact match: {"de-DE", "en-GB"} gives "en" here, while {"fr-CA",
    // "en"} has already returned "en" above.
    for (const auto& tag : tags)
        if (const auto base = tag.substr(0, tag.find('-')); is_supported(base))
            return base;
    return "en";
}

CloseQuestion close_question(std::string_view language) {
    if (language == "fr")
        return {"Une galerie est en cours de publication.",
                "Fermer la fenêtre arrête l'envoi. Les photos déjà envoyées restent dans la "
                "galerie.",
                "_Continuer la publication", "_Fermer quand même"};
    return {"A gallery is being published.",
            "Closing the window stops the upload. The photos uploaded so far stay in the gallery.",
            "_Keep publishing", "_Close anyway"};
}

} // namespace orrisdune::shell
