// The command line: accounts, keys, and the options of serve.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "cli.hpp"
#include "harness.hpp"

namespace {

using namespace gallery_test;

// The steps share one data folder and build on each other: the list and the refused duplicate need
// the accounts added before them.
TEST(CommandLine, AccountAddPrintsAFreshKeyOnceAndStoresOnlyItsDigest) {
    TempDir dir;
    const auto first = run_cli({"account", "add", "--data", dir.path().string(), "Studio Lumière"});
    ASSERT_EQ(first.status, 0) << first.out;
    std::string out = first.out;
    ASSERT_EQ(out.back(), '\n');
    out.pop_back();
    // The key is taken as the text after the last remaining line end. With a single line rfind
    // gives npos, and npos + 1 wraps to 0, so the whole output is the key.
    const std::string key = out.substr(out.rfind('\n') + 1);
    // 128 bits take 22 base64 characters (22 × 6 = 132), so 26 leaves four to spare.
    EXPECT_GE(key.size(), 26u) << "at least 128 bits of base64";
    EXPECT_EQ(key.find(' '), std::string::npos);

    // Options may come before the name; every key differs.
    const std::string second = add_account(dir.path(), "second", {"--monthly-limit", "5"});
    EXPECT_NE(second, key);
    const auto third =
        run_cli({"account", "add", "--monthly-limit=1", "third", "--data", dir.path().string()});
    EXPECT_EQ(third.status, 0) << third.out;

    const auto list = run_cli({"account", "list", "--data", dir.path().string()});
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("Studio Lumière"), std::string::npos);
    EXPECT_NE(list.out.find("second"), std::string::npos);
    EXPECT_EQ(list.out.find(key), std::string::npos);

    // The database holds neither key in any form a grep would find.
    std::ifstream db(dir.path() / "gallery.db", std::ios::binary);
    // The file is read whole, and find goes by length, so the NUL bytes of a binary file do not
    // end the search early.
    const std::string bytes((std::istreambuf_iterator<char>(db)), {});
    EXPECT_EQ(bytes.find(key), std::string::npos);
    EXPECT_EQ(bytes.find(second), std::string::npos);

    // Listing must fail on a folder that does not exist and must not create it, or a mistyped path
    // would look like a service without accounts.
    const auto missing = run_cli({"account", "list", "--data", (dir.path() / "nope").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));

    // A second account with the same name is refused and nothing is printed as a key.
    const auto dup = run_cli({"account", "add", "--data", dir.path().string(), "second"});
    EXPECT_NE(dup.status, 0);
    EXPECT_EQ(dup.out, "");
}

TEST(CommandLine, ParsesOptionsInAnyOrderAndRefusesMistakes) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{"serve", "--data", "d"}, true},
        {{"serve", "--listen", "0.0.0.0:9000", "--data", "d", "--public-url", "https://x/"}, true},
        {{"serve", "--data=d", "--listen=[::1]:0"}, true},
        {{"serve"}, false},
        {{"serve", "--data"}, false},
        {{"serve", "--data", "d", "--listen", "nohost"}, false},
        {{"serve", "--data", "d", "--listen", "h:70000"}, false},
        {{"serve", "--data", "d", "--tls-cert", "c"}, false},
        {{"serve", "--data", "d", "--bogus", "1"}, false},
        {{"serve", "--data", "d", "extra"}, false},
        {{"account", "add", "--data", "d"}, false},
        {{"account", "add", "--data", "d", "n", "m"}, false},
        {{"account", "add", "--data", "d", "n", "--monthly-limit", "-1"}, false},
        {{"account", "add", "--data", "d", "n", "--monthly-limit", "3x"}, false},
        {{"account", "list", "--data", "d"}, true},
        {{"account", "remove"}, false},
        {{"launch"}, false},
        {{"serve", "--data", "d", "--database", "postgresql:///g", "--instance", "web-1.a_b"},
         true},
        {{"serve", "--data", "d", "--instance", "../up"}, false},
        {{"serve", "--data", "d", "--instance", ""}, false},
        {{"serve", "--data", "d", "--trusted-proxy", "10.0.0.1,::1", "--trusted-proxy", "::1"},
         true},
        {{"serve", "--data", "d", "--trusted-proxy", "proxy.example"}, false},
        {{"serve", "--data", "d", "--trusted-proxy", "10.0.0.1,"}, false},
        {{"account", "add", "--data", "d", "n", "--database", "postgres://h/g"}, true},
        {{"account", "list", "--data", "d", "--database", "postgres://h/g"}, true},
    };
    for (const auto& c : cases) {
        auto r = gallery::parse_command_line(c.args);
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        EXPECT_EQ(r.has_value(), c.ok) << joined << (r ? "" : r.error());
    }
    auto serve = gallery::parse_command_line({"serve", "--public-url", "https://proof.example///",
                                              "--listen", "[::1]:8080", "--data", "d"});
    ASSERT_TRUE(serve);
    const auto& s = std::get<gallery::ServeCommand>(*serve);
    // The brackets only keep the address apart from the port: "[::1]:8080" gives host "::1" and
    // port 8080. All three slashes at the end of the public URL are dropped.
    EXPECT_EQ(s.host, "::1");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.public_url, "https://proof.example");
    EXPECT_EQ(s.data, "d");
    EXPECT_TRUE(s.database.empty());
    EXPECT_TRUE(s.trusted_proxies.empty());

    // A repeated option adds to the list instead of replacing it: the first use gives two
    // addresses, split at the comma, the second one more, and the order given is kept.
    auto scaled =
        gallery::parse_command_line({"serve", "--data", "d", "--trusted-proxy", "10.0.0.1,10.0.0.2",
                                     "--database=postgres://h/g", "--trusted-proxy=fd00::1"});
    ASSERT_TRUE(scaled);
    const auto& t = std::get<gallery::ServeCommand>(*scaled);
    EXPECT_EQ(t.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
    EXPECT_EQ(t.database, "postgres://h/g");
}

TEST(CommandLine, ServeStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        ServerProcess a(dir.path());
        ServerProcess b(dir.path()); // a second one on the same data folder gets its own port
        EXPECT_NE(a.port(), b.port());
        auto r = a.client().Get("/");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // stop gives 128 plus the signal number for a process the signal killed, 143 for SIGTERM
        // and 130 for SIGINT, so 0 shows that the server caught it and ended by itself.
        EXPECT_EQ(a.stop(sig), 0);
        EXPECT_EQ(b.stop(sig), 0);
    }
}

TEST(CommandLine, SignalRightAfterTheListeningLineStillStops) {
    TempDir dir;
    // The constructor returns as soon as the listening line is read, so the signal follows at
    // once. Whether it lands in a bad moment is chance, hence ten tries.
    for (int i = 0; i < 10; ++i) {
        ServerProcess server(dir.path());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(CommandLine, ServesHttpsWithTheGivenCertificate) {
    TempDir dir;
    const auto cert = (dir.path() / "cert.pem").string();
    const auto key = (dir.path() / "key.pem").string();
    // The certificate signs itself, so the same file serves the client as its authority, and it
    // names the IP address because the client connects by address and checks it.
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl is needed to make a certificate";
    // This folder does not exist yet, so account add has to create it.
    const std::string api_key = add_account(dir.path() / "data", "tls");

    ServerProcess server(dir.path() / "data", {"--tls-cert", cert, "--tls-key", key});
    EXPECT_EQ(server.scheme(), "https");
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    auto r = client.Get("/galleries", bearer(api_key));
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"galleries":[]})");
    // Browsers that reached it over TLS are told to keep to it.
    EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");

    // Plain HTTP on the TLS port gets no answer from the API.
    auto plain = server.client().Get("/galleries", bearer(api_key));
    // A broken connection and an answer other than 200 are both accepted.
    EXPECT_TRUE(!plain || plain->status != 200);

    // A key file that does not belong to the certificate stops the start with a message.
    const auto other = (dir.path() / "other.pem").string();
    ASSERT_EQ(std::system(("openssl genrsa -out '" + other + "' 2048 2>/dev/null").c_str()), 0);
    // Were the server to start after all, run_cli would wait out its time limits, kill it and give
    // -1; the empty output shows that no listening line was printed.
    const auto refused = run_cli({"serve", "--data", (dir.path() / "data").string(), "--listen",
                                  "127.0.0.1:0", "--tls-cert", cert, "--tls-key", other});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

} // namespace
