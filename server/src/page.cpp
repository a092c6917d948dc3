#include "page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "assets.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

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

// JSON inside a <script> element: "<" never appears raw, so no "</script>" can end it early.
std::string script_json(const Json& value) {
    return replace_all(value.dump(), "<", "\\u003c");
}

std::string texts_json() {
    Json en = Json::object(), fr = Json::object();
    for (const auto& t : texts) {
        en[t.key] = t.en;
        fr[t.key] = t.fr;
    }
    return script_json(Json{{"en", en}, {"fr", fr}});
}

std::string asset_version() {
    static const std::string version = [] {
        const auto h = std::hash<std::string_view>{}(gallery_css) ^
                       (std::hash<std::string_view>{}(gallery_js) << 1);
        return fmt::format("{:x}", h);
    }();
    return version;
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

void set_page_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Vary", "Accept-Language");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

struct FdCloser {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

// Streams a stored file. Stored files never change under their name, so a validator equal to
// that name is exact.
void send_file(const httplib::Request& req, httplib::Response& res,
               const std::filesystem::path& path, const std::string& content_type,
               const std::string& etag, const char* cache_control) {
    const std::string quoted = "\"" + etag + "\"";
    res.set_header("Cache-Control", cache_control);
    res.set_header("ETag", quoted);
    res.set_header("X-Content-Type-Options", "nosniff");
    // An uploaded file is shown, never run: no script even if it is an SVG opened on its own.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    if (req.get_header_value("If-None-Match") == quoted) {
        res.status = 304;
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        fmt::print(stderr, "orrisdune-gallery: cannot open {}\n", path.string());
        res.status = 404;
        return;
    }
    std::shared_ptr<const int> owned(new int(fd), FdCloser{});
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), content_type,
        [owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const std::size_t want = std::min(length, sizeof buffer);
            const ssize_t n = ::pread(*owned, buffer, want, static_cast<off_t>(offset));
            if (n <= 0) {
                return false;
            }
            return sink.write(buffer, static_cast<std::size_t>(n));
        });
}

class PublicRoutes {
public:
    explicit PublicRoutes(Store& store)
        : m_store(store) {}

    static void install(httplib::Server& s, const std::shared_ptr<PublicRoutes>& self) {
        constexpr const char* token = "/g/([A-Za-z0-9_-]+)";
        s.Get(token, [self](const httplib::Request& req, httplib::Response& res) {
            self->page(req, res);
        });
        s.Get(fmt::format("{}/", token), [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("../" + req.matches[1].str(), 301);
        });
        s.Get(fmt::format("{}/photos", token),
              [self](const httplib::Request& req, httplib::Response& res) {
                  self->photo_list(req, res);
              });
        s.Get(fmt::format("{}/photos/([0-9a-f]+)", token),
              [self](const httplib::Request& req, httplib::Response& res) {
                  self->photo_file(req, res);
              });
        s.Put(fmt::format("{}/selection/([0-9a-f]+)", token),
              [self](const httplib::Request& req, httplib::Response& res) {
                  self->select(req, res);
              });
        s.Get(
            fmt::format("{}/logo", token),
            [self](const httplib::Request& req, httplib::Response& res) { self->logo(req, res); });
        s.Get("/assets/gallery.css", [](const httplib::Request& req, httplib::Response& res) {
            send_asset(req, res, gallery_css, "text/css; charset=utf-8");
        });
        s.Get("/assets/gallery.js", [](const httplib::Request& req, httplib::Response& res) {
            send_asset(req, res, gallery_js, "text/javascript; charset=utf-8");
        });
        // Browsers ask for it on every page; an empty answer they may keep saves the 404s.
        s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
            res.status = 204;
            res.set_header("Cache-Control", "public, max-age=86400");
        });
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("orrisdune-gallery: client proofing galleries live under /g/\n",
                            "text/plain; charset=utf-8");
        });
    }

private:
    static void send_asset(const httplib::Request& req, httplib::Response& res,
                           std::string_view body, const char* type) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", req.get_param_value("v") == asset_version()
                                            ? "public, max-age=31536000, immutable"
                                            : "no-cache");
        res.set_content(body.data(), body.size(), type);
    }

    // The gallery named by the token in the path, or nothing after answering.
    std::optional<GalleryInfo> gallery(const httplib::Request& req, httplib::Response& res,
                                       bool html) {
        auto found = m_store.find_gallery_by_token(req.matches[1].str());
        if (!found) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", found.error());
            res.status = 500;
            return std::nullopt;
        }
        if (!*found) {
            if (html) {
                const auto lang = choose_language(req.get_header_value("Accept-Language"));
                set_page_headers(res);
                res.status = 404;
                res.set_content(render_not_found_page(lang), "text/html; charset=utf-8");
            } else {
                send_json(res, 404, Json{{"error", "no such gallery"}});
            }
        }
        return *found;
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, true);
        if (!g) {
            return;
        }
        auto photos = m_store.photos(*g, false);
        auto logo = m_store.logo(g->account_id);
        if (!photos || !logo) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", !photos ? photos.error() : logo.error());
            res.status = 500;
            return;
        }
        const auto lang = choose_language(req.get_header_value("Accept-Language"));
        set_page_headers(res);
        res.set_content(render_gallery_page(*g, *photos, *logo, lang), "text/html; charset=utf-8");
    }

    void photo_list(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        auto photos = m_store.photos(*g, false);
        if (!photos) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", photos.error());
            res.status = 500;
            return;
        }
        Json list = Json::array();
        std::int64_t selected = 0;
        for (const auto& p : *photos) {
            list.push_back(Json{{"id", p.id}, {"fileName", p.file_name}, {"selected", p.selected}});
            selected += p.selected ? 1 : 0;
        }
        send_json(
            res, 200,
            Json{{"name", g->name}, {"selectedCount", selected}, {"photos", std::move(list)}});
    }

    void photo_file(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        auto photo = m_store.photo(*g, req.matches[2].str());
        if (!photo || !*photo) {
            res.status = photo ? 404 : 500;
            return;
        }
        send_file(req, res, m_store.photo_path(*g, **photo), (*photo)->content_type, (*photo)->id,
                  "private, max-age=31536000, immutable");
    }

    void select(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        bool wanted = false;
        try {
            const auto body = nlohmann::json::parse(req.body);
            if (!body.is_object() || !body.contains("selected") || !body["selected"].is_boolean()) {
                send_json(res, 400, Json{{"error", "expected {\"selected\": true|false}"}});
                return;
            }
            wanted = body["selected"].get<bool>();
        } catch (const nlohmann::json::exception&) {
            send_json(res, 400, Json{{"error", "the body is not valid JSON"}});
            return;
        }
        const std::string photo_id = req.matches[2].str();
        auto count = m_store.set_selected(*g, photo_id, wanted);
        if (!count) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", count.error());
            res.status = 500;
            return;
        }
        if (!*count) {
            send_json(res, 404, Json{{"error", "no such photo"}});
            return;
        }
        send_json(res, 200,
                  Json{{"id", photo_id}, {"selected", wanted}, {"selectedCount", **count}});
    }

    void logo(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        auto logo = m_store.logo(g->account_id);
        if (!logo || !*logo) {
            res.status = logo ? 404 : 500;
            return;
        }
        const bool current = req.get_param_value("v") == (*logo)->version;
        send_file(req, res, (*logo)->path, (*logo)->content_type, (*logo)->version,
                  current ? "private, max-age=31536000, immutable" : "private, no-cache");
    }

    Store& m_store;
};

} // namespace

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

void install_public_routes(httplib::Server& server, Store& store) {
    PublicRoutes::install(server, std::make_shared<PublicRoutes>(store));
}

} // namespace gallery
