// What the service reads and writes: accounts and their keys, galleries, photos, selections
// and logos.
#include "store.hpp"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "crypto.hpp"

namespace gallery {

namespace fs = std::filesystem;

namespace {

constexpr const char* gallery_columns =
    "g.seq, g.account_id, g.id, g.name, g.access_token, g.created_at,"
    " (SELECT count(*) FROM photos p WHERE p.gallery_seq = g.seq),"
    " (SELECT count(*) FROM photos p WHERE p.gallery_seq = g.seq AND p.selected <> 0),"
    " g.submitted_at, g.expires_at, g.selection_limit, g.locked, g.password_hash";

constexpr const char* photo_columns = "id, file_name, content_type, size, selected, note, derived,"
                                      " width, height, derived_type";

std::optional<std::string> optional_text(const Query& q, int column) {
    return q.is_null(column) ? std::nullopt : std::optional(q.text(column));
}
std::optional<std::int64_t> optional_integer(const Query& q, int column) {
    return q.is_null(column) ? std::nullopt : std::optional(q.integer(column));
}

GalleryInfo read_gallery(const Query& q) {
    GalleryInfo g;
    g.seq = q.integer(0);
    g.account_id = q.integer(1);
    g.id = q.text(2);
    g.name = q.text(3);
    g.access_token = q.text(4);
    g.created_at = q.text(5);
    g.photo_count = q.integer(6);
    g.selected_count = q.integer(7);
    g.submitted_at = optional_text(q, 8);
    g.expires_at = optional_text(q, 9);
    g.selection_limit = optional_integer(q, 10);
    g.locked = q.integer(11) != 0;
    g.password_hash = q.text(12);
    return g;
}

PhotoInfo read_photo(const Query& q) {
    PhotoInfo p;
    p.id = q.text(0);
    p.file_name = q.text(1);
    p.content_type = q.text(2);
    p.size = q.integer(3);
    p.selected = q.integer(4) != 0;
    p.note = q.text(5);
    p.derived = static_cast<DerivedState>(q.integer(6));
    if (p.derived == DerivedState::Made) {
        p.width = optional_integer(q, 7);
        p.height = optional_integer(q, 8);
        p.derived_type = q.text(9);
    }
    return p;
}

// Binds an optional value, or NULL.
template <class T> void bind_optional(Query& q, int index, const std::optional<T>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind_null(index);
    }
}

std::string format_time(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, pattern, &tm);
    return buffer;
}

template <class T> tl::unexpected<std::string> fail(const Outcome<T>& r) {
    return tl::unexpected(r.error());
}

// Every row of a bound query, each read by `read`.
template <class Read>
auto all_rows(Query& q, Read read) -> Outcome<std::vector<decltype(read(q))>> {
    std::vector<decltype(read(q))> out;
    while (q.step()) {
        out.push_back(read(q));
    }
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return out;
}

// The first row of a bound query, or nothing when it has none.
template <class Read>
auto first_row(Query& q, Read read) -> Outcome<std::optional<decltype(read(q))>> {
    if (q.step()) {
        return std::optional(read(q));
    }
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return std::optional<decltype(read(q))>();
}

} // namespace

std::string utc_timestamp() {
    return format_time("%Y-%m-%dT%H:%M:%SZ");
}
std::string utc_month() {
    return format_time("%Y-%m");
}

Outcome<NewAccount> Store::add_account(const std::string& name, std::optional<std::int64_t> limit) {
    auto key_body = random_token(32);
    if (!key_body) {
        return fail(key_body);
    }
    NewAccount created;
    created.api_key = "odg_" + *key_body;
    created.account.name = name;
    created.account.monthly_limit = limit;
    created.account.created_at = utc_timestamp();

    auto db = lease();
    if (!db) {
        return fail(db);
    }
    {
        auto q = (*db)->query("SELECT 1 FROM accounts WHERE name = ?");
        if (q.bind(1, name).step()) {
            return tl::unexpected(fmt::format("an account named \"{}\" already exists", name));
        }
    }
    const std::string hash = sha256(created.api_key);
    auto q = (*db)->query("INSERT INTO accounts(name, key_hash, monthly_limit, created_at)"
                          " VALUES (?, ?, ?, ?) RETURNING id");
    q.bind(1, name).bind_blob(2, hash.data(), hash.size());
    if (limit) {
        q.bind(3, *limit);
    } else {
        q.bind_null(3);
    }
    if (q.bind(4, created.account.created_at).step()) {
        created.account.id = q.integer(0);
    }
    if (auto r = q.run(); !r) {
        return fail(r);
    }
    return created;
}

Outcome<std::vector<AccountInfo>> Store::list_accounts() {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    auto q = (*db)->query("SELECT a.id, a.name, a.monthly_limit, a.created_at,"
                          " (SELECT count(*) FROM galleries g WHERE g.account_id = a.id)"
                          " FROM accounts a ORDER BY a.id");
    std::vector<AccountInfo> out;
    while (q.step()) {
        AccountInfo a;
        a.id = q.integer(0);
        a.name = q.text(1);
        if (!q.is_null(2)) {
            a.monthly_limit = q.integer(2);
        }
        a.created_at = q.text(3);
        a.gallery_count = q.integer(4);
        out.push_back(std::move(a));
    }
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return out;
}

Outcome<std::optional<std::int64_t>> Store::authenticate(std::string_view api_key) {
    const std::string hash = sha256(api_key);
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    // The lookup goes through the index on the digest, which reveals nothing about the key; the
    // final comparison is constant-time all the same.
    auto q = (*db)->query("SELECT id, key_hash FROM accounts WHERE key_hash = ?");
    q.bind_blob(1, hash.data(), hash.size());
    if (q.step()) {
        if (constant_time_equal(q.text(1), hash)) {
            return std::optional<std::int64_t>(q.integer(0));
        }
    }
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return std::optional<std::int64_t>();
}

Outcome<std::pair<CreateOutcome, GalleryInfo>> Store::create_gallery(std::int64_t account,
                                                                     const std::string& name) {
    auto id = random_hex(16);
    auto token = random_token(32);
    if (!id || !token) {
        return tl::unexpected(std::string("random generator failed"));
    }
    GalleryInfo g;
    g.account_id = account;
    g.id = *id;
    g.name = name;
    g.access_token = *token;
    g.created_at = utc_timestamp();
    const std::string month = utc_month();

    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Transaction tx(**db);
    if (auto r = tx.begin(); !r) {
        return fail(r);
    }
    {
        // The account's row is held until the commit: two creations through two instances
        // count one after the other, never both below the limit.
        static const LockingSql sql("SELECT monthly_limit FROM accounts WHERE id = ?",
                                    RowLock::Update);
        auto limit = (*db)->query(sql(**db));
        auto row = first_row(limit.bind(1, account),
                             [](const Query& r) { return optional_integer(r, 0); });
        if (!row) {
            return fail(row);
        }
        if (*row && **row) {
            auto q = (*db)->query(
                "SELECT created FROM gallery_creations WHERE account_id = ? AND month = ?");
            auto created = first_row(q.bind(1, account).bind(2, month),
                                     [](const Query& r) { return r.integer(0); });
            if (!created) {
                return fail(created);
            }
            if (created->value_or(0) >= ***row) {
                return std::pair{CreateOutcome::LimitReached, GalleryInfo{}};
            }
        }
    }
    {
        auto q =
            (*db)->query("INSERT INTO galleries(id, account_id, name, access_token, created_at)"
                         " VALUES (?, ?, ?, ?, ?) RETURNING seq");
        if (q.bind(1, g.id)
                .bind(2, account)
                .bind(3, name)
                .bind(4, g.access_token)
                .bind(5, g.created_at)
                .step()) {
            g.seq = q.integer(0);
        }
        if (auto r = q.run(); !r) {
            return fail(r);
        }
    }
    {
        auto q = (*db)->query("INSERT INTO gallery_creations(account_id, month, created)"
                              " VALUES (?, ?, 1) ON CONFLICT(account_id, month)"
                              " DO UPDATE SET created = gallery_creations.created + 1");
        if (auto r = q.bind(1, account).bind(2, month).run(); !r) {
            return fail(r);
        }
    }
    if (auto r = tx.commit(); !r) {
        return fail(r);
    }
    // The folder is made again by the first upload if this fails.
    (void)make_dir(layout_.gallery_dir(g.id));
    return std::pair{CreateOutcome::Created, std::move(g)};
}

Outcome<std::vector<GalleryInfo>> Store::list_galleries(std::int64_t account) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    static const std::string sql = fmt::format(
        "SELECT {} FROM galleries g WHERE g.account_id = ? ORDER BY g.seq DESC", gallery_columns);
    auto q = (*db)->query(sql.c_str());
    q.bind(1, account);
    return all_rows(q, read_gallery);
}

Outcome<std::optional<GalleryInfo>> Store::find_gallery(std::int64_t account, std::string_view id) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    static const std::string sql = fmt::format(
        "SELECT {} FROM galleries g WHERE g.id = ? AND g.account_id = ?", gallery_columns);
    auto q = (*db)->query(sql.c_str());
    q.bind(1, id).bind(2, account);
    return first_row(q, read_gallery);
}

Outcome<std::optional<GalleryInfo>> Store::find_gallery_by_token(std::string_view token) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    static const std::string sql =
        fmt::format("SELECT {} FROM galleries g WHERE g.access_token = ?", gallery_columns);
    auto q = (*db)->query(sql.c_str());
    q.bind(1, token);
    return first_row(q, read_gallery);
}

std::mutex& Store::folder_lock(std::string_view gallery_id) {
    return folder_locks_[std::hash<std::string_view>{}(gallery_id) % folder_locks_.size()];
}

Outcome<bool> Store::delete_gallery(std::int64_t account, std::string_view id) {
    std::lock_guard folder(folder_lock(id));
    std::string gallery_id;
    {
        auto db = lease();
        if (!db) {
            return fail(db);
        }
        auto q = (*db)->query("DELETE FROM galleries WHERE id = ? AND account_id = ? RETURNING id");
        if (q.bind(1, id).bind(2, account).step()) {
            gallery_id = q.text(0);
        }
        // Let the statement finish so the delete is committed before the files go.
        while (q.step()) {
        }
        if (auto r = q.ok(); !r) {
            return fail(r);
        }
    }
    if (gallery_id.empty()) {
        return false;
    }
    // The records are gone first: a crash here leaves the folder of a gallery that no longer
    // exists, which the start-up check removes, never a record without its file. The gallery
    // is gone either way, so a folder that cannot be removed now is reported, not answered.
    if (auto r = storage_->remove_all(gallery_photos_prefix(gallery_id)); !r) {
        fmt::print(stderr, "orrisdune-gallery: {} (the start-up check removes it)\n", r.error());
    }
    if (auto r = storage_->remove_all(gallery_derived_prefix(gallery_id)); !r) {
        return fail(r);
    }
    return true;
}

Outcome<std::optional<std::vector<PhotoInfo>>> Store::add_photos(const GalleryInfo& gallery,
                                                                 std::vector<UploadedPart>& parts) {
    std::vector<PhotoInfo> added;
    std::vector<std::string> placed;
    auto undo = [&] {
        for (const auto& key : placed) {
            (void)storage_->remove(key);
        }
    };
    // The slow part, syncing each file, comes before the folder lock.
    for (auto& part : parts) {
        if (auto r = part.file.finish(); !r) {
            return fail(r);
        }
    }
    std::lock_guard folder(folder_lock(gallery.id));
    {
        auto db = lease();
        if (!db) {
            return fail(db);
        }
        auto q = (*db)->query("SELECT 1 FROM galleries WHERE seq = ?");
        if (!q.bind(1, gallery.seq).step()) {
            if (auto r = q.ok(); !r) {
                return fail(r);
            }
            return std::optional<std::vector<PhotoInfo>>();
        }
    }
    for (auto& part : parts) {
        auto id = random_hex(16);
        if (!id) {
            undo();
            return fail(id);
        }
        const std::string key = photo_key(gallery.id, *id);
        if (auto r = storage_->put(part.file, key); !r) {
            undo();
            return fail(r);
        }
        placed.push_back(key);
        PhotoInfo photo;
        photo.id = *id;
        photo.file_name = part.file_name;
        photo.content_type = content_type_for(part.file_name);
        photo.size = static_cast<std::int64_t>(part.file.size());
        added.push_back(std::move(photo));
    }

    auto db = lease();
    if (!db) {
        undo();
        return fail(db);
    }
    Transaction tx(**db);
    if (auto r = tx.begin(); !r) {
        undo();
        return fail(r);
    }
    {
        // Another instance may be deleting this gallery: the row is held until the commit, so
        // either the delete comes after and takes these photos with it, or it came first and
        // the files are removed again here.
        static const LockingSql sql("SELECT 1 FROM galleries WHERE seq = ?", RowLock::Share);
        auto q = (*db)->query(sql(**db));
        if (!q.bind(1, gallery.seq).step()) {
            undo();
            if (auto r = q.ok(); !r) {
                return fail(r);
            }
            return std::optional<std::vector<PhotoInfo>>();
        }
    }
    const std::string now = utc_timestamp();
    for (const auto& p : added) {
        auto q = (*db)->query("INSERT INTO photos(id, gallery_seq, file_name, content_type, size,"
                              " uploaded_at) VALUES (?, ?, ?, ?, ?, ?)");
        if (auto r = q.bind(1, p.id)
                         .bind(2, gallery.seq)
                         .bind(3, p.file_name)
                         .bind(4, p.content_type)
                         .bind(5, p.size)
                         .bind(6, now)
                         .run();
            !r) {
            undo();
            return fail(r);
        }
    }
    if (auto r = tx.commit(); !r) {
        undo();
        return fail(r);
    }
    return std::optional(std::move(added));
}

Outcome<std::vector<PhotoInfo>> Store::photos(const GalleryInfo& gallery, bool selected_only) {
    return selected_only ? photos_where(gallery, "selected <> 0") : photos_where(gallery, "1 = 1");
}

Outcome<std::vector<PhotoInfo>> Store::photos_where(const GalleryInfo& gallery,
                                                    const char* condition) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    // `condition` is one of this file's constants; the statement is cached by its text.
    const std::string sql =
        fmt::format("SELECT {} FROM photos WHERE gallery_seq = ? AND {} ORDER BY seq",
                    photo_columns, condition);
    auto q = (*db)->query(sql.c_str());
    q.bind(1, gallery.seq);
    return all_rows(q, read_photo);
}

Outcome<std::uint64_t> Store::storage_used(std::int64_t account) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    auto q = (*db)->query("SELECT coalesce(sum(p.size), 0) FROM photos p"
                          " JOIN galleries g ON p.gallery_seq = g.seq WHERE g.account_id = ?");
    q.bind(1, account);
    auto row = first_row(q, [](const Query& r) { return r.integer(0); });
    if (!row) {
        return fail(row);
    }
    return static_cast<std::uint64_t>(row->value_or(0));
}

Outcome<std::optional<PhotoInfo>> Store::photo(const GalleryInfo& gallery,
                                               std::string_view photo_id) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    static const std::string sql =
        fmt::format("SELECT {} FROM photos WHERE gallery_seq = ? AND id = ?", photo_columns);
    auto q = (*db)->query(sql.c_str());
    q.bind(1, gallery.seq).bind(2, photo_id);
    return first_row(q, read_photo);
}

fs::path Store::photo_path(const GalleryInfo& gallery, const PhotoInfo& photo) const {
    return storage_->path_of(photo_key(gallery.id, photo.id));
}

namespace {

// The gallery's lock, limit and selected count as the running transaction sees them; nothing
// when the gallery is gone.
struct GalleryState {
    bool locked = false;
    std::optional<std::int64_t> limit;
    std::int64_t selected = 0;
};

ClientWrite outcome_of(ClientWrite w) {
    return w;
}
ClientWrite outcome_of(const SelectionOutcome& s) {
    return s.outcome;
}

Outcome<std::optional<GalleryState>> gallery_state(Database& db, std::int64_t gallery_seq) {
    // The gallery's row is locked first: client writes through different instances on one
    // gallery take turns, so its limit and its lock hold under READ COMMITTED too.
    static const LockingSql sql("SELECT locked, selection_limit FROM galleries WHERE seq = ?",
                                RowLock::Update);
    auto q = db.query(sql(db));
    q.bind(1, gallery_seq);
    auto state = first_row(q, [](const Query& row) {
        return GalleryState{row.integer(0) != 0, optional_integer(row, 1), 0};
    });
    if (!state || !*state) {
        return state;
    }
    auto count = db.query("SELECT count(*) FROM photos WHERE gallery_seq = ? AND selected <> 0");
    auto selected =
        first_row(count.bind(1, gallery_seq), [](const Query& r) { return r.integer(0); });
    if (!selected) {
        return fail(selected);
    }
    (*state)->selected = selected->value_or(0);
    return state;
}

} // namespace

// Runs one client write in a transaction that reads the gallery's state first: `write` gets that
// state and returns the outcome, which is committed only when it is ClientWrite::Done. `gone` is
// the answer when the gallery vanished meanwhile.
template <class T, class Write>
Outcome<T> client_write(Database& db, std::int64_t gallery_seq, T gone, Write write) {
    Transaction tx(db);
    if (auto r = tx.begin(); !r) {
        return fail(r);
    }
    auto state = gallery_state(db, gallery_seq);
    if (!state) {
        return fail(state);
    }
    if (!*state) {
        return gone;
    }
    auto done = write(**state);
    if (!done || outcome_of(*done) != ClientWrite::Done) {
        return done;
    }
    if (auto r = tx.commit(); !r) {
        return fail(r);
    }
    return done;
}

Outcome<SelectionOutcome> Store::set_selected(const GalleryInfo& gallery, std::string_view photo_id,
                                              bool selected) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Database& d = **db;
    const SelectionOutcome gone{ClientWrite::NoSuchPhoto, 0};
    return client_write(
        d, gallery.seq, gone, [&](const GalleryState& g) -> Outcome<SelectionOutcome> {
            std::optional<bool> current;
            {
                auto q = d.query("SELECT selected FROM photos WHERE gallery_seq = ? AND id = ?");
                auto row = first_row(q.bind(1, gallery.seq).bind(2, photo_id),
                                     [](const Query& r) { return r.integer(0) != 0; });
                if (!row) {
                    return fail(row);
                }
                current = *row;
            }
            if (!current) {
                return gone;
            }
            if (g.locked) {
                return SelectionOutcome{ClientWrite::Locked, g.selected};
            }
            // Taking a photo out is always allowed, even above a limit the photographer lowered.
            if (selected && !*current && g.limit && g.selected >= *g.limit) {
                return SelectionOutcome{ClientWrite::LimitReached, g.selected};
            }
            auto q = d.query("UPDATE photos SET selected = ? WHERE gallery_seq = ? AND id = ?");
            if (auto r = q.bind(1, std::int64_t{selected ? 1 : 0})
                             .bind(2, gallery.seq)
                             .bind(3, photo_id)
                             .run();
                !r) {
                return fail(r);
            }
            const std::int64_t change = selected == *current ? 0 : selected ? 1 : -1;
            return SelectionOutcome{ClientWrite::Done, g.selected + change};
        });
}

Outcome<ClientWrite> Store::set_note(const GalleryInfo& gallery, std::string_view photo_id,
                                     const std::string& note) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Database& d = **db;
    return client_write(
        d, gallery.seq, ClientWrite::NoSuchPhoto,
        [&](const GalleryState& g) -> Outcome<ClientWrite> {
            auto q = d.query("UPDATE photos SET note = ? WHERE gallery_seq = ? AND id = ?");
            if (auto r = q.bind(1, note).bind(2, gallery.seq).bind(3, photo_id).run(); !r) {
                return fail(r);
            }
            if (d.changes() == 0) {
                return ClientWrite::NoSuchPhoto;
            }
            return g.locked ? ClientWrite::Locked : ClientWrite::Done;
        });
}

Outcome<std::optional<std::string>> Store::submit(const GalleryInfo& gallery) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Database& d = **db;
    const std::string now = utc_timestamp();
    auto done = client_write(
        d, gallery.seq, ClientWrite::Locked, [&](const GalleryState& g) -> Outcome<ClientWrite> {
            if (g.locked) {
                return ClientWrite::Locked;
            }
            auto q = d.query("UPDATE galleries SET submitted_at = ? WHERE seq = ?");
            if (auto r = q.bind(1, now).bind(2, gallery.seq).run(); !r) {
                return fail(r);
            }
            return ClientWrite::Done;
        });
    if (!done) {
        return fail(done);
    }
    return *done == ClientWrite::Done ? std::optional(now) : std::nullopt;
}

Outcome<std::vector<PhotoInfo>> Store::notes(const GalleryInfo& gallery) {
    return photos_where(gallery, "note <> ''");
}

Outcome<std::optional<GalleryInfo>> Store::change_gallery(std::int64_t account, std::string_view id,
                                                          const GalleryChange& change) {
    {
        auto db = lease();
        if (!db) {
            return fail(db);
        }
        Transaction tx(**db);
        if (auto r = tx.begin(); !r) {
            return fail(r);
        }
        std::optional<std::int64_t> seq;
        {
            auto q = (*db)->query("SELECT seq FROM galleries WHERE id = ? AND account_id = ?");
            auto row = first_row(q.bind(1, id).bind(2, account),
                                 [](const Query& r) { return r.integer(0); });
            if (!row) {
                return fail(row);
            }
            seq = *row;
        }
        if (!seq) {
            return std::optional<GalleryInfo>();
        }
        // Column names come from this table only, never from the request.
        auto set = [&](const char* sql, auto&& bind) -> Outcome<void> {
            auto q = (*db)->query(sql);
            bind(q);
            return q.bind(2, *seq).run();
        };
        Outcome<void> r;
        if (change.password_hash && r) {
            r = set("UPDATE galleries SET password_hash = ? WHERE seq = ?",
                    [&](Query& q) { bind_optional(q, 1, *change.password_hash); });
        }
        if (change.expires_at && r) {
            r = set("UPDATE galleries SET expires_at = ? WHERE seq = ?",
                    [&](Query& q) { bind_optional(q, 1, *change.expires_at); });
        }
        if (change.selection_limit && r) {
            r = set("UPDATE galleries SET selection_limit = ? WHERE seq = ?",
                    [&](Query& q) { bind_optional(q, 1, *change.selection_limit); });
        }
        if (change.locked && r) {
            r = set("UPDATE galleries SET locked = ? WHERE seq = ?",
                    [&](Query& q) { q.bind(1, std::int64_t{*change.locked ? 1 : 0}); });
        }
        if (!r) {
            return fail(r);
        }
        if (auto c = tx.commit(); !c) {
            return fail(c);
        }
    }
    return find_gallery(account, id);
}

Outcome<std::string> Store::cookie_secret() {
    {
        std::lock_guard lock(mutex_);
        if (!cookie_secret_.empty()) {
            return cookie_secret_;
        }
    }
    auto fresh = random_token(32);
    if (!fresh) {
        return fail(fresh);
    }
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    // Whichever instance comes first writes it; every other one reads that one.
    {
        auto q = (*db)->query("INSERT INTO service_secrets(name, value) VALUES ('access-cookie', ?)"
                              " ON CONFLICT(name) DO NOTHING");
        if (auto r = q.bind_blob(1, fresh->data(), fresh->size()).run(); !r) {
            return fail(r);
        }
    }
    auto q = (*db)->query("SELECT value FROM service_secrets WHERE name = 'access-cookie'");
    auto secret = first_row(q, [](const Query& r) { return r.text(0); });
    if (!secret) {
        return fail(secret);
    }
    if (!*secret || (*secret)->empty()) {
        return tl::unexpected(std::string("the access cookie key is missing"));
    }
    std::lock_guard lock(mutex_);
    cookie_secret_ = **secret;
    return cookie_secret_;
}

Outcome<std::pair<bool, std::int64_t>> Store::count_unlock_attempt(const std::string& address,
                                                                   std::int64_t max_attempts,
                                                                   std::int64_t window_seconds) {
    const std::int64_t now = std::time(nullptr);
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Transaction tx(**db);
    if (auto r = tx.begin(); !r) {
        return fail(r);
    }
    {
        auto q = (*db)->query("DELETE FROM unlock_attempts WHERE window_start <= ?");
        if (auto r = q.bind(1, now - window_seconds).run(); !r) {
            return fail(r);
        }
    }
    {
        // The address's row exists before it is read, so that it can be locked: attempts made
        // through several instances at once are counted one after the other.
        auto q = (*db)->query("INSERT INTO unlock_attempts(address, window_start, attempts)"
                              " VALUES (?, ?, 0) ON CONFLICT(address) DO NOTHING");
        if (auto r = q.bind(1, address).bind(2, now).run(); !r) {
            return fail(r);
        }
    }
    {
        static const LockingSql sql(
            "SELECT window_start, attempts FROM unlock_attempts WHERE address = ?",
            RowLock::Update);
        auto q = (*db)->query(sql(**db));
        auto row = first_row(q.bind(1, address), [](const Query& r) {
            return std::pair{r.integer(0), r.integer(1)};
        });
        if (!row) {
            return fail(row);
        }
        if (*row && (*row)->second >= max_attempts) {
            return std::pair{false,
                             std::max<std::int64_t>(1, (*row)->first + window_seconds - now)};
        }
    }
    {
        auto q =
            (*db)->query("UPDATE unlock_attempts SET attempts = attempts + 1 WHERE address = ?");
        if (auto r = q.bind(1, address).run(); !r) {
            return fail(r);
        }
    }
    if (auto r = tx.commit(); !r) {
        return fail(r);
    }
    return std::pair{true, std::int64_t{0}};
}

Outcome<std::vector<PendingPhoto>> Store::claim_derivatives(std::size_t limit,
                                                            std::int64_t lease_seconds) {
    const std::int64_t now = std::time(nullptr);
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    Transaction tx(**db);
    if (auto r = tx.begin(); !r) {
        return fail(r);
    }
    // Rows another instance is claiming right now are skipped, not waited for: it takes them.
    // The gallery comes from a subquery, not a join, so that only photo rows are locked: a
    // locked gallery row would hide all its photos from every other instance.
    static const LockingSql sql(
        "SELECT p.seq, (SELECT g.id FROM galleries g WHERE g.seq = p.gallery_seq), p.id,"
        " p.file_name FROM photos p WHERE p.derived = 0 AND (p.claim_expires IS NULL"
        " OR p.claim_expires <= ?) ORDER BY p.seq LIMIT ?",
        RowLock::UpdateSkipLocked);
    auto q = (*db)->query(sql(**db));
    q.bind(1, now).bind(2, static_cast<std::int64_t>(limit));
    auto rows = all_rows(q, [](const Query& r) {
        return std::pair{r.integer(0), PendingPhoto{r.text(1), r.text(2), r.text(3)}};
    });
    if (!rows) {
        return fail(rows);
    }
    std::vector<PendingPhoto> claimed;
    for (auto& [seq, photo] : *rows) {
        auto claim =
            (*db)->query("UPDATE photos SET claimed_by = ?, claim_expires = ? WHERE seq = ?");
        if (auto r =
                claim.bind(1, options_.instance).bind(2, now + lease_seconds).bind(3, seq).run();
            !r) {
            return fail(r);
        }
        claimed.push_back(std::move(photo));
    }
    if (auto r = tx.commit(); !r) {
        return fail(r);
    }
    return claimed;
}

Outcome<bool> Store::finish_derivatives(std::string_view photo_id, DerivedState state,
                                        std::int64_t width, std::int64_t height,
                                        const std::string& type) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    auto q = (*db)->query("UPDATE photos SET derived = ?, width = ?, height = ?, derived_type = ?,"
                          " claimed_by = NULL, claim_expires = NULL WHERE id = ?");
    if (auto r = q.bind(1, static_cast<std::int64_t>(state))
                     .bind(2, width)
                     .bind(3, height)
                     .bind(4, type)
                     .bind(5, photo_id)
                     .run();
        !r) {
        return fail(r);
    }
    return (*db)->changes() > 0;
}

const char* derivative_name(Derivative kind) {
    switch (kind) {
    case Derivative::Thumb:
        return "thumb";
    case Derivative::Thumb2x:
        return "thumb2x";
    case Derivative::Display:
        return "display";
    }
    return "display";
}

fs::path Store::derived_path(std::string_view gallery_id, std::string_view photo_id,
                             Derivative kind) const {
    return storage_->path_of(derived_key(gallery_id, photo_id, derivative_name(kind)));
}

Outcome<void> Store::set_logo(std::int64_t account, UploadedPart part) {
    auto name = random_hex(16);
    if (!name) {
        return fail(name);
    }
    const std::string stored = fmt::format("{}-{}", account, *name);
    const std::string key = logo_key(stored);
    if (auto r = storage_->put(part.file, key); !r) {
        return r;
    }
    auto db = lease();
    if (!db) {
        (void)storage_->remove(key);
        return fail(db);
    }
    std::string previous;
    {
        // Two uploads at once: each replaces exactly the logo it read, so no file is left over.
        Transaction tx(**db);
        auto undo = [&](const std::string& error) {
            (void)storage_->remove(key);
            return tl::unexpected(error);
        };
        if (auto r = tx.begin(); !r) {
            return undo(r.error());
        }
        {
            static const LockingSql sql("SELECT logo_file FROM accounts WHERE id = ?",
                                        RowLock::Update);
            auto q = (*db)->query(sql(**db));
            if (q.bind(1, account).step()) {
                previous = q.text(0);
            }
            if (auto r = q.run(); !r) {
                return undo(r.error());
            }
        }
        auto q = (*db)->query("UPDATE accounts SET logo_file = ?, logo_type = ? WHERE id = ?");
        if (auto r =
                q.bind(1, stored).bind(2, content_type_for(part.file_name)).bind(3, account).run();
            !r) {
            return undo(r.error());
        }
        if (auto r = tx.commit(); !r) {
            return undo(r.error());
        }
    }
    if (!previous.empty()) {
        (void)storage_->remove(logo_key(previous));
    }
    return {};
}

Outcome<std::optional<LogoInfo>> Store::logo(std::int64_t account) {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    auto q = (*db)->query("SELECT logo_file, logo_type FROM accounts WHERE id = ?"
                          " AND logo_file IS NOT NULL");
    if (q.bind(1, account).step()) {
        const std::string stored = q.text(0);
        return std::optional(LogoInfo{logo_key(stored), q.text(1), stored});
    }
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return std::optional<LogoInfo>();
}

} // namespace gallery
