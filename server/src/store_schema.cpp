// The database's shape: the pool of connections and the migrations that bring a data folder's
// schema up to the version this program knows.
#include "store.hpp"

#include <fmt/format.h>

namespace gallery {

namespace fs = std::filesystem;

namespace {

// Each entry moves the schema one version forward; applied ones are never edited.
constexpr const char* migrations[] = {
    R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    key_hash BLOB NOT NULL UNIQUE,
    monthly_limit INTEGER CHECK (monthly_limit IS NULL OR monthly_limit >= 0),
    created_at TEXT NOT NULL,
    logo_file TEXT,
    logo_type TEXT
);
CREATE TABLE galleries (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    access_token TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
CREATE INDEX galleries_by_account ON galleries(account_id, seq);
CREATE TABLE photos (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    gallery_seq INTEGER NOT NULL REFERENCES galleries(seq) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    selected INTEGER NOT NULL DEFAULT 0,
    uploaded_at TEXT NOT NULL
);
CREATE INDEX photos_by_gallery ON photos(gallery_seq, seq);
-- Galleries created per calendar month (UTC); deleting a gallery does not give its place back.
CREATE TABLE gallery_creations (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    month TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY (account_id, month)
);
)sql",
    R"sql(
-- The client's note per photo, and the viewable copies made from each upload: derived is 0
-- while they are still to be made, 1 once made (width and height are the display copy's,
-- derived_type the media type of all three), 2 when the upload cannot be decoded.
ALTER TABLE photos ADD COLUMN note TEXT NOT NULL DEFAULT '';
ALTER TABLE photos ADD COLUMN derived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN width INTEGER;
ALTER TABLE photos ADD COLUMN height INTEGER;
ALTER TABLE photos ADD COLUMN derived_type TEXT;
CREATE INDEX photos_to_derive ON photos(seq) WHERE derived = 0;
ALTER TABLE galleries ADD COLUMN submitted_at TEXT;
ALTER TABLE galleries ADD COLUMN expires_at TEXT;
ALTER TABLE galleries ADD COLUMN selection_limit INTEGER
    CHECK (selection_limit IS NULL OR selection_limit > 0);
ALTER TABLE galleries ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE galleries ADD COLUMN password_hash TEXT;
-- Keys every instance serving this database shares, such as the one signing access cookies.
CREATE TABLE service_secrets (
    name TEXT PRIMARY KEY,
    value BLOB NOT NULL
);
-- Password attempts per client address within the current window.
CREATE TABLE unlock_attempts (
    address TEXT PRIMARY KEY,
    window_start INTEGER NOT NULL,
    attempts INTEGER NOT NULL
);
)sql",
};

} // namespace

// Hands out the connection returned last, or opens a new one when none is idle, so a caller does
// not wait for another lease to end. The pool therefore grows to the largest number of leases held
// at one time. The Lease owns the connection and refers to this Store, which must outlive it.
Outcome<Store::Lease> Store::lease() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    // Opened after the lock is released, so a slow open does not hold up threads that take or
    // return connections.
    auto db = Database::open(layout_.database().string());
    if (!db) {
        return tl::unexpected(db.error());
    }
    return Lease(*this, std::move(*db));
}

// Puts the connection at the back of idle_, where lease() looks first. No limit is applied here,
// so it stays open for the next caller.
void Store::give_back(std::unique_ptr<Database> db) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(db));
}

// The folders come first, because the database file is opened inside them by the lease that
// migrate() takes. A Store reaches the caller only after its migrations succeeded, so its other
// methods can count on the newest schema.
Outcome<std::unique_ptr<Store>> Store::open(const fs::path& data_dir) {
    DataLayout layout{data_dir};
    if (auto r = create_layout(layout); !r) {
        return tl::unexpected(r.error());
    }
    std::unique_ptr<Store> store(new Store(std::move(layout)));
    if (auto r = store->migrate(); !r) {
        return tl::unexpected(r.error());
    }
    return store;
}

Outcome<void> Store::migrate() {
    auto db = lease();
    if (!db) {
        return tl::unexpected(db.error());
    }
    // Runs on every start, before the transaction; IF NOT EXISTS leaves an existing table and its
    // rows alone.
    if (auto r = (*db)->exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                             " version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
        !r) {
        return r;
    }
    // Declared after the lease, so it is destroyed first, while the connection is still held. The
    // version check, the steps and their records all fall inside it, and the commit is reached
    // only when every one of them worked.
    Transaction tx(**db);
    if (auto r = tx.begin(); !r) {
        return r;
    }
    std::int64_t current = 0;
    {
        // max() over an empty table is NULL, which coalesce turns into 0, so a new database starts
        // with migration 1. The block ends the query before the schema is changed.
        auto q = (*db)->query("SELECT coalesce(max(version), 0) FROM schema_migrations");
        if (q.step()) {
            current = q.integer(0);
        }
        if (auto r = q.ok(); !r) {
            return r;
        }
    }
    const auto known = static_cast<std::int64_t>(std::size(migrations));
    // With two migrations known, a folder at version 3 is refused before any table is altered.
    if (current > known) {
        return tl::unexpected(fmt::format(
            "the data folder uses schema version {}, newer than this program knows ({})", current,
            known));
    }
    // Version v is entry v - 1. A folder at version 1 with two known runs only v = 2, the second
    // script; one already at 2 skips the loop and just commits.
    for (std::int64_t v = current + 1; v <= known; ++v) {
        if (auto r = (*db)->exec(migrations[v - 1]); !r) {
            return tl::unexpected(fmt::format("migration {} failed: {}", v, r.error()));
        }
        // Recorded in the same transaction as the script, so the stored version and the actual
        // tables move together.
        auto q = (*db)->query("INSERT INTO schema_migrations(version, applied_at) VALUES (?, ?)");
        if (auto r = q.bind(1, v).bind(2, utc_timestamp()).run(); !r) {
            return r;
        }
    }
    return tx.commit();
}

} // namespace gallery
