// The publishing run with stand-in listing and preparation, against a scripted service.
#include "publish.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>

#include <fmt/format.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// A service that creates gallery "g-1" and takes photos; `fail_upload` (1-based)
// makes that upload answer `upload_status`.
struct FakeService {
    int create_status = 201;
    // Zero never matches, because the counter is raised before the comparison and so starts at 1.
    int fail_upload = 0;
    int upload_status = 500;
    int patch_status = 200;
    // Raised while a request is served and read by the tests' own code, hence atomic. An atomic
    // cannot be copied, so the tests hand the service over by std::ref or through a lambda that
    // captures it by reference.
    std::atomic<int> uploads = 0;

    Reply operator()(const ReceivedRequest& r) {
        if (r.method == "POST" && r.target == "/galleries") {
            if (create_status >= 300)
                return Reply::of(create_status);
            // The member "extra" turns up in no expected result; a run must succeed with it in the
            // answer.
            return Reply::json(create_status, R"({"id":"g-1","accessToken":"tok-9","extra":1})");
        }
        if (r.method == "PATCH" && r.target == "/galleries/g-1")
            return Reply::of(patch_status, "{}");
        if (r.method == "DELETE" && r.target == "/galleries/g-1")
            return Reply::of(204);
        if (r.method == "POST" && r.target == "/galleries/g-1/photos") {
            // The failing upload is counted too, so with fail_upload = 2 a first and a third
            // upload would get 201 and just the second the error.
            if (++uploads == fail_upload)
                return Reply::of(upload_status);
            return Reply::json(201, R"({"id":"p"})");
        }
        return Reply::of(404);
    }
};

std::vector<ImageEntry> entries(std::initializer_list<std::string_view> names) {
    std::vector<ImageEntry> out;
    for (const auto name : names)
        out.push_back({fmt::format("/shoot/{}", name), std::string(name)});
    return out;
}

struct Run {
    std::vector<std::string> events;
    Result<PublishResult> result = tl::unexpected(AppError::unauthorized());
};

// Prepares "bytes of <path>" for each photo, except where `fail_at` (1-based) says.
Run publish(const std::string& server_url, std::vector<ImageEntry> listed, int fail_at = 0,
            std::string public_base = "https://proof.example/", const StopFlag* stop = nullptr,
            service::GallerySettings settings = {}) {
    Run run;
    PublishArgs args;
    args.server_url = server_url;
    args.public_base_url = std::move(public_base);
    args.name = " Wedding ";
    args.source_folder = "/shoot";
    args.api_key = "key";
    args.settings = std::move(settings);
    int prepared = 0;
    PublishSteps steps{
        [listed](std::string_view folder) -> Result<std::vector<ImageEntry>> {
            EXPECT_EQ(folder, "/shoot");
            return listed;
        },
        [&](std::string_view path, const WatermarkPreset&) -> Result<std::vector<std::uint8_t>> {
            // fail_at counts calls, not names: 3 fails the third photo prepared, and 0 never
            // matches since the first call already has 1.
            if (++prepared == fail_at)
                return tl::unexpected(AppError::image_decode_failed(std::string(path), "bad"));
            // The path inside the bytes lets a test tell from a request body which photo was
            // really sent.
            const auto text = fmt::format("bytes of {}", path);
            return std::vector<std::uint8_t>(text.begin(), text.end());
        }};
    run.result = run_publish_with(
        args, [&](const PublishProgress& p) { run.events.push_back(to_json(p).dump()); }, steps,
        stop);
    return run;
}

// Cuts the name out of a multipart body. The 10 is the length of filename=" with its quote: found
// at 40, the name starts at 50, and a.jpg ends before the quote at 55. The body must hold a file
// name, so this suits photo requests and not the gallery's creation.
std::string file_name_sent(const ReceivedRequest& r) {
    const auto start = r.body.find("filename=\"") + 10;
    return r.body.substr(start, r.body.find('"', start) - start);
}

TEST(PublishRun, CreatesUploadsInOrderAndFinishesWithTheLink) {
    FakeService service;
    TestServer server(std::ref(service));
    // The extra slash must not end up doubled in the request target: the service compares targets
    // exactly and would answer //galleries with 404.
    const auto run = publish(server.url() + "/", entries({"a.jpg", "b.png", "c.webp"}));
    ASSERT_TRUE(run.result) << run.result.error().to_json_text();
    EXPECT_EQ(*run.result, (PublishResult{"g-1", "https://proof.example/g/tok-9"}));
    EXPECT_EQ(to_json(*run.result).dump(),
              R"({"galleryId":"g-1","url":"https://proof.example/g/tok-9"})");
    EXPECT_EQ(
        run.events,
        (std::vector<std::string>{
            R"({"status":"started","total":3})",
            R"({"status":"photoUploaded","fileName":"a.jpg","index":1,"total":3})",
            R"({"status":"photoUploaded","fileName":"b.png","index":2,"total":3})",
            R"({"status":"photoUploaded","fileName":"c.webp","index":3,"total":3})",
            R"({"status":"finished","galleryId":"g-1","url":"https://proof.example/g/tok-9"})",
        }));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].body, R"({"name":" Wedding "})");
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_EQ(received[i].header("Authorization"), "Bearer key");
        // A photo sent under the name of another fails here, as the path inside its bytes would
        // not match the name beside them.
        EXPECT_NE(
            received[i].body.find(fmt::format("bytes of /shoot/{}", file_name_sent(received[i]))),
            std::string::npos);
        EXPECT_EQ(received[i].connection, 0) << "one client, one reused connection";
    }
    EXPECT_EQ(file_name_sent(received[1]), "a.jpg");
    EXPECT_EQ(file_name_sent(received[3]), "c.webp");
}

// The stop comes while a photo is on the wire: that upload finishes, no other
// photo is prepared or sent, and the answer is the gallery with "stopped".
TEST(PublishRun, StopEndsTheRunAfterThePhotoInFlight) {
    struct Case {
        int stop_during_upload; // 0: during the gallery's creation
        std::size_t uploads;
    };
    for (const auto& c : {Case{0, 0}, Case{2, 2}, Case{3, 3}}) {
        SCOPED_TRACE(c.stop_during_upload);
        StopFlag stop = false;
        FakeService service;
        TestServer server([&](const ReceivedRequest& r) {
            const bool creating = r.target == "/galleries";
            // service.uploads is raised in the call below, so + 1 gives the place of the upload
            // now arriving. In Case{2, 2} the first upload compares 2 with 1 and the second 2 with
            // 2, which sets the flag before the reply goes out.
            if (c.stop_during_upload == (creating ? 0 : service.uploads + 1))
                stop = true;
            auto reply = service(r);
            reply.delay = std::chrono::milliseconds(50); // the upload is still going
            return reply;
        });
        const auto run = publish(server.url(), entries({"a.jpg", "b.jpg", "c.jpg"}), 0,
                                 "https://proof.example/", &stop);
        ASSERT_TRUE(run.result) << run.result.error().to_json_text();
        // Stopped at the last photo, the run is whole.
        const bool stopped = c.uploads < 3;
        EXPECT_EQ(run.result->stopped, stopped);
        EXPECT_EQ(server.requests().size(), 1 + c.uploads);
        // The started and finished events come in every case, with one event per upload between
        // them: a stop at the second photo gives 2 + 2 = 4.
        ASSERT_EQ(run.events.size(), 2 + c.uploads);
        EXPECT_EQ(
            run.events.back(),
            stopped
                ? R"({"status":"finished","galleryId":"g-1","url":"https://proof.example/g/tok-9","stopped":true})"
                : R"({"status":"finished","galleryId":"g-1","url":"https://proof.example/g/tok-9"})");
        EXPECT_EQ(
            to_json(*run.result).dump(),
            stopped ? R"({"galleryId":"g-1","url":"https://proof.example/g/tok-9","stopped":true})"
                    : R"({"galleryId":"g-1","url":"https://proof.example/g/tok-9"})");
    }
}

// Password, end date and selection limit go in one PATCH right after the
// creation, with only the members given; its failure ends the run before any photo
// and takes the new gallery away again.
TEST(PublishRun, GallerySettingsArePatchedBeforeThePhotos) {
    struct Case {
        service::GallerySettings settings;
        int patch_status;
        std::string body; // of the PATCH; empty: none sent
        std::string error;
    };
    // The first case sets every member, with quotes in the password that must be escaped. The
    // second shows that a limit of 0 is a value and is still sent, unlike an unset one. Then a 400
    // becomes galleryCreateFailed with the status line as detail, while a 401 becomes
    // unauthorized. The last has no settings and a service that would answer a PATCH with 500, so
    // its success shows that none was sent.
    const Case cases[] = {
        {{"s3cret \"x\"", "2026-02-01T00:00:00Z", 30},
         200,
         R"({"password":"s3cret \"x\"","expiresAt":"2026-02-01T00:00:00Z","selectionLimit":30})",
         ""},
        {{std::nullopt, std::nullopt, 0}, 204, R"({"selectionLimit":0})", ""},
        {{std::nullopt, "2026-02-01", std::nullopt},
         400,
         R"({"expiresAt":"2026-02-01"})",
         R"({"code":"galleryCreateFailed","detail":"HTTP 400 Bad Request"})"},
        {{"pw", std::nullopt, std::nullopt},
         401,
         R"({"password":"pw"})",
         R"({"code":"unauthorized"})"},
        {{}, 500, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeService service;
        service.patch_status = c.patch_status;
        TestServer server(std::ref(service));
        const auto run = publish(server.url(), entries({"a.jpg", "b.jpg"}), 0,
                                 "https://proof.example/", nullptr, c.settings);
        const auto received = server.requests();
        ASSERT_GE(received.size(), 1u);
        EXPECT_EQ(received[0].target, "/galleries");
        const bool patched = !c.body.empty();
        if (patched) {
            ASSERT_GE(received.size(), 2u);
            EXPECT_EQ(received[1].method, "PATCH");
            EXPECT_EQ(received[1].target, "/galleries/g-1");
            EXPECT_EQ(received[1].header("Authorization"), "Bearer key");
            EXPECT_EQ(received[1].header("Content-Type"), "application/json");
            EXPECT_EQ(received[1].body, c.body);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(run.result) << run.result.error().to_json_text();
            // Creation, the PATCH if there is one, and two photos: 2 + 2 = 4 requests or 1 + 2 =
            // 3. The events stay at four either way, because the PATCH reports none.
            EXPECT_EQ(received.size(), (patched ? 2u : 1u) + 2);
            EXPECT_EQ(run.events.size(), 4u);
        } else {
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error().to_json_text(), c.error);
            // Creation, PATCH and DELETE. The error checked above is that of the PATCH, so the
            // clean-up must not replace it, and no started event may come before the settings are
            // accepted.
            ASSERT_EQ(received.size(), 3u) << "no photo after a failed PATCH";
            EXPECT_EQ(received[2].method, "DELETE");
            EXPECT_EQ(received[2].target, "/galleries/g-1");
            EXPECT_TRUE(run.events.empty());
        }
    }
}

TEST(PublishRun, AnEmptyFolderStillCreatesTheGallery) {
    FakeService service;
    TestServer server(std::ref(service));
    const auto run = publish(server.url(), {});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(
        run.events,
        (std::vector<std::string>{
            R"({"status":"started","total":0})",
            R"({"status":"finished","galleryId":"g-1","url":"https://proof.example/g/tok-9"})",
        }));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PublishRun, FailuresEndTheRunAndLeaveWhatWasUploaded) {
    struct Case {
        std::string_view what;
        int create_status;
        int fail_upload;
        int upload_status;
        int fail_prepare;
        std::string error;
        std::size_t requests;
        std::size_t events;
    };
    // No event comes before the gallery exists, so each refused creation gives 1 request and 0
    // events. An undecodable third photo stops the run after the creation and two uploads: 3
    // requests, and 3 events with started. A failing second upload also makes 3 requests but gives
    // 2 events, since the upload that failed reports none. A 401 becomes unauthorized at either
    // step, and a 403 at the creation becomes the monthly limit.
    const Case cases[] = {
        {"create refused by the limit", 403, 0, 0, 0, R"({"code":"monthlyGalleryLimitReached"})", 1,
         0},
        {"create unauthorised", 401, 0, 0, 0, R"({"code":"unauthorized"})", 1, 0},
        {"create failed", 500, 0, 0, 0,
         R"({"code":"galleryCreateFailed","detail":"HTTP 500 Internal Server Error"})", 1, 0},
        {"third photo undecodable", 201, 0, 0, 3,
         R"({"code":"imageDecodeFailed","path":"/shoot/c.jpg","detail":"bad"})", 3, 3},
        {"second upload fails", 201, 2, 507, 0,
         R"({"code":"photoUploadFailed","fileName":"b.jpg","detail":"HTTP 507 Insufficient Storage"})",
         3, 2},
        {"second upload unauthorised", 201, 2, 401, 0, R"({"code":"unauthorized"})", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService service;
        service.create_status = c.create_status;
        service.fail_upload = c.fail_upload;
        service.upload_status = c.upload_status;
        TestServer server(std::ref(service));
        const auto run = publish(
            server.url(), entries({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}), c.fail_prepare);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_json_text(), c.error);
        // Unlike a failed PATCH, a failure among the photos sends no DELETE, so the gallery and
        // the photos already uploaded stay.
        EXPECT_EQ(server.requests().size(), c.requests) << "no retry, no clean-up request";
        ASSERT_EQ(run.events.size(), c.events);
        if (!run.events.empty()) {
            EXPECT_EQ(run.events[0], R"({"status":"started","total":5})");
        }
        // Event 0 is started, so event i belongs to photo i. The comma after the number keeps
        // index 1 from matching 10.
        for (std::size_t i = 1; i < run.events.size(); ++i)
            EXPECT_NE(run.events[i].find(fmt::format(R"("index":{},)", i)), std::string::npos);
    }
}

TEST(PublishRun, AListingFailureSendsNothing) {
    FakeService service;
    TestServer server(std::ref(service));
    PublishArgs args;
    args.server_url = server.url();
    args.source_folder = "/missing";
    std::vector<std::string> events;
    // Listing comes before the gallery is created, so its failure leaves nothing on the service to
    // remove. The preparation step is null because the run must not reach it.
    const auto result = run_publish_with(
        args, [&](const PublishProgress& p) { events.push_back(to_json(p).dump()); },
        PublishSteps{[](std::string_view folder) -> Result<std::vector<ImageEntry>> {
                         return tl::unexpected(AppError::not_a_directory(std::string(folder)));
                     },
                     nullptr});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_json_text(), R"({"code":"notADirectory","path":"/missing"})");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(server.requests().empty());
}

// Without look-ahead each photo is prepared once the one before it was sent; with
// it, a photo is prepared at most `look_ahead` places beyond the one being sent,
// and that far ahead when the uploads are the slow part.
TEST(PublishRun, PhotosArePreparedAtMostTheLookAheadBeyondTheUpload) {
    for (const std::size_t look_ahead : {0, 1, 3}) {
        SCOPED_TRACE(look_ahead);
        FakeService service;
        TestServer server([&](const ReceivedRequest& r) {
            auto reply = service(r);
            reply.delay = std::chrono::milliseconds(10);
            return reply;
        });
        const auto listed = entries({"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"});
        // With look-ahead the preparation runs on other threads than this one, so the two
        // containers below are changed under this lock.
        std::mutex mutex;
        std::vector<int> ahead_by; // per photo: its place minus the uploads received
        std::set<std::thread::id> threads;
        PublishArgs args;
        args.server_url = server.url();
        const auto result = run_publish_with(
            args, nullptr,
            PublishSteps{
                [&](std::string_view) -> Result<std::vector<ImageEntry>> { return listed; },
                [&](std::string_view path,
                    const WatermarkPreset&) -> Result<std::vector<std::uint8_t>> {
                    // Takes the digit before ".jpg": in /shoot/4.jpg the fifth character from the
                    // end is '4', which gives 4. This holds for places 0 to 9.
                    const int place = path[path.size() - 5] - '0';
                    std::lock_guard lock(mutex);
                    // uploads counts the photos that have reached the service, so this is how far
                    // preparation runs beyond them. Without look-ahead 3.jpg waits until three
                    // photos have arrived: 3 - 3 = 0. With a look-ahead of 3 it may be prepared
                    // before the first arrives: 3 - 0 = 3.
                    ahead_by.push_back(place - service.uploads);
                    threads.insert(std::this_thread::get_id());
                    return std::vector<std::uint8_t>{1};
                },
                look_ahead});
        ASSERT_TRUE(result) << result.error().to_json_text();
        EXPECT_EQ(service.uploads, 6);
        ASSERT_EQ(ahead_by.size(), 6u) << "each photo prepared once";
        // An exact maximum checks both sides: no photo was prepared too early, and the full
        // look-ahead was reached at least once.
        EXPECT_EQ(*std::max_element(ahead_by.begin(), ahead_by.end()), int(look_ahead));
        EXPECT_EQ(threads.count(std::this_thread::get_id()), look_ahead == 0 ? 1u : 0u)
            << "prepared on the uploading thread only without look-ahead";
    }
}

// The look-ahead follows the CPUs this thread may run on, not the machine's.
TEST(PublishRun, LookAheadFollowsTheAffinityMask) {
    cpu_set_t saved;
    // Pid 0 means the calling thread. Its mask would outlast this test and be inherited by threads
    // started later, so it is saved here and put back at the end.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved))
            allowed.push_back(cpu);
    for (const std::size_t count : {1, 2, 3, 4, 6}) {
        if (count > allowed.size())
            break;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count; ++i)
            CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        // One less than the allowed CPUs, capped at 3: a count of 1 gives 0, 2 gives 1, 4 gives 3
        // and 6 still gives 3.
        EXPECT_EQ(publish_look_ahead(), std::min<std::size_t>(count - 1, 3)) << count;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(PublishRun, AThrowingListenerDoesNotStopTheRun) {
    FakeService service;
    TestServer server(std::ref(service));
    PublishArgs args;
    args.server_url = server.url();
    int calls = 0;
    const auto result = run_publish_with(
        args,
        [&](const PublishProgress&) {
            ++calls;
            throw std::runtime_error("page gone");
        },
        PublishSteps{
            [](std::string_view) -> Result<std::vector<ImageEntry>> { return entries({"a.jpg"}); },
            [](std::string_view, const WatermarkPreset&) -> Result<std::vector<std::uint8_t>> {
                return std::vector<std::uint8_t>{1};
            }});
    ASSERT_TRUE(result);
    // Started, photoUploaded and finished: the listener is called again after it has thrown, and
    // the run still succeeds.
    EXPECT_EQ(calls, 3);
}

TEST(PublicLink, DropsTrailingSlashesOnly) {
    struct Case {
        std::string_view base;
        std::string_view link;
    };
    // Slashes go from the end only, so the path /studio stays. Spaces are kept, and as the fourth
    // base ends in one, nothing is cut there. A base of slashes alone shrinks to nothing, which
    // leaves /g/t.
    const Case cases[] = {
        {"https://proof.example", "https://proof.example/g/t"},
        {"https://proof.example///", "https://proof.example/g/t"},
        {"https://proof.example/studio/", "https://proof.example/studio/g/t"},
        {" https://proof.example ", " https://proof.example /g/t"},
        {"", "/g/t"},
        {"///", "/g/t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_link(c.base, "t"), c.link) << c.base;
}

} // namespace
} // namespace orrisdune
