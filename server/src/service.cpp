/*
 * Serves the photographer's side of the gallery API: creating, listing, changing and deleting
 * galleries, uploading photos and a logo, and reading back selections and notes. install_routes
 * builds one Routes object, and the handlers share it. A typical handler resolves the bearer key
 * to an account, then the gallery within that account, then calls the store and sends JSON; each
 * helper that fails has already sent the answer, so its caller just returns. Uploads take a longer
 * path: a hook before routing hides the form's media type, and the raw body is then parsed into
 * staged files before the store takes them.
 */
#include "service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include <fmt/format.h>

#include "crypto.hpp"
#include "derivatives.hpp"
#include "http_server.hpp"
#include "multipart.hpp"
#include "page.hpp"
#include "send.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

// Carries the original Content-Type of a form from hide_form_data_type to receive. Both must use
// this name, or uploads are answered 415.
constexpr const char* form_type_header = "X-Orrisdune-Form-Type";

void send_error(httplib::Response& res, int status, std::string_view message) {
    send_json(res, status, Json{{"error", message}});
}

void send_internal(httplib::Response& res, const std::string& what) {
    // The cause stays on the operator's console; the client learns only what kind it was.
    send_storage_error(res, what);
}

Json gallery_json(const GalleryInfo& g) {
    return Json{{"id", g.id},
                {"name", g.name},
                {"accessToken", g.access_token},
                {"createdAt", g.created_at},
                {"photoCount", g.photo_count},
                {"selectedCount", g.selected_count}};
}

// An unset value becomes an explicit null, so the member is present in the record either way.
template <class T> Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The members added to a gallery's record after the first ones, in this order everywhere.
void add_settings(Json& record, const GalleryInfo& g) {
    record["submittedAt"] = or_null(g.submitted_at);
    record["expiresAt"] = or_null(g.expires_at);
    record["selectionLimit"] = or_null(g.selection_limit);
    record["locked"] = g.locked;
    record["hasPassword"] = !g.password_hash.empty();
}

// The record of a gallery in lists and after a change. create_gallery assembles its own because it
// puts "url" between the two halves, and ordered_json keeps members in the order they are added.
Json gallery_record(const GalleryInfo& g) {
    Json record = gallery_json(g);
    add_settings(record, g);
    return record;
}

// A UTC time written exactly as the service writes them, "2026-01-31T18:04:05Z", and naming a
// real moment (no 31 February, no hour 24).
bool is_utc_timestamp(const std::string& text) {
    // Each d stands for a digit and other characters stand for themselves. Once the shape matches,
    // the substrings given to stoi below are all digits, two or four of them, so it can neither
    // throw nor overflow.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    std::tm tm{};
    auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    tm.tm_hour = number(11, 2);
    tm.tm_min = number(14, 2);
    tm.tm_sec = number(17, 2);
    // Copied before timegm, which normalizes its argument in place. An impossible date comes back
    // as another one: 2026-02-31 turns into 3 March, so the month no longer matches and the text
    // is refused. A second of 60 rolls into the next minute and is refused the same way.
    const std::tm asked = tm;
    const std::time_t t = timegm(&tm);
    std::tm back{};
    gmtime_r(&t, &back);
    return back.tm_year == asked.tm_year && back.tm_mon == asked.tm_mon &&
           back.tm_mday == asked.tm_mday && back.tm_hour == asked.tm_hour &&
           back.tm_min == asked.tm_min && back.tm_sec == asked.tm_sec;
}

// Longer passwords are refused rather than hashed: nobody types them, and they cost time.
constexpr std::size_t max_password_bytes = 1024;

// Holds what the handlers need: the store, the limits, the public address and the derivative
// maker. The handlers keep no state of a request in the object; accounts, galleries and staged
// parts live in local variables and end with the call.
class Routes {
public:
    Routes(Store& store, const ServiceLimits& limits, std::string public_url)
        : store_(store)
        , limits_(limits)
        , public_url_(std::move(public_url))
        , derivatives_(std::make_unique<DerivativeMaker>(store)) {}

    // Static and given the shared pointer so that each lambda can copy it and keep the object
    // alive. The patterns capture the gallery id as one path segment, which handlers read as
    // matches[1]; since [^/]+ stops at a slash, "/galleries/x/notes" cannot be taken for a gallery
    // named "x/notes". The two upload routes take a ContentReader, which leaves reading the body
    // to the handler.
    static void install(HttpServer& s, const std::shared_ptr<Routes>& self) {
        s.Post("/galleries",
               [self](const auto& req, auto& res) { self->create_gallery(req, res); });
        s.Get("/galleries", [self](const auto& req, auto& res) { self->list_galleries(req, res); });
        s.Delete(R"(/galleries/([^/]+))",
                 [self](const auto& req, auto& res) { self->delete_gallery(req, res); });
        s.Get(R"(/galleries/([^/]+)/selections)",
              [self](const auto& req, auto& res) { self->photo_records(req, res, false); });
        s.Patch(R"(/galleries/([^/]+))",
                [self](const auto& req, auto& res) { self->change_gallery(req, res); });
        s.Get(R"(/galleries/([^/]+)/notes)",
              [self](const auto& req, auto& res) { self->photo_records(req, res, true); });
        s.Post(R"(/galleries/([^/]+)/photos)",
               [self](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
                   self->upload_photos(req, res, reader);
               });
        s.Put("/me/logo", [self](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
            self->upload_logo(req, res, reader);
        });
        install_public_routes(s, self->store_, self->public_url_.rfind("https://", 0) == 0);
        // For a load balancer: no key, no body, and "stopping" as soon as a stop began so that
        // the instance is taken out before it closes.
        s.Get("/health", [self, server = &s](const httplib::Request&, httplib::Response& res) {
            // Asked before the store, so a stopping instance says so whatever state the database
            // is in.
            if (server->stopping()) {
                send_json(res, 503, Json{{"status", "stopping"}});
                return;
            }
            if (auto r = self->store_.health(); !r) {
                send_json(res, 503, Json{{"status", r.error()}});
                return;
            }
            send_json(res, 200, Json{{"status", "ok"}});
        });
        s.set_pre_routing_handler(hide_form_data_type);
        // A body is read only once its sender may send it: the API's key is checked first, so
        // that nobody without one can make the service receive anything. The public pages'
        // token is checked by their handlers, on small bodies.
        s.set_body_guard([self](const httplib::Request& req, httplib::Response& res) {
            return req.path.rfind("/g/", 0) == 0 || self->authorize(req, res).has_value();
        });
    }

    // httplib reads multipart bodies itself, with a header pattern that cannot take a file name
    // holding an escaped CR or LF, as clients write them. The uploads read the raw body with
    // our own parser instead: the form's media type moves to a header of ours before routing,
    // so that the library sees an opaque body. The request is the server's own, not const.
    static httplib::Server::HandlerResponse hide_form_data_type(const httplib::Request& req,
                                                                httplib::Response&) {
        auto& headers = const_cast<httplib::Request&>(req).headers;
        // A copy of this header sent by the client is dropped first. After this step its presence
        // means that the Content-Type really was a form with a boundary, which receive relies on.
        headers.erase(form_type_header);
        auto it = headers.find("Content-Type");
        if (it != headers.end() && form_data_boundary(it->second)) {
            const std::string original = it->second;
            it->second = "application/octet-stream";
            headers.emplace(form_type_header, original);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

private:
    // The account named by the bearer key, or nothing after answering 401.
    std::optional<std::int64_t> authorize(const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "bearer ";
        std::optional<std::int64_t> account;
        // The length test keeps std::equal inside the header and leaves at least one character of
        // key. The scheme matches in any case because the header's characters are lowered before
        // comparing: "Bearer abc" passes with 10 characters against 7 and yields the key "abc".
        if (header.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            // A failing store is answered as a storage error, not as 401, so a client with a good
            // key is not told that the key is wrong. An unknown key leaves account empty and meets
            // the 401 below, like a missing header.
            auto found = store_.authenticate(std::string_view(header).substr(scheme.size()));
            if (!found) {
                send_internal(res, found.error());
                return std::nullopt;
            }
            account = *found;
        }
        if (!account) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"orrisdune-gallery\"");
            send_error(res, 401, "missing or invalid API key");
        }
        return account;
    }

    // Looks the gallery up within the account. An empty result means the answer, 404 or a storage
    // error, is already in res, so callers must return without writing another.
    std::optional<GalleryInfo> own_gallery(std::int64_t account, const std::string& id,
                                           httplib::Response& res) {
        auto found = store_.find_gallery(account, id);
        if (!found) {
            send_internal(res, found.error());
            return std::nullopt;
        }
        if (!*found) {
            // Another account's gallery is answered exactly like one that does not exist.
            send_error(res, 404, "no such gallery");
        }
        return *found;
    }

    void create_gallery(const httplib::Request& req, httplib::Response& res) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        std::string name;
        // One try covers parsing and reading the member, as both throw from the same exception
        // family. The parser also refuses text that is not valid UTF-8, which matters later:
        // dump() throws on a string that is not. The limit counts the bytes of the decoded name,
        // not of its escaped form in the body.
        try {
            const auto body = nlohmann::json::parse(req.body);
            if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                send_error(res, 400, "the body must be a JSON object with a string \"name\"");
                return;
            }
            name = body["name"].get<std::string>();
            if (name.size() > limits_.max_name_bytes) {
                send_error(res, 400,
                           fmt::format("names are limited to {} bytes", limits_.max_name_bytes));
                return;
            }
        } catch (const nlohmann::json::exception&) {
            send_error(res, 400, "the body is not valid JSON");
            return;
        }
        auto created = store_.create_gallery(*account, name);
        if (!created) {
            send_internal(res, created.error());
            return;
        }
        // Reaching the monthly limit is an outcome the store reports, not a failure, so it arrives
        // in a successful result and must be tested before the gallery in second is used.
        if (created->first == CreateOutcome::LimitReached) {
            send_error(res, 403, "monthly gallery limit reached");
            return;
        }
        const GalleryInfo& g = created->second;
        Json body = gallery_json(g);
        body["url"] = public_url_ + "/g/" + g.access_token;
        add_settings(body, g);
        res.set_header("Location", "/galleries/" + g.id);
        send_json(res, 201, body);
    }

    void list_galleries(const httplib::Request& req, httplib::Response& res) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        auto galleries = store_.list_galleries(*account);
        if (!galleries) {
            send_internal(res, galleries.error());
            return;
        }
        Json list = Json::array();
        for (const auto& g : *galleries) {
            list.push_back(gallery_record(g));
        }
        send_json(res, 200, Json{{"galleries", std::move(list)}});
    }

    void delete_gallery(const httplib::Request& req, httplib::Response& res) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        auto deleted = store_.delete_gallery(*account, req.matches[1].str());
        if (!deleted) {
            send_internal(res, deleted.error());
            return;
        }
        // Two layers: the outer result tells whether the store worked, the inner value whether
        // there was a gallery of this account to delete.
        if (!*deleted) {
            send_error(res, 404, "no such gallery");
            return;
        }
        res.status = 204;
    }

    // The gallery's selection for the photographer, or every photo with a note, selected or not.
    void photo_records(const httplib::Request& req, httplib::Response& res, bool notes) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        auto gallery = own_gallery(*account, req.matches[1].str(), res);
        if (!gallery) {
            return;
        }
        // The same loop serves both routes. Notes can belong to photos outside the selection, so
        // only that list carries "selected"; in the other the member would say nothing new.
        auto photos = notes ? store_.notes(*gallery) : store_.photos(*gallery, true);
        if (!photos) {
            send_internal(res, photos.error());
            return;
        }
        Json list = Json::array();
        for (const auto& p : *photos) {
            Json record{{"id", p.id}, {"fileName", p.file_name}, {"note", p.note}};
            if (notes) {
                record["selected"] = p.selected;
            }
            list.push_back(std::move(record));
        }
        send_json(res, 200, Json{{notes ? "notes" : "photos", std::move(list)}});
    }

    // Reads the members of a settings change; false after answering 400.
    bool read_change(const std::string& text, GalleryChange& change, httplib::Response& res) {
        nlohmann::json body;
        try {
            body = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            send_error(res, 400, "the body is not valid JSON");
            return false;
        }
        if (!body.is_object()) {
            send_error(res, 400, "the body must be a JSON object");
            return false;
        }
        auto refuse = [&](std::string_view message) {
            send_error(res, 400, message);
            return false;
        };
        if (auto it = body.find("password"); it != body.end()) {
            if (it->is_null()) {
                change.password_hash = std::optional<std::string>();
            } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
                return refuse("\"password\" must be a non-empty string or null");
            } else if (it->get_ref<const std::string&>().size() > max_password_bytes) {
                return refuse(
                    fmt::format("\"password\" is limited to {} bytes", max_password_bytes));
            } else {
                // The plain password goes no further than this call; change receives just the
                // hash. A failure here is the service's own, so it is answered through
                // send_internal instead of as a 400.
                auto hash = hash_password(it->get_ref<const std::string&>());
                if (!hash) {
                    send_internal(res, hash.error());
                    return false;
                }
                change.password_hash = std::optional(*hash);
            }
        }
        if (auto it = body.find("expiresAt"); it != body.end()) {
            if (it->is_null()) {
                change.expires_at = std::optional<std::string>();
            } else if (!it->is_string() || !is_utc_timestamp(it->get<std::string>())) {
                return refuse("\"expiresAt\" must be a UTC time like \"2026-01-31T18:04:05Z\" "
                              "or null");
            } else {
                change.expires_at = std::optional(it->get<std::string>());
            }
        }
        if (auto it = body.find("selectionLimit"); it != body.end()) {
            if (it->is_null()) {
                change.selection_limit = std::optional<std::int64_t>();
            } else if (!it->is_number_integer() || it->get<std::int64_t>() < 1) {
                return refuse("\"selectionLimit\" must be a positive integer or null");
            } else {
                change.selection_limit = std::optional(it->get<std::int64_t>());
            }
        }
        if (auto it = body.find("locked"); it != body.end()) {
            if (it->is_null()) {
                change.locked = false;
            } else if (!it->is_boolean()) {
                return refuse("\"locked\" must be true, false or null");
            } else {
                change.locked = it->get<bool>();
            }
        }
        return true;
    }

    void change_gallery(const httplib::Request& req, httplib::Response& res) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        // The gallery is looked up first so that another account's learns nothing from a 400.
        if (!own_gallery(*account, req.matches[1].str(), res)) {
            return;
        }
        GalleryChange change;
        if (!read_change(req.body, change, res)) {
            return;
        }
        auto changed = store_.change_gallery(*account, req.matches[1].str(), change);
        if (!changed) {
            send_internal(res, changed.error());
            return;
        }
        // The gallery existed at the lookup above, but it can be deleted by another request before
        // the change is applied, so absence is checked again.
        if (!*changed) {
            send_error(res, 404, "no such gallery");
            return;
        }
        send_json(res, 200, gallery_record(**changed));
    }

    // Outcome of read_parts, which sends nothing itself; receive turns each value into an answer.
    enum class ReadStatus { Ok, TooLarge, TooManyParts, NameTooLong, Malformed, StorageFailed };

    // Streams every part named `part_name` into its own staged file.
    ReadStatus read_parts(const httplib::ContentReader& reader, const std::string& boundary,
                          std::string_view part_name, std::vector<UploadedPart>& parts,
                          std::string& failure) {
        // Counts the whole body, with boundaries, part headers and parts of other names, not just
        // the wanted files.
        std::uint64_t total = 0;
        bool in_wanted_part = false;
        ReadStatus status = ReadStatus::Ok;
        // Both callbacks stop the parse by returning false and record the cause in status first.
        // The last wanted file may still be unfinished when the parse ends, because a file is
        // finished here only when another part's header follows it.
        MultipartParser parser(
            boundary,
            [&](const PartHeader& header) {
                // One descriptor per request however many parts: the previous file is
                // complete, synced and closed before the next one opens.
                if (in_wanted_part) {
                    if (auto r = parts.back().file.finish(); !r) {
                        failure = r.error();
                        status = ReadStatus::StorageFailed;
                        return false;
                    }
                }
                // Set for each header, so the data of parts with other names is skipped by the
                // second callback. When it is true there, this callback has pushed a part, because
                // each refusal below ends the parse; parts.back() is therefore the file being
                // received.
                in_wanted_part = header.name == part_name;
                if (!in_wanted_part) {
                    return true;
                }
                // Tested before the new part is added: with a limit of 3, the fourth wanted part
                // is refused before anything is staged for it. Parts with other names do not
                // count.
                if (parts.size() >= limits_.max_parts) {
                    status = ReadStatus::TooManyParts;
                    return false;
                }
                if (header.file_name && header.file_name->size() > limits_.max_file_name_bytes) {
                    status = ReadStatus::NameTooLong;
                    return false;
                }
                auto file = store_.storage().stage();
                if (!file) {
                    failure = file.error();
                    status = ReadStatus::StorageFailed;
                    return false;
                }
                // File names are raw bytes from the client. They are made valid UTF-8 here because
                // they end up in JSON answers, where dump() throws on anything else.
                parts.push_back(
                    UploadedPart{valid_utf8(header.file_name.value_or("")), std::move(*file)});
                return true;
            },
            [&](const char* data, std::size_t size) {
                if (!in_wanted_part) {
                    return true;
                }
                if (auto r = parts.back().file.write(data, size); !r) {
                    failure = r.error();
                    status = ReadStatus::StorageFailed;
                    return false;
                }
                return true;
            });
        const bool read = reader([&](const char* data, std::size_t size) {
            total += size;
            // Chunked bodies carry no length to refuse up front.
            if (total > limits_.max_upload_bytes) {
                status = ReadStatus::TooLarge;
                return false;
            }
            return parser.feed(data, size);
        });
        // Looked at before the result of the read: stopping on purpose also makes the reader
        // return false, and the real cause would otherwise be reported as a malformed body.
        if (status != ReadStatus::Ok) {
            return status;
        }
        return read && parser.complete() ? ReadStatus::Ok : ReadStatus::Malformed;
    }

    // Common head of both uploads: 401, 415, then reads the parts. false when answered.
    bool receive(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, std::string_view part_name,
                 std::vector<UploadedPart>& parts) {
        // The header set by hide_form_data_type, not Content-Type, which by now reads
        // "application/octet-stream". A request that was not a form with a boundary lacks it and
        // gets 415.
        const auto boundary = form_data_boundary(req.get_header_value(form_type_header));
        if (!boundary) {
            send_error(res, 415, "the body must be multipart/form-data with a boundary");
            return false;
        }
        std::string failure;
        switch (read_parts(reader, *boundary, part_name, parts, failure)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::TooLarge:
            // The read was cut short, so part of the body may still be on its way; the client is
            // told not to send another request on this connection.
            res.set_header("Connection", "close");
            send_error(res, 413,
                       fmt::format("uploads are limited to {} bytes", limits_.max_upload_bytes));
            return false;
        case ReadStatus::TooManyParts:
            send_error(res, 413,
                       fmt::format("at most {} files may be sent at once", limits_.max_parts));
            return false;
        case ReadStatus::NameTooLong:
            send_error(
                res, 400,
                fmt::format("file names are limited to {} bytes", limits_.max_file_name_bytes));
            return false;
        case ReadStatus::Malformed:
            // The library can refuse a body over its own limit while reading. It sets 413 and
            // fails the read, which read_parts can only report as malformed, so the status tells
            // the two apart.
            if (res.status == 413) {
                send_error(
                    res, 413,
                    fmt::format("uploads are limited to {} bytes", limits_.max_upload_bytes));
            } else {
                send_error(res, 400, "malformed multipart body");
            }
            return false;
        case ReadStatus::StorageFailed:
            send_internal(res, failure);
            return false;
        }
        // A well-formed form can still lack the wanted part. Refusing it here lets callers count
        // on at least one entry in parts after true.
        if (parts.empty()) {
            send_error(res, 400, fmt::format("the form has no part named \"{}\"", part_name));
            return false;
        }
        return true;
    }

    void upload_photos(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        auto gallery = own_gallery(*account, req.matches[1].str(), res);
        if (!gallery) {
            return;
        }
        // Checked before the body is read and once it is: concurrent uploads of one account
        // can pass the quota by at most what they carry together.
        auto used = store_.storage_used(*account);
        if (!used) {
            send_internal(res, used.error());
            return;
        }
        // An account already at its quota is turned away before any of its files are received and
        // staged.
        if (*used >= limits_.storage_quota_bytes) {
            send_quota_reached(res);
            return;
        }
        std::vector<UploadedPart> parts;
        if (!receive(req, res, reader, "photos", parts)) {
            return;
        }
        std::uint64_t incoming = 0;
        for (const auto& p : parts) {
            incoming += p.file.size();
        }
        // Sizes are known only now, after staging. An upload that lands exactly on the quota
        // passes: with 100 bytes allowed and 60 used, 40 more are accepted and 41 are not. On
        // refusal nothing has been added to the store, and the staged parts go when the vector
        // does.
        if (*used + incoming > limits_.storage_quota_bytes) {
            send_quota_reached(res);
            return;
        }
        auto added = store_.add_photos(*gallery, parts);
        if (!added) {
            send_internal(res, added.error());
            return;
        }
        // The body may take long to arrive, and the gallery found at the start can be deleted
        // meanwhile.
        if (!*added) {
            send_error(res, 404, "no such gallery");
            return;
        }
        // Comes after add_photos has succeeded, so the maker is not woken for an upload that was
        // refused.
        derivatives_->wake();
        Json list = Json::array();
        for (const auto& p : **added) {
            list.push_back(Json{{"id", p.id}, {"fileName", p.file_name}});
        }
        send_json(res, 201, Json{{"photos", std::move(list)}});
    }

    void send_quota_reached(httplib::Response& res) {
        // The shift by 20 divides by 1048576 and rounds down, so a quota of 10737418240 bytes is
        // shown as 10240 MiB.
        send_error(res, 413,
                   fmt::format("the account's storage quota of {} MiB is reached; delete "
                               "galleries to make room",
                               limits_.storage_quota_bytes >> 20));
    }

    void upload_logo(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        std::vector<UploadedPart> parts;
        if (!receive(req, res, reader, "logo", parts)) {
            return;
        }
        // With several "logo" parts the last one wins; the others are discarded with their files.
        if (auto r = store_.set_logo(*account, std::move(parts.back())); !r) {
            send_internal(res, r.error());
            return;
        }
        res.status = 204;
    }

    // Borrowed, not owned: the store must outlive the handlers and the derivative maker, which is
    // built on the same store.
    Store& store_;
    ServiceLimits limits_;
    std::string public_url_;
    std::unique_ptr<DerivativeMaker> derivatives_;
};

} // namespace

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each broken sequence, so the
// result can be given to the JSON writer whatever came in. The lead byte fixes the length and
// narrows the range of the second byte; a byte that cannot start a character leaves len at 0. The
// output can be longer than the input, since one bad byte becomes three.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        unsigned int lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
            hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        }
        // Counts the bytes that fit so far, lead included, and the loop ends at the first misfit
        // or at the end of the input. For E2 82 41, good stops at 2 of 3: one U+FFFD replaces the
        // first two bytes, and 41 is read afresh as "A".
        std::size_t good = len == 0 ? 0 : 1;
        for (std::size_t k = 1; good == k && k < len && i + k < n; ++k) {
            const unsigned char b = p[i + k];
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            good += ok ? 1 : 0;
        }
        if (len > 0 && good == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // The longest invalid prefix counts as one replaced character.
            out += "\xEF\xBF\xBD";
            // Moves on by at least one byte even when good is 0, or an invalid lead byte would
            // loop forever.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// The entry point for the server's owner. The limits are copied into the routes, so later changes
// to the caller's object have no effect, while the store is kept by reference.
void install_routes(HttpServer& server, Store& store, const ServiceLimits& limits,
                    std::string public_url) {
    // Every handler holds a reference, so the routes live as long as the server's handlers.
    Routes::install(server, std::make_shared<Routes>(store, limits, std::move(public_url)));
}

} // namespace gallery
