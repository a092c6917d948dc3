// Several instances on one database and one data folder: the store on both engines, and the
// program on PostgreSQL with its health route, its graceful stop and its trusted proxies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "image/jpeg.hpp"
#include "pg_server.hpp"
#include "store.hpp"

namespace {

using namespace gallery_test;
using nlohmann::json;
namespace fs = std::filesystem;

// --- the store, as two instances sharing their records ------------------------------------

enum class Engine { Sqlite, Postgres };

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

class TwoInstances : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres) {
            if (!PgServer::available()) {
                GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/bootstrap installs it)";
            }
            pg = std::make_unique<PgServer>();
            url = pg->create_database("gallery");
        }
        a = open("a");
        b = open("b");
    }

    std::unique_ptr<gallery::Store> open(const std::string& instance) {
        gallery::StoreOptions options;
        options.data_dir = dir.path();
        options.database_url = url;
        options.instance = instance;
        auto store = gallery::Store::open(options);
        if (!store) {
            ADD_FAILURE() << store.error();
            return nullptr;
        }
        return std::move(*store);
    }

    // A gallery of `count` photos made through `store`.
    gallery::GalleryInfo gallery_with_photos(gallery::Store& store, int count,
                                             std::vector<gallery::PhotoInfo>& photos) {
        auto account = store.add_account("studio-" + std::to_string(++accounts), std::nullopt);
        EXPECT_TRUE(account) << account.error();
        auto created = store.create_gallery(account->account.id, "proofs");
        EXPECT_TRUE(created) << created.error();
        std::vector<gallery::UploadedPart> parts;
        for (int i = 0; i < count; ++i) {
            auto file = store.storage().stage();
            EXPECT_TRUE(file) << file.error();
            EXPECT_TRUE(file->write("bytes", 5));
            parts.push_back(gallery::UploadedPart{fmt::format("{}.jpg", i), std::move(*file)});
        }
        auto added = store.add_photos(created->second, parts);
        EXPECT_TRUE(added && *added) << (added ? "gallery gone" : added.error());
        photos = **added;
        return created->second;
    }

    TempDir dir;
    std::unique_ptr<PgServer> pg;
    std::string url; // empty: SQLite in the data folder
    std::unique_ptr<gallery::Store> a, b;
    int accounts = 0;
};

TEST_P(TwoInstances, ConcurrentSelectionsNeverPassTheLimit) {
    ASSERT_TRUE(a && b);
    std::vector<gallery::PhotoInfo> photos;
    const auto g = gallery_with_photos(*a, 24, photos);
    constexpr std::int64_t limit = 5;
    gallery::GalleryChange change;
    change.selection_limit = std::optional<std::int64_t>(limit);
    ASSERT_TRUE(a->change_gallery(g.account_id, g.id, change));

    // Every photo selected at once from 12 threads through two instances: under READ
    // COMMITTED without the gallery's row lock, each would see fewer than five selected.
    std::atomic<int> done{0}, refused{0}, failed{0}, over{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            gallery::Store& store = t % 2 == 0 ? *a : *b;
            for (std::size_t i = static_cast<std::size_t>(t) % 2; i < photos.size(); i += 2) {
                auto r = store.set_selected(g, photos[i].id, true);
                if (!r) {
                    ++failed;
                    continue;
                }
                if (r->selected_count > limit) {
                    ++over;
                }
                if (r->outcome == gallery::ClientWrite::Done) {
                    ++done;
                } else if (r->outcome == gallery::ClientWrite::LimitReached) {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(over, 0);
    auto selected = b->photos(g, true);
    ASSERT_TRUE(selected);
    EXPECT_EQ(static_cast<std::int64_t>(selected->size()), limit);
    auto seen = a->find_gallery(g.account_id, g.id);
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->selected_count, limit);
    // Each thread asked for twelve photos, six threads for the same ones: five selections
    // happened (a photo already selected counts as done again), every other one was refused.
    EXPECT_GE(done, limit);
    EXPECT_EQ(done + refused, 12 * 12);

    // Toggling on and off from both sides ends consistent: the count is what the rows say.
    threads.clear();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            gallery::Store& store = t % 2 == 0 ? *a : *b;
            for (int i = 0; i < 30; ++i) {
                const auto& p = photos[static_cast<std::size_t>(t * 7 + i) % photos.size()];
                auto r = store.set_selected(g, p.id, (i + t) % 3 != 0);
                if (!r) {
                    ++failed;
                } else if (r->selected_count > limit) {
                    ++over;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(over, 0);
    auto rows = a->photos(g, true);
    auto record = b->find_gallery(g.account_id, g.id);
    ASSERT_TRUE(rows && record && *record);
    EXPECT_LE(static_cast<std::int64_t>(rows->size()), limit);
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), (*record)->selected_count);
}

TEST_P(TwoInstances, DerivativeClaimIsTakenOnceAndTakenOverWhenItRunsOut) {
    ASSERT_TRUE(a && b);
    std::vector<gallery::PhotoInfo> photos;
    gallery_with_photos(*a, 40, photos);

    // Both instances claim at once: every photo is claimed, none twice.
    std::vector<gallery::PendingPhoto> by_a, by_b;
    std::atomic<int> failed{0};
    auto claim_all = [&](gallery::Store& store, std::vector<gallery::PendingPhoto>& out) {
        while (true) {
            auto batch = store.claim_derivatives(3, 600);
            if (!batch) {
                ++failed;
                return;
            }
            if (batch->empty()) {
                return;
            }
            out.insert(out.end(), batch->begin(), batch->end());
        }
    };
    std::thread ta([&] { claim_all(*a, by_a); });
    std::thread tb([&] { claim_all(*b, by_b); });
    ta.join();
    tb.join();
    EXPECT_EQ(failed, 0);
    std::set<std::string> ids;
    for (const auto* list : {&by_a, &by_b}) {
        for (const auto& p : *list) {
            EXPECT_TRUE(ids.insert(p.photo_id).second) << p.photo_id << " claimed twice";
        }
    }
    EXPECT_EQ(ids.size(), photos.size());

    // A claim that runs out (its instance died) is taken over; a finished photo is not.
    std::vector<gallery::PhotoInfo> more;
    gallery_with_photos(*a, 2, more);
    auto short_lived = a->claim_derivatives(10, 1);
    ASSERT_TRUE(short_lived);
    ASSERT_EQ(short_lived->size(), 2u);
    auto meanwhile = b->claim_derivatives(10, 600);
    ASSERT_TRUE(meanwhile);
    EXPECT_TRUE(meanwhile->empty()) << "a live claim is nobody else's";
    ASSERT_TRUE(a->finish_derivatives(more[0].id, gallery::DerivedState::Made, 4, 3, "image/jpeg"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto taken_over = b->claim_derivatives(10, 600);
    ASSERT_TRUE(taken_over);
    ASSERT_EQ(taken_over->size(), 1u);
    EXPECT_EQ(taken_over->front().photo_id, more[1].id);
}

// Uploads through one instance while another deletes the gallery: the per-process folder
// locks do not reach across, the gallery's row does. Afterwards nothing of it is left, and
// every upload either landed before the delete or was told the gallery is gone.
TEST_P(TwoInstances, UploadRacingADeleteThroughAnotherInstanceLeavesNothing) {
    ASSERT_TRUE(a && b);
    for (int round = 0; round < 5; ++round) {
        std::vector<gallery::PhotoInfo> first;
        const auto g = gallery_with_photos(*a, 1, first);
        std::atomic<bool> deleted{false};
        std::atomic<int> failed{0}, after_delete{0};
        std::vector<std::thread> uploaders;
        for (int t = 0; t < 4; ++t) {
            uploaders.emplace_back([&] {
                for (int i = 0; i < 15; ++i) {
                    std::vector<gallery::UploadedPart> parts;
                    auto file = a->storage().stage();
                    if (!file || !file->write("bytes", 5)) {
                        ++failed;
                        return;
                    }
                    parts.push_back(gallery::UploadedPart{"p.jpg", std::move(*file)});
                    const bool was_deleted = deleted;
                    auto added = a->add_photos(g, parts);
                    if (!added) {
                        ++failed;
                    } else if (*added && was_deleted) {
                        ++after_delete;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        auto gone = b->delete_gallery(g.account_id, g.id);
        deleted = true;
        for (auto& t : uploaders) {
            t.join();
        }
        ASSERT_TRUE(gone && *gone);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(after_delete, 0) << "an upload begun after the delete was recorded";
        EXPECT_TRUE(files_below(dir.path() / "photos" / g.id).empty()) << "round " << round;
        auto record = a->find_gallery(g.account_id, g.id);
        ASSERT_TRUE(record);
        EXPECT_FALSE(*record);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoInstances, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engine_name);

TEST(DatabaseUrl, PasswordsAreHiddenWhereverTheyAre) {
    struct Case {
        std::string url, shown;
    };
    const Case cases[] = {
        {"postgresql://gallery:pw@db.example/g", "postgresql://gallery:***@db.example/g"},
        {"postgres://u:p%40ss:w@h1:5432,h2/g?sslmode=require",
         "postgres://u:***@h1:5432,h2/g?sslmode=require"},
        {"postgresql:///g?host=/run/pg&password=pw&port=5433",
         "postgresql:///g?host=/run/pg&password=***&port=5433"},
        {"postgresql://u@h/g?password=pw", "postgresql://u@h/g?password=***"},
        {"postgresql://u@h/g?application_name=password=x",
         "postgresql://u@h/g?application_name=password=x"},
        {"postgresql://gallery@h/g", "postgresql://gallery@h/g"},
        {"user:pw@host", "***"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gallery::redact_database_url(c.url), c.shown) << c.url;
    }
}

// --- PostgreSQL: what a pool must survive --------------------------------------------------

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PgServer::available()) {
            GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/bootstrap installs it)";
        }
        pg = std::make_unique<PgServer>();
        url = pg->create_database("gallery");
    }

    std::vector<std::string> options(const std::string& instance) const {
        return {"--database", url, "--instance", instance};
    }

    TempDir dir;
    std::unique_ptr<PgServer> pg;
    std::string url;
};

TEST_F(Postgres, LostConnectionsAreDroppedFromThePool) {
    gallery::StoreOptions options;
    options.data_dir = dir.path();
    options.database_url = url;
    auto store = gallery::Store::open(options);
    ASSERT_TRUE(store) << store.error();
    // Several connections in the pool, all idle.
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE((*store)->add_account("studio-" + std::to_string(i), std::nullopt));
        });
    }
    for (auto& t : threads) {
        t.join();
    }

    // The sessions are ended from outside: no caller gets one of them.
    pg->terminate_sessions("gallery");
    for (int i = 0; i < 8; ++i) {
        auto listed = (*store)->list_accounts();
        ASSERT_TRUE(listed) << "call " << i << ": " << listed.error();
        EXPECT_EQ(listed->size(), 6u);
    }

    // The server restarts: the same.
    pg->restart();
    auto after = (*store)->list_accounts();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->size(), 6u);

    // While it is down, calls fail with the reason and nothing is kept; then it recovers.
    pg->stop();
    auto down = (*store)->list_accounts();
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find("cannot connect to the database"), std::string::npos)
        << down.error();
    pg->start();
    EXPECT_TRUE((*store)->list_accounts());
}

TEST_F(Postgres, InstancesShareRecordsFilesAndCopiesAndSurviveKillAndRestart) {
    const std::string key = add_account(dir.path(), "studio", {"--database", url});
    auto one = std::make_unique<ServerProcess>(dir.path(), options("one"));
    ServerProcess two(dir.path(), options("two"));

    auto c1 = one->client();
    auto created =
        c1.Post("/galleries", bearer(key), json{{"name", "Wedding"}}.dump(), "application/json");
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no reply");
    const json g = json::parse(created->body);
    const std::string id = g["id"], token = g["accessToken"];

    const std::vector<std::uint8_t> pixels(32 * 24 * 3, 200);
    auto jpeg = orrisdune::image::encode_jpeg(pixels.data(), 32, 24);
    ASSERT_TRUE(jpeg);
    const std::string bytes(jpeg->begin(), jpeg->end());
    auto m = multipart("photos", "first.jpg", bytes);
    auto uploaded = c1.Post(("/galleries/" + id + "/photos").c_str(), bearer(key), m.body,
                            m.content_type.c_str());
    ASSERT_TRUE(uploaded && uploaded->status == 201) << (uploaded ? uploaded->body : "no reply");
    const std::string photo = json::parse(uploaded->body)["photos"][0]["id"];
    auto c2 = two.client();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int thumb = 0;
    while (thumb != 200 && std::chrono::steady_clock::now() < deadline) {
        auto r = c2.Get(("/g/" + token + "/photos/" + photo + "/thumb").c_str());
        thumb = r ? r->status : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(thumb, 200) << "the copies are made by one of the instances";

    // Acknowledged through one, it survives that instance's kill -9 and a database restart,
    // and the other serves it, bytes and copies included.
    one->kill_hard();
    pg->restart();
    auto listed = c2.Get("/galleries", bearer(key));
    ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no reply");
    EXPECT_EQ(json::parse(listed->body)["galleries"][0]["photoCount"], 1);
    auto file = c2.Get(("/g/" + token + "/photos/" + photo).c_str());
    ASSERT_TRUE(file && file->status == 200);
    EXPECT_EQ(file->body, bytes);
    auto copy = c2.Get(("/g/" + token + "/photos/" + photo + "/display").c_str());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->status, 200);

    // A restarted instance finds everything and leaves the other's files alone.
    one = std::make_unique<ServerProcess>(dir.path(), options("one"));
    auto again = one->client().Get(("/g/" + token + "/photos/" + photo).c_str());
    ASSERT_TRUE(again && again->status == 200);
    EXPECT_EQ(again->body, bytes);

    // A selection made through one is the photographer's through the other.
    auto selected = one->client().Put(("/g/" + token + "/selection/" + photo).c_str(),
                                      json{{"selected", true}}.dump(), "application/json");
    ASSERT_TRUE(selected && selected->status == 200) << (selected ? selected->body : "no reply");
    auto selections = c2.Get(("/galleries/" + id + "/selections").c_str(), bearer(key));
    ASSERT_TRUE(selections && selections->status == 200);
    EXPECT_EQ(json::parse(selections->body)["photos"][0]["id"], photo);
    EXPECT_TRUE(files_below(dir.path() / "tmp" / "one").empty());
    EXPECT_TRUE(files_below(dir.path() / "tmp" / "two").empty());

    // A password opened through one instance is open through the other: the cookie's key is
    // the database's, not a process's.
    ASSERT_EQ(c2.Patch(("/galleries/" + id).c_str(), bearer(key), json{{"password", "pw"}}.dump(),
                       "application/json")
                  ->status,
              200);
    auto opened = one->client().Post(("/g/" + token + "/unlock").c_str(),
                                     json{{"password", "pw"}}.dump(), "application/json");
    ASSERT_TRUE(opened && opened->status == 204);
    const std::string cookie = opened->get_header_value("Set-Cookie");
    const httplib::Headers with_cookie{{"Cookie", cookie.substr(0, cookie.find(';'))}};
    auto closed = c2.Get(("/g/" + token + "/photos/" + photo).c_str());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 401);
    auto open = c2.Get(("/g/" + token + "/photos/" + photo).c_str(), with_cookie);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 200);
}

// The start-up check on a shared folder: a running instance's work is left alone, a killed
// one's staging goes, and a second instance of the same name is refused.
TEST_F(Postgres, StartUpCheckOfASharedFolderSparesRunningInstances) {
    const std::string key = add_account(dir.path(), "studio", {"--database", url});
    ServerProcess one(dir.path(), options("one"));
    auto created = one.client().Post("/galleries", bearer(key), json{{"name", "g"}}.dump(),
                                     "application/json");
    ASSERT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["id"];
    const auto m = multipart("photos", "kept.jpg", "KEPT");
    ASSERT_EQ(one.client()
                  .Post(("/galleries/" + id + "/photos").c_str(), bearer(key), m.body,
                        m.content_type.c_str())
                  ->status,
              201);

    // What "one" may be in the middle of: a file received, and one placed but not yet recorded.
    std::ofstream(dir.path() / "tmp" / "one" / "upload.part") << "half";
    std::ofstream(dir.path() / "photos" / id / "0123abcd") << "being recorded";
    // What a killed instance left: its staging, its lock file free.
    auto ghost = std::make_unique<ServerProcess>(dir.path(), options("ghost"));
    ghost->kill_hard();
    std::ofstream(dir.path() / "tmp" / "ghost" / "upload.part") << "never finished";

    ServerProcess two(dir.path(), options("two"));
    EXPECT_TRUE(fs::exists(dir.path() / "tmp" / "one" / "upload.part"));
    EXPECT_TRUE(fs::exists(dir.path() / "photos" / id / "0123abcd"));
    EXPECT_FALSE(fs::exists(dir.path() / "tmp" / "ghost"));
    EXPECT_FALSE(fs::exists(dir.path() / "instances" / "ghost.lock"));

    const auto started = std::chrono::steady_clock::now();
    auto twin = run_cli({"serve", "--data", dir.path().string(), "--database", url, "--instance",
                         "one", "--listen", "127.0.0.1:0"});
    EXPECT_NE(twin.status, 0) << twin.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(fs::exists(dir.path() / "tmp" / "one" / "upload.part"));
}

TEST_F(Postgres, HealthSaysWhatFailsAndRequestsMayBeTriedAgain) {
    const std::string key = add_account(dir.path(), "studio", {"--database", url});
    ServerProcess server(dir.path(), options("h"));
    auto health = [&] {
        auto r = server.client().Get("/health");
        return r ? std::pair{r->status, json::parse(r->body)["status"].get<std::string>()}
                 : std::pair{0, std::string()};
    };
    EXPECT_EQ(health(), (std::pair{200, std::string("ok")}));
    pg->stop();
    EXPECT_EQ(health(), (std::pair{503, std::string("database unavailable")}));
    // A request meanwhile is told to come back, not that the service is broken.
    auto listed = server.client().Get("/galleries", bearer(key));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 503) << listed->body;
    EXPECT_EQ(listed->get_header_value("Retry-After"), "5");
    pg->start();
    EXPECT_EQ(health(), (std::pair{200, std::string("ok")}));
    // The instance's staging folder replaced by a file: nothing can be received.
    const fs::path staging = dir.path() / "tmp" / "h";
    fs::remove_all(staging);
    std::ofstream(staging) << "not a folder";
    EXPECT_EQ(health(), (std::pair{503, std::string("data folder not writable")}));
    fs::remove(staging);
    fs::create_directory(staging);
    EXPECT_EQ(health(), (std::pair{200, std::string("ok")}));
}

TEST_F(Postgres, MessagesNeverShowThePassword) {
    const std::string secret = "s3cr3t-pw";
    const std::string bad = "postgresql://gallery:" + secret +
                            "@/nothere?host=" + (dir.path() / "nowhere").string() + "&port=41999";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"account", "list", "--data", dir.path().string(), "--database", bad},
             {"account", "add", "--data", dir.path().string(), "--database", bad, "x"},
             {"serve", "--data", dir.path().string(), "--database", bad},
             {"serve", "--data", dir.path().string(), "--database",
              "mysql://u:" + secret + "@h"}}) {
        auto r = run_cli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    }
}

// --- any engine: what a load balancer relies on -------------------------------------------

// A request whose body is still coming when the stop begins is answered; the stop then ends
// the program with status 0, and no new connection is taken meanwhile.
TEST(Instance, GracefulStopAnswersTheRequestInFlight) {
    TempDir dir;
    const std::string key = add_account(dir.path(), "studio");
    ServerProcess server(dir.path());
    auto created = server.client().Post("/galleries", bearer(key), json{{"name", "g"}}.dump(),
                                        "application/json");
    ASSERT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["id"];

    auto m = multipart("photos", "late.jpg", std::string(200000, 'x'));
    RawConnection upload(server.port());
    ASSERT_TRUE(upload.connected());
    const std::string head = "POST /galleries/" + id +
                             "/photos HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                             "\r\nContent-Type: " + m.content_type +
                             "\r\nContent-Length: " + std::to_string(m.body.size()) + "\r\n\r\n";
    ASSERT_TRUE(upload.send(head + m.body.substr(0, 1000)));
    // A second connection with half a head: a request begun, whose end comes after the stop.
    RawConnection probe(server.port());
    ASSERT_TRUE(probe.send("GET /health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ::kill(server.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawConnection late(server.port());
    EXPECT_FALSE(late.connected() && late.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") &&
                 status_of(late.read_answer(1000)) == 200)
        << "no new connection is served once the stop began";

    ASSERT_TRUE(probe.send("Host: x\r\n\r\n"));
    const std::string health = probe.read_answer();
    EXPECT_EQ(status_of(health), 503) << health;
    EXPECT_EQ(json::parse(body_of(health))["status"], "stopping");

    ASSERT_TRUE(upload.send(m.body.substr(1000)));
    const std::string answer = upload.read_answer();
    EXPECT_EQ(status_of(answer), 201) << answer;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Password attempts are counted per client: behind a trusted proxy that is the address its
// X-Forwarded-For names; from anyone else the header is not believed.
TEST(Instance, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    struct Case {
        std::vector<std::string> options;
        bool clients_apart;
    };
    const Case cases[] = {
        {{}, false},
        {{"--trusted-proxy", "127.0.0.1"}, true},
        {{"--trusted-proxy", "10.1.1.1,::1", "--trusted-proxy", "127.0.0.1"}, true},
        {{"--trusted-proxy", "10.1.1.1"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string key = add_account(dir.path(), "studio");
        ServerProcess server(dir.path(), c.options);
        auto client = server.client();
        auto created =
            client.Post("/galleries", bearer(key), json{{"name", "g"}}.dump(), "application/json");
        ASSERT_TRUE(created && created->status == 201);
        const json g = json::parse(created->body);
        ASSERT_EQ(client
                      .Patch(("/galleries/" + g["id"].get<std::string>()).c_str(), bearer(key),
                             json{{"password", "right"}}.dump(), "application/json")
                      ->status,
                  200);
        const std::string path = "/g/" + g["accessToken"].get<std::string>() + "/unlock";
        auto attempt = [&](const std::string& forwarded, const std::string& password) {
            auto r = client.Post(path.c_str(), {{"X-Forwarded-For", forwarded}},
                                 json{{"password", password}}.dump(), "application/json");
            return r ? r->status : 0;
        };
        for (int i = 0; i < 10; ++i) {
            // What a client sends itself comes first; the proxy appends the address it saw.
            ASSERT_EQ(attempt("198.51.100.7, 203.0.113.5", "wrong"), 403) << i;
        }
        EXPECT_EQ(attempt("203.0.113.5", "right"), 429);
        // A client forging the header's start is still the address the proxy saw.
        EXPECT_EQ(attempt("203.0.113.9, 203.0.113.5", "right"), 429);
        EXPECT_EQ(attempt("203.0.113.6", "right"), c.clients_apart ? 204 : 429)
            << ::testing::PrintToString(c.options);
    }
}

} // namespace
