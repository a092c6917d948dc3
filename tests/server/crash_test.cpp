// kill -9 in the middle of a batch of uploads: after a restart every gallery holds exactly the
// photos whose uploads were answered 2xx (plus, at most, the one each client had in flight,
// whose commit may have beaten the kill), and every file is whole.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "harness.hpp"

namespace {

using namespace gallery_test;
using nlohmann::json;

// The content follows from the name alone, so after the crash the expected bytes are made again
// instead of being kept. The first draw sets the size, from 768 KiB to just under 1280 KiB, and
// the later ones the bytes; changing the order of the draws changes the photos. std::hash gives
// equal values within one run of the program, which is all this needs.
std::string photo_bytes(const std::string& name) {
    std::mt19937 gen(static_cast<unsigned>(std::hash<std::string>{}(name)));
    std::string bytes(768 * 1024 + gen() % (512 * 1024), '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(gen());
    }
    return bytes;
}

// Names differ across rounds, threads and uploads, such as r0-t1-7.jpg, so a listed name points to
// one upload and one content.
std::string fmt_name(int round, std::size_t thread, int i) {
    return fmt::format("r{}-t{}-{}.jpg", round, thread, i);
}

// Each thread fills its own Uploader, and the test reads the sets after joining, so they need no
// lock.
struct Uploader {
    std::string gallery;
    std::string token;
    std::set<std::string> answered;   // 2xx
    std::set<std::string> unanswered; // sent, no reply (the server died)
};

TEST(Crash, KillDuringUploadsLosesNothingAnsweredAndLeavesNoHalfFile) {
    TempDir dir;
    const std::string key = add_account(dir.path(), "studio");
    // The fixed seed repeats the chosen kill moments from run to run; the scheduling around them
    // still varies.
    std::mt19937 timing(20261220);

    // The data folder is kept from round to round, so later restarts also have to bring back the
    // photos of earlier rounds.
    for (int round = 0; round < 3; ++round) {
        auto server = std::make_unique<ServerProcess>(dir.path());
        std::vector<Uploader> uploaders(4);
        for (auto& u : uploaders) {
            auto r = server->client().Post("/galleries", bearer(key),
                                           json{{"name", "batch"}}.dump(), "application/json");
            ASSERT_TRUE(r && r->status == 201);
            const json g = json::parse(r->body);
            u.gallery = g["id"].get<std::string>();
            u.token = g["accessToken"].get<std::string>();
        }

        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < uploaders.size(); ++t) {
            threads.emplace_back([&, t] {
                Uploader& u = uploaders[t];
                auto client = server->client();
                for (int i = 0; i < 200; ++i) {
                    const std::string name = fmt_name(round, t, i);
                    const auto m = multipart("photos", name, photo_bytes(name));
                    auto r = client.Post(("/galleries/" + u.gallery + "/photos").c_str(),
                                         bearer(key), m.body, m.content_type.c_str());
                    // The thread ends at the first missing reply, so each uploader has at most one
                    // name whose fate is open.
                    if (!r) {
                        u.unanswered.insert(name);
                        return;
                    }
                    if (r->status / 100 != 2) {
                        ADD_FAILURE() << "upload answered " << r->status;
                        return;
                    }
                    u.answered.insert(name);
                    ++answered;
                }
            });
        }
        // The kill waits for 6 to 15 answered uploads over all threads, then for up to 20 ms more,
        // so that it falls at different points of the uploads in flight.
        const int wait_for = 6 + static_cast<int>(timing() % 10);
        while (answered < wait_for) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(timing() % 20000));
        server->kill_hard();
        // The threads read server through a reference and write the sets, so they must end before
        // either is touched below.
        for (auto& t : threads) {
            t.join();
        }

        server = std::make_unique<ServerProcess>(dir.path());
        auto client = server->client();
        auto list = client.Get("/galleries", bearer(key));
        ASSERT_TRUE(list && list->status == 200);
        // The account's galleries of earlier rounds are counted too; the total over photos/ below
        // relies on that.
        std::map<std::string, std::int64_t> counts;
        const json galleries = json::parse(list->body)["galleries"];
        for (const auto& g : galleries) {
            counts[g["id"].get<std::string>()] = g["photoCount"].get<std::int64_t>();
        }
        for (const auto& u : uploaders) {
            auto r = client.Get(("/g/" + u.token + "/photos").c_str());
            ASSERT_TRUE(r && r->status == 200);
            const json photos = json::parse(r->body)["photos"];
            EXPECT_EQ(counts[u.gallery], static_cast<std::int64_t>(photos.size()));
            std::set<std::string> listed;
            for (const auto& p : photos) {
                const std::string name = p["fileName"];
                listed.insert(name);
                EXPECT_TRUE(u.answered.count(name) || u.unanswered.count(name))
                    << name << " was never sent";
                auto bytes =
                    client.Get(("/g/" + u.token + "/photos/" + p["id"].get<std::string>()).c_str());
                ASSERT_TRUE(bytes && bytes->status == 200);
                EXPECT_TRUE(bytes->body == photo_bytes(name)) << name << " is not whole";
            }
            // With the check above this bounds the list from both sides: all answered names, and
            // beyond them at most the unanswered one.
            for (const auto& name : u.answered) {
                EXPECT_TRUE(listed.count(name)) << "answered upload " << name << " was lost";
            }
        }
        EXPECT_TRUE(files_below(dir.path() / "tmp").empty()) << "unfinished uploads cleared";
        // Every file left under photos/ belongs to a listed photo.
        std::size_t listed_total = 0;
        for (const auto& [id, n] : counts) {
            listed_total += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(files_below(dir.path() / "photos").size(), listed_total);
    }
}

TEST(Crash, StartUpCheckRemovesDeletedGalleriesSetsStrayFilesAsideKeepsRecordedOnes) {
    TempDir dir;
    const std::string key = add_account(dir.path(), "studio");
    std::string gallery, token;
    {
        // The block ends the server before files are planted, as the check under test runs at
        // start-up.
        ServerProcess server(dir.path());
        auto r = server.client().Post("/galleries", bearer(key), R"({"name":"kept"})",
                                      "application/json");
        ASSERT_TRUE(r && r->status == 201);
        const json g = json::parse(r->body);
        gallery = g["id"].get<std::string>();
        token = g["accessToken"].get<std::string>();
        const auto m = multipart("photos", "keep.jpg", "KEEP");
        ASSERT_EQ(server.client()
                      .Post(("/galleries/" + gallery + "/photos").c_str(), bearer(key), m.body,
                            m.content_type.c_str())
                      ->status,
                  201);
    }
    const auto photos = dir.path() / "photos";
    // The same strays twice: the second set must not overwrite or block on the first.
    for (int round = 0; round < 2; ++round) {
        std::ofstream(photos / gallery / "0123abcd") << "stray photo";
        std::filesystem::create_directories(photos / "feedface");
        std::ofstream(photos / "feedface" / "aa") << "deleted gallery";
        std::ofstream(dir.path() / "tmp" / "half.part") << "half";
        // The strays are in place before the server starts, and the server of the first round has
        // stopped at the end of its scope.
        ServerProcess server(dir.path());
        auto r = server.client().Get(("/g/" + token + "/photos").c_str());
        ASSERT_TRUE(r && r->status == 200);
        const json listed = json::parse(r->body)["photos"];
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["fileName"], "keep.jpg");
        // A photo is stored under its gallery's folder with its id as the file name, so the whole
        // expected tree is this one path.
        EXPECT_EQ(files_below(photos),
                  (std::vector<std::string>{gallery + "/" + listed[0]["id"].get<std::string>()}));
        EXPECT_TRUE(files_below(dir.path() / "tmp").empty());
    }
    // A stray photo of a live gallery may be a restored backup's: kept aside. A folder of a
    // gallery that no longer exists is a deleted one's: its photos go.
    auto orphans = files_below(dir.path() / "orphans");
    // Both rounds planted the same name, 0123abcd, so two files here mean that the second was
    // given a place of its own.
    EXPECT_EQ(orphans.size(), 2u) << "the two stray photos of the live gallery kept aside";
    EXPECT_FALSE(std::filesystem::exists(photos / "feedface"));
}

} // namespace
