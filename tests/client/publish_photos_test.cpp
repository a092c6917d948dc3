// A publishing run over real photo files, prepared by the real pipeline.
#include "prepare.hpp"
#include "publish.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace orrisdune {
namespace {

namespace fs = std::filesystem;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

class PublishPhotos : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("orrisdune-publish-{}", ::getpid());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    ImageEntry copy(const std::string& corpus_file, const std::string& name) {
        fs::copy_file(fs::path(ORRISDUNE_CORPUS_DIR) / corpus_file, dir_ / name);
        return {(dir_ / name).string(), name};
    }
    ImageEntry write(const std::string& name, std::string_view bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return {(dir_ / name).string(), name};
    }

    fs::path dir_;
};

WatermarkPreset preset() {
    return {TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.5f, 0.2f, 0.02f, 96};
}

struct Service {
    std::atomic<int> stored = 0;
    Reply operator()(const ReceivedRequest& r) {
        if (r.target == "/galleries")
            return Reply::json(201, R"({"id":"g-7","accessToken":"abc"})");
        ++stored;
        return Reply::json(201, "{}");
    }
};

Result<PublishResult> run(const std::string& server_url, std::vector<ImageEntry> photos,
                          std::vector<std::string>& events) {
    PublishArgs args{server_url, "https://proof.example/", "Shoot", "/shoot", preset(), "key"};
    return run_publish_with(
        args, [&](const PublishProgress& p) { events.push_back(to_json(p).dump()); },
        PublishSteps{
            [photos](std::string_view) -> Result<std::vector<ImageEntry>> { return photos; },
            process_and_encode});
}

TEST_F(PublishPhotos, AnUndecodableThirdPhotoStopsTheRunAfterTwoUploads) {
    Service service;
    TestServer server(std::ref(service));
    std::vector<std::string> events;
    const std::vector<ImageEntry> photos{
        copy("jpeg-turbo/testorig.jpg", "1.jpg"), copy("jpeg-turbo/testorig.png", "2.png"),
        write("3.jpg", "this is not a JPEG"), copy("webp/test.webp", "4.webp"),
        copy("jpeg-turbo/shira_bird8.bmp", "5.bmp")};
    const auto result = run(server.url(), photos, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::ImageDecodeFailed);
    EXPECT_EQ(result.error().path, photos[2].path);
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"status":"started","total":5})",
                          R"({"status":"photoUploaded","fileName":"1.jpg","index":1,"total":5})",
                          R"({"status":"photoUploaded","fileName":"2.png","index":2,"total":5})",
                      }));
    EXPECT_EQ(service.stored, 2);
}

TEST_F(PublishPhotos, UploadsExactlyThePreparedBytes) {
    Service service;
    TestServer server(std::ref(service));
    std::vector<std::string> events;
    const std::vector<ImageEntry> photos{copy("jpeg-turbo/testorig.jpg", "a.jpg"),
                                         copy("webp/test.webp", "b.webp")};
    const auto result = run(server.url(), photos, events);
    ASSERT_TRUE(result) << result.error().to_json_text();
    EXPECT_EQ(result->url, "https://proof.example/g/abc");
    EXPECT_EQ(events.back(),
              R"({"status":"finished","galleryId":"g-7","url":"https://proof.example/g/abc"})");
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto prepared = process_and_encode(photos[i].path, preset());
        ASSERT_TRUE(prepared);
        const std::string bytes(prepared->begin(), prepared->end());
        const auto& body = received[i + 1].body;
        const auto start = body.find("\r\n\r\n") + 4;
        EXPECT_EQ(body.substr(start, bytes.size()), bytes) << photos[i].file_name;
        EXPECT_TRUE(body.substr(start + bytes.size()).starts_with("\r\n--"));
    }
}

} // namespace
} // namespace orrisdune
