#include "html.hpp"

#include <fmt/format.h>

#include "assets.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

// JSON inside a <script> element: "<" never appears raw, so no "</script>" can end it early.
std::string script_json(const Json& value) {
    return replace_all(value.dump(), "<", "\\u003c");
}

std::string texts_json() {
    return script_json(all_texts());
}

// One photo at a time, large, with its own selection button; filled in by the page script.
std::string render_viewer(Language lang) {
    auto label = [&](const char* key) {
        return fmt::format("data-i18n-label=\"{0}\" aria-label=\"{1}\" title=\"{1}\"", key,
                           html_escape(text(lang, key)));
    };
    return fmt::format("<div class=\"viewer\" id=\"viewer\" role=\"dialog\" aria-modal=\"true\" "
                       "aria-labelledby=\"viewer-name\" hidden>\n"
                       "<img class=\"viewer-image\" id=\"viewer-image\" alt=\"\">\n"
                       "<div class=\"viewer-bar\">"
                       "<button type=\"button\" class=\"nav prev\" id=\"viewer-prev\" {}></button>"
                       "<span class=\"viewer-name\" id=\"viewer-name\"></span>"
                       "<button type=\"button\" class=\"viewer-toggle\" id=\"viewer-toggle\" "
                       "aria-pressed=\"false\"></button>"
                       "<button type=\"button\" class=\"nav next\" id=\"viewer-next\" {}></button>"
                       "<button type=\"button\" class=\"close\" id=\"viewer-close\" {}></button>"
                       "</div>\n</div>\n",
                       label("previous"), label("next"), label("close"));
}

std::string page_head(Language lang, bool from_request, std::string_view title) {
    return fmt::format("<!doctype html>\n<html lang=\"{}\" data-lang-source=\"{}\">\n<head>\n"
                       "<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, "
                       "viewport-fit=cover\">\n"
                       "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
                       "<title>{}</title>\n"
                       "<link rel=\"stylesheet\" href=\"../assets/gallery.css?v={}\">\n"
                       "<script src=\"../assets/gallery.js?v={}\" defer></script>\n"
                       "</head>\n",
                       lang_code(lang), from_request ? "request" : "default", html_escape(title),
                       asset_version(), asset_version());
}

} // namespace

std::string asset_version() {
    static const std::string version = [] {
        const auto h = std::hash<std::string_view>{}(gallery_css) ^
                       (std::hash<std::string_view>{}(gallery_js) << 1);
        return fmt::format("{:x}", h);
    }();
    return version;
}

std::string html_escape(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    for (char c : in) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string render_gallery_page(const GalleryInfo& g, const std::vector<PhotoInfo>& photos,
                                const std::optional<LogoInfo>& logo, LanguageChoice choice) {
    const Language lang = choice.language;
    const std::string token = html_escape(g.access_token);
    std::int64_t selected = 0;
    std::string items;
    for (const auto& p : photos) {
        selected += p.selected ? 1 : 0;
        const std::string id = html_escape(p.id);
        const std::string name = html_escape(p.file_name);
        items += fmt::format(
            "<li class=\"tile\"><button type=\"button\" class=\"photo\" data-photo-id=\"{0}\" "
            "data-file-name=\"{2}\" aria-pressed=\"{3}\">"
            "<img src=\"{1}/photos/{0}\" alt=\"{2}\" loading=\"lazy\" decoding=\"async\">"
            "<span class=\"badge\" aria-hidden=\"true\"><span class=\"tick\"></span>"
            "<span data-i18n=\"selected\">{4}</span></span>"
            "<span class=\"file-name\">{2}</span></button>"
            "<button type=\"button\" class=\"zoom\" data-view=\"{0}\" "
            "data-i18n-label=\"enlarge\" aria-label=\"{5}\" title=\"{5}\"></button></li>\n",
            id, token, name, p.selected ? "true" : "false", html_escape(text(lang, "selected")),
            html_escape(text(lang, "enlarge")));
    }
    std::string out = page_head(lang, choice.from_request, g.name);
    out += fmt::format("<body data-total=\"{}\">\n<header class=\"top\">\n<div class=\"brand\">",
                       photos.size());
    if (logo) {
        out += fmt::format("<img class=\"logo\" src=\"{}/logo?v={}\" alt=\"\">", token,
                           html_escape(logo->version));
    }
    out +=
        fmt::format("<h1 class=\"name\" id=\"gallery-name\">{}</h1></div>\n", html_escape(g.name));
    out += fmt::format("<p class=\"hint\" data-i18n=\"hint\">{}</p>\n</header>\n<main>\n",
                       html_escape(text(lang, "hint")));
    if (photos.empty()) {
        out += fmt::format("<p class=\"empty\" data-i18n=\"empty\">{}</p>\n",
                           html_escape(text(lang, "empty")));
    } else {
        out += "<ul class=\"grid\">\n" + items + "</ul>\n";
        out += render_viewer(lang);
    }
    out += fmt::format(
        "</main>\n<footer class=\"bar\">\n<p class=\"counter\" id=\"counter\" role=\"status\" "
        "aria-live=\"polite\" data-count=\"{}\"><strong class=\"count\">{}</strong> "
        "<span class=\"total\">{}</span></p>\n"
        "<p class=\"error\" id=\"error\" role=\"alert\" hidden></p>\n</footer>\n",
        selected, html_escape(count_text(lang, selected)),
        html_escape(total_text(lang, photos.size())));
    out += "<script type=\"application/json\" id=\"texts\">" + texts_json() + "</script>\n";
    out += "</body>\n</html>\n";
    return out;
}

std::string render_not_found_page(LanguageChoice choice) {
    const Language lang = choice.language;
    std::string out = page_head(lang, choice.from_request, text(lang, "notFoundTitle"));
    out += fmt::format("<body class=\"missing\">\n<main class=\"notice\">\n"
                       "<h1 data-i18n=\"notFoundTitle\">{}</h1>\n"
                       "<p data-i18n=\"notFoundBody\">{}</p>\n</main>\n",
                       html_escape(text(lang, "notFoundTitle")),
                       html_escape(text(lang, "notFoundBody")));
    out += "<script type=\"application/json\" id=\"texts\">" + texts_json() + "</script>\n";
    out += "</body>\n</html>\n";
    return out;
}

} // namespace gallery
