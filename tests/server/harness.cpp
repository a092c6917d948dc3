/*
 * Starts the gallery program as a child process and gives the tests its output, its exit status
 * and the HTTP pieces they send to it. A child passes through three helpers: spawn starts it with
 * standard output on a pipe, read_output collects from the pipe under a time limit, and wait_for
 * reaps it. run_cli reads to the end and then reaps, while ServerProcess reads up to the listening
 * line, takes scheme and port from it and keeps the process until it is stopped. A pid_ of -1
 * means that no child is left to signal or reap.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gallery_test {

namespace fs = std::filesystem;

namespace {

// A server that hangs up on an upload it refused must fail the request, not end the test.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value only serves to initialise the constant, which makes the call run before the tests.
    // An ignored signal stays ignored across exec, so the spawned program starts with SIGPIPE
    // ignored too.
    return true;
}();

struct Spawned {
    pid_t pid;
    int out_fd;
};

Spawned spawn(const std::vector<std::string>& args) {
    std::vector<std::string> full{ORRISDUNE_GALLERY_BIN};
    full.insert(full.end(), args.begin(), args.end());
    // The pointers lead into the strings of full, which must not change until the program is
    // started.
    std::vector<char*> argv;
    for (auto& a : full) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    // The flag closes both ends in a child at exec, while the copy on its standard output stays
    // open. Otherwise a child started meanwhile could hold the write end, and the reader would not
    // see the pipe close.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + full[0]);
    }
    return {pid, fds[0]};
}

// Reads until `stop_at_newline` finds a line end or the pipe closes; bounded by `timeout`.
std::string read_output(int fd, bool stop_at_newline, std::chrono::milliseconds timeout) {
    std::string out;
    // One fixed deadline, so output that trickles in does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (stop_at_newline && out.find('\n') != std::string::npos) {
            break;
        }
    }
    return out;
}

int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A process ended by a signal gives 128 plus its number, 137 for SIGKILL; -1 below
            // means that it was not reaped in time.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

CliResult run_cli(const std::vector<std::string>& args) {
    auto child = spawn(args);
    CliResult result;
    // The output is read before the wait, since a child that fills the pipe would block and never
    // exit.
    result.out = read_output(child.out_fd, false, std::chrono::seconds(30));
    ::close(child.out_fd);
    result.status = wait_for(child.pid, std::chrono::seconds(30));
    if (result.status < 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    return result;
}

std::string add_account(const fs::path& data, const std::string& name,
                        const std::vector<std::string>& extra) {
    std::vector<std::string> args{"account", "add", "--data", data.string(), name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_cli(args);
    if (r.status != 0) {
        throw std::runtime_error("account add failed: " + r.out);
    }
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out.substr(out.rfind('\n') + 1);
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orrisdune-gallery-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ServerProcess::ServerProcess(const fs::path& data, std::vector<std::string> extra) {
    // Port 0 lets the system choose a free port, which the listening line then tells.
    std::vector<std::string> args{"serve", "--data", data.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = spawn(args);
    pid_ = child.pid;
    const std::string line = read_output(child.out_fd, true, std::chrono::seconds(20));
    ::close(child.out_fd);
    const std::string prefix = "://127.0.0.1:";
    const auto at = line.find(prefix);
    if ((line.rfind("listening on http://", 0) != 0 &&
         line.rfind("listening on https://", 0) != 0) ||
        at == std::string::npos) {
        // The destructor does not run for an object whose constructor throws, so the child is
        // ended here.
        kill_hard();
        throw std::runtime_error("server did not start: \"" + line + "\"");
    }
    scheme_ = line.substr(13, at - 13);
    port_ = std::stoi(line.substr(at + prefix.size()));
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        stop();
    }
}

httplib::Client ServerProcess::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    c.set_write_timeout(30);
    return c;
}

int ServerProcess::stop(int signal_number) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signal_number);
    int status = wait_for(pid_, std::chrono::seconds(15));
    if (status < 0) {
        kill_hard();
        return -1;
    }
    // Once reaped, the number may go to another process, so it is forgotten.
    pid_ = -1;
    return status;
}

void ServerProcess::kill_hard() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Multipart multipart(const std::string& part, const std::string& file_name,
                    const std::string& bytes) {
    std::string escaped;
    for (char c : file_name) {
        if (c == '\\' || c == '"' || c == '\r' || c == '\n') {
            escaped += '\\';
        }
        escaped += c;
    }
    const std::string boundary = "----orrisdune-test-boundary-5f1c9a";
    Multipart m;
    m.content_type = "multipart/form-data; boundary=" + boundary;
    m.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part +
             "\"; filename=\"" + escaped + "\"\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    return m;
}

httplib::Headers bearer(const std::string& key) {
    return {{"Authorization", "Bearer " + key}};
}

std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            out.push_back(fs::relative(it->path(), dir).string());
        }
    }
    return out;
}

} // namespace gallery_test
