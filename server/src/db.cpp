#include "db.hpp"

#include <fmt/format.h>

namespace gallery {

Query::~Query() {
    if (m_stmt != nullptr) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

Query& Query::bind(int index, std::string_view text) {
    if (m_stmt != nullptr) {
        sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return *this;
}

Query& Query::bind(int index, std::int64_t value) {
    if (m_stmt != nullptr) {
        sqlite3_bind_int64(m_stmt, index, value);
    }
    return *this;
}

Query& Query::bind_blob(int index, const void* data, std::size_t size) {
    if (m_stmt != nullptr) {
        sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT);
    }
    return *this;
}

Query& Query::bind_null(int index) {
    if (m_stmt != nullptr) {
        sqlite3_bind_null(m_stmt, index);
    }
    return *this;
}

bool Query::step() {
    if (m_stmt == nullptr) {
        m_last = SQLITE_MISUSE;
        return false;
    }
    m_last = sqlite3_step(m_stmt);
    return m_last == SQLITE_ROW;
}

Outcome<void> Query::run() {
    while (step()) {
    }
    return ok();
}

Outcome<void> Query::ok() const {
    if (m_last == SQLITE_OK || m_last == SQLITE_ROW || m_last == SQLITE_DONE) {
        return {};
    }
    if (m_stmt == nullptr) {
        return tl::unexpected(
            fmt::format("sqlite: cannot prepare statement: {}", sqlite3_errmsg(m_db)));
    }
    return tl::unexpected(fmt::format("sqlite: {}", sqlite3_errmsg(m_db)));
}

std::string Query::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (p == nullptr) {
        return {};
    }
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::int64_t Query::integer(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

bool Query::is_null(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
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
    auto it = m_cache.find(sql);
    if (it == m_cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            return Query(m_db.get(), nullptr);
        }
        it = m_cache.emplace(sql, std::unique_ptr<sqlite3_stmt, StmtFinalizer>(stmt)).first;
    }
    return Query(m_db.get(), it->second.get());
}

Outcome<void> Database::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(m_db.get());
        sqlite3_free(message);
        return tl::unexpected(fmt::format("sqlite: {}", text));
    }
    return {};
}

std::string Database::last_error() const {
    return sqlite3_errmsg(m_db.get());
}

Transaction::~Transaction() {
    if (m_open) {
        (void)m_db.exec("ROLLBACK");
    }
}

Outcome<void> Transaction::begin() {
    auto r = m_db.exec("BEGIN IMMEDIATE");
    m_open = r.has_value();
    return r;
}

Outcome<void> Transaction::commit() {
    auto r = m_db.exec("COMMIT");
    if (r) {
        m_open = false;
    }
    return r;
}

} // namespace gallery
