// Redirects are followed, but the API key stays with the origin it was given for.
#include "gallery.hpp"
#include "service/requests.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

constexpr std::string_view empty_list = R"({"galleries":[]})";

TEST(Redirects, AnotherOriginNeverSeesTheKey) {
    TestServer other(
        [](const ReceivedRequest&) { return Reply::json(200, std::string(empty_list)); });
    TestServer first([&other](const ReceivedRequest&) {
        return Reply::redirect(307, other.url() + "/moved/galleries");
    });
    ASSERT_TRUE(list_galleries(first.url(), "secret-key"));
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer secret-key");
    const auto followed = other.requests();
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].target, "/moved/galleries");
    EXPECT_EQ(followed[0].header("Authorization"), "<absent>");
}

TEST(Redirects, TheSameOriginKeepsTheKey) {
    TestServer server([](const ReceivedRequest& r) {
        if (r.target == "/galleries")
            return Reply::redirect(301, "/v2/galleries");
        return Reply::json(200, std::string(empty_list));
    });
    ASSERT_TRUE(list_galleries(server.url(), "k"));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].target, "/v2/galleries");
    EXPECT_EQ(received[1].header("Authorization"), "Bearer k");
}

TEST(Redirects, A307SendsTheSameBodyAgain) {
    TestServer server([](const ReceivedRequest& r) {
        if (r.target == "/galleries/g/photos")
            return Reply::redirect(307, "/store/photos");
        return Reply{};
    });
    http::Client client;
    std::vector<std::uint8_t> photo(200000);
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(service::upload_photo(client, server.url(), "k", "g", "a.jpg", photo));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].method, "POST");
    EXPECT_EQ(received[1].target, "/store/photos");
    EXPECT_EQ(received[1].body, received[0].body);
    EXPECT_EQ(received[1].header("Authorization"), "Bearer k");
}

// A redirect's own body is nobody's: it does not reach the reply that is read.
TEST(Redirects, TheBodyOfAFollowedRedirectIsNotTheReplys) {
    TestServer server([](const ReceivedRequest& r) {
        if (r.target == "/galleries") {
            auto reply = Reply::redirect(302, "/v2/galleries");
            reply.body = std::string(60000, 'r');
            return reply;
        }
        return Reply::json(200, std::string(empty_list));
    });
    const auto list = list_galleries(server.url(), "k");
    ASSERT_TRUE(list) << list.error().to_json_text();
    EXPECT_TRUE(list->empty());
}

// A redirect whose body never ends, or is announced long, is not followed: it is
// the answer.
TEST(Redirects, ARedirectWithALongOrEndlessBodyIsTheAnswer) {
    for (const bool endless : {true, false}) {
        SCOPED_TRACE(endless ? "endless" : "long");
        TestServer server([endless](const ReceivedRequest& r) {
            if (r.target != "/galleries")
                return Reply::json(200, std::string(empty_list));
            auto reply = Reply::redirect(302, "/v2/galleries");
            if (endless)
                reply.mode = Reply::Mode::Endless;
            else
                reply.body = std::string(200000, 'r');
            return reply;
        });
        const auto list = list_galleries(server.url(), "k");
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().to_json_text(),
                  R"({"code":"galleriesFetchFailed","detail":"HTTP 302 Found"})");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(Redirects, TenAreFollowedAndTheEleventhIsTheAnswer) {
    std::atomic<int> hops = 0;
    TestServer server([&hops](const ReceivedRequest&) {
        return Reply::redirect(302, fmt::format("/hop{}", ++hops));
    });
    const auto list = list_galleries(server.url(), "k");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_json_text(),
              R"({"code":"galleriesFetchFailed","detail":"HTTP 302 Found"})");
    EXPECT_EQ(server.requests().size(), 11u);
}

// The same refusal keeps a request that started on https from going down to http.
TEST(Redirects, ARefusedSchemeLeavesTheRedirectAsTheAnswer) {
    TestServer server([](const ReceivedRequest&) {
        return Reply::redirect(302, "ftp://127.0.0.1:21/galleries");
    });
    const auto list = list_galleries(server.url(), "k");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_json_text(),
              R"({"code":"galleriesFetchFailed","detail":"HTTP 302 Found"})");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Redirects, AFollowThatCannotConnectIsASendingError) {
    testing::RefusedPort refused;
    const auto target = fmt::format("http://127.0.0.1:{}/galleries", refused.port());
    TestServer server([&target](const ReceivedRequest&) { return Reply::redirect(308, target); });
    const auto list = list_galleries(server.url(), "k");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().detail, fmt::format("error sending request for url ({})", target));
}

} // namespace
} // namespace orrisdune
