#include "db.hpp"

#include <fmt/format.h>

namespace gallery {

Query::~Query() {
    if (stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Query& Query::bind(int index, std::string_view text) {
    if (stmt_ != nullptr) {
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return *this;
}

Query& Query::bind(int index, std::int64_t value) {
    if (stmt_ != nullptr) {
        sqlite3_bind_int64(stmt_, index, value);
    }
    return *this;
}

Query& Query::bind_blob(int index, const void* data, std::size_t size) {
    if (stmt_ != nullptr) {
        sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    }
    return *this;
}

Query& Query::bind_null(int index) {
    if (stmt_ != nullptr) {
        sqlite3_bind_null(stmt_, index);
    }
    return *this;
}

bool Query::step() {
    if (stmt_ == nullptr) {
        last_ = SQLITE_MISUSE;
        return false;
    }
    last_ = sqlite3_step(stmt_);
    return last_ == SQLITE_ROW;
}

Outcome<void> Query::run() {
    while (step()) {
    }
    return ok();
}

Outcome<void> Query::ok() const {
    if (last_ == SQLITE_OK || last_ == SQLITE_ROW || last_ == SQLITE_DONE) {
        return {};
    }
    if (stmt_ == nullptr) {
        return tl::unexpected(
            fmt::format("sqlite: cannot prepare statement: {}", sqlite3_errmsg(db_)));
    }
    return tl::unexpected(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
}

std::string Query::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (p == nullptr) {
        return {};
    }
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Query::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Query::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Outcome<std::unique_ptr<Database>> Database::open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> owned(raw);
    if (rc != SQLITE_OK) {
        return tl::unexpected(
            fmt::format("cannot open database {}: {}", path,
                        raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Writers queue behind one another instead of failing while another worker commits.
    sqlite3_busy_timeout(raw, 10000);
    std::unique_ptr<Database> db(new Database(owned.release()));
    // synchronous=FULL: a committed upload survives a power cut, not only a crash of the process.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        if (auto r = db->exec(pragma); !r) {
            return tl::unexpected(r.error());
        }
    }
    return db;
}

Query Database::query(const char* sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            return Query(db_.get(), nullptr);
        }
        it = cache_.emplace(sql, std::unique_ptr<sqlite3_stmt, StmtFinalizer>(stmt)).first;
    }
    return Query(db_.get(), it->second.get());
}

Outcome<void> Database::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
        sqlite3_free(message);
        return tl::unexpected(fmt::format("sqlite: {}", text));
    }
    return {};
}

std::string Database::last_error() const {
    return sqlite3_errmsg(db_.get());
}

Transaction::~Transaction() {
    if (open_) {
        (void)db_.exec("ROLLBACK");
    }
}

Outcome<void> Transaction::begin() {
    auto r = db_.exec("BEGIN IMMEDIATE");
    open_ = r.has_value();
    return r;
}

Outcome<void> Transaction::commit() {
    auto r = db_.exec("COMMIT");
    if (r) {
        open_ = false;
    }
    return r;
}

} // namespace gallery
