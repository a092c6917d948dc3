// Replies that never end or never come: a transfer that moves nothing for the stall
// limit fails, a slow one that moves is not cut, and no body grows without bound.
#include "six_requests.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;
using namespace std::chrono_literals;

constexpr std::string_view empty_list = R"({"galleries":[]})";

Reply with_mode(Reply reply, Reply::Mode mode) {
    reply.mode = mode;
    return reply;
}

// curl looks at the speed once a second, so a limit of one second would be cut short.
const http::ClientSettings quick{std::chrono::seconds(2)};

TEST(Stalls, NoProgressForTheLimitFailsTheTransfer) {
    const std::string undecodable = "error decoding response body";
    struct Case {
        const testing::RequestKind& kind;
        Reply reply;
        // The failure's detail, or "" for success.
        std::string detail;
    };
    const auto sending = [](const TestServer& server, const testing::RequestKind& kind) {
        return fmt::format("error sending request for url ({}{})", server.url(), kind.path);
    };
    const Case cases[] = {
        // Accepts the request and never answers.
        {testing::list_request, with_mode(Reply{}, Reply::Mode::Silent), "sending"},
        {testing::upload_request, with_mode(Reply{}, Reply::Mode::Silent), "sending"},
        {testing::delete_request, with_mode(Reply{}, Reply::Mode::Silent), "sending"},
        // Sends its head, then nothing: a wanted body is broken off, an unwanted one
        // does not matter.
        {testing::list_request,
         with_mode(Reply::json(200, std::string(empty_list)), Reply::Mode::HeadOnly), undecodable},
        {testing::delete_request, with_mode(Reply::of(200, "{}"), Reply::Mode::HeadOnly), ""},
        {testing::logo_request,
         with_mode(Reply::of(201, std::string(200000, 'x')), Reply::Mode::HeadOnly), ""},
    };
    // Side by side, as each case waits out the limit.
    std::vector<std::future<void>> running;
    for (const auto& c : cases)
        running.push_back(std::async(std::launch::async, [&c, &sending] {
            SCOPED_TRACE(fmt::format("{} {}", c.kind.name, static_cast<int>(c.reply.mode)));
            TestServer server([&c](const ReceivedRequest&) { return c.reply; });
            http::Client client(quick);
            const auto start = std::chrono::steady_clock::now();
            const auto result = c.kind.send(client, server.url());
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            const std::string detail = c.detail == "sending" ? sending(server, c.kind) : c.detail;
            EXPECT_EQ(result, detail.empty() ? "ok" : testing::failure(c.kind, detail));
        }));
    // A TLS handshake the service never answers: connecting makes no progress either.
    TestServer mute([](const ReceivedRequest&) { return Reply{}; });
    const std::string base = fmt::format("https://127.0.0.1:{}", mute.port());
    http::Client client(quick);
    EXPECT_EQ(testing::list_request.send(client, base),
              testing::failure(testing::list_request,
                               fmt::format("error sending request for url ({}/galleries)", base)));
    for (auto& r : running)
        r.get();
}

TEST(Stalls, SlowTransfersThatMoveAreNotCut) {
    {
        SCOPED_TRACE("a reply one byte every 250 ms");
        TestServer server([](const ReceivedRequest&) {
            auto reply = with_mode(Reply::json(200, std::string(empty_list)), Reply::Mode::Trickle);
            reply.pace = 250ms;
            return reply;
        });
        http::Client client(quick);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testing::list_request.send(client, server.url()), "ok");
        EXPECT_GT(std::chrono::steady_clock::now() - start, quick.stall_limit)
            << "the reply outlasted the limit";
    }
    {
        SCOPED_TRACE("an upload the service takes slowly");
        TestServer server([](const ReceivedRequest&) { return Reply::of(201); });
        server.read_slowly(8192, 20ms);
        std::vector<std::uint8_t> photo(1024 * 1024, 'p');
        http::Client client(quick);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            testing::outcome(service::upload_photo(client, server.url(), "k", "g", "a.jpg", photo)),
            "ok");
        EXPECT_GT(std::chrono::steady_clock::now() - start, quick.stall_limit)
            << "the upload outlasted the limit";
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_NE(server.requests()[0].body.find(std::string(photo.begin(), photo.end())),
                  std::string::npos);
    }
}

// A body that never ends: a wanted one is cut at the cap and undecodable, an
// unwanted one is never read, and an error's body is never read either.
TEST(Bodies, NoReplyBodyIsReadWithoutBound) {
    struct Case {
        const testing::RequestKind& kind;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {testing::list_request, 200,
         testing::failure(testing::list_request, "error decoding response body")},
        {testing::selections_request, 200,
         testing::failure(testing::selections_request, "error decoding response body")},
        {testing::create_request, 201,
         testing::failure(testing::create_request, "error decoding response body")},
        {testing::upload_request, 201, "ok"},
        {testing::delete_request, 200, "ok"},
        {testing::logo_request, 200, "ok"},
        {testing::list_request, 500,
         testing::failure(testing::list_request, "HTTP 500 Internal Server Error")},
        {testing::upload_request, 404,
         testing::failure(testing::upload_request, "HTTP 404 Not Found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.kind.name, c.status));
        TestServer server([&c](const ReceivedRequest&) {
            return with_mode(Reply::of(c.status), Reply::Mode::Endless);
        });
        http::Client client;
        EXPECT_EQ(c.kind.send(client, server.url()), c.expected);
    }
}

// A body announced larger than the cap is not read at all; one within it is.
TEST(Bodies, AKeptBodyUpToTheCapIsRead) {
    const std::string padding(http::max_kept_body - 64, ' ');
    TestServer server([&padding](const ReceivedRequest& r) {
        if (r.target == "/big/galleries")
            return Reply::json(200, std::string(empty_list) + padding + std::string(128, ' '));
        return Reply::json(200, std::string(empty_list) + padding);
    });
    http::Client client;
    EXPECT_EQ(testing::list_request.send(client, server.url()), "ok");
    EXPECT_EQ(testing::list_request.send(client, server.url() + "/big"),
              testing::failure(testing::list_request, "error decoding response body"));
}

} // namespace
} // namespace orrisdune
