#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

namespace gallery {

// Storage and file operations fail with a one-line description; the HTTP layer turns it into a
// 500 and the command line into an exit status.
template <class T> using Outcome = tl::expected<T, std::string>;

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// A prepared statement in use: binds by position (1-based), steps, reads columns, and resets
// itself when it goes out of scope so the cached statement can be used again.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt)
        : db_(db)
        , stmt_(stmt) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    Query& bind(int index, std::string_view text);
    Query& bind(int index, std::int64_t value);
    Query& bind_blob(int index, const void* data, std::size_t size);
    Query& bind_null(int index);

    // true while a row is available; an error ends the iteration and is kept for ok().
    bool step();
    // Runs a statement that returns no row (or whose rows are ignored).
    Outcome<void> run();
    Outcome<void> ok() const;

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int last_ = SQLITE_OK;
};

// One SQLite connection with its statements cached by their SQL text.
class Database {
public:
    static Outcome<std::unique_ptr<Database>> open(const std::string& path);

    Query query(const char* sql);
    Outcome<void> exec(const char* sql);
    std::string last_error() const;
    std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
    sqlite3* handle() const { return db_.get(); }

private:
    explicit Database(sqlite3* db)
        : db_(db) {}
    std::unique_ptr<sqlite3, SqliteCloser> db_;
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtFinalizer>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db)
        : db_(db) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Outcome<void> begin();
    Outcome<void> commit();

private:
    Database& db_;
    bool open_ = false;
};

} // namespace gallery
