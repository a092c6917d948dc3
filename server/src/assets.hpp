#pragma once

#include <span>
#include <string_view>

namespace gallery {

// The proofing page's style sheet and script, built into the program from server/assets/.
extern const std::string_view gallery_css;
extern const std::string_view gallery_js;

// One JSON object of texts per language of the page, from server/assets/texts/.
struct Catalogue {
    std::string_view code; // "en", "fr", ...
    std::string_view json;
};
extern const std::span<const Catalogue> text_catalogues;

} // namespace gallery
