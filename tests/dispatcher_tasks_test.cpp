// The task commands through the dispatcher, against a scripted service: argument
// reading comes first and a refused call sends nothing; results and events arrive as
// the page reads them.
#include "dispatcher.hpp"

#include "client/test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace orrisdune {
namespace {

using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using json = nlohmann::json;

// Reads no key and drops what it is given, as the commands tested here carry their key in the
// arguments.
class NoKeys : public ApiKeyStore {
public:
    tl::expected<std::string, std::string> load() override { return std::string(); }
    tl::expected<void, std::string> store(const std::string&) override { return {}; }
};

class TaskCommands : public ::testing::Test {
protected:
    // Turns the callback style of dispatch() into a plain return value. The promise is shared with
    // the callback, so it outlives this frame if the answer comes late. The checks are EXPECT and
    // not ASSERT because gtest allows ASSERT only in functions that return void.
    Answer call(std::string_view name, const json& args) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            name, args.dump(), [answered](Answer a) { answered->set_value(std::move(a)); }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    static json preset() {
        return {{"content", {{"kind", "text"}, {"text", "© Studio"}}},
                {"position", "bottomRight"},
                {"opacity", 0.7},
                {"scale", 0.15},
                {"margin", 0.03},
                {"maxDimension", 2048}};
    }

    // A complete set of required arguments that tests then alter. The base URL ends in two slashes
    // and the name has spaces around it on purpose: the expected gallery URL has a single slash
    // there, while the name must reach the service unchanged.
    json publish_args() const {
        return {{"serverUrl", server.url()}, {"publicBaseUrl", "https://proof.example//"},
                {"name", " Wedding "},       {"sourceFolder", folder.str()},
                {"preset", preset()},        {"apiKey", "k"}};
    }

    // Returns a copy made under the lock, as events may be added from another thread while the
    // test compares.
    std::vector<std::string> events_seen() {
        std::lock_guard lock(mutex);
        return events;
    }

    // From this upload on (1-based), the service asks the dispatcher to stop runs.
    int cancel_at_upload = 0;
    // Atomic because the service's handler counts while the test body reads and resets it.
    std::atomic<int> uploads = 0;

    // The handler uses the dispatcher, which is declared further down. That holds because requests
    // start only once a test body makes a call, when the whole fixture is built.
    TestServer server{[this](const testing::ReceivedRequest& request) {
        // The increment stands last in the condition, so only photo uploads are counted. With
        // cancel_at_upload at 0 the count still runs but can't match, since the first upload
        // already makes it 1.
        if (request.method == "POST" && request.target == "/galleries/g1/photos" &&
            ++uploads == cancel_at_upload) {
            // The stop is asked while the upload request is still unanswered, so a run is certain
            // to be in progress when it arrives.
            EXPECT_TRUE(dispatcher.dispatch("cancel_publish", "{}", [](Answer a) {
                EXPECT_EQ(a.kind, Answer::Kind::Ok);
                EXPECT_EQ(a.body, "null");
            }));
        }
        if (request.method == "POST" && request.target == "/galleries")
            return Reply::json(201, R"({"id":"g1","accessToken":"tok"})");
        // The gallery carries an extra key "x", and the selection below has fileName before id, so
        // that the tests can tell the program's own output from a copy of the reply.
        if (request.method == "GET" && request.target == "/galleries")
            return Reply::json(
                200, R"({"galleries":[{"id":"g1","name":"W","accessToken":"t",)"
                     R"("createdAt":"2026-01-01","photoCount":3,"selectedCount":1,"x":0}]})");
        if (request.method == "GET" && request.target == "/galleries/g1/selections")
            return Reply::json(200, R"({"photos":[{"fileName":"a.jpg","id":"p1"}]})");
        // Everything else, such as photo uploads, settings changes and deletion, succeeds without
        // a body.
        return Reply::of(204);
    }};
    TempDir folder;
    Runtime runtime;
    NoKeys keys;
    std::mutex mutex;
    std::vector<std::string> events;
    // Declared last because it uses the runtime, the keys, and through its callback the mutex and
    // the event list. Members are destroyed in reverse order, so these outlast it.
    Dispatcher dispatcher{runtime,
                          [this](std::string_view name, std::string payload) {
                              std::lock_guard lock(mutex);
                              events.push_back(std::string(name) + " " + payload);
                          },
                          keys};
};

TEST_F(TaskCommands, ArgumentsAreReadInTableOrderAndARefusedCallSendsNothing) {
    // Keys in drop are erased first, then the pairs in replace are set. The case that drops both
    // serverUrl and apiKey expects only serverUrl in the text, which shows that reading stops at
    // the first bad argument in table order.
    struct Case {
        std::vector<std::string> drop;
        json replace;
        std::string text;
    };
    const Case cases[] = {
        {{"apiKey"},
         {},
         "invalid args `apiKey` for command `publish_gallery`: command publish_gallery missing "
         "required key apiKey"},
        {{"serverUrl", "apiKey"},
         {},
         "invalid args `serverUrl` for command `publish_gallery`: command publish_gallery missing "
         "required key serverUrl"},
        {{},
         {{"name", nullptr}},
         "invalid args `name` for command `publish_gallery`: invalid type: null, expected a "
         "string"},
        {{},
         {{"password", 5}},
         "invalid args `password` for command `publish_gallery`: invalid type: integer `5`, "
         "expected a string"},
        {{},
         {{"selectionLimit", -1}},
         "invalid args `selectionLimit` for command `publish_gallery`: invalid value: -1, expected "
         "a non-negative integer"},
        {{},
         {{"selectionLimit", "30"}},
         "invalid args `selectionLimit` for command `publish_gallery`: invalid type: string "
         "\"30\", expected a non-negative integer"},
    };
    for (const auto& c : cases) {
        json args = publish_args();
        for (const auto& key : c.drop)
            args.erase(key);
        // An empty replace is a JSON null, over which items() yields nothing, so the loop is
        // skipped for the cases that only drop keys.
        for (const auto& [key, value] : c.replace.items())
            args[key] = value;
        const auto answer = call("publish_gallery", args);
        EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
        EXPECT_EQ(answer.body, c.text);
    }
    json bad_preset = publish_args();
    // 2048.0 is stored as a floating-point number, and a whole value does not make it an integer.
    // Only the start of the text is compared, which ties the refusal to the preset argument.
    bad_preset["preset"]["maxDimension"] = 2048.0;
    const auto answer = call("publish_gallery", bad_preset);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    EXPECT_TRUE(answer.body.starts_with("invalid args `preset` for command `publish_gallery`: "))
        << answer.body;

    // Checked after all the refused calls together: one request or event from any of them would
    // show here.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events_seen().empty());
}

TEST_F(TaskCommands, PublishingAnEmptyFolderCreatesTheGalleryAndReportsIt) {
    const auto answer = call("publish_gallery", publish_args());
    ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
    EXPECT_EQ(answer.body, R"({"galleryId":"g1","url":"https://proof.example/g/tok"})");
    const std::string e = "watermark://publish-progress ";
    EXPECT_EQ(
        events_seen(),
        (std::vector<std::string>{
            e + R"({"status":"started","total":0})",
            e + R"({"status":"finished","galleryId":"g1","url":"https://proof.example/g/tok"})"}));
    const auto requests = server.requests();
    // The creation is the only request: no photos to upload, and no optional settings that would
    // need a PATCH.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"name":" Wedding "})");
}

TEST_F(TaskCommands, CancelPublishStopsTheRunningRunOnly) {
    // Three 2 x 2 grey BMP photos, 24 bits a pixel, written byte by byte.
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        std::string bmp = "BM";
        // With "BM" the 13 words make 2 + 52 = 54 bytes, the offset where pixels start. 0x00180001
        // packs two 16-bit fields, 1 plane and 24 bits, and relies on a little-endian host. A row
        // of 2 pixels takes 6 bytes, padded to 8, so two rows take 16 and the file 70.
        const std::uint32_t header[] = {70, 0, 54, 40, 2, 2, 0x00180001, 0, 16, 2835, 2835, 0, 0};
        bmp.append(reinterpret_cast<const char*>(header), sizeof header);
        bmp.append(16, '\x80');
        testing::write_file(folder / name, bmp);
    }
    EXPECT_EQ(call("cancel_publish", json::object()).body, "null") << "no run: nothing to stop";

    // The first upload triggers the stop, so the other two photos must not be sent. A stopped run
    // is still an Ok answer, marked by "stopped":true, because the gallery exists by then.
    cancel_at_upload = 1;
    const auto stopped = call("publish_gallery", publish_args());
    ASSERT_EQ(stopped.kind, Answer::Kind::Ok) << stopped.body;
    EXPECT_EQ(stopped.body,
              R"({"galleryId":"g1","url":"https://proof.example/g/tok","stopped":true})");
    EXPECT_EQ(uploads, 1);

    // A stop asked before a run began does not reach it.
    uploads = 0;
    cancel_at_upload = 0;
    const auto whole = call("publish_gallery", publish_args());
    EXPECT_EQ(whole.body, R"({"galleryId":"g1","url":"https://proof.example/g/tok"})");
    EXPECT_EQ(uploads, 3);
}

TEST_F(TaskCommands, PublishingSendsTheGivenGallerySettingsOnly) {
    json args = publish_args();
    args["password"] = "";       // an empty field: no password
    args["expiresAt"] = nullptr; // none
    args["selectionLimit"] = 12;
    const auto answer = call("publish_gallery", args);
    ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
    const auto requests = server.requests();
    // The folder is empty, so the two requests are the creation and then the PATCH, whose body
    // leaves out the empty password and the null expiry.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PATCH");
    EXPECT_EQ(requests[1].target, "/galleries/g1");
    EXPECT_EQ(requests[1].body, R"({"selectionLimit":12})");
}

TEST_F(TaskCommands, ManagementResultsAreWrittenInTheirDeclaredOrder) {
    // The trailing slash must not be doubled when the target is joined: the service compares
    // targets exactly, and "//galleries" would get the bare 204 instead of the list.
    const json base{{"serverUrl", server.url() + "/"}, {"apiKey", "k"}};
    json with_id = base;
    with_id["galleryId"] = "g1";

    auto list = call("list_galleries", base);
    EXPECT_EQ(list.body, R"([{"id":"g1","name":"W","accessToken":"t","createdAt":"2026-01-01",)"
                         R"("photoCount":3,"selectedCount":1}])");
    auto selections = call("fetch_selections", with_id);
    EXPECT_EQ(selections.body, R"([{"id":"p1","fileName":"a.jpg"}])");
    auto deleted = call("delete_gallery", with_id);
    EXPECT_EQ(deleted.kind, Answer::Kind::Ok);
    EXPECT_EQ(deleted.body, "null");

    testing::write_file(folder / "logo.png", "PNG");
    json logo = base;
    logo["logoPath"] = folder / "logo.png";
    auto uploaded = call("upload_logo", logo);
    EXPECT_EQ(uploaded.kind, Answer::Kind::Ok);
    EXPECT_EQ(uploaded.body, "null");

    logo["logoPath"] = folder / "missing.png";
    auto missing = call("upload_logo", logo);
    EXPECT_EQ(missing.kind, Answer::Kind::Error);
    EXPECT_EQ(missing.body,
              R"j({"code":"logoUploadFailed","detail":"No such file or directory (os error 2)"})j");
}

TEST_F(TaskCommands, OverlappingCallsAreAllAnswered) {
    const json base{{"serverUrl", server.url()}, {"apiKey", "k"}};
    // All eight calls are dispatched before the first wait, so they can overlap. Each has a
    // promise of its own, so a lost answer shows as a timeout of that future.
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 8; ++i) {
        auto p = std::make_shared<std::promise<Answer>>();
        answers.push_back(p->get_future());
        ASSERT_TRUE(dispatcher.dispatch("list_galleries", base.dump(),
                                        [p](Answer a) { p->set_value(std::move(a)); }));
    }
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(a.get().kind, Answer::Kind::Ok);
    }
}

// A service that takes requests and never answers holds only the calls waiting on
// it: more of them than the old worker pool had threads, and the key and a folder
// listing are still answered at once.
TEST_F(TaskCommands, HungRequestsNeverHoldBackAnotherCommand) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> held = 0;
    // The handler counts itself in before it blocks, so the test can see how many requests are
    // stuck. The 60 seconds only bound the wait, should the release not come.
    TestServer silent([&held, released](const testing::ReceivedRequest&) {
        ++held;
        released.wait_for(std::chrono::seconds(60));
        return Reply::json(200, R"({"galleries":[]})");
    });
    // Lets the held requests go however the test ends.
    struct Release {
        // Declared after the server and so destroyed before it: the handlers are let go before the
        // server is torn down, also when an ASSERT leaves the test early.
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } release_at_end{release};

    // At least 5 calls, or one more than the hardware threads: 9 on a machine with 8. The lower
    // bound also covers hardware_concurrency() returning 0, which it may do when the number is
    // unknown.
    const std::size_t hung = std::max<std::size_t>(4, std::thread::hardware_concurrency()) + 1;
    const json args{{"serverUrl", silent.url()}, {"apiKey", "k"}};
    std::vector<std::future<Answer>> waiting;
    for (std::size_t i = 0; i < hung; ++i) {
        auto p = std::make_shared<std::promise<Answer>>();
        waiting.push_back(p->get_future());
        ASSERT_TRUE(dispatcher.dispatch("list_galleries", args.dump(),
                                        [p](Answer a) { p->set_value(std::move(a)); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Without this wait the quick commands below could run before the requests are stuck, and
    // would then prove nothing.
    while (held < hung && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held.load(), hung) << "every request reached the service";

    for (const auto& [command, command_args] :
         {std::pair<const char*, json>{"load_api_key", json::object()},
          std::pair<const char*, json>{"list_images", {{"folder", folder.str()}}}}) {
        SCOPED_TRACE(command);
        auto p = std::make_shared<std::promise<Answer>>();
        auto answer = p->get_future();
        ASSERT_TRUE(dispatcher.dispatch(command, command_args.dump(),
                                        [p](Answer a) { p->set_value(std::move(a)); }));
        // Two seconds is far below the 60 the handlers may block, so a command queued behind a
        // stuck request fails here.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_EQ(answer.get().kind, Answer::Kind::Ok);
    }
    // A wait of zero only polls. A timeout shows that the request is still held, so the answers
    // above did come while the service was stuck.
    for (const auto& w : waiting)
        EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

} // namespace
} // namespace orrisdune
