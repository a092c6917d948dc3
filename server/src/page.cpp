#include "page.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "assets.hpp"
#include "html.hpp"
#include "send.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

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

class PublicRoutes {
public:
    explicit PublicRoutes(Store& store)
        : store_(store) {}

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
        auto found = store_.find_gallery_by_token(req.matches[1].str());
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
        auto photos = store_.photos(*g, false);
        auto logo = store_.logo(g->account_id);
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
        auto photos = store_.photos(*g, false);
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
        auto photo = store_.photo(*g, req.matches[2].str());
        if (!photo || !*photo) {
            res.status = photo ? 404 : 500;
            return;
        }
        send_file(req, res, store_.photo_path(*g, **photo), (*photo)->content_type, (*photo)->id,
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
        auto count = store_.set_selected(*g, photo_id, wanted);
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
        auto logo = store_.logo(g->account_id);
        if (!logo || !*logo) {
            res.status = logo ? 404 : 500;
            return;
        }
        const bool current = req.get_param_value("v") == (*logo)->version;
        send_file(req, res, (*logo)->path, (*logo)->content_type, (*logo)->version,
                  current ? "private, max-age=31536000, immutable" : "private, no-cache");
    }

    Store& store_;
};

} // namespace

void install_public_routes(httplib::Server& server, Store& store) {
    PublicRoutes::install(server, std::make_shared<PublicRoutes>(store));
}

} // namespace gallery
