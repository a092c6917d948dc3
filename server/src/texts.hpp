#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gallery {

// In the order of the catalogues built into the program (server/CMakeLists.txt).
enum class Language { English, French, German, Spanish, Italian, Dutch };

struct LanguageChoice {
    Language language = Language::English;
    // false when the request named none of the page's languages: the page then asks the browser.
    bool from_request = false;
};

LanguageChoice choose_language(std::string_view accept_language);

// The wording of one text of the public page; a text missing from a catalogue comes in English,
// an unknown key as it is.
std::string text(Language lang, std::string_view key);
const char* lang_code(Language lang);
// "3 photos selected", "out of 12 photos", in the language asked for.
std::string count_text(Language lang, std::int64_t count);
std::string total_text(Language lang, std::size_t total);
// Every text of one language, {key: text}, or of all of them, {"en": {...}, "fr": {...}, ...}.
const nlohmann::ordered_json& language_texts(Language lang);
nlohmann::ordered_json all_texts();

std::string replace_all(std::string s, std::string_view what, std::string_view with);

} // namespace gallery
