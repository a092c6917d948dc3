/*
 * Builds every page as one string: the gallery, the password form, and the notices for a missing
 * or ended gallery. The public render functions share one path: page_head opens the document, a
 * body is appended piece by piece, and texts_script writes the catalogue as JSON just before the
 * closing tags. Each catalogue text is written in the page's language beside its key. Some helpers
 * escape their input and others insert it as given, so a value must pass through html_escape
 * exactly once on its way into the markup. The only state is two function-local statics, built on
 * first use and constant afterwards.
 */
#include "html.hpp"

#include <fmt/format.h>

#include "assets.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

// The first tiles are on the first screen of any device: they load at once, the first two
// ahead of everything else; the others wait until the client scrolls near them.
constexpr std::size_t eager_tiles = 8;
constexpr std::size_t urgent_tiles = 2;

// How wide a tile is drawn: half the screen on a phone (two columns), at most ~300 px on wider
// screens (server/assets/gallery.css: grid-template-columns). The browser picks the copy.
constexpr const char* tile_sizes = "(max-width: 520px) 46vw, 300px";

// JSON inside a <script> element: "<" never appears raw, so no "</script>" can end it early.
std::string script_json(const Json& value) {
    // In JSON a "<" can occur only inside a string, where the escape means the same character, so
    // a JSON parser returns the original text.
    return replace_all(value.dump(), "<", "\\u003c");
}

// The texts the script may need: the request's language only when it named one, else every
// language, since the script then asks the browser. The whole catalogue never changes while
// the program runs, so it is serialised once.
std::string texts_script(LanguageChoice choice) {
    // Built by the first call, even one that needs a single language; C++ makes concurrent first
    // calls wait for that one initialisation.
    static const std::string every_language = script_json(all_texts());
    // The inner braces are a key and value pair, so nlohmann's list rule makes this an object with
    // the language code as its one key, not an array.
    const std::string json =
        choice.from_request
            ? script_json(Json{{lang_code(choice.language), language_texts(choice.language)}})
            : every_language;
    // The JSON goes in without html_escape: entities are not decoded inside a script element, so
    // an escaped quote would break the parse.
    return "<script type=\"application/json\" id=\"texts\">" + json + "</script>\n";
}

// The attributes that name a control for screen readers and mouse users, in the page's language.
std::string label_attrs(Language lang, const char* key) {
    // Only the text is escaped; `key` goes in as it is and must be a plain catalogue key. There is
    // no leading space, so the caller's markup has to supply one.
    return fmt::format("data-i18n-label=\"{0}\" aria-label=\"{1}\" title=\"{1}\"", key,
                       html_escape(text(lang, key)));
}

// An element whose whole content is one text of the catalogue.
std::string texted(Language lang, const char* tag, const char* key, std::string_view attrs = {}) {
    // `attrs` is inserted verbatim and must be finished markup; only the text is escaped. With tag
    // "p", key "hint" and attrs class="hint" the result opens with <p class="hint"
    // data-i18n="hint">; with empty attrs the extra space is dropped too.
    return fmt::format("<{0}{1}{2} data-i18n=\"{3}\">{4}</{0}>", tag, attrs.empty() ? "" : " ",
                       attrs, key, html_escape(text(lang, key)));
}

// One photo at a time, large, with its mark and its note; filled in by the page script.
std::string render_viewer(Language lang) {
    // The six placeholders are filled strictly in the order of the arguments below, so moving a
    // button means moving its argument. The previous, next and close buttons have no content of
    // their own: their accessible names come only from label_attrs.
    return fmt::format(
        "<div class=\"viewer\" id=\"viewer\" role=\"dialog\" aria-modal=\"true\" "
        "aria-labelledby=\"viewer-name\" hidden>\n"
        "<div class=\"viewer-stage\" id=\"viewer-stage\"><img class=\"viewer-image\" "
        "id=\"viewer-image\" alt=\"\"></div>\n"
        "<div class=\"viewer-panel\">\n<div class=\"viewer-bar\">"
        "<button type=\"button\" class=\"nav prev\" id=\"viewer-prev\" {}></button>"
        "<p class=\"viewer-title\"><span class=\"viewer-name\" id=\"viewer-name\"></span> "
        "<span class=\"viewer-position\" id=\"viewer-position\"></span></p>"
        "{}"
        "<button type=\"button\" class=\"nav next\" id=\"viewer-next\" {}></button>"
        "<button type=\"button\" class=\"close\" id=\"viewer-close\" {}></button></div>\n"
        "<div class=\"viewer-note\">{}"
        "<textarea id=\"viewer-note\" rows=\"2\" maxlength=\"1000\" "
        "data-i18n-placeholder=\"notePlaceholder\" placeholder=\"{}\"></textarea>"
        "<span class=\"note-status\" id=\"note-status\" aria-live=\"polite\"></span></div>\n"
        "</div>\n</div>\n",
        label_attrs(lang, "previous"),
        texted(
            lang, "button", "select",
            "type=\"button\" class=\"viewer-toggle\" id=\"viewer-toggle\" aria-pressed=\"false\""),
        label_attrs(lang, "next"), label_attrs(lang, "close"),
        texted(lang, "label", "noteLabel", "for=\"viewer-note\""),
        html_escape(text(lang, "notePlaceholder")));
}

// The grid's picture of a photo: its thumbnails once the service has made them, with their
// size so that the page keeps its layout while they load; the upload itself until then.
std::string render_tile_image(const PhotoInfo& p, const std::string& token, const std::string& name,
                              std::size_t position) {
    // `token` and `name` must arrive already escaped, as render_tiles passes them; only the
    // photo's id is escaped here. Both branches below leave the img tag open so that the shared
    // attributes can follow.
    std::string out;
    if (p.derived == DerivedState::Made) {
        const std::string base = fmt::format("{}/photos/{}/", token, html_escape(p.id));
        // The widths in srcset work together with `sizes`. On a 400 px wide phone, 46vw is 184 px,
        // which at double density needs 368 image pixels, so the 480 copy is enough; a 300 px tile
        // at double density needs 600, which calls for the 960 copy.
        out = fmt::format("<img src=\"{0}thumb\" srcset=\"{0}thumb 480w, {0}thumb2x 960w\" "
                          "sizes=\"{1}\"",
                          base, tile_sizes);
        // Written only as a pair, since the browser needs both numbers to work out the aspect
        // ratio and reserve the space before the image arrives.
        if (p.width && p.height) {
            out += fmt::format(" width=\"{}\" height=\"{}\"", *p.width, *p.height);
        }
    } else {
        out = fmt::format("<img src=\"{}/photos/{}\"", token, html_escape(p.id));
    }
    out += fmt::format(" alt=\"{}\"", name);
    // Positions count from 0: tiles 0 and 1 get high priority, 2 to 7 get neither attribute and
    // load normally, and 8 onwards are lazy. The urgent test comes first, so urgent_tiles has to
    // stay at or below eager_tiles for that middle group to exist.
    if (position < urgent_tiles) {
        out += " fetchpriority=\"high\"";
    } else if (position >= eager_tiles) {
        out += " loading=\"lazy\"";
    }
    out += " decoding=\"async\">";
    return out;
}

// Writes one list item per photo, in the order of the vector; that order also decides which images
// load first. `token` is expected to be escaped already.
std::string render_tiles(const std::vector<PhotoInfo>& photos, const std::string& token,
                         Language lang) {
    // These two are the same on every tile, so they are looked up and escaped once, outside the
    // loop.
    const std::string selected_word = html_escape(text(lang, "selected"));
    const std::string zoom_label = label_attrs(lang, "enlarge");
    std::string out = "<ul class=\"grid\" id=\"grid\">\n";
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const PhotoInfo& p = photos[i];
        const std::string id = html_escape(p.id);
        const std::string name = html_escape(p.file_name);
        const bool noted = !p.note.empty();
        // The note is formatted by a nested call and passed in as an argument, so braces in a
        // client's note or file name are plain text and not placeholders. aria-describedby points
        // at the hidden has-note element, which render_gallery_page must put on the same page.
        out += fmt::format(
            "<li class=\"tile{}\"><button type=\"button\" class=\"photo\" data-photo-id=\"{}\" "
            "data-file-name=\"{}\" aria-pressed=\"{}\"{}>{}"
            "<span class=\"badge\" aria-hidden=\"true\"><span class=\"tick\"></span>"
            "<span data-i18n=\"selected\">{}</span></span>"
            "<span class=\"file-name\">{}</span></button>"
            "<button type=\"button\" class=\"zoom\" data-view=\"{}\" {}></button></li>\n",
            noted ? " has-note" : "", id, name, p.selected ? "true" : "false",
            noted ? fmt::format(" data-note=\"{}\" aria-describedby=\"has-note\"",
                                html_escape(p.note))
                  : "",
            render_tile_image(p, token, name, i), selected_word, name, id, zoom_label);
    }
    out += "</ul>\n";
    return out;
}

// Takes a raw title and escapes it itself, so callers must not. The asset links climb one level
// while image links begin with the token, so both resolve only when the page's own address ends in
// the token without a trailing slash: from /x/TOKEN they lead to /assets/ and /x/TOKEN/photos/.
// `defer` runs the script after parsing, when the JSON at the end of the body is already there.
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

// The photographer's logo and the gallery's name, above the photos or the password form.
std::string render_brand(const GalleryInfo& g, const std::optional<LogoInfo>& logo) {
    // The logo has an empty alt because the heading right after it names the gallery. Its version
    // is part of the address, so a changed version is fetched afresh instead of coming from a
    // cache.
    std::string out = "<div class=\"brand\">";
    if (logo) {
        out += fmt::format("<img class=\"logo\" src=\"{}/logo?v={}\" alt=\"\">",
                           html_escape(g.access_token), html_escape(logo->version));
    }
    out +=
        fmt::format("<h1 class=\"name\" id=\"gallery-name\">{}</h1></div>\n", html_escape(g.name));
    return out;
}

// `total` is used only when there is no limit. data-count repeats the number in plain digits,
// independent of how the language words it.
std::string counter_html(Language lang, std::int64_t selected, std::size_t total,
                         const std::optional<std::int64_t>& limit) {
    std::string count, rest;
    if (limit) {
        // The inserted values are only digits, so the second replacement cannot hit anything the
        // first one put in. With 3 selected and a limit of 20, a text "{count} of {limit}" becomes
        // "3 of 20".
        count =
            replace_all(replace_all(text(lang, "limitCount"), "{count}", std::to_string(selected)),
                        "{limit}", std::to_string(*limit));
        rest = text(lang, "limitTotal");
    } else {
        count = count_text(lang, selected);
        rest = total_text(lang, total);
    }
    return fmt::format("<p class=\"counter\" id=\"counter\" role=\"status\" aria-live=\"polite\" "
                       "data-count=\"{}\"><strong class=\"count\">{}</strong> "
                       "<span class=\"total\">{}</span></p>\n",
                       selected, html_escape(count), html_escape(rest));
}

// A page with one message and nothing else: a gallery that is missing or has ended.
std::string render_notice(LanguageChoice choice, const char* body_class, const char* title_key,
                          const char* body_key) {
    // One key serves both the document title and the heading; page_head and texted each escape the
    // text themselves, so it is passed raw to the first and by key to the second.
    const Language lang = choice.language;
    std::string out = page_head(lang, choice.from_request, text(lang, title_key));
    out += fmt::format("<body class=\"{}\">\n<main class=\"notice\">\n{}\n{}\n</main>\n",
                       body_class, texted(lang, "h1", title_key), texted(lang, "p", body_key));
    out += texts_script(choice);
    out += "</body>\n</html>\n";
    return out;
}

} // namespace

// Mixes the hashes of both assets into one hexadecimal number, computed once. The shift keeps the
// two from being interchangeable: without it, equal hashes would cancel to zero and swapped
// contents would give the same version. std::hash promises equal results only within one run of a
// program.
std::string asset_version() {
    static const std::string version = [] {
        const auto h = std::hash<std::string_view>{}(gallery_css) ^
                       (std::hash<std::string_view>{}(gallery_js) << 1);
        return fmt::format("{:x}", h);
    }();
    return version;
}

// Replaces character by character in a single pass, so the ampersands it writes are never escaped
// again: a<b&c becomes a&lt;b&amp;c. Calling it twice on one value would show entities to the
// reader. Both kinds of quote are covered, so the result fits text and quoted attributes. Other
// bytes pass unchanged, which keeps UTF-8 intact.
std::string html_escape(std::string_view in) {
    std::string out;
    // Leaves an eighth of headroom for entities, so 80 bytes reserve 90; text that needs more
    // still works, at the cost of a reallocation.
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

// Puts the gallery page together from top to bottom. Without photos the filter, grid, viewer and
// done button are all left out, so the three tests of `photos` have to agree. The selected count
// comes from the same vector as the tiles, which keeps the counter in step with them.
std::string render_gallery_page(const GalleryInfo& g, const std::vector<PhotoInfo>& photos,
                                const std::optional<LogoInfo>& logo, LanguageChoice choice) {
    const Language lang = choice.language;
    std::int64_t selected = 0;
    for (const auto& p : photos) {
        selected += p.selected ? 1 : 0;
    }
    std::string out = page_head(lang, choice.from_request, g.name);
    // The tag stays open here so that data-limit can be added only when a limit is set; its
    // absence means no limit.
    out += fmt::format("<body data-total=\"{}\" data-locked=\"{}\"", photos.size(),
                       g.locked ? "true" : "false");
    if (g.selection_limit) {
        out += fmt::format(" data-limit=\"{}\"", *g.selection_limit);
    }
    out += ">\n<header class=\"top\">\n" + render_brand(g, logo);
    out += texted(lang, "p", "hint", "class=\"hint\"") + "\n";
    // The message is in the page whether or not the gallery is locked; only `hidden` differs.
    out += texted(lang, "p", "lockedMessage",
                  g.locked ? "class=\"locked\" id=\"locked\" role=\"status\""
                           : "class=\"locked\" id=\"locked\" role=\"status\" hidden") +
           "\n";
    if (!photos.empty()) {
        out +=
            "<div class=\"tools\">" +
            texted(lang, "button", "showPicks",
                   "type=\"button\" class=\"filter\" id=\"picks-filter\" aria-pressed=\"false\"") +
            "</div>\n";
    }
    out += "</header>\n<main>\n";
    if (photos.empty()) {
        out += texted(lang, "p", "empty", "class=\"empty\"") + "\n";
    } else {
        // The token is escaped here because render_tiles and render_tile_image insert it as given.
        out += render_tiles(photos, html_escape(g.access_token), lang);
        out += texted(lang, "p", "noPicks", "class=\"empty\" id=\"no-picks\" hidden") + "\n";
        // The target of aria-describedby on tiles with a note. A hidden element can still serve as
        // a description, so one copy does for all tiles.
        out += texted(lang, "span", "hasNote", "id=\"has-note\" hidden") + "\n";
        out += render_viewer(lang);
    }
    out += "</main>\n<footer class=\"bar\">\n" +
           counter_html(lang, selected, photos.size(), g.selection_limit);
    if (!photos.empty()) {
        out += texted(lang, "button", "done",
                      g.locked ? "type=\"button\" class=\"done\" id=\"done\" hidden"
                               : "type=\"button\" class=\"done\" id=\"done\"") +
               "\n";
    }
    // Wording and visibility are decided separately: the lock picks the text, while submitted_at
    // decides whether it shows. A gallery locked without a submission therefore carries the locked
    // wording, hidden.
    const char* sent = g.locked ? "doneLocked" : "doneSent";
    out += texted(lang, "p", sent,
                  g.submitted_at ? "class=\"sent\" id=\"done-status\" role=\"status\""
                                 : "class=\"sent\" id=\"done-status\" role=\"status\" hidden") +
           "\n";
    out += "<p class=\"error\" id=\"error\" role=\"alert\" hidden></p>\n</footer>\n";
    out += texts_script(choice);
    out += "</body>\n</html>\n";
    return out;
}

std::string render_not_found_page(LanguageChoice choice) {
    return render_notice(choice, "missing", "notFoundTitle", "notFoundBody");
}

std::string render_ended_page(LanguageChoice choice) {
    return render_notice(choice, "ended", "endedTitle", "endedBody");
}

// Reads only the name and the access token from `g`, the token for the logo's address; photo
// count, lock and limit are not written to the body as they are on the gallery page.
std::string render_password_page(const GalleryInfo& g, const std::optional<LogoInfo>& logo,
                                 LanguageChoice choice) {
    const Language lang = choice.language;
    std::string out = page_head(lang, choice.from_request, g.name);
    out += "<body class=\"password\" data-password-required=\"true\">\n<header class=\"top\">\n" +
           render_brand(g, logo) + "</header>\n";
    // The three placeholders are the hint, the label tied to the input by its id, and the submit
    // button, in that order.
    out += fmt::format(
        "<main class=\"notice\">\n<form class=\"unlock\" id=\"unlock-form\">\n{}\n{}\n"
        "<input type=\"password\" id=\"password\" name=\"password\" "
        "autocomplete=\"current-password\" required>\n{}\n"
        "<p class=\"error\" id=\"unlock-error\" role=\"alert\" hidden></p>\n</form>\n</main>\n",
        texted(lang, "p", "passwordHint"),
        texted(lang, "label", "passwordLabel", "for=\"password\""),
        texted(lang, "button", "unlock", "type=\"submit\""));
    out += texts_script(choice);
    out += "</body>\n</html>\n";
    return out;
}

} // namespace gallery
