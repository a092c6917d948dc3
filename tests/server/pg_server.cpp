#include "pg_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace gallery_test {

namespace fs = std::filesystem;

namespace {

const fs::path bin = "/usr/lib/postgresql/15/bin";
constexpr const char* unprivileged = "nobody";

// Runs `args` with stdout and stderr into `output`; the exit status.
int spawn_and_wait(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> full = args;
    std::vector<char*> argv;
    for (auto& a : full) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

bool PgServer::available() {
    std::error_code ec;
    return fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec) &&
           fs::exists(bin / "psql", ec);
}

PgServer::PgServer() {
    std::string pattern = (fs::temp_directory_path() / "orrisdune-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(unprivileged);
        if (user == nullptr || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            throw std::runtime_error("cannot hand the PostgreSQL folder to the user nobody");
        }
    }
    // The socket's name holds the port; it lives in this folder, so any port of the range
    // kept for these tests is free.
    port_ = 41000 + static_cast<int>(::getpid() % 1000);
    run({(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust", "-U", "gallery",
         "-E", "UTF8", "--no-sync"});
    start();
}

PgServer::~PgServer() {
    try {
        stop();
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void PgServer::run(const std::vector<std::string>& args) {
    std::vector<std::string> full;
    if (::geteuid() == 0) {
        full = {"runuser", "-u", unprivileged, "--"};
    }
    full.insert(full.end(), args.begin(), args.end());
    const fs::path output = dir_ / "command.log";
    if (spawn_and_wait(full, output) != 0) {
        throw std::runtime_error(args.front() + " failed: " + read_text(output) +
                                 read_text(dir_ / "server.log"));
    }
}

void PgServer::start() {
    run({(bin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
         (dir_ / "server.log").string(), "-w", "-t", "60", "-o",
         "-k " + dir_.string() + " -p " + std::to_string(port_) + " -c listen_addresses=''",
         "start"});
}

void PgServer::stop() {
    if (fs::exists(dir_ / "data" / "postmaster.pid")) {
        run({(bin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "fast", "-w",
             "stop"});
    }
}

void PgServer::restart() {
    stop();
    start();
}

std::string PgServer::sql(const std::string& database, const std::string& statement) {
    run({(bin / "psql").string(), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h",
         dir_.string(), "-p", std::to_string(port_), "-U", "gallery", "-d", database, "-c",
         statement});
    return read_text(dir_ / "command.log");
}

std::string PgServer::create_database(const std::string& name) {
    sql("postgres", "CREATE DATABASE " + name);
    return url(name);
}

std::string PgServer::url(const std::string& database) const {
    return "postgresql://gallery@/" + database + "?host=" + dir_.string() +
           "&port=" + std::to_string(port_);
}

void PgServer::terminate_sessions(const std::string& database) {
    sql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        database + "' AND pid <> pg_backend_pid()");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string left =
            sql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                "' AND pid <> pg_backend_pid()");
        if (left.rfind("0", 0) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("sessions of " + database + " did not end");
}

} // namespace gallery_test
