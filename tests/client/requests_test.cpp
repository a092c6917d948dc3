// The six requests against a scripted loopback server: what goes on the wire and
// how each reply is classified.
#include "gallery.hpp"
#include "selection.hpp"
#include "service/requests.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

constexpr std::string_view created = R"({"id":"g-1","accessToken":"tok"})";
constexpr std::string_view one_gallery =
    R"({"galleries":[{"id":"g-1","name":"N","accessToken":"t","createdAt":"2024-05-01T10:00:00Z",)"
    R"("photoCount":3,"selectedCount":1}]})";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Runs one request of the six against the server URL `base` and gives its error as JSON, or "ok".
using Send = std::function<std::string(const std::string& base, const std::string& key)>;

template <class T> std::string outcome(const Result<T>& result) {
    return result ? "ok" : result.error().to_json_text();
}

struct Kind {
    std::string_view name;
    Send send;
};

const Kind create_request{
    "create", [](const std::string& base, const std::string& key) {
        http::Client client;
        return outcome(service::create_gallery(client, service::service_base(base), key, "N"));
    }};
const Kind upload_request{"upload", [](const std::string& base, const std::string& key) {
                              http::Client client;
                              const auto photo = bytes_of("JPEG");
                              return outcome(service::upload_photo(
                                  client, service::service_base(base), key, "g-1", "a.jpg", photo));
                          }};
const Kind list_request{"list", [](const std::string& base, const std::string& key) {
                            return outcome(list_galleries(base, key));
                        }};
const Kind delete_request{"delete", [](const std::string& base, const std::string& key) {
                              return outcome(delete_gallery(base, "g-1", key));
                          }};
const Kind selections_request{"selections", [](const std::string& base, const std::string& key) {
                                  return outcome(fetch_selections(base, "g-1", key));
                              }};
const Kind logo_request{"logo", [](const std::string& base, const std::string& key) {
                            http::Client client;
                            const auto logo = bytes_of("PNG");
                            return outcome(service::upload_logo(client, service::service_base(base),
                                                                key, "l.png", logo));
                        }};

TEST(Requests, SendMethodPathAuthorizationAndNoHeaderOfTheirOwn) {
    struct Case {
        const Kind& kind;
        std::string method;
        std::string target;
        std::vector<std::string> headers; // sorted, lower case
        std::string content_type_prefix;
    };
    const std::vector<std::string> bare{"accept", "authorization", "host"};
    const std::vector<std::string> with_body{"accept", "authorization", "content-length",
                                             "content-type", "host"};
    const Case cases[] = {
        {create_request, "POST", "/api/galleries", with_body, "application/json"},
        {upload_request, "POST", "/api/galleries/g-1/photos", with_body,
         "multipart/form-data; boundary="},
        {list_request, "GET", "/api/galleries", bare, ""},
        {delete_request, "DELETE", "/api/galleries/g-1", bare, ""},
        {selections_request, "GET", "/api/galleries/g-1/selections", bare, ""},
        {logo_request, "PUT", "/api/me/logo", with_body, "multipart/form-data; boundary="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        TestServer server([](const ReceivedRequest& r) {
            if (r.target.ends_with("/selections"))
                return Reply::json(200, R"({"photos":[]})");
            if (r.method == "GET")
                return Reply::json(200, std::string(one_gallery));
            return Reply::json(201, std::string(created));
        });
        // A path prefix stays; only the trailing slashes go.
        EXPECT_EQ(c.kind.send(server.url() + "/api///", " k e y "), "ok");
        const auto received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        const auto& r = received[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("Authorization"), "Bearer  k e y ");
        EXPECT_EQ(r.header("Accept"), "*/*");
        auto names = r.header_names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.headers);
        if (!c.content_type_prefix.empty()) {
            EXPECT_TRUE(r.header("Content-Type").starts_with(c.content_type_prefix))
                << r.header("Content-Type");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        }
    }
}

TEST(Requests, CreateSendsTheNameExactlyAsGiven) {
    TestServer server(
        [](const ReceivedRequest&) { return Reply::json(201, std::string(created)); });
    http::Client client;
    const auto reply = service::create_gallery(client, server.url(), "k", "  Mariage \"Léa\" ");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, "g-1");
    EXPECT_EQ(reply->access_token, "tok");
    EXPECT_EQ(server.requests().at(0).body, R"({"name":"  Mariage \"Léa\" "})");
}

TEST(Requests, AnEmptyKeyStillSendsTheBearerHeader) {
    TestServer server(
        [](const ReceivedRequest&) { return Reply::json(200, R"({"galleries":[]})"); });
    ASSERT_TRUE(list_galleries(server.url(), ""));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer ");
}

std::string boundary_of(const ReceivedRequest& r) {
    const std::string prefix = "multipart/form-data; boundary=";
    return r.header("Content-Type").substr(prefix.size());
}

TEST(Requests, MultipartBodyHasOneEscapedPartWithTheBytesUnchanged) {
    struct Case {
        std::string file_name;
        std::string written;
    };
    const Case cases[] = {
        {"a.jpg", "a.jpg"},
        {"say \"cheese\".jpg", "say \\\"cheese\\\".jpg"},
        {"back\\slash.png", "back\\\\slash.png"},
        {"two\r\nlines.jpg", "two\\\r\\\nlines.jpg"},
        {"été ü.webp", "été ü.webp"},
    };
    const std::string content("\x00\xff\r\n--\x01photo", 12);
    const auto photo = bytes_of(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        TestServer server([](const ReceivedRequest&) { return Reply{}; });
        http::Client client;
        ASSERT_TRUE(service::upload_photo(client, server.url(), "k", "g", c.file_name, photo));
        const auto r = server.requests().at(0);
        const auto boundary = boundary_of(r);
        ASSERT_GE(boundary.size(), 16u);
        EXPECT_EQ(r.body, fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"photos\"; "
                                      "filename=\"{1}\"\r\n\r\n{2}\r\n--{0}--\r\n",
                                      boundary, c.written, content));
    }
}

TEST(Requests, LogoPartIsNamedLogoAndMayBeEmpty) {
    TestServer server([](const ReceivedRequest&) { return Reply{}; });
    http::Client client;
    ASSERT_TRUE(service::upload_logo(client, server.url(), "k", "studio.png", {}));
    ASSERT_TRUE(service::upload_logo(client, server.url(), "k", "studio.png", {}));
    const auto received = server.requests();
    const auto boundary = boundary_of(received[0]);
    EXPECT_EQ(received[0].body,
              fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"logo\"; "
                          "filename=\"studio.png\"\r\n\r\n\r\n--{0}--\r\n",
                          boundary));
    EXPECT_NE(boundary_of(received[1]), boundary) << "each form gets a fresh boundary";
}

TEST(Requests, LargeBodiesAreSentAtOnceWithoutExpect) {
    std::vector<std::uint8_t> big(3 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    const std::string content(big.begin(), big.end());
    for (const bool logo : {false, true}) {
        SCOPED_TRACE(logo ? "logo" : "photo");
        TestServer server([](const ReceivedRequest&) { return Reply{}; });
        http::Client client;
        ASSERT_TRUE(logo ? service::upload_logo(client, server.url(), "k", "big.png", big)
                         : service::upload_photo(client, server.url(), "k", "g", "big.tif", big));
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.method, logo ? "PUT" : "POST");
        EXPECT_EQ(r.header("Expect"), "<absent>");
        EXPECT_EQ(r.header("Transfer-Encoding"), "<absent>");
        EXPECT_NE(r.body.find(content), std::string::npos);
    }
}

TEST(Requests, StatusesAreClassifiedPerRequest) {
    struct Case {
        const Kind& kind;
        Reply reply;
        std::string expected;
    };
    const auto status = [](int code, std::string body = "") { return Reply::of(code, body); };
    const auto cut = [](std::string body) {
        Reply reply = Reply::json(200, std::move(body));
        reply.mode = Reply::Mode::CutBody;
        return reply;
    };
    const auto late = [](Reply reply) {
        reply.delay = std::chrono::milliseconds(300);
        return reply;
    };
    const Case cases[] = {
        {create_request, Reply::json(201, std::string(created)), "ok"},
        {create_request, late(Reply::json(200, std::string(created))), "ok"},
        {create_request, status(403), R"({"code":"monthlyGalleryLimitReached"})"},
        {create_request, status(401), R"({"code":"unauthorized"})"},
        {create_request, status(500),
         R"({"code":"galleryCreateFailed","detail":"HTTP 500 Internal Server Error"})"},
        {list_request, status(403),
         R"({"code":"galleriesFetchFailed","detail":"HTTP 403 Forbidden"})"},
        {list_request, status(401), R"({"code":"unauthorized"})"},
        {list_request, status(499),
         R"({"code":"galleriesFetchFailed","detail":"HTTP 499 <unknown status code>"})"},
        {list_request, status(304),
         R"({"code":"galleriesFetchFailed","detail":"HTTP 304 Not Modified"})"},
        {list_request, cut(std::string(one_gallery)),
         R"({"code":"galleriesFetchFailed","detail":"error decoding response body"})"},
        {upload_request, status(401), R"({"code":"unauthorized"})"},
        {upload_request, status(403),
         R"({"code":"photoUploadFailed","fileName":"a.jpg","detail":"HTTP 403 Forbidden"})"},
        {upload_request, status(413),
         R"({"code":"photoUploadFailed","fileName":"a.jpg","detail":"HTTP 413 Payload Too Large"})"},
        {upload_request, cut("{\"stored\":true,\"padding\":\"........\"}"), "ok"},
        {delete_request, status(204), "ok"},
        {delete_request, status(200, "not json at all"), "ok"},
        {delete_request, status(404),
         R"({"code":"galleryDeleteFailed","detail":"HTTP 404 Not Found"})"},
        {delete_request, status(401), R"({"code":"unauthorized"})"},
        {selections_request, status(404),
         R"({"code":"selectionsFetchFailed","detail":"HTTP 404 Not Found"})"},
        {selections_request, status(401), R"({"code":"unauthorized"})"},
        {selections_request, Reply::json(200, R"({"photos":[{"id":"p","fileName":""}]})"), "ok"},
        {logo_request, status(401), R"({"code":"unauthorized"})"},
        {logo_request, status(403), R"({"code":"logoUploadFailed","detail":"HTTP 403 Forbidden"})"},
        {logo_request, status(422),
         R"({"code":"logoUploadFailed","detail":"HTTP 422 Unprocessable Entity"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.kind.name, c.reply.status));
        TestServer server([&c](const ReceivedRequest&) { return c.reply; });
        EXPECT_EQ(c.kind.send(server.url(), "k"), c.expected);
    }
}

TEST(Requests, ReplyBodiesThatAreNotTheRecordFailToDecode) {
    struct Case {
        const Kind& kind;
        std::string body;
        std::string code;
    };
    const Case cases[] = {
        {create_request, R"({"id":"g"})", "galleryCreateFailed"},
        {create_request, R"({"id":7,"accessToken":"t"})", "galleryCreateFailed"},
        {create_request, "", "galleryCreateFailed"},
        {list_request, "{}", "galleriesFetchFailed"},
        {list_request,
         R"({"galleries":[{"id":"g","name":"N","accessToken":"t","createdAt":"c",)"
         R"("photoCount":3.0,"selectedCount":0}]})",
         "galleriesFetchFailed"},
        {selections_request, R"({"photos":{}})", "selectionsFetchFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TestServer server([&c](const ReceivedRequest&) { return Reply::json(200, c.body); });
        EXPECT_EQ(
            c.kind.send(server.url(), "k"),
            fmt::format(R"({{"code":"{}","detail":"error decoding response body"}})", c.code));
    }
}

TEST(Requests, TransportFailuresCarryTheClientsDescription) {
    testing::RefusedPort refused;
    const std::string closed = fmt::format("http://127.0.0.1:{}", refused.port());
    TestServer dropping([](const ReceivedRequest&) {
        Reply reply;
        reply.mode = Reply::Mode::DropBeforeHead;
        return reply;
    });
    struct Case {
        std::string server_url;
        std::string detail;
    };
    const Case cases[] = {
        {"", "builder error"},
        {"127.0.0.1:8787", "builder error"},
        {closed + " ", "builder error"},
        {"ftp://127.0.0.1:21/", "builder error for url (ftp://127.0.0.1:21/galleries)"},
        // A scheme without "//" is still a URL of that scheme.
        {"gallery.example.com:8080", "builder error for url (gallery.example.com:8080/galleries)"},
        {"mailto:a@b", "builder error for url (mailto:a@b/galleries)"},
        {"MailTo:a b", "builder error for url (mailto:a%20b/galleries)"},
        {"1gallery:8080", "builder error"},
        {closed + "//", fmt::format("error sending request for url ({}/galleries)", closed)},
        {dropping.url(),
         fmt::format("error sending request for url ({}/galleries)", dropping.url())},
        {fmt::format("http://me:secret@127.0.0.1:{}", refused.port()),
         fmt::format("error sending request for url (http://me@127.0.0.1:{}/galleries)",
                     refused.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_url);
        EXPECT_EQ(list_request.send(c.server_url, "k"),
                  fmt::format(R"({{"code":"galleriesFetchFailed","detail":"{}"}})", c.detail));
    }
    EXPECT_EQ(dropping.requests().size(), 1u) << "a fresh connection that drops is not retried";
}

TEST(Requests, AKeyThatCannotBeAHeaderValueIsNotSent) {
    TestServer server(
        [](const ReceivedRequest&) { return Reply::json(200, R"({"galleries":[]})"); });
    for (const std::string& key :
         std::vector<std::string>{"k\r\nX-Injected: 1", std::string("k\0", 2), "k\x7f"}) {
        EXPECT_EQ(list_request.send(server.url(), key),
                  R"({"code":"galleriesFetchFailed","detail":"builder error"})");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(list_request.send(server.url(), "tab\tinside"), "ok");
}

TEST(Requests, CommandsSideBySideShareNoConnection) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    TestServer server([released](const ReceivedRequest& r) {
        if (r.target.ends_with("/selections")) {
            // Bounded, so a client that waits on the other command fails instead of hanging.
            released.wait_for(std::chrono::seconds(5));
            return Reply::json(200, R"({"photos":[]})");
        }
        return Reply::json(200, R"({"galleries":[]})");
    });
    auto pending =
        std::async(std::launch::async, [&] { return fetch_selections(server.url(), "g", "k"); });
    while (server.requests().empty())
        std::this_thread::yield();
    ASSERT_TRUE(list_galleries(server.url(), "k"));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the list was answered while the selections were still held";
    release.set_value();
    ASSERT_TRUE(pending.get());
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].connection, received[1].connection);
}

} // namespace
} // namespace orrisdune
