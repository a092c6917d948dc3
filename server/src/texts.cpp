/*
 * Supplies the public page's wording from catalogues built into the program and picks the language
 * that suits a request's header. A Language value doubles as an index into the languages, their
 * codes and the parsed catalogues, so all of these must keep one order. The catalogues are parsed
 * and checked on first use, then shared unchanged. Lookups fall back to English and then to the
 * key itself, and the count texts build on those lookups by filling in a placeholder.
 */
#include "texts.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "assets.hpp"

namespace gallery {

namespace {

constexpr std::array languages = {Language::English, Language::French,  Language::German,
                                  Language::Spanish, Language::Italian, Language::Dutch};
constexpr std::array codes = {"en", "fr", "de", "es", "it", "nl"};

// The catalogues are part of the program: one that does not parse is a build fault, found by
// the first page served in any test.
const std::array<nlohmann::ordered_json, languages.size()>& catalogues() {
    // A local static is initialised once even when several threads arrive together. If the lambda
    // throws, it stays uninitialised and the next call tries again.
    static const auto parsed = [] {
        std::array<nlohmann::ordered_json, languages.size()> out;
        if (text_catalogues.size() != languages.size()) {
            throw std::logic_error("the page's catalogues do not match its languages");
        }
        // Comparing codes catches a reordered list, which would otherwise serve one language's
        // texts under another's code.
        for (std::size_t i = 0; i < languages.size(); ++i) {
            if (text_catalogues[i].code != codes[i]) {
                throw std::logic_error(
                    "the page's catalogues are not in the order of its languages");
            }
            out[i] = nlohmann::ordered_json::parse(text_catalogues[i].json);
        }
        return out;
    }();
    return parsed;
}

std::size_t index(Language lang) {
    return static_cast<std::size_t>(lang);
}

} // namespace

const nlohmann::ordered_json& language_texts(Language lang) {
    return catalogues()[index(lang)];
}

std::string text(Language lang, std::string_view key) {
    for (const auto* table : {&language_texts(lang), &language_texts(Language::English)}) {
        const auto found = table->find(key);
        // An entry that is not a string counts as missing, so the search moves on to English.
        if (found != table->end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::string(key);
}

const char* lang_code(Language lang) {
    return codes[index(lang)];
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa". `what` must not be empty.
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
    // Zero has no form of its own here, unlike in count_text, and takes totalOther with "0" filled
    // in.
    return total == 1 ? text(lang, "totalOne")
                      : replace_all(text(lang, "totalOther"), "{total}", std::to_string(total));
}

nlohmann::ordered_json all_texts() {
    auto out = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < languages.size(); ++i) {
        out[codes[i]] = catalogues()[i];
    }
    return out;
}

// Splits the header at commas and compares only primary language tags. For "fr-CH, en;q=0.8" the
// first item gives "fr" with the default q of 1.0, and 0.8 does not beat it, so French is chosen.
LanguageChoice choose_language(std::string_view header) {
    // Highest q among the page's languages; the first one listed wins a tie.
    LanguageChoice best;
    // Starting at zero with a strict comparison means an item with q=0, which the header uses for
    // "not acceptable", is never chosen.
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
                // atof needs a terminated string, hence the copy; text that is not a number gives
                // 0 and so rules the item out.
                q = std::atof(std::string(params.substr(qpos + 2)).c_str());
            }
        }
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        // Without a '-' find gives npos and substr keeps the whole item.
        std::string primary(item.substr(0, item.find('-')));
        for (auto& c : primary) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (std::size_t i = 0; i < languages.size(); ++i) {
            if (primary == codes[i] && q > best_q) {
                best_q = q;
                best.language = languages[i];
                best.from_request = true;
            }
        }
        if (end == header.size()) {
            break;
        }
    }
    return best;
}

} // namespace gallery
