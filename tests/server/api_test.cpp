// The wire protocol against the real program on a free loopback port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "harness.hpp"

namespace {

using namespace gallery_test;
using nlohmann::json;
namespace fs = std::filesystem;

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
    const auto ordered = nlohmann::ordered_json::parse(raw->body)["galleries"][1];
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "name", "accessToken", "createdAt", "photoCount", "selectedCount",
                        "submittedAt", "expiresAt", "selectionLimit", "locked", "hasPassword"}));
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

} // namespace
