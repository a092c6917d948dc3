#include "db.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace gallery {

namespace {
thread_local Fault last_fault = Fault::Other;
}

void note_fault(Fault fault) {
    last_fault = fault;
}

void note_os_fault(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        last_fault = Fault::DiskFull;
        break;
    case EMFILE:
    case ENFILE:
        last_fault = Fault::NoDescriptors;
        break;
    case EROFS:
    case EACCES:
    case EPERM:
        last_fault = Fault::ReadOnly;
        break;
    default:
        break;
    }
}

Fault take_fault() {
    return std::exchange(last_fault, Fault::Other);
}

Query::~Query() {
    if (stmt_ != nullptr) {
        stmt_->reset();
    }
}

Query& Query::bind(int index, std::string_view text) {
    if (stmt_ != nullptr) {
        stmt_->bind_text(index, text);
    }
    return *this;
}

Query& Query::bind(int index, std::int64_t value) {
    if (stmt_ != nullptr) {
        stmt_->bind_integer(index, value);
    }
    return *this;
}

Query& Query::bind_blob(int index, const void* data, std::size_t size) {
    if (stmt_ != nullptr) {
        stmt_->bind_blob(index, data, size);
    }
    return *this;
}

Query& Query::bind_null(int index) {
    if (stmt_ != nullptr) {
        stmt_->bind_null(index);
    }
    return *this;
}

bool Query::step() {
    if (stmt_ == nullptr) {
        last_ = Statement::Step::Error;
        return false;
    }
    // A failed statement stays failed: stepping it again would run it again (SQLite resets a
    // statement after an error) or report nothing left to read.
    if (last_ == Statement::Step::Error) {
        return false;
    }
    last_ = stmt_->step();
    return last_ == Statement::Step::Row;
}

Outcome<void> Query::run() {
    while (step()) {
    }
    return ok();
}

Outcome<void> Query::ok() const {
    if (last_ != Statement::Step::Error) {
        return {};
    }
    if (stmt_ == nullptr) {
        return tl::unexpected(prepare_error_);
    }
    return tl::unexpected(stmt_->error());
}

std::string Query::text(int column) const {
    return stmt_->text(column);
}

std::int64_t Query::integer(int column) const {
    return stmt_->integer(column);
}

bool Query::is_null(int column) const {
    return stmt_->is_null(column);
}

Transaction::~Transaction() {
    if (open_) {
        (void)db_->exec("ROLLBACK");
    }
}

Outcome<void> Transaction::begin() {
    auto r = db_->exec(db_->begin_statement());
    open_ = r.has_value();
    return r;
}

Outcome<void> Transaction::commit() {
    auto r = db_->exec("COMMIT");
    if (r) {
        open_ = false;
    }
    return r;
}

const char* row_lock_clause(Dialect dialect, RowLock lock) {
    if (dialect == Dialect::Sqlite) {
        return "";
    }
    switch (lock) {
    case RowLock::Update:
        return " FOR UPDATE";
    case RowLock::UpdateSkipLocked:
        return " FOR UPDATE SKIP LOCKED";
    case RowLock::Share:
        return " FOR SHARE";
    }
    return "";
}

Outcome<DatabaseKind> database_kind(const std::string& url) {
    if (url.empty()) {
        return DatabaseKind::Sqlite;
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        return DatabaseKind::Postgres;
    }
    return tl::unexpected(fmt::format("--database expects a postgresql:// URL, not \"{}\"",
                                      redact_database_url(url)));
}

std::string redact_database_url(const std::string& url) {
    std::string out = url;
    // scheme://user:password@host...: the user part ends at the last '@' before the path.
    const auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const std::size_t start = scheme_end + 3;
        const std::size_t path = out.find_first_of("/?", start);
        const std::size_t authority_end = path == std::string::npos ? out.size() : path;
        const std::size_t at = out.rfind('@', authority_end);
        if (at != std::string::npos && at >= start) {
            const std::size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) {
                out.replace(colon + 1, at - colon - 1, "***");
            }
        }
    } else if (out.find('@') != std::string::npos || out.find(':') != std::string::npos) {
        // Not a URL at all: nothing in it can be told apart from a password.
        return "***";
    }
    // ...?password=secret&...
    for (std::size_t at = out.find("password="); at != std::string::npos;
         at = out.find("password=", at + 1)) {
        if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&') {
            continue;
        }
        const std::size_t value = at + 9;
        const std::size_t end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
    }
    return out;
}

} // namespace gallery
