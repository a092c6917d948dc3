#pragma once

#include <string>
#include <string_view>

#include "store.hpp"

namespace httplib {
class Server;
}

namespace gallery {

enum class Language { English, French };

struct LanguageChoice {
    Language language = Language::English;
    // false when the request named neither language: the page then asks the browser.
    bool from_request = false;
};

LanguageChoice choose_language(std::string_view accept_language);

std::string html_escape(std::string_view text);

// The client's proofing page for one gallery.
std::string render_gallery_page(const GalleryInfo& gallery, const std::vector<PhotoInfo>& photos,
                                const std::optional<LogoInfo>& logo, LanguageChoice language);
std::string render_not_found_page(LanguageChoice language);

// The public side: /g/{accessToken} and what its page loads and sends, and /assets/.
void install_public_routes(httplib::Server& server, Store& store);

} // namespace gallery
