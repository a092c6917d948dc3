#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"
#include "texts.hpp"

namespace gallery {

std::string html_escape(std::string_view text);

// Changes whenever the style sheet or the script does, so that their URLs can be kept forever.
std::string asset_version();

// The client's proofing page for one gallery.
std::string render_gallery_page(const GalleryInfo& gallery, const std::vector<PhotoInfo>& photos,
                                const std::optional<LogoInfo>& logo, LanguageChoice language);
std::string render_not_found_page(LanguageChoice language);
// A gallery behind a password, to a visitor without its cookie: the form and nothing else of
// the gallery but its name and the photographer's logo.
std::string render_password_page(const GalleryInfo& gallery, const std::optional<LogoInfo>& logo,
                                 LanguageChoice language);
// A gallery past its end date.
std::string render_ended_page(LanguageChoice language);

} // namespace gallery
