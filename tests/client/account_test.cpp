// Uploading the account logo: the file read off the task, then one PUT.
#include "account.hpp"
#include "image/image.hpp"
#include "runtime.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// Gives each test a directory of its own, named after the process and the test, so that test
// processes running side by side do not share files. TearDown removes it with all it holds.
class LogoUpload : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               fmt::format("orrisdune-logo-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, std::string_view bytes) {
        const auto path = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // A file of `size` bytes that takes no room on disk.
    std::string sparse(const std::string& name, std::uintmax_t size) {
        const auto path = write(name, "");
        std::filesystem::resize_file(path, size);
        return path;
    }

    std::filesystem::path dir_;
    Runtime runtime_;
};

// The body up to its first blank line: the opening boundary and the headers of the first part.
// Without a blank line it is the whole body.
std::string part_head(const ReceivedRequest& r) {
    return r.body.substr(0, r.body.find("\r\n\r\n"));
}

TEST_F(LogoUpload, SendsTheFileBytesUnderItsName) {
    TestServer server([](const ReceivedRequest&) { return Reply::of(204); });
    // The length is given because the data holds zero bytes, at which a plain literal would end.
    // They show that the file is not sent as a C string.
    const std::string logo("\x89PNG\r\n\x1a\n\0\0", 10);
    // The base URL ends in a slash here and in the other tests does not; the target must be
    // /me/logo either way, without a double slash.
    ASSERT_TRUE(upload_logo(runtime_, server.url() + "/", "k", write("studio \"mark\".png", logo)));
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/me/logo");
    // The quotes in the name arrive escaped with backslashes. Matching the end of the head also
    // shows that no other header follows this one.
    EXPECT_TRUE(part_head(r).ends_with(
        R"(Content-Disposition: form-data; name="logo"; filename="studio \"mark\".png")"));
    EXPECT_NE(r.body.find("\r\n\r\n" + logo + "\r\n--"), std::string::npos);
}

TEST_F(LogoUpload, AnEmptyFileUploadsAnEmptyPart) {
    // The reply's body is not JSON, and the upload still counts as done.
    TestServer server([](const ReceivedRequest&) { return Reply::of(200, "whatever"); });
    ASSERT_TRUE(upload_logo(runtime_, server.url(), "k", write("empty.png", "")));
    const auto r = server.requests().at(0);
    // The first line end closes the header, the second makes the blank line, and the third already
    // belongs to the closing boundary, so the content between them is zero bytes long.
    EXPECT_NE(r.body.find("filename=\"empty.png\"\r\n\r\n\r\n--"), std::string::npos);
}

TEST_F(LogoUpload, InvalidUtf8InTheNameIsReplaced) {
    TestServer server([](const ReceivedRequest&) { return Reply::of(200); });
    // 0xFF never occurs in UTF-8. The file is still found under its raw name; only the name sent
    // has the byte replaced, by the three bytes of U+FFFD.
    ASSERT_TRUE(upload_logo(runtime_, server.url(), "k", write("logo\xff.png", "x")));
    EXPECT_TRUE(part_head(server.requests().at(0)).ends_with("filename=\"logo\xEF\xBF\xBD.png\""));
}

TEST_F(LogoUpload, AFileThatCannotBeReadSendsNothing) {
    TestServer server([](const ReceivedRequest&) { return Reply::of(200); });
    struct Case {
        std::string path;
        std::string detail;
    };
    // The wording is the system's text for the error with its number. A trailing slash on a plain
    // file asks for a directory, hence error 20 and not 2.
    const Case cases[] = {
        {(dir_ / "missing.png").string(), "No such file or directory (os error 2)"},
        {dir_.string(), "Is a directory (os error 21)"},
        {write("file.png", "x") + "/", "Not a directory (os error 20)"},
        {"", "No such file or directory (os error 2)"},
        // Refused by its size, before a byte of it is read.
        {sparse("huge.png", image::decode_budget + 1), "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        const auto result = upload_logo(runtime_, server.url(), "k", c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), AppError::logo_upload_failed(c.detail)) << c.path;
    }
    // Checked once after the loop: one request from any case would show here.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LogoUpload, RepliesAreClassified) {
    struct Case {
        int status;
        std::string error;
    };
    // A 401 becomes an error of its own without a detail; the 404 keeps its status line as the
    // detail of a failed upload.
    const Case cases[] = {
        {401, R"({"code":"unauthorized"})"},
        {404, R"({"code":"logoUploadFailed","detail":"HTTP 404 Not Found"})"},
    };
    const auto logo = write("l.png", "x");
    for (const auto& c : cases) {
        // A new server for each case, since the reply is fixed when it is made. It refers to `c`,
        // which outlives it within the loop.
        TestServer server([&c](const ReceivedRequest&) { return Reply::of(c.status); });
        const auto result = upload_logo(runtime_, server.url(), "k", logo);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_json_text(), c.error);
    }
    // Here no reply comes at all: the connection is refused, and the detail names the full URL
    // instead of a status.
    testing::RefusedPort refused;
    const auto result =
        upload_logo(runtime_, fmt::format("http://127.0.0.1:{}", refused.port()), "k", logo);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().detail,
        fmt::format("error sending request for url (http://127.0.0.1:{}/me/logo)", refused.port()));
}

TEST(LastPathComponent, IsTheFileNameOrNone) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> name;
    };
    // Trailing slashes and a final "." are passed over, so "/home/me/brand//." still gives
    // "brand". A path that ends in ".." names no file and gives none, as do the root and the empty
    // path.
    const Case cases[] = {
        {"/home/me/logo.png", "logo.png"},
        {"logo.png", "logo.png"},
        {"/home/me/brand/", "brand"},
        {"/home/me/brand//.", "brand"},
        {"./logo.png", "logo.png"},
        {"/home/me/..", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_path_component(c.path), c.name) << c.path;
}

} // namespace
} // namespace orrisdune
