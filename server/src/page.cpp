/*
 * Serves client galleries over HTTP: the handlers turn the token in the path into a gallery, read
 * or change its photos through the Store, and answer with HTML, JSON or a stored file. Control
 * narrows in steps: gallery() answers for an unknown or ended gallery, open_gallery() adds the
 * password check, and a handler that gets nothing back must return at once, because the response
 * is already filled in. The page, the logo and the unlock request stop at gallery(), since a
 * visitor without the password still needs them. Unlocking sets a signed cookie that later
 * requests present to may_see(), so no session is stored here. Results from the Store often have
 * two layers, a failure outside and an absent value inside, and the outer one has to be tested
 * first.
 */
#include "page.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <ctime>

#include "assets.hpp"
#include "crypto.hpp"
#include "html.hpp"
#include "http_server.hpp"
#include "send.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

// Signed, like the result of std::count_if that it is compared with. A note of exactly 1000
// characters is accepted.
constexpr std::ptrdiff_t max_note_characters = 1000;

// An absent value becomes an explicit null, so the key is present in the answer either way.
template <class T> Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The address of a page contains the gallery's token, so no-referrer keeps it from being passed on
// by links and loads. The content policy admits only resources of the same origin and no inline
// script or style: whatever a page needs must come from routes such as /assets/. With form-action
// 'none' a plain form submission is blocked, so the password has to be sent by script, as the JSON
// body that unlock() reads.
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

// One name serves all galleries: unlock() gives each cookie its gallery's path, and the signature
// covers the gallery's id.
constexpr const char* access_cookie = "odg_access";
// 2,592,000 seconds. unlock() uses it both for the signed end and for Max-Age, so the browser
// drops the cookie at about the time may_see() stops accepting it.
constexpr std::int64_t access_lifetime_seconds = 30 * 24 * 3600;
// Password attempts per client address, whatever the gallery.
constexpr std::int64_t max_unlock_attempts = 10;
// 900 seconds, the window in which the attempts above are counted.
constexpr std::int64_t unlock_window_seconds = 15 * 60;

// What an access cookie signs: the gallery, the password hash it was opened with (a new
// password, which always has a new salt, closes every open session) and the cookie's end.
std::string access_mac(const std::string& secret, const GalleryInfo& g, std::int64_t until) {
    // The order of the fields and the newlines between them are part of the signature: changing
    // the format invalidates the cookies already handed out. unlock() and may_see() both come
    // here, so they cannot drift apart.
    return base64url(hmac_sha256(
        secret, fmt::format("gallery-access\n{}\n{}\n{}", g.id, g.password_hash, until)));
}

// The string member `name` of a JSON object body, or nothing after answering 400.
std::optional<std::string> string_member(const httplib::Request& req, httplib::Response& res,
                                         const char* name) {
    // The order of the tests matters: contains() must come before the lookup, because operator[]
    // on a const object requires the key to exist. An empty string counts as a value and is
    // returned; further members of the object are ignored.
    try {
        const auto body = nlohmann::json::parse(req.body);
        if (body.is_object() && body.contains(name) && body[name].is_string()) {
            return body[name].get<std::string>();
        }
        // Doubled braces are how fmt writes a literal one: for the name note the message reads
        // expected {"note": "..."}.
        send_json(res, 400, Json{{"error", fmt::format("expected {{\"{}\": \"...\"}}", name)}});
    } catch (const nlohmann::json::exception&) {
        send_json(res, 400, Json{{"error", "the body is not valid JSON"}});
    }
    return std::nullopt;
}

// A failure of the service: the cause stays on the operator's console.
void send_internal(httplib::Response& res, const std::string& what) {
    fmt::print(stderr, "orrisdune-gallery: {}\n", what);
    res.status = 500;
}

// Every value of the cookie named `name` among the request's Cookie headers.
std::vector<std::string> cookie_values(const httplib::Request& req, std::string_view name) {
    // A browser may send several cookies of one name, set for different paths, so all values are
    // collected and may_see() accepts the request if one of them is valid.
    std::vector<std::string> out;
    const auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view rest = it->second;
        // Takes one pair per turn. From "a=1; odg_access=5.x" the first turn reads "a=1" and
        // leaves " odg_access=5.x", whose leading space is then dropped. Without a further
        // semicolon the rest becomes empty, which ends the loop.
        while (!rest.empty()) {
            const auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') {
                pair.remove_prefix(1);
            }
            // Only the first equals sign separates name from value, so a value may contain more of
            // them. A pair without one is skipped.
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                out.emplace_back(pair.substr(eq + 1));
            }
        }
    }
    return out;
}

// One object is shared by the handlers bound to it. Its members are set in the constructor and not
// changed afterwards; whatever belongs to a single request stays in local variables, and new
// handlers should keep to that.
class PublicRoutes {
public:
    PublicRoutes(Store& store, bool secure_cookies)
        : store_(store)
        , secure_cookies_(secure_cookies) {}

    static void install(HttpServer& s, const std::shared_ptr<PublicRoutes>& self) {
        using Handler = void (PublicRoutes::*)(const httplib::Request&, httplib::Response&);
        // `to` borrows self by reference, which suffices because it is only called during
        // install(). The handler it returns copies the shared_ptr, and that copy keeps the object
        // alive for as long as the server holds the route.
        const auto to = [&self](Handler handler) {
            return [self, handler](const httplib::Request& req, httplib::Response& res) {
                ((*self).*handler)(req, res);
            };
        };
        // The pattern must match the whole path, and its groups are numbered from here: matches[1]
        // is the token, matches[2] a photo id, matches[3] the kind of copy. Adding a group to this
        // string would shift the numbers the handlers use.
        constexpr const char* token = "/g/([A-Za-z0-9_-]+)";
        s.Get(token, to(&PublicRoutes::page));
        // Photo addresses are relative to /g/, so a page shown under a trailing slash would
        // resolve them one level too deep. From /g/abc/ the target ../abc leads to /g/abc, also
        // when a proxy puts a prefix before /g/.
        s.Get(fmt::format("{}/", token), [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("../" + req.matches[1].str(), 301);
        });
        s.Get(fmt::format("{}/photos", token), to(&PublicRoutes::photo_list));
        // Ids are limited to lower-case hex digits here, so no slash or dot can reach the storage
        // keys built from them.
        s.Get(fmt::format("{}/photos/([0-9a-f]+)", token), to(&PublicRoutes::photo_file));
        s.Get(fmt::format("{}/photos/([0-9a-f]+)/(thumb|thumb2x|display)", token),
              to(&PublicRoutes::derived_file));
        s.Put(fmt::format("{}/selection/([0-9a-f]+)", token), to(&PublicRoutes::select));
        s.Put(fmt::format("{}/note/([0-9a-f]+)", token), to(&PublicRoutes::note));
        s.Post(fmt::format("{}/submit", token), to(&PublicRoutes::submit));
        s.Post(fmt::format("{}/unlock", token), to(&PublicRoutes::unlock));
        s.Get(fmt::format("{}/logo", token), to(&PublicRoutes::logo));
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
        // An address that carries the current version may be kept for a year, because a new
        // version gets a new address. Any other `v` gets no-cache: the browser may keep the copy
        // but must ask again before using it.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", req.get_param_value("v") == asset_version()
                                            ? "public, max-age=31536000, immutable"
                                            : "no-cache");
        res.set_content(body.data(), body.size(), type);
    }

    // A gallery the visitor cannot reach: a short page in their language, or a JSON error.
    static void refuse(const httplib::Request& req, httplib::Response& res, bool html, int status,
                       std::string (*render)(LanguageChoice), const char* message) {
        // Only page() asks for HTML. The renderer is used solely on that path and the message
        // solely in the JSON answer, so callers pass both.
        if (!html) {
            send_json(res, status, Json{{"error", message}});
            return;
        }
        set_page_headers(res);
        res.status = status;
        res.set_content(render(choose_language(req.get_header_value("Accept-Language"))),
                        "text/html; charset=utf-8");
    }

    // The gallery named by the token in the path, or nothing after answering.
    std::optional<GalleryInfo> gallery(const httplib::Request& req, httplib::Response& res,
                                       bool html) {
        // The outer result tells whether the lookup worked, the inner one whether a gallery was
        // found: a failing store gives 500, an unknown token 404.
        auto found = store_.find_gallery_by_token(req.matches[1].str());
        if (!found) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", found.error());
            res.status = 500;
            return std::nullopt;
        }
        if (!*found) {
            refuse(req, res, html, 404, render_not_found_page, "no such gallery");
            return std::nullopt;
        }
        // Expiry is tested before any password, so an ended gallery answers 410 even to a visitor
        // whose access cookie has time left.
        if ((*found)->expired(utc_timestamp())) {
            refuse(req, res, html, 410, render_ended_page, "this gallery has ended");
            return std::nullopt;
        }
        return *found;
    }

    // Whether the request carries a valid access cookie for this gallery, or it needs none.
    Outcome<bool> may_see(const httplib::Request& req, const GalleryInfo& g) {
        if (g.password_hash.empty()) {
            return true;
        }
        auto secret = store_.cookie_secret();
        if (!secret) {
            return tl::unexpected(secret.error());
        }
        const std::int64_t now = std::time(nullptr);
        for (const auto& value : cookie_values(req, access_cookie)) {
            // The value is "<end>.<signature>". In "1700000000.abc" the dot is at 10 and the first
            // non-digit is that same dot, so it passes; in "17x0.abc" the non-digit at 2 comes
            // before the dot at 4, so it is skipped. At most 18 digits are allowed, which fit a
            // 64-bit integer, so std::stoll below cannot throw.
            const auto dot = value.find('.');
            if (dot == std::string::npos || dot == 0 || dot > 18 ||
                value.find_first_not_of("0123456789") < dot) {
                continue;
            }
            const std::int64_t until = std::stoll(value.substr(0, dot));
            // The end is read from the cookie itself but is also signed, so a visitor who edits it
            // no longer matches the signature. The comparison takes constant time so as not to
            // reveal how much of a guess was right.
            if (until > now &&
                constant_time_equal(value.substr(dot + 1), access_mac(*secret, g, until))) {
                return true;
            }
        }
        return false;
    }

    // The gallery, when the request may see what it holds; nothing after answering.
    std::optional<GalleryInfo> open_gallery(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, false);
        if (!g) {
            return std::nullopt;
        }
        // Three outcomes: a failure to decide gives 500, a plain no gives 401 with a
        // passwordRequired flag for the script, and only yes lets the gallery through.
        auto allowed = may_see(req, *g);
        if (!allowed) {
            send_internal(res, allowed.error());
            return std::nullopt;
        }
        if (!*allowed) {
            send_json(
                res, 401,
                Json{{"error", "this gallery needs its password"}, {"passwordRequired", true}});
            return std::nullopt;
        }
        return g;
    }

    // The answer to a write the store refused; false when it was done.
    static bool refused(httplib::Response& res, ClientWrite outcome,
                        const std::optional<std::int64_t>& limit) {
        // Each refusal fills in the response and falls through to the final true. Both conflicts
        // use 409, so `reason` is what tells them apart. `limit` matters only for LimitReached;
        // submit() passes none because it reports only Locked.
        switch (outcome) {
        case ClientWrite::Done:
            return false;
        case ClientWrite::NoSuchPhoto:
            send_json(res, 404, Json{{"error", "no such photo"}});
            break;
        case ClientWrite::Locked:
            send_json(res, 409,
                      Json{{"error", "the photographer has locked this gallery: the "
                                     "selection can no longer be changed"},
                           {"reason", "locked"}});
            break;
        case ClientWrite::LimitReached:
            send_json(res, 409,
                      Json{{"error", fmt::format("the selection is limited to {} photos: take "
                                                 "one out before adding another",
                                                 limit.value_or(0))},
                           {"reason", "selectionLimit"}});
            break;
        }
        return true;
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        auto g = gallery(req, res, true);
        if (!g) {
            return;
        }
        auto allowed = may_see(req, *g);
        // Loaded before the password decision is acted on, because the password page shows the
        // logo too.
        auto logo = store_.logo(g->account_id);
        if (!allowed || !logo) {
            // Reports whichever result failed, the access check first; error() may only be asked
            // of a result that holds one.
            send_internal(res, !allowed ? allowed.error() : logo.error());
            return;
        }
        const auto lang = choose_language(req.get_header_value("Accept-Language"));
        set_page_headers(res);
        if (!*allowed) {
            // Nothing of the gallery's contents, not even how many photos it holds.
            res.set_content(render_password_page(*g, *logo, lang), "text/html; charset=utf-8");
            return;
        }
        auto photos = store_.photos(*g, false);
        if (!photos) {
            fmt::print(stderr, "orrisdune-gallery: {}\n", photos.error());
            res.status = 500;
            return;
        }
        res.set_content(render_gallery_page(*g, *photos, *logo, lang), "text/html; charset=utf-8");
    }

    void photo_list(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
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
        // Counted from the very list being sent, so the number and the photos agree.
        std::int64_t selected = 0;
        // Copies are addressed like the page addresses the uploads: relative to /g/.
        const std::string base = g->access_token + "/photos/";
        // Until the copies are made the address is null, not a link that would answer 404. For
        // token abc and photo 1f the thumb address is "abc/photos/1f/thumb", which from /g/abc
        // resolves to /g/abc/photos/1f/thumb.
        auto copy_url = [&](const PhotoInfo& p, const char* kind) {
            return p.derived == DerivedState::Made ? Json(base + p.id + "/" + kind) : Json(nullptr);
        };
        for (const auto& p : *photos) {
            list.push_back(Json{{"id", p.id},
                                {"fileName", p.file_name},
                                {"selected", p.selected},
                                {"note", p.note},
                                {"width", or_null(p.width)},
                                {"height", or_null(p.height)},
                                {"thumbUrl", copy_url(p, "thumb")},
                                {"thumb2xUrl", copy_url(p, "thumb2x")},
                                {"displayUrl", copy_url(p, "display")}});
            selected += p.selected ? 1 : 0;
        }
        send_json(res, 200,
                  Json{{"name", g->name},
                       {"selectedCount", selected},
                       {"photos", std::move(list)},
                       {"selectionLimit", or_null(g->selection_limit)},
                       {"submittedAt", or_null(g->submitted_at)},
                       {"locked", g->locked}});
    }

    void photo_file(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
        if (!g) {
            return;
        }
        auto photo = store_.photo(*g, req.matches[2].str());
        // The failed lookup is tested first, since looking inside it would not be allowed; the
        // status then separates a failure (500) from an unknown photo (404).
        if (!photo || !*photo) {
            res.status = photo ? 404 : 500;
            return;
        }
        // private keeps shared caches from storing a photo that may be behind a password; a
        // visitor's own browser may keep it for a year.
        store_.storage().send(req, res, photo_key(g->id, (*photo)->id), (*photo)->content_type,
                              (*photo)->id, "private, max-age=31536000, immutable");
    }

    void derived_file(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
        if (!g) {
            return;
        }
        auto photo = store_.photo(*g, req.matches[2].str());
        // Copies that are not made yet answer 404, just like an unknown photo.
        if (!photo || !*photo || (*photo)->derived != DerivedState::Made) {
            res.status = photo ? 404 : 500;
            return;
        }
        const std::string kind = req.matches[3].str();
        // Display is only a starting value: the route admits three names and the loop picks the
        // matching kind. A name added to the route but unknown to derivative_name() would silently
        // serve the display copy, so the two must be kept in step.
        Derivative which = Derivative::Display;
        for (Derivative d : all_derivatives) {
            if (kind == derivative_name(d)) {
                which = d;
            }
        }
        // A copy never changes under its name either: it is made once from a file that does not.
        store_.storage().send(req, res, derived_key(g->id, (*photo)->id, derivative_name(which)),
                              (*photo)->derived_type, (*photo)->id + "-" + kind,
                              "private, max-age=31536000, immutable");
    }

    void select(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
        if (!g) {
            return;
        }
        // The client sends the state it wants, not a toggle, so repeating a request after a lost
        // answer asks for the same result. Only a JSON boolean is accepted: 1 or "true" gives 400.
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
        auto done = store_.set_selected(*g, photo_id, wanted);
        if (!done) {
            send_storage_error(res, done.error());
            return;
        }
        if (refused(res, done->outcome, g->selection_limit)) {
            return;
        }
        // The count comes from the write's own result, so the photo list need not be read again.
        send_json(
            res, 200,
            Json{{"id", photo_id}, {"selected", wanted}, {"selectedCount", done->selected_count}});
    }

    void note(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
        if (!g) {
            return;
        }
        const auto read = string_member(req, res, "note");
        if (!read) {
            return;
        }
        const std::string& note = *read;
        // Characters as the client counts them: code points, not bytes.
        const auto characters = std::count_if(note.begin(), note.end(), [](char c) {
            // In UTF-8 every byte after the first of a character has the form 10xxxxxx, and those
            // are left out. An é is the bytes C3 A9: C3 masked gives C0 and counts, A9 masked
            // gives 80 and does not, so it is one character.
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        if (characters > max_note_characters) {
            send_json(res, 400,
                      Json{{"error", fmt::format("a note is limited to {} characters",
                                                 max_note_characters)}});
            return;
        }
        const std::string photo_id = req.matches[2].str();
        auto done = store_.set_note(*g, photo_id, note);
        if (!done) {
            send_internal(res, done.error());
            return;
        }
        if (refused(res, *done, g->selection_limit)) {
            return;
        }
        send_json(res, 200, Json{{"id", photo_id}, {"note", note}});
    }

    void submit(const httplib::Request& req, httplib::Response& res) {
        auto g = open_gallery(req, res);
        if (!g) {
            return;
        }
        auto when = store_.submit(*g);
        if (!when) {
            send_internal(res, when.error());
            return;
        }
        // A successful call without a time means the gallery is locked, and it gets the same 409
        // as other writes to a locked gallery.
        if (!*when) {
            refused(res, ClientWrite::Locked, std::nullopt);
            return;
        }
        send_json(res, 200, Json{{"submittedAt", **when}});
    }

    void unlock(const httplib::Request& req, httplib::Response& res) {
        // Not open_gallery(), which would answer 401 to the very visitors who come here to enter
        // the password.
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        // Read before an attempt is counted, so a malformed body gets 400 without using one up.
        const auto password = string_member(req, res, "password");
        if (!password) {
            return;
        }
        if (g->password_hash.empty()) {
            res.status = 204; // nothing to open
            return;
        }
        // Counted before the hash is checked, so that the limit also bounds the work done.
        auto attempt = store_.count_unlock_attempt(req.remote_addr, max_unlock_attempts,
                                                   unlock_window_seconds);
        auto secret = store_.cookie_secret();
        if (!attempt || !secret) {
            send_internal(res, !attempt ? attempt.error() : secret.error());
            return;
        }
        // `first` tells whether the attempt is allowed, and `second` goes out as the seconds to
        // wait. The right password uses up an attempt too and is turned away once the limit is
        // reached.
        if (!attempt->first) {
            res.set_header("Retry-After", std::to_string(attempt->second));
            send_json(res, 429,
                      Json{{"error", "too many password attempts: please wait and try again"}});
            return;
        }
        if (!verify_password(*password, g->password_hash)) {
            send_json(res, 403, Json{{"error", "wrong password"}});
            return;
        }
        // At time 1700000000 this gives 1702592000, and the cookie's value becomes
        // "1702592000.<signature>". The same number must be signed and sent, since may_see()
        // recomputes the signature from what it reads. The cookie's path limits it to this
        // gallery's addresses, and HttpOnly hides it from scripts.
        const std::int64_t until = std::time(nullptr) + access_lifetime_seconds;
        // Lax, not Strict: the client arrives by a link in a message, a navigation from
        // another site, and must not be asked for the password again each time.
        res.set_header("Set-Cookie",
                       fmt::format("{}={}.{}; Path=/g/{}; Max-Age={}; HttpOnly; SameSite=Lax{}",
                                   access_cookie, until, access_mac(*secret, *g, until),
                                   g->access_token, access_lifetime_seconds,
                                   secure_cookies_ ? "; Secure" : ""));
        res.set_header("Cache-Control", "no-store");
        res.status = 204;
    }

    void logo(const httplib::Request& req, httplib::Response& res) {
        // No password is asked for here: the password page itself displays the logo.
        auto g = gallery(req, res, false);
        if (!g) {
            return;
        }
        auto logo = store_.logo(g->account_id);
        if (!logo || !*logo) {
            res.status = logo ? 404 : 500;
            return;
        }
        // Only an address naming the present version may be kept for a year. Any other could show
        // a different logo after a change, so the browser has to ask again each time.
        const bool current = req.get_param_value("v") == (*logo)->version;
        store_.storage().send(req, res, (*logo)->key, (*logo)->content_type, (*logo)->version,
                              current ? "private, max-age=31536000, immutable"
                                      : "private, no-cache");
    }

    // Borrowed, not owned: the store must outlive the server's routes, which keep this object
    // alive.
    Store& store_;
    bool secure_cookies_;
};

} // namespace

// The local shared_ptr ends with this call; the copies inside the registered handlers are what own
// the object from then on.
void install_public_routes(HttpServer& server, Store& store, bool secure_cookies) {
    PublicRoutes::install(server, std::make_shared<PublicRoutes>(store, secure_cookies));
}

} // namespace gallery
