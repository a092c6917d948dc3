// The embedded engine: one SQLite file in the data folder, in WAL mode.
#include <sqlite3.h>

#include <unordered_map>

#include <fmt/format.h>

#include "db.hpp"

namespace gallery {

namespace {

// Extended codes keep the primary code in their low byte, so the mask folds the variants together:
// 778 (SQLITE_IOERR_WRITE) & 0xff is 10, SQLITE_IOERR. I/O and open failures are judged by the
// errno SQLite kept, which needs a connection, so a null db notes nothing. Other codes, constraint
// violations for instance, are not noted.
void note_sqlite_fault(sqlite3* db, int code) {
    switch (code & 0xff) {
    case SQLITE_FULL:
        note_fault(Fault::DiskFull);
        break;
    case SQLITE_READONLY:
        note_fault(Fault::ReadOnly);
        break;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (db != nullptr) {
            note_os_fault(sqlite3_system_errno(db));
        }
        break;
    default:
        break;
    }
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class SqliteStatement final : public Statement {
public:
    // Takes ownership of stmt, which must have been prepared on db; db is only borrowed and has to
    // outlive this object.
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt)
        : db_(db)
        , stmt_(stmt) {}

    void bind_text(int index, std::string_view text) override {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may
        // go before step(). Parameter indexes count from 1, the column indexes of the readers
        // below from 0.
        sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
    void bind_integer(int index, std::int64_t value) override {
        sqlite3_bind_int64(stmt_.get(), index, value);
    }
    void bind_blob(int index, const void* data, std::size_t size) override {
        sqlite3_bind_blob64(stmt_.get(), index, data, size, SQLITE_TRANSIENT);
    }
    void bind_null(int index) override { sqlite3_bind_null(stmt_.get(), index); }

    Step step() override {
        last_ = sqlite3_step(stmt_.get());
        if (last_ == SQLITE_ROW) {
            return Step::Row;
        }
        return last_ == SQLITE_DONE ? Step::Done : Step::Error;
    }
    std::string text(int column) const override {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
        if (p == nullptr) {
            return {};
        }
        // The length is asked for after the text: sqlite3_column_text may convert the value, and
        // the byte count then fits the converted form.
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
    }
    std::int64_t integer(int column) const override {
        return sqlite3_column_int64(stmt_.get(), column);
    }
    // Tells a NULL from the empty string or 0 that text() and integer() return for it. Ask before
    // reading the column: after a conversion SQLite leaves the type undefined.
    bool is_null(int column) const override {
        return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
    }
    // Notes the fault of the last step() as well. The message is that of the connection's latest
    // call, so take it before anything else runs there.
    std::string error() const override {
        note_sqlite_fault(db_, last_);
        return fmt::format("sqlite: {}", sqlite3_errmsg(db_));
    }
    void reset() override {
        sqlite3_reset(stmt_.get());
        // sqlite3_reset keeps the bound values; without this, a parameter left unbound next time
        // would carry the previous one.
        sqlite3_clear_bindings(stmt_.get());
        last_ = SQLITE_OK;
    }

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt_;
    int last_ = SQLITE_OK;
};

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(sqlite3* db)
        : db_(db) {}

    Dialect dialect() const override { return Dialect::Sqlite; }

    // Each distinct SQL text is prepared once and kept as long as this object. Nothing is evicted,
    // so values belong in bound parameters, not in the text. Equal texts share one statement, so
    // one use has to end before the next begins. A failed prepare caches nothing.
    Query query(const char* sql) override {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                                                  &stmt, nullptr);
                rc != SQLITE_OK) {
                note_sqlite_fault(db_.get(), rc);
                return Query(nullptr, fmt::format("sqlite: cannot prepare statement: {}",
                                                  sqlite3_errmsg(db_.get())));
            }
            it = cache_.emplace(sql, std::make_unique<SqliteStatement>(db_.get(), stmt)).first;
        }
        return Query(it->second.get(), {});
    }

    Outcome<void> exec(const char* sql) override {
        char* message = nullptr;
        if (const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
            rc != SQLITE_OK) {
            note_sqlite_fault(db_.get(), rc);
            std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
            sqlite3_free(message);
            return tl::unexpected(fmt::format("sqlite: {}", text));
        }
        return {};
    }

    std::int64_t changes() const override { return sqlite3_changes64(db_.get()); }
    // One left inside a transaction (its ROLLBACK failed) would fail every later BEGIN.
    bool usable() override { return sqlite3_get_autocommit(db_.get()) != 0; }

    Outcome<void> check_writable() override {
        // SQLite opens a file it may not write read-only, without an error.
        if (sqlite3_db_readonly(db_.get(), "main") == 1) {
            return tl::unexpected(fmt::format("the database file {} is read-only",
                                              sqlite3_db_filename(db_.get(), "main")));
        }
        return {};
    }

private:
    // Declared before cache_ and so destroyed after it: the statements are finalized while their
    // connection is still open.
    std::unique_ptr<sqlite3, SqliteCloser> db_;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

} // namespace

Outcome<std::unique_ptr<Database>> Database::open_sqlite(const std::string& path) {
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use it at
    // the same time.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle that must be closed, so it is owned before rc is
    // looked at.
    std::unique_ptr<sqlite3, SqliteCloser> owned(raw);
    if (rc != SQLITE_OK) {
        note_sqlite_fault(raw, rc);
        return tl::unexpected(
            fmt::format("cannot open database {}: {}", path,
                        raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Writers queue behind one another instead of failing while another worker commits.
    sqlite3_busy_timeout(raw, 10000);
    std::unique_ptr<Database> db(new SqliteDatabase(owned.release()));
    // synchronous=FULL: a committed upload survives a power cut, not only a crash of the process.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        if (auto r = db->exec(pragma); !r) {
            return tl::unexpected(r.error());
        }
    }
    return db;
}

} // namespace gallery
