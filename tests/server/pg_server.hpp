#pragma once

// A throw-away PostgreSQL 15 server for the tests: initdb in a temporary folder, listening
// only on a Unix socket in that folder, run as an unprivileged user when the tests run as root
// (PostgreSQL refuses root). Nothing is left on the system once it is gone.

#include <filesystem>
#include <string>
#include <vector>

namespace gallery_test {

class PgServer {
public:
    // Whether PostgreSQL 15's programs are installed; tests skip without them.
    static bool available();

    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // An empty database of that name, and its libpq URI.
    std::string create_database(const std::string& name);
    std::string url(const std::string& database) const;

    // Ends every session of `database` but the caller's, and waits until they are gone.
    void terminate_sessions(const std::string& database);
    void stop();
    void start();
    void restart();

private:
    // Runs a PostgreSQL program as the server's user; throws unless it exits 0.
    void run(const std::vector<std::string>& args);
    // Runs one statement in `database` through psql; its output.
    std::string sql(const std::string& database, const std::string& statement);

    std::filesystem::path dir_;
    int port_ = 0;
};

} // namespace gallery_test
