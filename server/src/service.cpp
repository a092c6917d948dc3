#include "service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "multipart.hpp"
#include "page.hpp"
#include "send.hpp"

namespace gallery {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* form_type_header = "X-Orrisdune-Form-Type";

void send_error(httplib::Response& res, int status, std::string_view message) {
    send_json(res, status, Json{{"error", message}});
}

void send_internal(httplib::Response& res, const std::string& what) {
    // The cause stays on the operator's console; the client learns only that it failed.
    fmt::print(stderr, "orrisdune-gallery: {}\n", what);
    send_error(res, 500, "internal error");
}

Json gallery_json(const GalleryInfo& g) {
    return Json{{"id", g.id},
                {"name", g.name},
                {"accessToken", g.access_token},
                {"createdAt", g.created_at},
                {"photoCount", g.photo_count},
                {"selectedCount", g.selected_count}};
}

// Reads the request body to its end without keeping it, so that the connection stays usable
// when a request is refused before its upload was read.
void drain(const httplib::Request& req, const httplib::ContentReader& reader) {
    if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; },
               [](const char*, std::size_t) { return true; });
    } else {
        reader([](const char*, std::size_t) { return true; });
    }
}

class Routes {
public:
    Routes(Store& store, const ServiceLimits& limits, std::string public_url)
        : store_(store)
        , limits_(limits)
        , public_url_(std::move(public_url)) {}

    static void install(httplib::Server& s, const std::shared_ptr<Routes>& self) {
        s.Post("/galleries",
               [self](const auto& req, auto& res) { self->create_gallery(req, res); });
        s.Get("/galleries", [self](const auto& req, auto& res) { self->list_galleries(req, res); });
        s.Delete(R"(/galleries/([^/]+))",
                 [self](const auto& req, auto& res) { self->delete_gallery(req, res); });
        s.Get(R"(/galleries/([^/]+)/selections)",
              [self](const auto& req, auto& res) { self->selections(req, res); });
        s.Post(R"(/galleries/([^/]+)/photos)",
               [self](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
                   self->upload_photos(req, res, reader);
               });
        s.Put("/me/logo", [self](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
            self->upload_logo(req, res, reader);
        });
        install_public_routes(s, self->store_);
        s.set_pre_routing_handler(hide_form_data_type);
    }

    // httplib reads multipart bodies itself, with a header pattern that cannot take a file name
    // holding an escaped CR or LF, as clients write them. The uploads read the raw body with
    // our own parser instead: the form's media type moves to a header of ours before routing,
    // so that the library sees an opaque body. The request is the server's own, not const.
    static httplib::Server::HandlerResponse hide_form_data_type(const httplib::Request& req,
                                                                httplib::Response&) {
        auto& headers = const_cast<httplib::Request&>(req).headers;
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
        if (header.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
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
        try {
            const auto body = nlohmann::json::parse(req.body);
            if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                send_error(res, 400, "the body must be a JSON object with a string \"name\"");
                return;
            }
            name = body["name"].get<std::string>();
        } catch (const nlohmann::json::exception&) {
            send_error(res, 400, "the body is not valid JSON");
            return;
        }
        auto created = store_.create_gallery(*account, name);
        if (!created) {
            send_internal(res, created.error());
            return;
        }
        if (created->first == CreateOutcome::LimitReached) {
            send_error(res, 403, "monthly gallery limit reached");
            return;
        }
        const GalleryInfo& g = created->second;
        Json body = gallery_json(g);
        body["url"] = public_url_ + "/g/" + g.access_token;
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
            list.push_back(gallery_json(g));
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
        if (!*deleted) {
            send_error(res, 404, "no such gallery");
            return;
        }
        res.status = 204;
    }

    void selections(const httplib::Request& req, httplib::Response& res) {
        auto account = authorize(req, res);
        if (!account) {
            return;
        }
        auto gallery = own_gallery(*account, req.matches[1].str(), res);
        if (!gallery) {
            return;
        }
        auto photos = store_.photos(*gallery, true);
        if (!photos) {
            send_internal(res, photos.error());
            return;
        }
        Json list = Json::array();
        for (const auto& p : *photos) {
            list.push_back(Json{{"id", p.id}, {"fileName", p.file_name}});
        }
        send_json(res, 200, Json{{"photos", std::move(list)}});
    }

    enum class ReadStatus { Ok, TooLarge, Malformed, StorageFailed };

    // Streams every part named `part_name` into its own staged file.
    ReadStatus read_parts(const httplib::ContentReader& reader, const std::string& boundary,
                          std::string_view part_name, std::vector<UploadedPart>& parts,
                          std::string& failure) {
        std::uint64_t total = 0;
        bool in_wanted_part = false;
        ReadStatus status = ReadStatus::Ok;
        MultipartParser parser(
            boundary,
            [&](const PartHeader& header) {
                in_wanted_part = header.name == part_name;
                if (!in_wanted_part) {
                    return true;
                }
                auto file = StagedFile::create(store_.layout());
                if (!file) {
                    failure = file.error();
                    status = ReadStatus::StorageFailed;
                    return false;
                }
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
        if (status != ReadStatus::Ok) {
            return status;
        }
        return read && parser.complete() ? ReadStatus::Ok : ReadStatus::Malformed;
    }

    // Common head of both uploads: 401, 415, then reads the parts. false when answered.
    bool receive(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, std::string_view part_name,
                 std::vector<UploadedPart>& parts) {
        const auto boundary = form_data_boundary(req.get_header_value(form_type_header));
        if (!boundary) {
            drain(req, reader);
            send_error(res, 415, "the body must be multipart/form-data with a boundary");
            return false;
        }
        std::string failure;
        switch (read_parts(reader, *boundary, part_name, parts, failure)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::TooLarge:
            res.set_header("Connection", "close");
            send_error(res, 413,
                       fmt::format("uploads are limited to {} bytes", limits_.max_upload_bytes));
            return false;
        case ReadStatus::Malformed:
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
            drain(req, reader);
            return;
        }
        auto gallery = own_gallery(*account, req.matches[1].str(), res);
        if (!gallery) {
            drain(req, reader);
            return;
        }
        std::vector<UploadedPart> parts;
        if (!receive(req, res, reader, "photos", parts)) {
            return;
        }
        auto added = store_.add_photos(*gallery, parts);
        if (!added) {
            send_internal(res, added.error());
            return;
        }
        if (!*added) {
            send_error(res, 404, "no such gallery");
            return;
        }
        Json list = Json::array();
        for (const auto& p : **added) {
            list.push_back(Json{{"id", p.id}, {"fileName", p.file_name}});
        }
        send_json(res, 201, Json{{"photos", std::move(list)}});
    }

    void upload_logo(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
        auto account = authorize(req, res);
        if (!account) {
            drain(req, reader);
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

    Store& store_;
    ServiceLimits limits_;
    std::string public_url_;
};

} // namespace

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
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

void install_routes(httplib::Server& server, Store& store, const ServiceLimits& limits,
                    std::string public_url) {
    // Every handler holds a reference, so the routes live as long as the server's handlers.
    Routes::install(server, std::make_shared<Routes>(store, limits, std::move(public_url)));
}

} // namespace gallery
