// The wire protocol against the real program on a free loopback port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "image/bmp.hpp"
#include "image/decode.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/tiff.hpp"

#include "image/colour.hpp"

#include <spng.h>

namespace {

using namespace gallery_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The member names of a JSON object as written on the wire, in their order; with `list`, those
// of element `index` of that array member.
std::vector<std::string> member_names(const std::string& body, const char* list = nullptr,
                                      std::size_t index = 0) {
    auto value = nlohmann::ordered_json::parse(body);
    if (list != nullptr) {
        value = value[list][index];
    }
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        key_a = add_account(dir.path(), "studio-a");
        key_b = add_account(dir.path(), "studio-b");
        start();
    }

    void start(std::vector<std::string> extra = {}) {
        server.reset();
        server = std::make_unique<ServerProcess>(dir.path(), std::move(extra));
    }

    json create(const std::string& key, const std::string& name, int expect = 201) {
        auto c = server->client();
        auto r = c.Post("/galleries", bearer(key), json{{"name", name}}.dump(), "application/json");
        EXPECT_TRUE(r) << "no reply";
        if (!r) {
            return {};
        }
        EXPECT_EQ(r->status, expect) << r->body;
        return r->status == 201 ? json::parse(r->body) : json{};
    }

    httplib::Result upload(const std::string& key, const std::string& gallery,
                           const std::string& file_name, const std::string& bytes) {
        auto m = multipart("photos", file_name, bytes);
        auto c = server->client();
        return c.Post(("/galleries/" + gallery + "/photos").c_str(), bearer(key), m.body,
                      m.content_type.c_str());
    }

    json get_json(const std::string& key, const std::string& path) {
        auto c = server->client();
        auto r = c.Get(path.c_str(), bearer(key));
        EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no reply");
        return r && r->status == 200 ? json::parse(r->body) : json{};
    }

    // Public side: the photos of a gallery as its page sees them.
    json public_photos(const std::string& token) {
        auto c = server->client();
        auto r = c.Get(("/g/" + token + "/photos").c_str());
        EXPECT_TRUE(r && r->status == 200);
        return r && r->status == 200 ? json::parse(r->body)["photos"] : json::array();
    }

    int select(const std::string& token, const std::string& photo, bool on) {
        auto c = server->client();
        auto r = c.Put(("/g/" + token + "/selection/" + photo).c_str(),
                       json{{"selected", on}}.dump(), "application/json");
        return r ? r->status : -1;
    }

    httplib::Result patch(const std::string& key, const std::string& gallery, const json& body) {
        return server->client().Patch(("/galleries/" + gallery).c_str(), bearer(key), body.dump(),
                                      "application/json");
    }

    // The public photo list once `made` photos have their copies, or after a timeout.
    json photos_with_copies(const std::string& token, std::size_t made) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json photos;
        while (std::chrono::steady_clock::now() < deadline) {
            photos = public_photos(token);
            const auto count = std::count_if(photos.begin(), photos.end(), [](const json& p) {
                return !p["thumbUrl"].is_null();
            });
            if (static_cast<std::size_t>(count) >= made) {
                return photos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "copies not made in time: " << photos.dump();
        return photos;
    }

    TempDir dir;
    std::string key_a, key_b;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Api, GalleryLifecycleFollowsTheProtocol) {
    const json first = create(key_a, "Wedding");
    const json second = create(key_a, "Portraits");
    ASSERT_TRUE(first.contains("id") && first.contains("accessToken"));
    ASSERT_TRUE(first["id"].is_string() && first["accessToken"].is_string());
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_GE(first["accessToken"].get<std::string>().size(), 32u);

    const std::string id = first["id"];
    for (const char* name : {"c.jpg", "a.jpg", "b.jpg"}) {
        auto r = upload(key_a, id, name, std::string("bytes of ") + name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 201) << r->body;
    }

    const json list = get_json(key_a, "/galleries");
    ASSERT_EQ(list["galleries"].size(), 2u);
    EXPECT_EQ(list["galleries"][0]["id"], second["id"]) << "newest first";
    const json& g = list["galleries"][1];
    // Member order as written on the wire.
    const auto raw = server->client().Get("/galleries", bearer(key_a));
    EXPECT_EQ(member_names(raw->body, "galleries", 1),
              (std::vector<std::string>{"id", "name", "accessToken", "createdAt", "photoCount",
                                        "selectedCount", "submittedAt", "expiresAt",
                                        "selectionLimit", "locked", "hasPassword"}));
    EXPECT_EQ(g["name"], "Wedding");
    EXPECT_EQ(g["photoCount"], 3);
    EXPECT_EQ(g["selectedCount"], 0);
    EXPECT_TRUE(g["createdAt"].is_string());

    // The client picks b then c; the selection comes back in upload order.
    const json photos = public_photos(first["accessToken"]);
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(select(first["accessToken"], photos[2]["id"], true), 200);
    EXPECT_EQ(select(first["accessToken"], photos[0]["id"], true), 200);
    EXPECT_EQ(select(first["accessToken"], photos[1]["id"], true), 200);
    EXPECT_EQ(select(first["accessToken"], photos[1]["id"], false), 200);
    const json selections = get_json(key_a, "/galleries/" + id + "/selections");
    EXPECT_EQ(selections,
              (json{{"photos",
                     {{{"id", photos[0]["id"]}, {"fileName", "c.jpg"}, {"note", ""}},
                      {{"id", photos[2]["id"]}, {"fileName", "b.jpg"}, {"note", ""}}}}}));
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][1]["selectedCount"], 2);

    ASSERT_FALSE(files_below(dir.path() / "photos" / id).empty());
    auto c = server->client();
    auto del = c.Delete(("/galleries/" + id).c_str(), bearer(key_a));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_TRUE(del->body.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "photos" / id)) << "files removed with the gallery";
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"].size(), 1u);
    auto again = c.Delete(("/galleries/" + id).c_str(), bearer(key_a));
    EXPECT_EQ(again->status, 404);
    auto gone = c.Get(("/g/" + first["accessToken"].get<std::string>()).c_str());
    EXPECT_EQ(gone->status, 404);
}

TEST_F(Api, LogoIsStoredPerAccountAndShownOnItsPages) {
    auto m = multipart("logo", "studio.png", "PNG-BYTES");
    auto c = server->client();
    auto r = c.Put("/me/logo", bearer(key_a), m.body, m.content_type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);

    const json a = create(key_a, "A");
    const json b = create(key_b, "B");
    auto page_a = c.Get(("/g/" + a["accessToken"].get<std::string>()).c_str());
    auto page_b = c.Get(("/g/" + b["accessToken"].get<std::string>()).c_str());
    EXPECT_NE(page_a->body.find("class=\"logo\""), std::string::npos);
    EXPECT_EQ(page_b->body.find("class=\"logo\""), std::string::npos);
    auto logo = c.Get(("/g/" + a["accessToken"].get<std::string>() + "/logo").c_str());
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->status, 200);
    EXPECT_EQ(logo->body, "PNG-BYTES");
    EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");

    // A new logo replaces the old one, whose file goes.
    auto m2 = multipart("logo", "studio.jpg", "JPEG-BYTES");
    ASSERT_EQ(c.Put("/me/logo", bearer(key_a), m2.body, m2.content_type.c_str())->status, 204);
    EXPECT_EQ(c.Get(("/g/" + a["accessToken"].get<std::string>() + "/logo").c_str())->body,
              "JPEG-BYTES");
    EXPECT_EQ(files_below(dir.path() / "logos").size(), 1u);

    // Zero bytes is still a logo the client sent.
    auto empty = multipart("logo", "logo", "");
    EXPECT_EQ(c.Put("/me/logo", bearer(key_b), empty.body, empty.content_type.c_str())->status,
              204);
}

TEST_F(Api, MonthlyLimitRefusesCreationWith403) {
    const std::string limited = add_account(dir.path(), "limited", {"--monthly-limit", "2"});
    const std::string none = add_account(dir.path(), "none", {"--monthly-limit", "0"});
    const json g1 = create(limited, "one");
    create(limited, "two");
    create(limited, "three", 403);
    // Deleting a gallery does not hand its place back within the month.
    auto c = server->client();
    ASSERT_EQ(
        c.Delete(("/galleries/" + g1["id"].get<std::string>()).c_str(), bearer(limited))->status,
        204);
    create(limited, "four", 403);
    create(none, "zero", 403);
    // Other accounts are not affected.
    create(key_a, "free");
    EXPECT_EQ(get_json(limited, "/galleries")["galleries"].size(), 1u);
}

TEST_F(Api, EveryRouteAnswers401WithoutTheRightKey) {
    const json g = create(key_a, "mine");
    const std::string id = g["id"];
    const auto photo = multipart("photos", "x.jpg", "x");
    const auto logo = multipart("logo", "l.png", "l");
    struct Route {
        const char* method;
        std::string path;
        std::string body;
        std::string type;
    };
    const std::vector<Route> routes = {
        {"POST", "/galleries", R"({"name":"x"})", "application/json"},
        {"GET", "/galleries", "", ""},
        {"POST", "/galleries/" + id + "/photos", photo.body, photo.content_type},
        {"DELETE", "/galleries/" + id, "", ""},
        {"GET", "/galleries/" + id + "/selections", "", ""},
        {"PUT", "/me/logo", logo.body, logo.content_type},
        {"PATCH", "/galleries/" + id, R"({"locked":true,"password":"x"})", "application/json"},
        {"GET", "/galleries/" + id + "/notes", "", ""},
    };
    const std::vector<httplib::Headers> wrong = {
        {},
        {{"Authorization", "Bearer "}},
        {{"Authorization", "Bearer " + key_a.substr(0, key_a.size() - 1)}},
        {{"Authorization", "Basic " + key_a}},
        {{"Authorization", key_a}},
    };
    auto c = server->client();
    for (const auto& route : routes) {
        for (const auto& headers : wrong) {
            httplib::Request req;
            req.method = route.method;
            req.path = route.path;
            req.headers = headers;
            req.body = route.body;
            if (!route.type.empty()) {
                req.set_header("Content-Type", route.type);
            }
            auto r = c.send(req);
            ASSERT_TRUE(r) << route.method << " " << route.path;
            EXPECT_EQ(r->status, 401) << route.method << " " << route.path << " with "
                                      << (headers.empty() ? "no header" : headers.begin()->second);
        }
    }
    // Nothing changed behind the refusals.
    const json list = get_json(key_a, "/galleries");
    ASSERT_EQ(list["galleries"].size(), 1u);
    EXPECT_EQ(list["galleries"][0]["photoCount"], 0);
    EXPECT_EQ(list["galleries"][0]["locked"], false);
    EXPECT_EQ(list["galleries"][0]["hasPassword"], false);
    // The scheme name is case-insensitive.
    auto r = c.Get("/galleries", {{"Authorization", "bearer " + key_a}});
    EXPECT_EQ(r->status, 200);
}

TEST_F(Api, AnotherAccountsGalleryIsNotFound) {
    const json g = create(key_a, "private");
    const std::string id = g["id"];
    ASSERT_EQ(upload(key_a, id, "a.jpg", "a")->status, 201);
    const json photos = public_photos(g["accessToken"]);
    ASSERT_EQ(select(g["accessToken"], photos[0]["id"], true), 200);

    auto c = server->client();
    EXPECT_EQ(get_json(key_b, "/galleries")["galleries"], json::array());
    EXPECT_EQ(c.Get(("/galleries/" + id + "/selections").c_str(), bearer(key_b))->status, 404);
    EXPECT_EQ(upload(key_b, id, "b.jpg", "b")->status, 404);
    EXPECT_EQ(c.Delete(("/galleries/" + id).c_str(), bearer(key_b))->status, 404);
    EXPECT_EQ(c.Get(("/galleries/" + id + "/notes").c_str(), bearer(key_b))->status, 404);
    // Even a body that would be refused is not looked at for another account's gallery.
    for (const json& body :
         {json{{"locked", true}, {"password", "mine now"}}, json{{"selectionLimit", "bad"}}}) {
        EXPECT_EQ(patch(key_b, id, body)->status, 404) << body;
    }
    EXPECT_EQ(patch(key_a, "nope", json{{"locked", true}})->status, 404);
    // Unknown ids, including ones shaped like paths, are the same 404.
    for (const char* bad : {"nope", "..", "%2e%2e", "0000000000000000000000000000000"}) {
        EXPECT_EQ(c.Get((std::string("/galleries/") + bad + "/selections").c_str(), bearer(key_a))
                      ->status,
                  404)
            << bad;
    }
    const json after = get_json(key_a, "/galleries");
    EXPECT_EQ(after["galleries"][0]["photoCount"], 1);
    EXPECT_EQ(after["galleries"][0]["selectedCount"], 1);
    EXPECT_EQ(after["galleries"][0]["locked"], false);
    EXPECT_EQ(after["galleries"][0]["hasPassword"], false);
}

TEST_F(Api, ClientFileNamesAreDataNeverPaths) {
    const json g = create(key_a, "names");
    const std::string id = g["id"];
    const std::vector<std::string> names = {
        "../x.jpg",
        "../../../../etc/passwd",
        "..\\..\\evil.jpg",
        "a\"b.jpg",
        "quote\".jpg",
        "/abs.jpg",
        "dir/sub.jpg",
        "été 2024.JPG",
        "",
        "a\\\"; name=\"x\".jpg",
        "line\nbreak.jpg",
        "cr\rlf\r\n.jpg",
        "trailing\\",
    };
    for (const auto& name : names) {
        auto r = upload(key_a, id, name, "content of " + name);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201) << name << ": " << r->body;
        EXPECT_EQ(json::parse(r->body)["photos"][0]["fileName"], name);
    }
    const json photos = public_photos(g["accessToken"]);
    ASSERT_EQ(photos.size(), names.size());
    auto c = server->client();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(photos[i]["fileName"], names[i]);
        auto bytes = c.Get(("/g/" + g["accessToken"].get<std::string>() + "/photos/" +
                            photos[i]["id"].get<std::string>())
                               .c_str());
        EXPECT_EQ(bytes->body, "content of " + names[i]);
    }
    // On disk: only names of the server's making, all inside the gallery's folder.
    const auto stored = files_below(dir.path());
    for (const auto& f : stored) {
        const bool database = f.rfind("gallery.db", 0) == 0;
        const bool photo =
            f.rfind("photos/" + id + "/", 0) == 0 &&
            f.find_first_not_of("0123456789abcdef", id.size() + 8) == std::string::npos;
        EXPECT_TRUE(database || photo) << f;
    }
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.jpg"));
}

TEST_F(Api, FileNamesThatAreNotUtf8AreKeptAsReadableText) {
    const json g = create(key_a, "bytes");
    const std::string id = g["id"];
    struct Case {
        std::string sent;
        std::string kept;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"\xff\xfe.jpg", r + r + ".jpg"},
        {"caf\xe9.jpg", "caf" + r + ".jpg"},
        {"end\xc3", "end" + r},
        {"\xed\xa0\x80.jpg", r + r + r + ".jpg"}, // an encoded surrogate
        {"ok \xe2\x9c\x93.jpg", "ok \xe2\x9c\x93.jpg"},
    };
    for (const auto& c : cases) {
        auto reply = upload(key_a, id, c.sent, "x");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 201);
        EXPECT_EQ(json::parse(reply->body)["photos"][0]["fileName"], c.kept);
    }
    const json photos = public_photos(g["accessToken"]);
    ASSERT_EQ(photos.size(), cases.size());
    for (const auto& p : photos) {
        ASSERT_EQ(select(g["accessToken"], p["id"], true), 200);
    }
    EXPECT_EQ(get_json(key_a, "/galleries/" + id + "/selections")["photos"].size(), cases.size());
    EXPECT_EQ(server->client().Get(("/g/" + g["accessToken"].get<std::string>()).c_str())->status,
              200);
}

TEST_F(Api, MalformedRequestsAreRefusedAndLeaveNothing) {
    const json g = create(key_a, "g");
    const std::string id = g["id"];
    auto c = server->client();
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        std::string type;
        int status;
    };
    const auto other_part = multipart("file", "x.jpg", "x");
    const std::vector<Case> cases = {
        {"not JSON", "/galleries", "{name:", "application/json", 400},
        {"name not a string", "/galleries", R"({"name":3})", "application/json", 400},
        {"no name", "/galleries", R"({})", "application/json", 400},
        {"no photos part", "/galleries/" + id + "/photos", other_part.body, other_part.content_type,
         400},
        {"not multipart", "/galleries/" + id + "/photos", "raw bytes", "image/jpeg", 415},
        {"broken multipart", "/galleries/" + id + "/photos", "--b\r\nrubbish",
         "multipart/form-data; boundary=b", 400},
    };
    for (const auto& cs : cases) {
        auto r = c.Post(cs.path.c_str(), bearer(key_a), cs.body, cs.type.c_str());
        ASSERT_TRUE(r) << cs.what;
        EXPECT_EQ(r->status, cs.status) << cs.what << ": " << r->body;
    }
    const json list = get_json(key_a, "/galleries");
    EXPECT_EQ(list["galleries"].size(), 1u);
    EXPECT_EQ(list["galleries"][0]["photoCount"], 0);
    EXPECT_TRUE(files_below(dir.path() / "tmp").empty());
    EXPECT_TRUE(files_below(dir.path() / "photos").empty());
    // An empty name is a name.
    EXPECT_EQ(create(key_a, "")["name"], "");
}

TEST_F(Api, OversizedUploadIsRefusedWith413) {
    start({"--max-upload-mib", "1"});
    const json g = create(key_a, "big");
    const std::string id = g["id"];
    auto r = upload(key_a, id, "huge.jpg", std::string(1536 * 1024, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);

    // The same without a length up front: the chunked body is cut off while it streams.
    auto m = multipart("photos", "chunked.jpg", std::string(1536 * 1024, 'y'));
    auto c = server->client();
    std::size_t sent = 0;
    auto chunked = c.Post(("/galleries/" + id + "/photos").c_str(), bearer(key_a),
                          [&](std::size_t, httplib::DataSink& sink) {
                              const std::size_t n =
                                  std::min<std::size_t>(64 * 1024, m.body.size() - sent);
                              sink.write(m.body.data() + sent, n);
                              sent += n;
                              if (sent == m.body.size()) {
                                  sink.done();
                              }
                              return true;
                          },
                          m.content_type.c_str());
    if (chunked) {
        EXPECT_EQ(chunked->status, 413);
    }

    EXPECT_EQ(upload(key_a, id, "fits.jpg", std::string(512 * 1024, 'z'))->status, 201);
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][0]["photoCount"], 1);
    EXPECT_TRUE(files_below(dir.path() / "tmp").empty());
}

TEST_F(Api, PublicPageEscapesNamesAndServesPhotos) {
    const std::string name = "<script>alert(\"x\")</script> & 'Anna'";
    const json g = create(key_a, name);
    const std::string token = g["accessToken"];
    ASSERT_EQ(upload(key_a, g["id"], "<b>a.jpg", "JPEG")->status, 201);
    ASSERT_EQ(upload(key_a, g["id"], "b.webp", "WEBP")->status, 201);

    auto c = server->client();
    auto page = c.Get(("/g/" + token).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page->body.find("<b>a.jpg"), std::string::npos);
    EXPECT_NE(
        page->body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;Anna&#39;"),
        std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    const json photos = public_photos(token);
    struct Want {
        std::size_t index;
        const char* type;
        const char* body;
    };
    for (const auto& w : {Want{0, "image/jpeg", "JPEG"}, Want{1, "image/webp", "WEBP"}}) {
        const std::string path =
            "/g/" + token + "/photos/" + photos[w.index]["id"].get<std::string>();
        auto r = c.Get(path.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, w.body);
        EXPECT_EQ(r->get_header_value("Content-Type"), w.type);
        EXPECT_NE(r->get_header_value("Cache-Control").find("max-age"), std::string::npos);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
        auto again = c.Get(path.c_str(), {{"If-None-Match", r->get_header_value("ETag")}});
        EXPECT_EQ(again->status, 304);
    }

    // Wrong token, wrong photo, photo of another gallery, bad selection bodies.
    const json other = create(key_a, "other");
    ASSERT_EQ(upload(key_a, other["id"], "o.jpg", "O")->status, 201);
    const std::string other_photo = public_photos(other["accessToken"])[0]["id"];
    EXPECT_EQ(c.Get("/g/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")->status, 404);
    EXPECT_EQ(c.Get(("/g/" + token + "/photos/" + other_photo).c_str())->status, 404);
    EXPECT_EQ(select(token, other_photo, true), 404);
    EXPECT_EQ(c.Put(("/g/" + token + "/selection/" + photos[0]["id"].get<std::string>()).c_str(),
                    R"({"selected":"yes"})", "application/json")
                  ->status,
              400);
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][0]["selectedCount"], 0);
}

TEST_F(Api, PageLanguageFollowsTheBrowser) {
    const json g = create(key_a, "lang");
    const std::string path = "/g/" + g["accessToken"].get<std::string>();
    struct Case {
        const char* accept;
        const char* lang;
        const char* source;
    };
    const Case cases[] = {
        {"fr-FR,fr;q=0.9,en;q=0.8", "fr", "request"},
        {"en-GB,en;q=0.9,fr;q=0.8", "en", "request"},
        {"pt-BR,pt;q=0.9,fr;q=0.5,en;q=0.4", "fr", "request"},
        {"en;q=0.3, FR;q=0.7", "fr", "request"},
        {"de-CH,de;q=0.9,en;q=0.8", "de", "request"},
        {"ja,es;q=0.2,it;q=0.4", "it", "request"},
        {"nl-BE", "nl", "request"},
        {"pt", "en", "default"},
        {"", "en", "default"},
    };
    auto c = server->client();
    for (const auto& cs : cases) {
        httplib::Headers h;
        if (*cs.accept) {
            h.emplace("Accept-Language", cs.accept);
        }
        auto r = c.Get(path.c_str(), h);
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find(std::string("<html lang=\"") + cs.lang + "\" data-lang-source=\"" +
                               cs.source + "\""),
                  std::string::npos)
            << cs.accept;
    }
}

// The client's side of proofing: notes, the selection limit, "I'm done" and the lock.

std::string note_path(const json& g, const json& photo) {
    return "/g/" + g["accessToken"].get<std::string>() + "/note/" + photo["id"].get<std::string>();
}

TEST_F(Api, NotesAreKeptAsTypedAndListedForThePhotographer) {
    const json g = create(key_a, "notes");
    const std::string id = g["id"];
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        ASSERT_EQ(upload(key_a, id, name, name)->status, 201);
    }
    const json photos = public_photos(g["accessToken"]);
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(photos[0]["note"], "");

    auto c = server->client();
    const std::string script = "<script>alert(1)</script> & \"quotes\"";
    auto put_note = [&](const json& photo, const std::string& body) {
        auto r = c.Put(note_path(g, photo).c_str(), body, "application/json");
        return r ? r->status : -1;
    };
    auto r =
        c.Put(note_path(g, photos[0]).c_str(), json{{"note", script}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, json({{"id", photos[0]["id"]}, {"note", script}}).dump());
    // A thousand characters is the limit, counted as characters, not bytes.
    const std::string long_note = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) {
            s += "\xc3\xa9";
        }
        return s;
    }();
    EXPECT_EQ(put_note(photos[1], json{{"note", long_note}}.dump()), 200);
    EXPECT_EQ(put_note(photos[2], json{{"note", long_note + "x"}}.dump()), 400);
    EXPECT_EQ(put_note(photos[2], R"({"note":3})"), 400);
    EXPECT_EQ(put_note(photos[2], R"({"text":"x"})"), 400);
    EXPECT_EQ(put_note(photos[2], "not json"), 400);
    EXPECT_EQ(put_note(json{{"id", "0123456789abcdef0123456789abcdef"}}, R"({"note":"x"})"), 404);

    ASSERT_EQ(select(g["accessToken"], photos[0]["id"], true), 200);
    ASSERT_EQ(select(g["accessToken"], photos[2]["id"], true), 200);
    const json after = public_photos(g["accessToken"]);
    EXPECT_EQ(after[0]["note"], script);
    EXPECT_EQ(after[1]["note"], long_note);
    EXPECT_EQ(after[2]["note"], "");
    EXPECT_EQ(get_json(key_a, "/galleries/" + id + "/selections"),
              (json{{"photos",
                     {{{"id", photos[0]["id"]}, {"fileName", "a.jpg"}, {"note", script}},
                      {{"id", photos[2]["id"]}, {"fileName", "c.jpg"}, {"note", ""}}}}}));
    // Notes on photos that are not selected reach the photographer too.
    EXPECT_EQ(get_json(key_a, "/galleries/" + id + "/notes"), (json{{"notes",
                                                                     {{{"id", photos[0]["id"]},
                                                                       {"fileName", "a.jpg"},
                                                                       {"note", script},
                                                                       {"selected", true}},
                                                                      {{"id", photos[1]["id"]},
                                                                       {"fileName", "b.jpg"},
                                                                       {"note", long_note},
                                                                       {"selected", false}}}}}));
    // An emptied note is no note.
    EXPECT_EQ(put_note(photos[1], R"({"note":""})"), 200);
    EXPECT_EQ(get_json(key_a, "/galleries/" + id + "/notes")["notes"].size(), 1u);
}

TEST_F(Api, SelectionLimitSubmitAndLock) {
    const json g = create(key_a, "limit");
    const std::string id = g["id"];
    const std::string token = g["accessToken"];
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        ASSERT_EQ(upload(key_a, id, name, name)->status, 201);
    }
    const json photos = public_photos(token);
    auto c = server->client();
    auto list = [&] { return json::parse(c.Get(("/g/" + token + "/photos").c_str())->body); };
    EXPECT_EQ(list()["selectionLimit"], nullptr);
    EXPECT_EQ(list()["submittedAt"], nullptr);
    EXPECT_EQ(list()["locked"], false);

    auto changed = patch(key_a, id, json{{"selectionLimit", 2}});
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200) << changed->body;
    const json record = json::parse(changed->body);
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["selectionLimit"], 2);
    EXPECT_EQ(record["photoCount"], 3);
    EXPECT_EQ(list()["selectionLimit"], 2);

    EXPECT_EQ(select(token, photos[0]["id"], true), 200);
    EXPECT_EQ(select(token, photos[1]["id"], true), 200);
    auto third = c.Put(("/g/" + token + "/selection/" + photos[2]["id"].get<std::string>()).c_str(),
                       R"({"selected":true})", "application/json");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 409);
    EXPECT_NE(json::parse(third->body)["error"].get<std::string>().find("2 photos"),
              std::string::npos);
    EXPECT_EQ(json::parse(third->body)["reason"], "selectionLimit");
    // Selecting one already selected is no new pick; taking one out makes room.
    EXPECT_EQ(select(token, photos[1]["id"], true), 200);
    EXPECT_EQ(select(token, photos[1]["id"], false), 200);
    EXPECT_EQ(select(token, photos[2]["id"], true), 200);
    EXPECT_EQ(list()["selectedCount"], 2);

    auto submitted = c.Post(("/g/" + token + "/submit").c_str(), "", "application/json");
    ASSERT_TRUE(submitted);
    ASSERT_EQ(submitted->status, 200);
    const std::string at = json::parse(submitted->body)["submittedAt"];
    EXPECT_EQ(at.size(), 20u);
    EXPECT_EQ(at[10], 'T');
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(list()["submittedAt"], at);
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][0]["submittedAt"], at);
    // The client may still change the selection after "done", until the gallery is locked.
    EXPECT_EQ(select(token, photos[2]["id"], false), 200);
    EXPECT_EQ(select(token, photos[2]["id"], true), 200);

    ASSERT_EQ(patch(key_a, id, json{{"locked", true}})->status, 200);
    EXPECT_EQ(list()["locked"], true);
    auto locked =
        c.Put(("/g/" + token + "/selection/" + photos[0]["id"].get<std::string>()).c_str(),
              R"({"selected":false})", "application/json");
    EXPECT_EQ(locked->status, 409);
    EXPECT_EQ(json::parse(locked->body)["reason"], "locked");
    EXPECT_EQ(c.Put(note_path(g, photos[0]).c_str(), R"({"note":"x"})", "application/json")->status,
              409);
    EXPECT_EQ(c.Post(("/g/" + token + "/submit").c_str(), "", "application/json")->status, 409);
    EXPECT_EQ(list()["selectedCount"], 2);
    EXPECT_EQ(public_photos(token)[0]["note"], "");

    // null removes a setting; members left out stay as they are.
    auto reopened = patch(key_a, id, json{{"locked", nullptr}, {"selectionLimit", nullptr}});
    ASSERT_EQ(reopened->status, 200);
    EXPECT_EQ(json::parse(reopened->body)["locked"], false);
    EXPECT_EQ(json::parse(reopened->body)["selectionLimit"], nullptr);
    EXPECT_EQ(json::parse(reopened->body)["submittedAt"], at);
    EXPECT_EQ(select(token, photos[1]["id"], true), 200);
    EXPECT_EQ(list()["selectedCount"], 3);
    // A limit below the current selection still lets the client take photos out.
    ASSERT_EQ(patch(key_a, id, json{{"selectionLimit", 1}})->status, 200);
    EXPECT_EQ(select(token, photos[0]["id"], true), 200);
    EXPECT_EQ(select(token, photos[0]["id"], false), 200);
    EXPECT_EQ(select(token, photos[0]["id"], true), 409);
}

TEST_F(Api, GallerySettingsAreCheckedBeforeAnythingChanges) {
    const json g = create(key_a, "settings");
    const std::string id = g["id"];
    const std::vector<std::string> refused = {
        "not json",
        "[]",
        R"({"selectionLimit":0})",
        R"({"selectionLimit":-3})",
        R"({"selectionLimit":"3"})",
        R"({"selectionLimit":1.5})",
        R"({"expiresAt":"tomorrow"})",
        R"({"expiresAt":"2026-02-30T00:00:00Z"})",
        R"({"expiresAt":"2026-01-31 18:04:05"})",
        R"({"expiresAt":"2026-01-31T24:00:00Z"})",
        R"({"expiresAt":1767225600})",
        R"({"password":""})",
        R"({"password":7})",
        R"({"password":")" + std::string(2000, 'p') + R"("})",
        R"({"locked":"yes"})",
        // One bad member refuses the whole change.
        R"({"locked":true,"selectionLimit":0})",
    };
    auto c = server->client();
    for (const auto& body : refused) {
        auto r = c.Patch(("/galleries/" + id).c_str(), bearer(key_a), body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
    }
    const json record = get_json(key_a, "/galleries")["galleries"][0];
    EXPECT_EQ(record["locked"], false);
    EXPECT_EQ(record["selectionLimit"], nullptr);
    EXPECT_EQ(record["expiresAt"], nullptr);
    EXPECT_EQ(record["hasPassword"], false);

    auto r =
        patch(key_a, id, json{{"expiresAt", "2099-12-31T23:59:59Z"}, {"password", "open sesame"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(member_names(r->body),
              (std::vector<std::string>{"id", "name", "accessToken", "createdAt", "photoCount",
                                        "selectedCount", "submittedAt", "expiresAt",
                                        "selectionLimit", "locked", "hasPassword"}));
    const json changed = json::parse(r->body);
    EXPECT_EQ(changed["expiresAt"], "2099-12-31T23:59:59Z");
    EXPECT_EQ(changed["hasPassword"], true);
    EXPECT_EQ(r->body.find("open sesame"), std::string::npos);
    // The new gallery's record ends with the same members, after its link.
    const json created = create(key_a, "fresh");
    EXPECT_TRUE(created.contains("url") && created.contains("hasPassword"));
    EXPECT_EQ(created["submittedAt"], nullptr);
    // The password is stored as a salted Argon2id hash, never as typed.
    std::string bytes;
    for (const char* file : {"gallery.db", "gallery.db-wal"}) {
        std::ifstream db(dir.path() / file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(db), {});
    }
    EXPECT_EQ(bytes.find("open sesame"), std::string::npos);
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
}

// Access: a password per gallery, opened by a signed cookie, and an end date.

struct Unlock {
    int status = -1;
    std::string cookie; // "name=value" of the Set-Cookie answer
    std::string set_cookie;
};

Unlock unlock(httplib::Client& c, const std::string& token, const std::string& password) {
    auto r = c.Post(("/g/" + token + "/unlock").c_str(), json{{"password", password}}.dump(),
                    "application/json");
    Unlock u;
    if (r) {
        u.status = r->status;
        u.set_cookie = r->get_header_value("Set-Cookie");
        u.cookie = u.set_cookie.substr(0, u.set_cookie.find(';'));
    }
    return u;
}

TEST_F(Api, PasswordKeepsEverythingButTheFormBehindACookie) {
    const json g = create(key_a, "Smith wedding");
    const std::string id = g["id"];
    const std::string token = g["accessToken"];
    ASSERT_EQ(upload(key_a, id, "secret-name.jpg", "JPEG")->status, 201);
    const std::string photo = public_photos(token)[0]["id"];
    ASSERT_EQ(patch(key_a, id, json{{"password", "correct horse"}})->status, 200);

    auto c = server->client();
    auto page = c.Get(("/g/" + token).c_str());
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-password-required=\"true\""), std::string::npos);
    EXPECT_NE(page->body.find("type=\"password\""), std::string::npos);
    EXPECT_EQ(page->body.find(photo), std::string::npos);
    EXPECT_EQ(page->body.find("secret-name"), std::string::npos);

    const std::vector<std::string> closed = {
        "/g/" + token + "/photos",
        "/g/" + token + "/photos/" + photo,
        "/g/" + token + "/photos/" + photo + "/thumb",
    };
    auto expect_closed = [&](const httplib::Headers& headers, const char* what) {
        for (const auto& path : closed) {
            auto r = c.Get(path.c_str(), headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << what << " " << path;
            EXPECT_EQ(r->body.find("JPEG"), std::string::npos);
        }
        auto sel = c.Put(("/g/" + token + "/selection/" + photo).c_str(), headers,
                         R"({"selected":true})", "application/json");
        EXPECT_EQ(sel->status, 401) << what;
        auto r = c.Get(("/g/" + token + "/photos").c_str(), headers);
        EXPECT_EQ(json::parse(r->body)["passwordRequired"], true);
    };
    expect_closed({}, "no cookie");

    EXPECT_EQ(unlock(c, token, "wrong horse").status, 403);
    EXPECT_EQ(unlock(c, token, "").status, 403);
    const Unlock opened = unlock(c, token, "correct horse");
    ASSERT_EQ(opened.status, 204);
    EXPECT_NE(opened.set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(opened.set_cookie.find("SameSite=Lax"), std::string::npos);
    EXPECT_NE(opened.set_cookie.find("Path=/g/" + token), std::string::npos);
    EXPECT_EQ(opened.set_cookie.find("Secure"), std::string::npos) << "plain HTTP here";

    const httplib::Headers with_cookie = {{"Cookie", "theme=dark; " + opened.cookie}};
    EXPECT_EQ(c.Get(("/g/" + token + "/photos").c_str(), with_cookie)->status, 200);
    EXPECT_EQ(c.Get(("/g/" + token + "/photos/" + photo).c_str(), with_cookie)->body, "JPEG");
    EXPECT_NE(c.Get(("/g/" + token).c_str(), with_cookie)->body.find(photo), std::string::npos);
    EXPECT_EQ(c.Put(("/g/" + token + "/selection/" + photo).c_str(), with_cookie,
                    R"({"selected":true})", "application/json")
                  ->status,
              200);

    // A cookie altered by hand, or with its end date moved, opens nothing.
    std::string forged = opened.cookie;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    expect_closed({{"Cookie", forged}}, "forged");
    const auto eq = opened.cookie.find('=');
    const auto dot = opened.cookie.find('.');
    expect_closed(
        {{"Cookie", opened.cookie.substr(0, eq + 1) + "9" +
                        opened.cookie.substr(eq + 1, dot - eq - 1) + opened.cookie.substr(dot)}},
        "later end");
    // Another gallery's cookie opens only that gallery, even under the same password.
    const json other = create(key_a, "other");
    ASSERT_EQ(patch(key_a, other["id"], json{{"password", "correct horse"}})->status, 200);
    const Unlock other_cookie = unlock(c, other["accessToken"], "correct horse");
    ASSERT_EQ(other_cookie.status, 204);
    expect_closed({{"Cookie", other_cookie.cookie}}, "other gallery");

    // A new password closes every open session, even when it is the same one again.
    ASSERT_EQ(patch(key_a, id, json{{"password", "correct horse"}})->status, 200);
    expect_closed(with_cookie, "after the password changed");
    // Without a password, no cookie is needed.
    ASSERT_EQ(patch(key_a, id, json{{"password", nullptr}})->status, 200);
    EXPECT_EQ(c.Get(("/g/" + token + "/photos").c_str())->status, 200);
    EXPECT_EQ(unlock(c, token, "anything").status, 204);
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][1]["hasPassword"], false);
}

TEST_F(Api, AccessCookieIsSecureWhenClientsComeOverTls) {
    // TLS ended by a reverse proxy: the public address says so.
    start({"--public-url", "https://proof.example"});
    const json g = create(key_a, "behind a proxy");
    ASSERT_EQ(patch(key_a, g["id"], json{{"password", "pw"}})->status, 200);
    auto c = server->client();
    const Unlock opened = unlock(c, g["accessToken"], "pw");
    ASSERT_EQ(opened.status, 204);
    EXPECT_NE(opened.set_cookie.find("; Secure"), std::string::npos) << opened.set_cookie;
}

TEST_F(Api, PasswordAttemptsAreLimitedPerAddressAcrossRestarts) {
    const json g = create(key_a, "guarded");
    const std::string token = g["accessToken"];
    ASSERT_EQ(patch(key_a, g["id"], json{{"password", "right"}})->status, 200);
    auto c = server->client();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(unlock(c, token, "guess " + std::to_string(i)).status, 403) << i;
    }
    auto r =
        c.Post(("/g/" + token + "/unlock").c_str(), R"({"password":"right"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << "even the right password waits";
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
    const int retry = std::stoi(r->get_header_value("Retry-After"));
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 15 * 60);
    // The count lives in the database, not in the process.
    start();
    auto after = server->client();
    EXPECT_EQ(unlock(after, token, "right").status, 429);
    // It is per address, whatever the gallery: another gallery is no way around it.
    const json other = create(key_a, "other");
    ASSERT_EQ(patch(key_a, other["id"], json{{"password", "x"}})->status, 200);
    EXPECT_EQ(unlock(after, other["accessToken"], "x").status, 429);
}

TEST_F(Api, AnEndedGalleryAnswers410Everywhere) {
    auto m = multipart("logo", "studio.png", "PNG");
    auto c = server->client();
    ASSERT_EQ(c.Put("/me/logo", bearer(key_a), m.body, m.content_type.c_str())->status, 204);
    const json g = create(key_a, "ended");
    const std::string id = g["id"];
    const std::string token = g["accessToken"];
    ASSERT_EQ(upload(key_a, id, "a.jpg", "JPEG")->status, 201);
    const std::string photo = public_photos(token)[0]["id"];

    ASSERT_EQ(patch(key_a, id, json{{"expiresAt", "2099-01-01T00:00:00Z"}})->status, 200);
    EXPECT_EQ(c.Get(("/g/" + token + "/photos/" + photo).c_str())->status, 200);

    ASSERT_EQ(patch(key_a, id, json{{"expiresAt", "2020-01-01T00:00:00Z"}})->status, 200);
    auto page = c.Get(("/g/" + token).c_str(), {{"Accept-Language", "fr"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 410);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("Cette galerie est terminée"), std::string::npos);
    EXPECT_EQ(page->body.find(photo), std::string::npos);
    struct Call {
        const char* method;
        std::string path;
        std::string body;
    };
    const std::vector<Call> calls = {
        {"GET", "/g/" + token + "/photos", ""},
        {"GET", "/g/" + token + "/photos/" + photo, ""},
        {"GET", "/g/" + token + "/photos/" + photo + "/display", ""},
        {"GET", "/g/" + token + "/logo", ""},
        {"PUT", "/g/" + token + "/selection/" + photo, R"({"selected":true})"},
        {"PUT", "/g/" + token + "/note/" + photo, R"({"note":"x"})"},
        {"POST", "/g/" + token + "/submit", ""},
        {"POST", "/g/" + token + "/unlock", R"({"password":"x"})"},
    };
    for (const auto& call : calls) {
        httplib::Request req;
        req.method = call.method;
        req.path = call.path;
        req.body = call.body;
        req.set_header("Content-Type", "application/json");
        auto r = c.send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 410) << call.method << " " << call.path;
        EXPECT_EQ(r->body.find("JPEG"), std::string::npos);
    }
    // The photographer still sees it, and can give it more time.
    EXPECT_EQ(get_json(key_a, "/galleries")["galleries"][0]["expiresAt"], "2020-01-01T00:00:00Z");
    ASSERT_EQ(patch(key_a, id, json{{"expiresAt", nullptr}})->status, 200);
    EXPECT_EQ(c.Get(("/g/" + token).c_str())->status, 200);
}

// Viewable copies, made in the background from real pictures.

std::vector<std::uint8_t> gradient_jpeg(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = 128;
        }
    }
    return *orrisdune::image::encode_jpeg(rgb.data(), w, h);
}

orrisdune::image::Image rgba_picture(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
    auto img = *orrisdune::image::allocate(w, h, orrisdune::image::rgba8);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = 200;
        img.data[i + 1] = static_cast<std::uint8_t>(i % 251);
        img.data[i + 2] = 40;
        img.data[i + 3] = alpha;
    }
    return img;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Api, UploadsGetCopiesEveryBrowserShows) {
    const json g = create(key_a, "copies");
    const std::string id = g["id"];
    const std::string token = g["accessToken"];
    // The undecodable one first: the queue goes in upload order, so once the others have their
    // copies it is settled too.
    ASSERT_EQ(upload(key_a, id, "broken.jpg", "not a JPEG")->status, 201);
    ASSERT_EQ(upload(key_a, id, "big.jpg", as_text(gradient_jpeg(2400, 1600)))->status, 201);
    ASSERT_EQ(upload(key_a, id, "scan.tif",
                     as_text(*orrisdune::image::encode_tiff(rgba_picture(300, 600, 255))))
                  ->status,
              201);
    ASSERT_EQ(upload(key_a, id, "logo.png",
                     as_text(*orrisdune::image::encode_png(rgba_picture(500, 300, 128))))
                  ->status,
              201);
    // A BMP, whose decoder keeps the whole picture, and a JPEG wide enough to be decoded at half
    // its size: both still fitted to the size the file declares.
    ASSERT_EQ(upload(key_a, id, "wide.bmp",
                     as_text(orrisdune::image::encode_bmp(rgba_picture(2600, 1300, 255))))
                  ->status,
              201);
    ASSERT_EQ(upload(key_a, id, "pano.jpg", as_text(gradient_jpeg(8400, 2100)))->status, 201);
    const json photos = photos_with_copies(token, 5);
    ASSERT_EQ(photos.size(), 6u);

    EXPECT_EQ(photos[0]["thumbUrl"], nullptr);
    EXPECT_EQ(photos[0]["width"], nullptr);
    auto c = server->client();
    const std::string base = "/g/" + token + "/photos/";
    EXPECT_EQ(c.Get((base + photos[0]["id"].get<std::string>() + "/thumb").c_str())->status, 404);

    struct Want {
        std::size_t index;
        const char* type;
        std::uint32_t width, height;    // display copy
        std::uint32_t thumb_w, thumb_h; // 480 px long side at most
        std::uint32_t thumb2x_w, thumb2x_h;
    };
    const Want wants[] = {
        {1, "image/jpeg", 2048, 1365, 480, 320, 960, 640},
        {2, "image/jpeg", 300, 600, 240, 480, 300, 600}, // a TIFF, shown as a JPEG
        {3, "image/webp", 500, 300, 480, 288, 500, 300}, // transparency kept
        {4, "image/jpeg", 2048, 1024, 480, 240, 960, 480},
        {5, "image/jpeg", 2048, 512, 480, 120, 960, 240},
    };
    for (const auto& w : wants) {
        const json& p = photos[w.index];
        const std::string pid = p["id"];
        EXPECT_EQ(p["width"], w.width) << p;
        EXPECT_EQ(p["height"], w.height) << p;
        EXPECT_EQ(p["thumbUrl"], token + "/photos/" + pid + "/thumb");
        EXPECT_EQ(p["thumb2xUrl"], token + "/photos/" + pid + "/thumb2x");
        EXPECT_EQ(p["displayUrl"], token + "/photos/" + pid + "/display");
        struct Copy {
            const char* kind;
            std::uint32_t w, h;
        };
        for (const Copy& copy :
             {Copy{"thumb", w.thumb_w, w.thumb_h}, Copy{"thumb2x", w.thumb2x_w, w.thumb2x_h},
              Copy{"display", w.width, w.height}}) {
            auto r = c.Get((base + pid + "/" + copy.kind).c_str());
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << pid << " " << copy.kind;
            EXPECT_EQ(r->get_header_value("Content-Type"), w.type);
            EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
            EXPECT_NE(r->get_header_value("Cache-Control").find("immutable"), std::string::npos);
            const std::vector<std::uint8_t> bytes(r->body.begin(), r->body.end());
            auto decoded = orrisdune::image::decode_as(std::string(w.type).substr(6), bytes);
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->width, copy.w) << copy.kind;
            EXPECT_EQ(decoded->height, copy.h) << copy.kind;
            if (std::string(w.type) == "image/webp") {
                EXPECT_EQ(decoded->format.channels, 4);
                EXPECT_EQ(decoded->data[3], 128) << "alpha as uploaded";
            }
        }
        // Ranges work as they do on the upload itself.
        auto part = c.Get((base + pid + "/thumb").c_str(), {{"Range", "bytes=0-9"}});
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->body.size(), 10u);
    }
    // The original is still served as it was uploaded.
    EXPECT_EQ(c.Get((base + photos[0]["id"].get<std::string>()).c_str())->body, "not a JPEG");

    // Copies lost while the service was down are made again at start-up; so are those of a
    // photo whose files were never finished.
    server.reset();
    fs::remove_all(dir.path() / "derived" / id);
    start();
    const json again = photos_with_copies(token, 5);
    EXPECT_EQ(again[1]["width"], 2048);
    auto fresh = server->client();
    EXPECT_EQ(fresh.Get((base + again[1]["id"].get<std::string>() + "/thumb").c_str())->status,
              200);
    // Deleting the gallery takes its copies too.
    ASSERT_EQ(fresh.Delete(("/galleries/" + id).c_str(), bearer(key_a))->status, 204);
    EXPECT_FALSE(fs::exists(dir.path() / "derived" / id));
}

// A PNG written row by row with spng: 16-bit RGBA when `deep`, else 8-bit RGB, tagged with
// `icc` when given. `pixel(x, y, samples)` fills one pixel's samples (0..65535 or 0..255).
template <class Pixel>
std::string png_rows(std::uint32_t w, std::uint32_t h, bool deep,
                     const std::vector<std::uint8_t>& icc, Pixel pixel) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // Rows that repeat the one above filter to zeros: a huge picture stays a small file.
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = deep ? 16 : 8;
    ihdr.color_type = deep ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!icc.empty()) {
        spng_iccp iccp{};
        std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "test");
        iccp.profile_len = icc.size();
        iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(icc.data()));
        EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE),
              0);
    const unsigned channels = deep ? 4 : 3, bytes = deep ? 2 : 1;
    std::vector<std::uint8_t> row(std::size_t{w} * channels * bytes);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t samples[4] = {0, 0, 0, 0};
            pixel(x, y, samples);
            for (unsigned c = 0; c < channels; ++c) {
                auto* out = &row[(std::size_t{x} * channels + c) * bytes];
                if (deep) {
                    // spng takes 16-bit samples in the machine's byte order.
                    const auto sample = static_cast<std::uint16_t>(samples[c]);
                    std::memcpy(out, &sample, 2);
                } else {
                    out[0] = static_cast<std::uint8_t>(samples[c]);
                }
            }
        }
        const int rc = spng_encode_row(ctx, row.data(), row.size());
        EXPECT_TRUE(rc == 0 || (rc == SPNG_EOI && y + 1 == h)) << spng_strerror(rc);
    }
    std::size_t len = 0;
    int rc = 0;
    auto* buffer = static_cast<char*>(spng_get_png_buffer(ctx, &len, &rc));
    EXPECT_EQ(rc, 0) << spng_strerror(rc);
    std::string out = buffer ? std::string(buffer, len) : std::string();
    std::free(buffer);
    spng_ctx_free(ctx);
    return out;
}

// Peak resident memory of the process, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(Api, CopiesOfAHugeDeepPictureStayWithinTheMemoryBudget) {
    const json g = create(key_a, "deep");
    const std::string token = g["accessToken"];
    // 8000 x 6000 at 16 bits per sample: 366 MiB decoded, a few hundred KB as a file. A
    // gradient across, the same on every row; opaque, so the copies are JPEGs.
    const std::string png =
        png_rows(8000, 6000, true, {}, [](std::uint32_t x, std::uint32_t, auto s) {
            s[0] = x * 65535 / 7999;
            s[1] = 65535 - s[0];
            s[2] = 0x8000;
            s[3] = 65535;
        });
    ASSERT_LT(png.size(), 2u << 20);
    ASSERT_EQ(upload(key_a, g["id"], "deep.png", png)->status, 201);
    const json photos = photos_with_copies(token, 1);
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0]["width"], 2048);
    EXPECT_EQ(photos[0]["height"], 1536);
    const long peak = peak_kib(server->pid());

    auto r = server->client().Get(("/g/" + photos[0]["displayUrl"].get<std::string>()).c_str());
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    const std::vector<std::uint8_t> bytes(r->body.begin(), r->body.end());
    auto display = orrisdune::image::decode_as("jpg", bytes);
    ASSERT_TRUE(display) << display.error();
    ASSERT_EQ(display->format, orrisdune::image::rgb8);
    // The samples' top bytes in the right order, the gradient from one edge to the other.
    for (auto [x, red] : {std::pair{0u, 0}, std::pair{1024u, 128}, std::pair{2047u, 255}}) {
        const std::uint8_t* p = display->row(768) + std::size_t{x} * 3;
        EXPECT_NEAR(p[0], red, 3) << "x " << x;
        EXPECT_NEAR(p[1], 255 - red, 3) << "x " << x;
        EXPECT_NEAR(p[2], 128, 3) << "x " << x;
    }

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory makes resident sizes meaningless";
#endif
    // Under the 512 MiB a preparation of the application may take, with room to spare.
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 384 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
}

TEST_F(Api, CopiesOfATaggedUploadAreInSrgb) {
    const json g = create(key_a, "colour");
    const std::string token = g["accessToken"];
    const auto adobe = file_bytes("/usr/share/color/icc/colord/AdobeRGB1998.icc");
    const auto srgb = file_bytes("/usr/share/color/icc/colord/sRGB.icc");
    ASSERT_GT(adobe.size(), 128u) << "colord-data is missing";
    ASSERT_GT(srgb.size(), 128u) << "colord-data is missing";
    // One flat colour, so that the JPEG copies keep it closely; larger than the display copy,
    // so the profile has to survive the resize.
    const std::uint32_t colour[3] = {40, 190, 60};
    auto flat = [&](std::uint32_t, std::uint32_t, auto s) { std::copy(colour, colour + 3, s); };
    for (const auto* icc :
         {&adobe, &srgb, static_cast<const std::vector<std::uint8_t>*>(nullptr)}) {
        const std::vector<std::uint8_t> none;
        ASSERT_EQ(
            upload(key_a, g["id"], "flat.png", png_rows(2500, 1000, false, icc ? *icc : none, flat))
                ->status,
            201);
    }
    const json photos = photos_with_copies(token, 3);
    ASSERT_EQ(photos.size(), 3u);
    auto c = server->client();
    auto copy = [&](const json& photo, const char* kind) {
        auto r = c.Get(
            ("/g/" + token + "/photos/" + photo["id"].get<std::string>() + "/" + kind).c_str());
        EXPECT_TRUE(r && r->status == 200);
        return r ? r->body : std::string();
    };

    // What the application's web copy shows for that colour in Adobe RGB.
    auto expected = *orrisdune::image::allocate(1, 1, orrisdune::image::rgb8);
    std::copy(colour, colour + 3, expected.data.begin());
    ASSERT_TRUE(orrisdune::image::convert_to_srgb(expected, adobe));
    int moved = 0;
    for (int i = 0; i < 3; ++i) {
        moved = std::max(moved, std::abs(int(expected.data[i]) - int(colour[i])));
    }
    ASSERT_GT(moved, 10) << "a colour that differs between the two spaces";

    for (const char* kind : {"thumb", "thumb2x", "display"}) {
        const std::string tagged = copy(photos[0], kind);
        const std::vector<std::uint8_t> bytes(tagged.begin(), tagged.end());
        auto shown = orrisdune::image::decode_as("jpg", bytes);
        ASSERT_TRUE(shown) << shown.error();
        const std::uint8_t* p = shown->row(shown->height / 2) + std::size_t{shown->width / 2} * 3;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(p[i], expected.data[i], 2) << kind << " channel " << i;
        }
        // An sRGB profile changes nothing: its copies are the untagged upload's, byte for byte.
        EXPECT_EQ(copy(photos[1], kind), copy(photos[2], kind)) << kind;
    }
}

} // namespace
