// The service against clients that do not play by the rules: bodies it must not read, slow and
// crowding connections, deletes racing uploads, odd ranges, loose HTTP, and a disk or database
// it cannot write.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace gallery_test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// googletest builds a new fixture for each test, so each has a fresh data folder with one account.
// No server runs after SetUp: a test starts it itself, with the options, wrapper or folder it
// needs, before create, upload or peak_kib can be used.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override { key = add_account(dir.path(), "studio"); }

    void start(std::vector<std::string> extra = {}) {
        server = std::make_unique<ServerProcess>(dir.path(), std::move(extra));
    }

    json create(const std::string& name = "g") {
        auto r = server->client().Post("/galleries", bearer(key), json{{"name", name}}.dump(),
                                       "application/json");
        if (!r || r->status != 201) {
            throw std::runtime_error("create failed");
        }
        return json::parse(r->body);
    }

    httplib::Result upload(const std::string& gallery, const std::string& bytes,
                           const std::string& name = "a.jpg") {
        const auto m = multipart("photos", name, bytes);
        return server->client().Post(("/galleries/" + gallery + "/photos").c_str(), bearer(key),
                                     m.body, m.content_type.c_str());
    }

    // Peak resident memory of the server, in KiB.
    long peak_kib() const {
        std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The line reads like "VmHWM:   12345 kB": atol starts behind the six characters of
            // the name, skips the blanks and stops at the unit. -1 means that no such line was
            // found.
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }

    // Members are destroyed in reverse order, so the server stops before the folder under it is
    // removed; keep server declared after dir.
    TempDir dir;
    std::string key;
    std::unique_ptr<ServerProcess> server;
};

// Each entry in fields brings its own line end; the last one added here makes the blank line that
// ends the head. Host is always there, so a request without it has to be written by hand.
std::string head(const std::string& request_line, const std::string& fields) {
    return request_line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

TEST_F(Hostile, BodiesAreRefusedBeforeAByteOfThemIsRead) {
    start();
    const std::string gallery = create()["id"];
    struct Case {
        const char* what;
        std::string request; // a head only: the body is never sent
        int status;
        const char* says;
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // The status shows what is judged first. An upload declared at 68719476736 bytes, 64 GiB, gets
    // 413 although it has no key, so its size is refused before the missing key is; a chunked one
    // declares no size and gets 401. The JSON row brings a good key and is still refused at 10
    // MiB.
    const Case cases[] = {
        {"chunked create without a key", head("POST /galleries HTTP/1.1", chunked), 401, "key"},
        {"chunked create with a wrong key",
         head("POST /galleries HTTP/1.1", chunked + "Authorization: Bearer odg_wrong\r\n"), 401,
         "key"},
        {"chunked body to an unknown route", head("POST /nope HTTP/1.1", chunked), 404, ""},
        {"chunked upload without a key",
         head("POST /galleries/" + gallery + "/photos HTTP/1.1", chunked), 401, "key"},
        {"upload expecting 100 without a key",
         head("POST /galleries/" + gallery + "/photos HTTP/1.1",
              "Content-Length: 5000\r\nExpect: 100-continue\r\n"),
         401, "key"},
        {"declared upload over the limit, no key",
         head("POST /galleries/" + gallery + "/photos HTTP/1.1", "Content-Length: 68719476736\r\n"),
         413, "limited"},
        {"declared JSON body over its limit",
         head("POST /galleries HTTP/1.1",
              "Content-Length: 10485760\r\nAuthorization: Bearer " + key + "\r\n"),
         413, "limited"},
        {"negative length", head("POST /galleries HTTP/1.1", "Content-Length: -1\r\n"), 400, ""},
    };
    for (const auto& c : cases) {
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << c.what;
        const std::string answer = conn.read_answer(3000);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
        EXPECT_NE(body_of(answer).find(c.says), std::string::npos) << c.what << ": " << answer;
        // The unread body would otherwise be taken for the start of the next request, so the
        // connection has to end with the refusal.
        EXPECT_EQ(header_of(answer, "Connection"), "close") << c.what;
        EXPECT_TRUE(conn.closed_within(5000)) << c.what << ": the connection stays open";
    }

    // With the key, the client is told to go on, and then the upload is stored.
    const auto m = multipart("photos", "ok.jpg", "12345");
    RawConnection conn(server->port());
    ASSERT_TRUE(
        conn.send(head("POST /galleries/" + gallery + "/photos HTTP/1.1",
                       "Authorization: Bearer " + key + "\r\nContent-Type: " + m.content_type +
                           "\r\nContent-Length: " + std::to_string(m.body.size()) +
                           "\r\nExpect: 100-continue\r\n")));
    // The body is held back until the interim answer is there; the final status comes as a second
    // answer on the same connection.
    EXPECT_EQ(conn.read_answer(3000), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send(m.body));
    EXPECT_EQ(status_of(conn.read_answer(5000)), 201);
}

TEST_F(Hostile, AnEndlessChunkedBodyCostsNoMemory) {
    start();
    const std::string gallery = create()["id"];
    const long before = peak_kib();
    ASSERT_GT(before, 0);
    // 512 MiB offered, with a key, to a JSON route and to an upload route with no form type:
    // each is cut off at its limit, and nothing is kept while it streams.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (const std::string& target :
         std::vector<std::string>{"/galleries", "/galleries/" + gallery + "/photos"}) {
        RawConnection conn(server->port());
        ASSERT_TRUE(
            conn.send(head("POST " + target + " HTTP/1.1",
                           "Authorization: Bearer " + key + "\r\nTransfer-Encoding: chunked\r\n")));
        int sent = 0;
        while (sent < 512 && conn.send(chunk)) {
            ++sent;
        }
        EXPECT_LT(sent, 512) << target << ": the whole body was taken";
        const std::string answer = conn.read_all(3000);
        // An empty answer is accepted because closing a connection with unread data can reset it,
        // and a reset may discard an answer the client had not read yet.
        EXPECT_TRUE(answer.empty() || status_of(answer) == 413 || status_of(answer) == 415)
            << target << ": " << answer.substr(0, 200);
    }
    // The peak never falls, so one reading after both streams covers them; the margin of 32 MiB is
    // small against the 1 GiB that they offer together.
    const long after = peak_kib();
    EXPECT_LT(after - before, 32 * 1024)
        << "peak memory grew from " << before << " KiB to " << after << " KiB";
    // The service is still there.
    EXPECT_EQ(server->client().Get("/galleries", bearer(key))->status, 200);
}

TEST_F(Hostile, SlowClientsDoNotHoldTheServiceAndMeetTheHeadDeadline) {
    // A head is due within 2 s, and 120 slow connections meet 4 threads, 30 for each. A server
    // that gave a thread to each connection would have none left for the requests below.
    start({"--head-timeout", "2", "--threads", "4"});
    const std::string token = create()["accessToken"];

    // More slow connections than threads, from another address, each one byte at a time.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 120; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("G");
    }
    const auto started = Clock::now();
    std::atomic<bool> dribbling{true};
    // A byte to each connection every 200 ms keeps them all active, so a limit on idle time alone
    // would not close them; the limit must cover the whole head.
    std::thread dribbler([&] {
        while (dribbling) {
            for (auto& c : slow) {
                c->send("E");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    auto client = server->client();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        auto r = client.Get(("/g/" + token).c_str());
        const auto took = Clock::now() - t0;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(took, std::chrono::seconds(1)) << "request " << i << " waited";
    }
    // The bytes keep coming, yet the whole head was due within 2 s: every slow connection
    // is closed by then, give or take the scheduler.
    std::size_t closed = 0;
    for (auto& c : slow) {
        // The connections share one deadline, 4.5 s after started, so the time left shrinks from
        // one to the next. At least 1 ms is allowed, so that the last ones are still checked when
        // it has passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            started + std::chrono::milliseconds(4500) - Clock::now());
        closed += c->closed_within(static_cast<int>(std::max<long>(left.count(), 1))) ? 1 : 0;
    }
    dribbling = false;
    dribbler.join();
    EXPECT_EQ(closed, slow.size());
}

TEST_F(Hostile, ConnectionsPerAddressAreBounded) {
    start({"--max-connections-per-address", "4"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.3"));
    }
    // The server counts them once it accepted them: let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The fifth connection sends nothing and is still answered, so the refusal cannot depend on a
    // request.
    RawConnection fifth(server->port(), "127.0.0.3");
    const std::string answer = fifth.read_all(2000);
    EXPECT_EQ(status_of(answer), 429) << answer;
    // Another address is not affected, and a freed place is taken again.
    EXPECT_EQ(server->client().Get("/")->status, 200);
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection again(server->port(), "127.0.0.3");
    ASSERT_TRUE(again.send(head("GET / HTTP/1.1", "")));
    EXPECT_EQ(status_of(again.read_answer()), 200);
}

TEST_F(Hostile, DeleteDuringUploadsAnswers204AndLeavesNoFile) {
    start();
    const std::string photo(64 * 1024, 'p');
    for (int round = 0; round < 12; ++round) {
        const std::string gallery = create()["id"];
        std::atomic<bool> deleted{false};
        std::vector<std::vector<int>> statuses(4);
        std::vector<std::thread> uploaders;
        for (int u = 0; u < 4; ++u) {
            uploaders.emplace_back([&, u] {
                for (int i = 0; i < 40; ++i) {
                    auto r = upload(gallery, photo);
                    statuses[u].push_back(r ? r->status : -1);
                    if (r && r->status == 404) {
                        return;
                    }
                }
            });
        }
        // The delay grows from 20 ms to 130 ms over the 12 rounds, so the delete meets the uploads
        // at different stages.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * round));
        auto del = server->client().Delete(("/galleries/" + gallery).c_str(), bearer(key));
        deleted = true;
        ASSERT_TRUE(del);
        EXPECT_EQ(del->status, 204) << "round " << round << ": " << del->body;
        for (auto& t : uploaders) {
            t.join();
        }
        for (const auto& list : statuses) {
            for (int s : list) {
                // An upload may win or lose against the delete, but it must get an answer: a
                // dropped connection was noted as -1 and fails here.
                EXPECT_TRUE(s == 201 || s == 404) << "round " << round << ": upload got " << s;
            }
        }
        // The uploads have ended by now, so one that finished after the delete and made the folder
        // anew would show.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "photos" / gallery))
            << "round " << round << ": files stayed";
        EXPECT_EQ(upload(gallery, "late")->status, 404);
    }
    EXPECT_TRUE(files_below(dir.path() / "photos").empty());
    EXPECT_TRUE(files_below(dir.path() / "tmp").empty());
}

TEST_F(Hostile, RangesAreServedWithinThePhoto) {
    start();
    const json g = create();
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    auto up = upload(g["id"], bytes);
    ASSERT_TRUE(up && up->status == 201);
    const std::string photo = json::parse(up->body)["photos"][0]["id"];
    const std::string path = "/g/" + g["accessToken"].get<std::string>() + "/photos/" + photo;
    struct Case {
        const char* range;
        int status;
        std::string content_range;
        std::string body;
    };
    // The photo has bytes 0 to 999. A suffix range counts from the end, so -10 means 990-999; an
    // end past the photo is cut back, so 995-5000 gives the five bytes 995-999. A start of 1000 is
    // one past the last byte and gets 416 with the true size, as does a suffix of no bytes. A
    // request for more than one range gets the whole photo with 200.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/1000", bytes.substr(0, 10)},
        {"bytes=-10", 206, "bytes 990-999/1000", bytes.substr(990)},
        {"bytes=995-5000", 206, "bytes 995-999/1000", bytes.substr(995)},
        {"bytes=999999999-", 416, "bytes */1000", ""},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=-0", 416, "bytes */1000", ""},
        {"bytes=0-,0-", 200, "", bytes},
        {"bytes=0-1,5-6", 200, "", bytes},
    };
    for (const auto& c : cases) {
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.send(
            head("GET " + path + " HTTP/1.1", std::string("Range: ") + c.range + "\r\n")));
        const std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), c.status) << c.range;
        EXPECT_EQ(header_of(answer, "Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(body_of(answer), c.body) << c.range;
        EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(c.body.size())) << c.range;
    }
}

TEST_F(Hostile, HttpIsStrictAndPipelinedRequestsAreAnsweredInOrder) {
    start();
    const std::string token = create("pipe")["accessToken"];
    {
        // Three requests in one write: three answers, in order, on the same connection.
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.send(head("GET /g/" + token + "/photos HTTP/1.1", "") +
                              head("GET /favicon.ico HTTP/1.1", "") +
                              head("HEAD /g/" + token + "/photos HTTP/1.1", "")));
        const std::string first = conn.read_answer();
        EXPECT_EQ(status_of(first), 200);
        EXPECT_NE(body_of(first).find("\"pipe\""), std::string::npos);
        EXPECT_EQ(status_of(conn.read_answer()), 204);
        // HEAD: the length of the GET, no body (read_answer would wait for it otherwise).
        ASSERT_TRUE(conn.send(head("GET /favicon.ico HTTP/1.1", "")));
        const std::string rest = conn.read_all(1000);
        EXPECT_EQ(status_of(rest), 200);
        EXPECT_EQ(header_of(rest, "Content-Length"), header_of(first, "Content-Length"));
        // The GET sent after the HEAD marks where its answer ends: the next status line must
        // follow directly on the blank line, so a body sent by mistake would stand between them.
        EXPECT_NE(rest.find("\r\n\r\nHTTP/1.1 204"), std::string::npos) << rest;
    }
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // The length 10 is needed because a string made from the literal alone would end at the NUL;
    // it counts the NUL and the line end. The two lengths differ, 2 and 20, which leaves the end
    // of the body open. The absolute form is the one row that must succeed.
    const Case cases[] = {
        {"two lengths",
         head("PUT /g/" + token + "/selection/ab HTTP/1.1",
              "Content-Length: 2\r\nContent-Length: 20\r\n"),
         400},
        {"NUL in a field", head("GET / HTTP/1.1", std::string("X-A: a\0b\r\n", 10)), 400},
        {"folded field", head("GET / HTTP/1.1", "X-A: a\r\n b\r\n"), 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"garbage", "\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n", 400},
        {"absolute form",
         "GET http://127.0.0.1/g/" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"head too large", head("GET / HTTP/1.1", "X-A: " + std::string(20000, 'a') + "\r\n"), 431},
    };
    for (const auto& c : cases) {
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << c.what;
        const std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
        if (c.status >= 400) {
            EXPECT_EQ(header_of(answer, "Connection"), "close") << c.what;
        }
    }
}

TEST_F(Hostile, LimitsOnPartsNamesAndStorageAreClearRefusals) {
    start({"--quota-mib", "1"});
    const std::string gallery = create()["id"];
    {
        // 501 one-byte photos in one request.
        std::string body;
        // 501 is one more than allowed, and the body stays far below the 1 MiB quota, so the
        // number of parts is what the refusal has to be about.
        for (int i = 0; i < 501; ++i) {
            body += "--b\r\nContent-Disposition: form-data; name=\"photos\"; filename=\"" +
                    std::to_string(i) + ".jpg\"\r\n\r\nx\r\n";
        }
        body += "--b--\r\n";
        auto r = server->client().Post(("/galleries/" + gallery + "/photos").c_str(), bearer(key),
                                       body, "multipart/form-data; boundary=b");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413) << r->body;
        EXPECT_NE(r->body.find("at most 500"), std::string::npos) << r->body;
    }
    struct Case {
        const char* what;
        // A function, not a result, so that the requests are sent in the loop, in table order; the
        // two quota rows depend on it.
        std::function<httplib::Result()> send;
        int status;
        const char* says;
    };
    // The quota is 1048576 bytes: 700 << 10 is 716800 and fits once, but twice is 1433600. The 900
    // KB name, 921600 bytes, must be refused for its length with the same message as the one of
    // 501 bytes.
    const Case cases[] = {
        {"a 900 KB name",
         [&] {
             return server->client().Post("/galleries", bearer(key),
                                          json{{"name", std::string(900 << 10, 'n')}}.dump(),
                                          "application/json");
         },
         400, "500 bytes"},
        {"a 501-byte name",
         [&] {
             return server->client().Post("/galleries", bearer(key),
                                          json{{"name", std::string(501, 'n')}}.dump(),
                                          "application/json");
         },
         400, "500 bytes"},
        {"a 300-byte file name", [&] { return upload(gallery, "x", std::string(300, 'f')); }, 400,
         "255 bytes"},
        {"the first 700 KB within the quota",
         [&] { return upload(gallery, std::string(700 << 10, 'q')); }, 201, ""},
        {"the next 700 KB past it", [&] { return upload(gallery, std::string(700 << 10, 'q')); },
         413, "quota"},
    };
    for (const auto& c : cases) {
        auto r = c.send();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body.substr(0, 200);
        EXPECT_NE(r->body.find(c.says), std::string::npos) << c.what << ": " << r->body;
    }
    EXPECT_EQ(files_below(dir.path() / "photos").size(), 1u) << "only the upload within quota";
    EXPECT_TRUE(files_below(dir.path() / "tmp").empty());
}

TEST_F(Hostile, RunningOutOfDescriptorsIs503) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks (UBSan's vptr check probes memory through a pipe) need free
    // descriptors, so a sanitized server cannot run out of them and go on.
    GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
    // Few descriptors: the connections that cannot get one are told so, not dropped.
    server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{},
                                             std::vector<std::string>{"prlimit", "--nofile=64"});
    // The connections are held so that their descriptors stay in use; 80 tries are more than the
    // 64 descriptors the server may have, so the limit is reached before the loop ends.
    std::vector<std::unique_ptr<RawConnection>> held;
    int refused = 0;
    for (int i = 0; i < 80 && refused == 0; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.4"));
        const std::string answer = held.back()->read_all(100);
        if (!answer.empty()) {
            EXPECT_EQ(status_of(answer), 503) << answer;
            refused += 1;
        }
    }
    EXPECT_EQ(refused, 1);
    held.clear();
    // Once they are given back, the service answers again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server->client().Get("/galleries", bearer(key))->status, 200);
}

// Runs the rest of the command line in a mount namespace of its own, after `setup` (shell);
// with `merge_stderr` its messages come on standard output.
std::vector<std::string> in_namespace(const std::string& setup, bool merge_stderr = false) {
    // sh -c takes the words after its script as $0 and $@, so the program and its arguments arrive
    // unchanged by the shell. exec puts the program in the shell's place, so signals sent to the
    // process reach it and its exit status comes back. With && it is not started when the setup
    // fails.
    return {"unshare", "-m", "sh", "-c",
            setup + " && exec \"$0\" \"$@\"" + (merge_stderr ? " 2>&1" : "")};
}

bool namespaces_available() {
    // The probe makes a real mount, since either step, the namespace or the mount, can be
    // forbidden; the mount ends with its namespace.
    return std::system("unshare -m sh -c 'mount -t tmpfs none /mnt' >/dev/null 2>&1") == 0;
}

TEST_F(Hostile, AFullDiskIsAnswered507) {
    if (!namespaces_available()) {
        GTEST_SKIP() << "needs a mount namespace (unshare -m) to make a small disk";
    }
    // The data folder copied onto a 2 MiB file system that only the server sees.
    TempDir small;
    // The copy brings the account from SetUp onto the small disk, so the key works there. The
    // upload limit of 8 MiB is above the 3 MiB photo sent below, so that the full disk and not the
    // limit refuses it.
    server = std::make_unique<ServerProcess>(
        small.path(), std::vector<std::string>{"--max-upload-mib", "8"},
        in_namespace("mount -t tmpfs -o size=2m none '" + small.path().string() + "' && cp -a '" +
                     dir.path().string() + "/.' '" + small.path().string() + "/'"));
    const std::string gallery = create()["id"];
    auto r = upload(gallery, std::string(3 << 20, 'f'));
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 507) << r->body;
    EXPECT_NE(r->body.find("disk is full"), std::string::npos) << r->body;
    // What fits still goes in.
    EXPECT_EQ(upload(gallery, "small")->status, 201);
}

TEST_F(Hostile, ADeleteWhoseCopiesCannotBeRemovedStillAnswers204) {
    if (!namespaces_available()) {
        GTEST_SKIP() << "needs a mount namespace (unshare -m) to hold a folder in place";
    }
    start();
    const std::string gallery = create()["id"];
    ASSERT_EQ(upload(gallery, "not a picture")->status, 201);
    // The old server must end before the new one starts; the assignment below would build the new
    // one first and stop the old one after it.
    server.reset();
    // A file system mounted inside the gallery's copies folder, which no removal can take.
    const auto stuck = dir.path() / "derived" / gallery / "stuck";
    std::filesystem::create_directories(stuck);
    // The mount exists in the server's namespace alone. There the folder is busy and cannot be
    // removed, while for the test it is plain, so TempDir can clear it at the end.
    server = std::make_unique<ServerProcess>(
        dir.path(), std::vector<std::string>{},
        in_namespace("mount -t tmpfs none '" + stuck.string() + "'"));
    auto del = server->client().Delete(("/galleries/" + gallery).c_str(), bearer(key));
    ASSERT_TRUE(del);
    // The gallery is gone, with its photos; the folder left is the start-up check's to remove.
    EXPECT_EQ(del->status, 204) << del->body;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "photos" / gallery));
    auto list = server->client().Get("/galleries", bearer(key));
    ASSERT_TRUE(list && list->status == 200);
    EXPECT_TRUE(json::parse(list->body)["galleries"].empty()) << list->body;
    EXPECT_EQ(upload(gallery, "late")->status, 404);
}

TEST_F(Hostile, ServeRefusesAReadOnlyDataFolderOrDatabaseNamingIt) {
    if (!namespaces_available()) {
        GTEST_SKIP() << "needs a mount namespace (unshare -m) to make a read-only file";
    }
    const std::string data = dir.path().string();
    struct Case {
        const char* what;
        std::string made_read_only;
        std::string named;
    };
    const Case cases[] = {
        {"database", data + "/gallery.db", data + "/gallery.db"},
        {"data folder", data, data},
        {"photo folder", data + "/photos", data + "/photos"},
    };
    for (const auto& c : cases) {
        const std::string ro = "'" + c.made_read_only + "'";
        // The path is first mounted onto itself, because a mount can then be made read-only for
        // this one path and inside this namespace; the data folder stays writable for the test.
        auto r = run_cli(
            {"serve", "--data", data, "--listen", "127.0.0.1:0"},
            in_namespace("mount --bind " + ro + " " + ro + " && mount -o remount,bind,ro " + ro,
                         true));
        EXPECT_NE(r.status, 0) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("listening"), std::string::npos) << c.what;
        // A failed mount would also give a nonzero status, so the message has to be there. The "
        // is" behind the path keeps the data folder from matching as the start of a longer path.
        EXPECT_NE(r.out.find(c.named + " is"), std::string::npos) << c.what << ": " << r.out;
    }
}

TEST_F(Hostile, SqliteFilesTakeTheDatabasesModeAndJsonIsNotSniffed) {
    ::chmod((dir.path() / "gallery.db").c_str(), 0660);
    // The mode is set before the server opens the database, since SQLite gives the -wal and -shm
    // files the mode the main file has when it makes them.
    start();
    // The write makes sure that both side files exist; they are checked while the server runs,
    // since SQLite removes them when the last connection closes.
    create();
    for (const char* file : {"gallery.db", "gallery.db-wal", "gallery.db-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << file;
    }
    // Every JSON answer, errors included, says what it is; no HSTS on plain HTTP.
    auto client = server->client();
    const std::pair<const char*, httplib::Headers> requests[] = {
        {"/galleries", bearer(key)},
        {"/galleries", {}},
        {"/nope", {}},
        {"/g/nothing/photos", {}},
    };
    for (const auto& [path, headers] : requests) {
        auto r = client.Get(path, headers);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << r->status;
        EXPECT_FALSE(r->has_header("Strict-Transport-Security"));
    }
}

} // namespace
