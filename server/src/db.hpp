#pragma once

// One neutral connection interface over the two database engines the service can keep its
// records in: SQLite in the data folder (the embedded default) and a PostgreSQL server that
// several instances share. Statements are written once with positional `?` parameters; the
// few places where the dialects differ ask the connection for its dialect.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace gallery {

// Storage and file operations fail with a one-line description; the HTTP layer turns it into a
// 500 and the command line into an exit status.
template <class T> using Outcome = tl::expected<T, std::string>;

// The kind of the last storage failure on this thread, for the answer it gets: a full disk
// and a lack of descriptors are the operator's to fix or the client's to retry, and say so.
// A database server that cannot be reached is the same: the client may try again.
enum class Fault { Other, DiskFull, NoDescriptors, ReadOnly, Unavailable };
void note_os_fault(int err);
void note_fault(Fault fault);
// The fault noted since the last call, which forgets it.
Fault take_fault();

enum class Dialect { Sqlite, Postgres };

// What a driver implements for one prepared statement. Parameters are 1-based, columns
// 0-based; reset() makes the statement ready for its next use.
class Statement {
public:
    virtual ~Statement() = default;
    virtual void bind_text(int index, std::string_view text) = 0;
    virtual void bind_integer(int index, std::int64_t value) = 0;
    virtual void bind_blob(int index, const void* data, std::size_t size) = 0;
    virtual void bind_null(int index) = 0;
    enum class Step { Row, Done, Error };
    virtual Step step() = 0;
    virtual std::string text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual bool is_null(int column) const = 0;
    // The last failure, described (and its kind noted) for the caller.
    virtual std::string error() const = 0;
    virtual void reset() = 0;
};

// A prepared statement in use: binds by position (1-based), steps, reads columns, and resets
// itself when it goes out of scope so the cached statement can be used again.
class Query {
public:
    // `stmt` null: the statement could not be prepared, `prepare_error` says why.
    Query(Statement* stmt, std::string prepare_error)
        : stmt_(stmt)
        , prepare_error_(std::move(prepare_error)) {}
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
    Statement* stmt_;
    std::string prepare_error_;
    Statement::Step last_ = Statement::Step::Done;
};

// One connection with its statements cached by their SQL text.
class Database {
public:
    virtual ~Database() = default;

    // A SQLite file, created when missing.
    static Outcome<std::unique_ptr<Database>> open_sqlite(const std::string& path);
    // A PostgreSQL server by its libpq connection URI ("postgresql://..." or "postgres://...").
    static Outcome<std::unique_ptr<Database>> open_postgres(const std::string& url);

    virtual Dialect dialect() const = 0;
    virtual Query query(const char* sql) = 0;
    // One or more statements without parameters or rows.
    virtual Outcome<void> exec(const char* sql) = 0;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    virtual std::int64_t changes() const = 0;
    // false once the connection is known to be lost, or when it was left inside a
    // transaction: the pool drops it instead of lending it again.
    virtual bool usable() = 0;
    // Whether this connection may write at all (a read-only file, a standby server).
    virtual Outcome<void> check_writable() = 0;

    // The statement that opens a write transaction: SQLite takes the write lock at once, so
    // that a transaction never fails half-way on a lock another one holds.
    const char* begin_statement() const {
        return dialect() == Dialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
    }
};

// Row locks, appended to a SELECT inside a write transaction. SQLite needs none: its write
// transactions run one at a time.
enum class RowLock {
    Update,           // the rows read are held until the commit
    UpdateSkipLocked, // the same, but rows another transaction holds are skipped
    Share,            // the rows may not change or go before the commit; others may read them
};
const char* row_lock_clause(Dialect dialect, RowLock lock);

// A statement in both dialects, `sql` followed by the row lock: built once per call site.
class LockingSql {
public:
    LockingSql(const std::string& sql, RowLock lock)
        : texts_{sql + row_lock_clause(Dialect::Sqlite, lock),
                 sql + row_lock_clause(Dialect::Postgres, lock)} {}
    const char* operator()(const Database& db) const {
        return texts_[db.dialect() == Dialect::Sqlite ? 0 : 1].c_str();
    }

private:
    std::string texts_[2];
};

// BEGIN ... COMMIT, rolled back unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db)
        : db_(&db) {}
    Transaction(Transaction&& other) noexcept
        : db_(other.db_)
        , open_(std::exchange(other.open_, false)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Outcome<void> begin();
    Outcome<void> commit();

private:
    Database* db_;
    bool open_ = false;
};

// Which engine a --database value names: an empty value is SQLite in the data folder.
enum class DatabaseKind { Sqlite, Postgres };
Outcome<DatabaseKind> database_kind(const std::string& url);
// The URL as it may be shown: the password of its user part and any password parameter
// replaced by "***".
std::string redact_database_url(const std::string& url);

} // namespace gallery
