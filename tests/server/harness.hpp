#pragma once

// Runs the real orrisdune-gallery program for the tests: its command line, and `serve` on a
// free loopback port.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

namespace gallery_test {

struct CliResult {
    int status = -1;
    std::string out;
};

// Runs the program to its end with these arguments; stderr goes to the test's output.
CliResult run_cli(const std::vector<std::string>& args);

// The API key printed on the last line of `account add`.
std::string add_account(const std::filesystem::path& data, const std::string& name,
                        const std::vector<std::string>& extra = {});

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ServerProcess {
public:
    explicit ServerProcess(const std::filesystem::path& data, std::vector<std::string> extra = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    // "http" or "https", as the listening line says.
    const std::string& scheme() const { return scheme_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;

    // Sends `signal_number` (SIGTERM unless told) and waits: the exit status, or -1 when the
    // program had to be killed.
    int stop(int signal_number = 15);
    void kill_hard();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string scheme_;
};

// A multipart/form-data body with one part, the file name escaped the way the desktop client
// escapes it (backslash, double quote, CR and LF each preceded by a backslash).
struct Multipart {
    std::string content_type;
    std::string body;
};
Multipart multipart(const std::string& part, const std::string& file_name,
                    const std::string& bytes);

httplib::Headers bearer(const std::string& key);

// Every regular file below `dir`, relative to it.
std::vector<std::string> files_below(const std::filesystem::path& dir);

} // namespace gallery_test
