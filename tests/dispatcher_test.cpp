/*
 * Drives the dispatcher as the page does, with a command name and JSON text, and checks the exact
 * answers, events and refusal texts. The fixture's call() turns the answer callback into a return
 * value, while its event callback gathers events under a lock, since commands run away from the
 * calling thread. Answers are Ok, Error for a failure the command itself reports, or Rejected for
 * unreadable arguments and key store failures. Tests that need other callbacks or key stores build
 * a second dispatcher on the same runtime.
 */
#include "dispatcher.hpp"

#include "image/png.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace orrisdune {
namespace {

// A macro and not a constant, because adjacent string literals are joined at compile time and the
// cases below set it between two raw literals. The text holds a complete, valid preset, so a
// refusal has to come from another argument.
#define PRESET                                                                                     \
    R"({"content":{"kind":"text","text":"x"},"position":"center","opacity":1,"scale":0.1,)"        \
    R"("margin":0,"maxDimension":0})"

using testing::TempDir;
using testing::write_file;

// Keeps the key in memory so that tests can inspect it. Setting unavailable makes both operations
// fail with the same text, and the stored key is left as it was. The lock is there because
// commands reach the store from another thread than the test's.
class MemoryKeyStore : public ApiKeyStore {
public:
    tl::expected<std::string, std::string> load() override {
        std::lock_guard lock(mutex);
        if (unavailable)
            return tl::unexpected(std::string("no secret service"));
        return key;
    }
    tl::expected<void, std::string> store(const std::string& k) override {
        std::lock_guard lock(mutex);
        if (unavailable)
            return tl::unexpected(std::string("no secret service"));
        key = k;
        return {};
    }
    std::mutex mutex;
    std::string key;
    bool unavailable = false;
};

class DispatcherTest : public ::testing::Test {
protected:
    // When taken is false the name was unknown and answer is just a default value that must not be
    // read as a result.
    struct Call {
        bool taken;
        Answer answer;
    };

    // Dispatches and waits for the answer, wherever it comes from.
    Call call(std::string_view name, std::string_view args) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        const bool taken = dispatcher.dispatch(
            name, args, [answered](Answer a) { answered->set_value(std::move(a)); });
        // A call that was not taken gets no answer, so waiting for one would only run into the
        // timeout.
        if (!taken)
            return {false, {}};
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return {true, future.get()};
    }

    // For calls that must be refused: checks that the command was known and the answer Rejected,
    // then returns the text for comparison. A failed check prints the body, as an unexpected Ok or
    // Error explains itself there.
    std::string rejected(std::string_view name, std::string_view args) {
        auto c = call(name, args);
        EXPECT_TRUE(c.taken);
        EXPECT_EQ(c.answer.kind, Answer::Kind::Rejected) << c.answer.body;
        return c.answer.body;
    }

    Runtime runtime;
    std::mutex events_mutex;
    std::vector<std::string> events;
    MemoryKeyStore keys;
    // Comes after the runtime, lock, event list and keys it refers to, so it is built after them
    // and destroyed before them.
    Dispatcher dispatcher{runtime,
                          [this](std::string_view name, std::string payload) {
                              std::lock_guard lock(events_mutex);
                              events.push_back(std::string(name) + " " + payload);
                          },
                          keys};
};

TEST_F(DispatcherTest, NamesMatchExactly) {
    // Differences in case, a space at either end and the empty name are all unknown names: nothing
    // is trimmed or folded before the lookup.
    for (const char* name : {"List_images", "list_images ", " list_images", "nope", ""})
        EXPECT_FALSE(call(name, R"({"folder":"/"})").taken) << name;
    EXPECT_EQ(Dispatcher::not_found_text("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, RejectionTextsOfArgumentReading) {
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    };
    // Text that is not JSON and JSON that is not an object both read as an object without keys, so
    // they give the missing key text. Where several arguments are absent, as with export_selected
    // and no folders, the first one in reading order is named. A wrong element inside fileNames is
    // reported by its own type, not as a bad list.
    const Case cases[] = {
        {"list_images", "{}",
         "invalid args `folder` for command `list_images`: command list_images missing required "
         "key folder"},
        {"list_images", "not json",
         "invalid args `folder` for command `list_images`: command list_images missing required "
         "key folder"},
        {"list_images", "[\"/tmp\"]",
         "invalid args `folder` for command `list_images`: command list_images missing required "
         "key folder"},
        {"list_images", R"({"folder":null})",
         "invalid args `folder` for command `list_images`: invalid type: null, expected a string"},
        {"list_images", R"({"folder":3})",
         "invalid args `folder` for command `list_images`: invalid type: integer `3`, expected a "
         "string"},
        {"export_selected", R"({"fileNames":[]})",
         "invalid args `sourceFolder` for command `export_selected`: command export_selected "
         "missing required key sourceFolder"},
        {"export_selected", R"({"sourceFolder":"/a","outputFolder":"/b","fileNames":["a.jpg",3]})",
         "invalid args `fileNames` for command `export_selected`: invalid type: integer `3`, "
         "expected a string"},
        {"export_selected", R"({"sourceFolder":"/a","outputFolder":"/b","fileNames":"a.jpg"})",
         "invalid args `fileNames` for command `export_selected`: invalid type: string \"a.jpg\", "
         "expected a sequence"},
        {"export_selected",
         R"({"sourceFolder":"/a","outputFolder":"/b","fileNames":[],"withSiblings":"yes"})",
         "invalid args `withSiblings` for command `export_selected`: invalid type: string "
         "\"yes\", expected a boolean"},
        {"preview_watermark", R"({"path":"/a.jpg","preset":{}})",
         "invalid args `preset` for command `preview_watermark`: missing field `content`"},
        {"preview_watermark", R"({"path":"/a.jpg","preset":)" PRESET R"(,"maxDimension":-1})",
         "invalid args `maxDimension` for command `preview_watermark`: invalid value: -1, expected "
         "an integer from 0 to 4294967295 for `maxDimension`"},
        {"preview_watermark", R"({"path":"/a.jpg","preset":)" PRESET R"(})",
         "invalid args `maxDimension` for command `preview_watermark`: command preview_watermark "
         "missing required key maxDimension"},
        {"store_api_key", R"({"apiKey":true})",
         "invalid args `apiKey` for command `store_api_key`: invalid type: boolean `true`, "
         "expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejected(c.command, c.args), c.text) << c.command << " " << c.args;
}

TEST_F(DispatcherTest, ListImagesAnswersCompactJson) {
    TempDir dir;
    write_file(dir / "b.jpg", "x");
    write_file(dir / "a.png", "x");
    // The unknown key "extra" must be ignored rather than refused.
    const auto args = nlohmann::json{{"folder", dir.str()}, {"extra", 1}}.dump();
    const auto listed = call("list_images", args);
    EXPECT_EQ(listed.answer.kind, Answer::Kind::Ok);
    EXPECT_EQ(listed.answer.body, R"([{"path":")" + dir.str() +
                                      R"(/a.png","fileName":"a.png"},{"path":")" + dir.str() +
                                      R"(/b.jpg","fileName":"b.jpg"}])");

    // The error repeats the folder text as sent, trailing slash included.
    auto missing = call("list_images", R"({"folder":"/no/such/dir/"})");
    EXPECT_EQ(missing.answer.kind, Answer::Kind::Error);
    EXPECT_EQ(missing.answer.body, R"({"code":"notADirectory","path":"/no/such/dir/"})");
}

// The window's main thread calls the dispatcher: no command may hold it, the listing
// and the export included. The answer is held here until dispatch() has returned;
// a command run on the caller would wait for it in vain.
TEST_F(DispatcherTest, EveryCommandLeavesTheCallingThreadAtOnce) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    const struct {
        const char* command;
        std::string args;
    } cases[] = {
        {"list_images", nlohmann::json{{"folder", source.str()}}.dump()},
        {"export_selected", nlohmann::json{{"sourceFolder", source.str()},
                                           {"outputFolder", out.str()},
                                           {"fileNames", {"a.jpg"}}}
                                .dump()},
        {"load_api_key", "{}"},
    };
    // The callback holds its answer until dispatch() has returned. If the command ran on the
    // calling thread, it would wait there for a promise that is set only after dispatch() returns,
    // give up after 3 seconds and report a default thread id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::promise<void> returned;
        std::shared_future<void> dispatch_returned = returned.get_future().share();
        auto answered = std::make_shared<std::promise<std::thread::id>>();
        auto answer_thread = answered->get_future();
        // Captures by copy, so the callback keeps its own handle on the shared future and the
        // promise, whichever thread it runs on.
        ASSERT_TRUE(dispatcher.dispatch(c.command, c.args, [=](Answer) {
            if (dispatch_returned.wait_for(std::chrono::seconds(3)) == std::future_status::ready)
                answered->set_value(std::this_thread::get_id());
            else
                answered->set_value(std::thread::id());
        }));
        returned.set_value();
        ASSERT_EQ(answer_thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto thread = answer_thread.get();
        // A default id stands for no thread, so it can mark the failed wait without being mistaken
        // for a real thread. The second check then rules out the calling thread itself.
        EXPECT_NE(thread, std::thread::id()) << "dispatch() waited for the command";
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST_F(DispatcherTest, ADuplicateKeyCountsOnceWithItsLastValue) {
    TempDir dir;
    // The first value names a missing folder and the second an empty one. Taking the first would
    // give an error, so the answer [] shows that the last value counts.
    auto c = call("list_images", R"({"folder":"/no/such","folder":")" + dir.str() + R"("})");
    EXPECT_EQ(c.answer.kind, Answer::Kind::Ok);
    EXPECT_EQ(c.answer.body, "[]");
}

// Events and answers travel one ordered road to the page, so the order in which a
// command hands them over is the order the page sees: every event of a call before
// its answer, a call's events in order, whatever runs beside it.
TEST_F(DispatcherTest, EachCallsEventsComeInOrderAndBeforeItsAnswer) {
    TempDir source, out_a, out_b;
    std::vector<std::string> names;
    // Forty copies that succeed and one missing name make a total of 41, long enough for the two
    // exports to run beside each other.
    for (int i = 0; i < 40; ++i) {
        names.push_back(fmt::format("p{:02}.jpg", i));
        write_file(source / names.back(), "A");
    }
    names.push_back("missing.jpg");
    const auto export_to = [&](const TempDir& out) {
        return nlohmann::json{
            {"sourceFolder", source.str()}, {"outputFolder", out.str()}, {"fileNames", names}}
            .dump();
    };
    std::mutex mutex;
    // Keying by thread separates the two calls without marking their events. It relies on a call
    // sending its events and its answer from one thread that the other call does not use, which
    // the size check of 2 below confirms.
    std::map<std::thread::id, std::vector<std::string>> seen; // a task's events, then its answer
    std::vector<std::string> answers;
    Dispatcher ordered{runtime,
                       [&](std::string_view, std::string payload) {
                           std::lock_guard lock(mutex);
                           seen[std::this_thread::get_id()].push_back(std::move(payload));
                       },
                       keys};
    std::vector<std::future<void>> done;
    // Both exports are started before either is waited for. They read the same source but write to
    // separate folders, so neither can change the other's outcome.
    for (const TempDir* out : {&out_a, &out_b}) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(ordered.dispatch("export_selected", export_to(*out), [&, p](Answer a) {
            std::lock_guard lock(mutex);
            seen[std::this_thread::get_id()].push_back("answer " + a.body);
            p->set_value();
        }));
    }
    for (auto& d : done)
        ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::vector<std::string> expected{R"({"status":"started","total":41})"};
    // The index counts from 1: p00.jpg has index 1, p39.jpg has 40, and the missing file, last in
    // the list, has 41. It fails alone, without ending the export, so the finished event reports
    // 40 and 1.
    for (std::size_t i = 0; i < 40; ++i)
        expected.push_back(fmt::format(
            R"({{"status":"fileDone","fileName":"{}","index":{},"total":41}})", names[i], i + 1));
    expected.push_back(
        R"({"status":"fileFailed","fileName":"missing.jpg","index":41,"total":41,"error":{"code":"sourcePhotoMissing","fileName":"missing.jpg"}})");
    expected.push_back(R"({"status":"finished","succeeded":40,"failed":1})");
    expected.push_back("answer null");
    // A log per call is needed before the comparison means anything; both logs must then match
    // completely, the answer last.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [thread, log] : seen)
        EXPECT_EQ(log, expected);
}

TEST_F(DispatcherTest, ExportWithSiblingsCountsThemApart) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    // Shares the stem "a" with the photo and differs in extension, so it counts as its raw
    // sibling.
    write_file(source / "a.ORF", "R");
    const std::string finished = "watermark://selection-export-progress "
                                 R"({"status":"finished","succeeded":1,"failed":0)";
    // With true, the finished event gains the counts raw 1 and sidecars 0. With false or null the
    // keys are left out altogether, and succeeded stays 1 in all three cases, since siblings are
    // not counted as photos.
    for (const auto& [option, tail] : std::vector<std::pair<nlohmann::json, std::string>>{
             {true, R"(,"raw":1,"sidecars":0})"}, {false, "}"}, {nullptr, "}"}}) {
        // Each round starts with no events and no output folder, so a file exported by the
        // previous round can't affect the next. Clearing here is in step with the dispatcher
        // because the previous call has already been answered.
        events.clear();
        std::filesystem::remove_all(out.path() / "x");
        const auto args = nlohmann::json{
            {"sourceFolder", source.str()},
            {"outputFolder", out / "x"},
            {"fileNames", {"a.jpg"}},
            {"withSiblings",
             option}}.dump();
        EXPECT_EQ(call("export_selected", args).answer.body, "null");
        EXPECT_EQ(events.back(), finished + tail) << option;
    }
}

TEST_F(DispatcherTest, PreviewAnswersItsSizeAndADataUrl) {
    TempDir dir;
    // 4 x 2, the left half transparent: a PNG preview of 2 x 1.
    image::Image photo{4, 2, image::rgba8, image::PixelBuffer(32, 255), {}};
    // Four bytes a pixel and four pixels a row make rows of 16 bytes, 32 in all. Bytes 3 and 7 are
    // the alpha of the first two pixels in the upper row, and 19 and 23 are the same pixels 16
    // bytes further on.
    for (std::size_t i : {3u, 7u, 19u, 23u})
        photo.data[i] = 0;
    const auto png = image::encode_png(photo);
    ASSERT_TRUE(png.has_value());
    write_file(dir / "a.png", std::string(png->begin(), png->end()));
    const auto args = [&](const char* name) {
        // The slash binds tighter than the plus, so the path is joined first and then placed
        // between the two pieces of JSON.
        return R"({"path":")" + dir / name + R"(","preset":)" PRESET R"(,"maxDimension":2})";
    };
    auto answered = call("preview_watermark", args("a.png"));
    ASSERT_EQ(answered.answer.kind, Answer::Kind::Ok) << answered.answer.body;
    // Limiting the longer side to 2 halves 4 x 2 to 2 x 1, with the proportions kept. Only the
    // start of the data URL is compared, which leaves the compressed bytes free to differ.
    EXPECT_TRUE(answered.answer.body.starts_with(
        R"({"width":2,"height":1,"dataUrl":"data:image/png;base64,iVBORw0KGgo)"))
        << answered.answer.body;

    // A netpbm photo decodes but cannot be published: refused as a run refuses it.
    write_file(dir / "a.ppm", std::string("P6 3 2 255\n") + std::string(18, '\xff'));
    auto refused = call("preview_watermark", args("a.ppm"));
    EXPECT_EQ(refused.answer.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.answer.body, R"({"code":"imageEncodeFailed","path":")" + dir / "a.ppm" +
                                       R"(","detail":"unsupported extension: ppm"})");
}

TEST_F(DispatcherTest, ACallWhoseArgumentsFailHasNoEffect) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    // Both folders are valid and the bad value is the second file name, so a command that worked
    // while still reading would already have created the folder or copied a.jpg.
    const auto args = nlohmann::json{
        {"sourceFolder", source.str()},
        {"outputFolder", out / "new"},
        {"fileNames",
         {"a.jpg", 3}}}.dump();
    rejected("export_selected", args);
    EXPECT_FALSE(std::filesystem::exists(out / "new"));
    EXPECT_TRUE(events.empty());
}

// What a command throws becomes that command's failure, and the next call is
// answered as usual.
TEST_F(DispatcherTest, AThrowingCommandAnswersItsOwnFailureAndTheProgramGoesOn) {
    // The two operations throw different types, to show both ways a text is made: the
    // runtime_error is answered with its own message, the bad_alloc with a fixed one.
    struct ThrowingKeyStore : ApiKeyStore {
        tl::expected<std::string, std::string> load() override {
            throw std::runtime_error("keyring gone");
        }
        tl::expected<void, std::string> store(const std::string&) override {
            throw std::bad_alloc();
        }
    } throwing_keys;
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    // This dispatcher's event callback throws too, which is how export_selected is made to fail:
    // it uses no key store, but it does send events.
    Dispatcher faulty{runtime, [](std::string_view, std::string) { throw std::bad_alloc(); },
                      throwing_keys};
    struct Case {
        const char* command;
        std::string args;
        Answer::Kind kind;
        std::string body;
    };
    // The key commands are Rejected with plain text, while export_selected answers an Error in its
    // own JSON form, so the kind follows the command and not the exception. ordered_json keeps
    // code, path and detail in the order written, which the exact comparison needs.
    const Case cases[] = {
        {"load_api_key", "{}", Answer::Kind::Rejected, "keyring gone"},
        {"store_api_key", R"({"apiKey":"k"})", Answer::Kind::Rejected, "not enough memory"},
        {"export_selected",
         nlohmann::json{
             {"sourceFolder", source.str()}, {"outputFolder", out.str()}, {"fileNames", {"a.jpg"}}}
             .dump(),
         Answer::Kind::Error,
         nlohmann::ordered_json{
             {"code", "outputDirUnavailable"}, {"path", out.str()}, {"detail", "not enough memory"}}
             .dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        ASSERT_TRUE(faulty.dispatch(c.command, c.args,
                                    [answered](Answer a) { answered->set_value(std::move(a)); }));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto answer = future.get();
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.body, c.body);
    }
    // The fixture's dispatcher shares the runtime with the faulty one, so an Ok here shows that
    // the exceptions did not disable it.
    EXPECT_EQ(call("load_api_key", "{}").answer.kind, Answer::Kind::Ok);
}

TEST_F(DispatcherTest, ApiKeyCommandsRunAsTasks) {
    EXPECT_EQ(call("load_api_key", "{}").answer.body, R"("")");
    // In the raw literal the backslash belongs to the JSON, so the stored key has a bare quote and
    // two spaces at each end. Loading it must escape the quote again.
    auto stored = call("store_api_key", R"({"apiKey":"  k\"ey  "})");
    EXPECT_EQ(stored.answer.kind, Answer::Kind::Ok);
    EXPECT_EQ(stored.answer.body, "null");
    EXPECT_EQ(keys.key, "  k\"ey  ") << "taken exactly as sent";
    EXPECT_EQ(call("load_api_key", "{}").answer.body, R"("  k\"ey  ")");

    // The call above has been answered, so no command is using the store while the flag changes.
    keys.unavailable = true;
    EXPECT_EQ(rejected("load_api_key", "{}"), "no secret service");
    EXPECT_EQ(rejected("store_api_key", R"({"apiKey":""})"), "no secret service");
}

} // namespace
} // namespace orrisdune

namespace orrisdune {
namespace {

TEST_F(DispatcherTest, HostileArgumentsAreAnsweredNotCrashedOn) {
    // 200000 nested arrays could exhaust the stack if they were parsed, copied or freed by
    // recursion. At the top level they are no object, so the key counts as missing; under "folder"
    // the key is found and its type is refused.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_NE(rejected("list_images", deep).find("missing required key folder"), std::string::npos);
    const std::string deep_value = R"({"folder":)" + deep + "}";
    EXPECT_NE(rejected("list_images", deep_value).find("expected a string"), std::string::npos);
    EXPECT_NE(rejected("list_images", "{\"folder\":\"\xff\xfe\"}").find("missing required key"),
              std::string::npos)
        << "text that is not UTF-8 is not JSON";

    // One mebibyte is far beyond the path length the system accepts, so the listing must turn that
    // failure into an Error answer. As a command name the same text is simply unknown.
    const std::string huge(1 << 20, 'x');
    auto c = call("list_images", nlohmann::json{{"folder", "/" + huge}}.dump());
    EXPECT_EQ(c.answer.kind, Answer::Kind::Error);
    EXPECT_FALSE(call(huge, "{}").taken);

    TempDir source, out;
    // Here the long text is one file name among the arguments, so it fails as that file alone and
    // the export as a whole still answers Ok.
    auto exported = call("export_selected", nlohmann::json{{"sourceFolder", source.str()},
                                                           {"outputFolder", out.str()},
                                                           {"fileNames", {huge}}}
                                                .dump());
    EXPECT_EQ(exported.answer.kind, Answer::Kind::Ok);
    // Event 0 is the start, so the failed file is event 1; at() throws if the event is absent,
    // where plain indexing would read past the end.
    EXPECT_NE(events.at(1).find("sourcePhotoMissing"), std::string::npos);
}

} // namespace
} // namespace orrisdune
