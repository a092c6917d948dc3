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

// Puts the photos of a test in a scratch directory. Its name holds only the process id, so tests
// of one process share it in turn and rely on TearDown to empty it.
class PublishPhotos : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("orrisdune-publish-{}", ::getpid());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    ImageEntry copy(const std::string& corpus_file, const std::string& name) {
        // copy_file fails on a name that already exists, so each photo of a test needs a name of
        // its own.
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
    // Filled by position, in the order of WatermarkPreset's fields: opacity 0.5, scale 0.2, margin
    // 0.02 and a largest dimension of 96.
    return {TextContent{"© Studio"}, WatermarkPosition::BottomRight, 0.5f, 0.2f, 0.02f, 96};
}

// Plays the gallery service: it answers the creation of a gallery and counts any other request as
// a stored photo. Tests pass it by std::ref, as the atomic counter cannot be copied and is read
// after the run.
struct Service {
    std::atomic<int> stored = 0;
    Reply operator()(const ReceivedRequest& r) {
        if (r.target == "/galleries")
            return Reply::json(201, R"({"id":"g-7","accessToken":"abc"})");
        ++stored;
        return Reply::json(201, "{}");
    }
};

// Runs a publication with the real preparation but a listing step that ignores the folder and
// returns `photos`, so "/shoot" need not exist. Events are collected as JSON text in the order
// they are reported.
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
    // The failure brings no event of its own: the listener hears of the two uploads, and the error
    // comes back only as the result.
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
    // The gallery's creation comes first, so photo i is in request i + 1.
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // Prepares the photo a second time to compare, which works only as long as preparing the
        // same file twice gives the same bytes.
        const auto prepared = process_and_encode(photos[i].path, preset());
        ASSERT_TRUE(prepared);
        const std::string bytes(prepared->begin(), prepared->end());
        const auto& body = received[i + 1].body;
        // The content starts after the first blank line, whose four characters are skipped.
        const auto start = body.find("\r\n\r\n") + 4;
        EXPECT_EQ(body.substr(start, bytes.size()), bytes) << photos[i].file_name;
        // The boundary must follow at once, so extra bytes after the photo would fail as well.
        EXPECT_TRUE(body.substr(start + bytes.size()).starts_with("\r\n--"));
    }
}

// What the service saw of a run, the multipart boundary (random per request) masked.
struct Observed {
    std::vector<std::string> requests;
    std::vector<std::string> events;
    // The result as JSON when the run succeeds, otherwise the error as JSON.
    std::string outcome;
    bool operator==(const Observed&) const = default;
};

// Preparing ahead on other threads changes nothing the service or the listener
// sees, in the run that succeeds and in each way one can end early: a photo that
// cannot be decoded, a refused upload, and a stop while a photo is on the wire.
TEST_F(PublishPhotos, LookingAheadSendsAndReportsExactlyWhatASequentialRunDoes) {
    const std::vector<ImageEntry> photos{
        copy("jpeg-turbo/testorig.jpg", "1.jpg"),
        copy("jpeg-turbo/testorig.png", "2.png"),
        copy("webp/test.webp", "3.webp"),
        copy("jpeg-turbo/testimgari.jpg", "4.jpg"),
        copy("jpeg-turbo/testimgint.jpg", "5.jpg"),
        copy("jpeg-turbo/shira_bird8.bmp", "6.bmp"),
        copy("jpeg-turbo/vgl_5674_0098.png", "7.png"),
    };
    // A copy in which only the fourth photo is replaced, so both lists start with the same three.
    auto broken = photos;
    broken[3] = write("4-broken.jpg", "this is not a JPEG");

    struct Case {
        std::string_view what;
        const std::vector<ImageEntry>* photos;
        int refuse_upload; // 1-based; 0: none
        // Counted from 1 like the field above; 0 matches no upload, since the counter is raised
        // before it is compared.
        int stop_during_upload;
        std::size_t requests; // the gallery's creation included
    };
    // All seven photos and the creation make 8 requests. The other runs end at 4: the creation and
    // three uploads, where the refused upload and the one during which the stop comes count too,
    // as both reach the service.
    const Case cases[] = {
        {"all sent", &photos, 0, 0, 8},
        {"fourth photo undecodable", &broken, 0, 0, 4},
        {"third upload refused", &photos, 3, 0, 4},
        {"stopped during the third upload", &photos, 0, 3, 4},
    };
    // Makes one complete run against a server of its own and records what it saw. Nothing carries
    // over between runs, so two of them differ only in `look_ahead`.
    const auto observe = [](const Case& c, std::size_t look_ahead) {
        // The flag and the counter are declared before the server, whose handler refers to them,
        // so they are destroyed after it.
        StopFlag stop = false;
        std::atomic<int> uploads = 0;
        TestServer server([&](const ReceivedRequest& r) {
            if (r.target == "/galleries")
                return Reply::json(201, R"({"id":"g-7","accessToken":"abc"})");
            const int n = ++uploads;
            // Set before the reply goes out, so the run is still waiting for this upload when the
            // stop arrives.
            if (n == c.stop_during_upload)
                stop = true;
            Reply reply = n == c.refuse_upload ? Reply::of(507) : Reply::json(201, "{}");
            reply.delay = std::chrono::milliseconds(20); // time for the others to get ahead
            return reply;
        });
        Observed seen;
        PublishArgs args{server.url(), "https://proof.example/", "Shoot", "/shoot", preset(),
                         "key"};
        const auto result = run_publish_with(
            args, [&](const PublishProgress& p) { seen.events.push_back(to_json(p).dump()); },
            PublishSteps{
                [&](std::string_view) -> Result<std::vector<ImageEntry>> { return *c.photos; },
                process_and_encode, look_ahead},
            &stop);
        seen.outcome = result ? to_json(*result).dump() : result.error().to_json_text();
        for (const auto& r : server.requests()) {
            const std::string type = r.header("Content-Type");
            std::string text = fmt::format("{} {} {}\n{}", r.method, r.target, type, r.body);
            if (const auto at = type.find("boundary="); at != std::string::npos) {
                // 9 is the length of "boundary=". The creation request has no boundary and is kept
                // as it is.
                const std::string boundary = type.substr(at + 9);
                std::string plain;
                std::size_t from = 0;
                // Copies the text with each boundary replaced by "-", so with the boundary X,
                // aXbXc becomes a-b-c. The header line is part of the text, so its copy of the
                // boundary is masked too; what follows the last match is added after the loop.
                for (auto pos = text.find(boundary); pos != std::string::npos;
                     pos = text.find(boundary, from)) {
                    plain.append(text, from, pos - from).append("-");
                    from = pos + boundary.size();
                }
                text = plain.append(text, from);
            }
            seen.requests.push_back(std::move(text));
        }
        return seen;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Looking 0 photos ahead gives the sequential run that the others are measured against.
        const Observed sequential = observe(c, 0);
        // Checks the reference itself, since runs that all ended too early would still agree with
        // each other.
        ASSERT_EQ(sequential.requests.size(), c.requests) << sequential.outcome;
        for (const std::size_t look_ahead : {1, 2, 3}) {
            SCOPED_TRACE(look_ahead);
            const Observed ahead = observe(c, look_ahead);
            EXPECT_EQ(ahead.outcome, sequential.outcome);
            EXPECT_EQ(ahead.events, sequential.events);
            // The loop below indexes both lists by one counter, so a difference in length must
            // stop the test first.
            ASSERT_EQ(ahead.requests.size(), sequential.requests.size());
            // Compared inside EXPECT_TRUE, so a mismatch reports the request's number instead of
            // printing two whole image bodies.
            for (std::size_t i = 0; i < ahead.requests.size(); ++i)
                EXPECT_TRUE(ahead.requests[i] == sequential.requests[i]) << "request " << i;
        }
    }
}

} // namespace
} // namespace orrisdune
