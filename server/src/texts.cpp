#include "texts.hpp"

#include <cstdlib>

namespace gallery {

namespace {

struct Text {
    const char* key;
    const char* en;
    const char* fr;
};

// Every text the client sees. The page script receives the same table to redo the wording when
// the browser, not the request, names the language, and to update the counter.
constexpr Text texts[] = {
    {"hint", "Tap or click the photos you want. Your selection is saved as you go.",
     "Touchez ou cliquez les photos que vous souhaitez. Votre sélection est enregistrée au fur et "
     "à mesure."},
    {"countZero", "No photo selected yet", "Aucune photo sélectionnée pour l’instant"},
    {"countOne", "1 photo selected", "1 photo sélectionnée"},
    {"countOther", "{count} photos selected", "{count} photos sélectionnées"},
    {"totalOne", "out of 1 photo", "sur 1 photo"},
    {"totalOther", "out of {total} photos", "sur {total} photos"},
    {"selected", "Selected", "Sélectionnée"},
    {"select", "Select", "Sélectionner"},
    {"enlarge", "View larger", "Agrandir"},
    {"close", "Close", "Fermer"},
    {"previous", "Previous photo", "Photo précédente"},
    {"next", "Next photo", "Photo suivante"},
    {"saveFailed", "Your choice could not be saved. Please check your connection and try again.",
     "Votre choix n’a pas pu être enregistré. Vérifiez votre connexion et réessayez."},
    {"empty", "This gallery has no photos yet.", "Cette galerie ne contient pas encore de photos."},
    {"notFoundTitle", "Gallery not found", "Galerie introuvable"},
    {"notFoundBody",
     "This link is not valid, or the gallery has been removed. Please ask your photographer for "
     "a new link.",
     "Ce lien n’est pas valide, ou la galerie a été supprimée. Demandez un nouveau lien à votre "
     "photographe."},
};

} // namespace

std::string text(Language lang, std::string_view key) {
    for (const auto& t : texts) {
        if (key == t.key) {
            return lang == Language::French ? t.fr : t.en;
        }
    }
    return std::string(key);
}

const char* lang_code(Language lang) {
    return lang == Language::French ? "fr" : "en";
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
    return s;
}

std::string count_text(Language lang, std::int64_t count) {
    if (count == 0) {
        return text(lang, "countZero");
    }
    if (count == 1) {
        return text(lang, "countOne");
    }
    return replace_all(text(lang, "countOther"), "{count}", std::to_string(count));
}

std::string total_text(Language lang, std::size_t total) {
    return total == 1 ? text(lang, "totalOne")
                      : replace_all(text(lang, "totalOther"), "{total}", std::to_string(total));
}

nlohmann::ordered_json all_texts() {
    auto en = nlohmann::ordered_json::object(), fr = nlohmann::ordered_json::object();
    for (const auto& t : texts) {
        en[t.key] = t.en;
        fr[t.key] = t.fr;
    }
    return nlohmann::ordered_json{{"en", en}, {"fr", fr}};
}

LanguageChoice choose_language(std::string_view header) {
    // Highest q among the French and English ranges; the first one listed wins a tie.
    LanguageChoice best;
    double best_q = 0.0;
    std::size_t start = 0;
    while (start <= header.size()) {
        auto end = header.find(',', start);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        std::string_view item = header.substr(start, end - start);
        start = end + 1;
        double q = 1.0;
        if (auto semi = item.find(';'); semi != std::string_view::npos) {
            auto params = item.substr(semi + 1);
            item = item.substr(0, semi);
            if (auto qpos = params.find("q="); qpos != std::string_view::npos) {
                q = std::atof(std::string(params.substr(qpos + 2)).c_str());
            }
        }
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        std::string primary(item.substr(0, item.find('-')));
        for (auto& c : primary) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if ((primary == "fr" || primary == "en") && q > best_q) {
            best_q = q;
            best.language = primary == "fr" ? Language::French : Language::English;
            best.from_request = true;
        }
        if (end == header.size()) {
            break;
        }
    }
    return best;
}

} // namespace gallery
