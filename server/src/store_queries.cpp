// What the service reads and writes: accounts and their keys, galleries, photos and logos.
#include "store.hpp"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "crypto.hpp"
#include "store_rows.hpp"

namespace gallery {

namespace fs = std::filesystem;
using namespace rows;

std::string utc_timestamp() {
    return format_time("%Y-%m-%dT%H:%M:%SZ");
}
// Serves as the key of gallery_creations: a new month finds no row and so counts from 0, with no
// reset needed.
std::string utc_month() {
    return format_time("%Y-%m");
}

// The key leaves this function in clear text once, in the result; the table gets only its digest,
// so the key cannot be read back later.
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
    // The whole key is hashed, prefix included, because authenticate hashes what it receives
    // without stripping anything. The digest is bound as a blob in both places.
    const std::string hash = sha256(created.api_key);
    auto q = (*db)->query("INSERT INTO accounts(name, key_hash, monthly_limit, created_at)"
                          " VALUES (?, ?, ?, ?) RETURNING id");
    q.bind(1, name).bind_blob(2, hash.data(), hash.size());
    // NULL stands for no limit, and create_gallery then skips its check. A stored 0 would refuse
    // every creation.
    if (limit) {
        q.bind(3, *limit);
    } else {
        q.bind_null(3);
    }
    // step() only says whether there is a row; a failed insert also gives false and is picked up
    // from run() below.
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
    // The loop ends in the same way at the last row and on an error; only ok() tells a full list
    // from one cut short.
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

// The limit check, the new row and the raised counter share one transaction, so a gallery is not
// stored without being counted. At the limit the result is LimitReached with an empty GalleryInfo.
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
    // Taken once, so that the check and the counter use the same month even if it changes midway.
    const std::string month = utc_month();

    auto db = begin_write();
    if (!db) {
        return fail(db);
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
            // No row for the month counts as 0. With a limit of 5, the fifth creation sees 4 and
            // passes; the sixth sees 5 and is refused.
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
        // Counts creations, not galleries that exist: delete_gallery does not lower it, so
        // deleting one frees no place in the month. It also runs for accounts without a limit, so
        // a limit set in mid-month takes earlier galleries into account.
        auto q = (*db)->query("INSERT INTO gallery_creations(account_id, month, created)"
                              " VALUES (?, ?, 1) ON CONFLICT(account_id, month)"
                              " DO UPDATE SET created = gallery_creations.created + 1");
        if (auto r = q.bind(1, account).bind(2, month).run(); !r) {
            return fail(r);
        }
    }
    if (auto r = db->commit(); !r) {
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

// The token alone finds the gallery, with no account asked for. Expiry, password and lock play no
// part in this query, so a caller for whom they matter has to check them itself.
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

// Galleries share a fixed set of mutexes: with 16 of them, hashes 5 and 21 would both get number
// 5. A thread must therefore not take the locks of two galleries at once, since they may be the
// same mutex. They hold within this process only; against other instances the row locks do the
// work.
std::mutex& Store::folder_lock(std::string_view gallery_id) {
    return folder_locks_[std::hash<std::string_view>{}(gallery_id) % folder_locks_.size()];
}

Outcome<bool> Store::delete_gallery(std::int64_t account, std::string_view id) {
    // Held until the files have been dealt with, so add_photos in this process cannot place new
    // files in a folder that is being emptied.
    std::lock_guard folder(folder_lock(id));
    // Filled from the deleted row, so files are removed only for a gallery that this account owned
    // and this call deleted. If it is still empty after the block, nothing was deleted.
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
    for (const std::string& prefix :
         {gallery_photos_prefix(gallery_id), gallery_derived_prefix(gallery_id)}) {
        if (auto r = storage_->remove_all(prefix); !r) {
            fmt::print(stderr, "orrisdune-gallery: {} (the start-up check removes it)\n",
                       r.error());
        }
    }
    return true;
}

// Takes all parts or none. The files are put in storage first and the rows follow in one
// transaction; if a step fails in between, the files already placed are removed. An empty optional
// means that the gallery is gone, while a call without parts gives an empty list.
Outcome<std::optional<std::vector<PhotoInfo>>> Store::add_photos(const GalleryInfo& gallery,
                                                                 std::vector<UploadedPart>& parts) {
    std::vector<PhotoInfo> added;
    std::vector<std::string> placed;
    // Not automatic: each failing exit after the first put has to call it. It knows only the keys
    // in `placed`, so a key is added there once its put has succeeded. Errors while removing are
    // ignored.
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
        // This first check spares the work of placing files for a gallery already deleted. It does
        // not settle the matter, since no row is held here; the check is repeated under a row lock
        // below.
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
        // The key comes from the random id, not from file_name, so two photos with the same file
        // name do not overwrite each other.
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

    auto db = begin_write();
    if (!db) {
        undo();
        return fail(db);
    }
    {
        // Another instance may be deleting this gallery: the row is held until the commit, so
        // either the delete comes after and takes these photos with it, or it came first and
        // the files are removed again here.
        static const LockingSql sql("SELECT 1 FROM galleries WHERE seq = ?", RowLock::Share);
        auto q = (*db)->query(sql(**db));
        // undo() comes before ok() because both cases, a vanished gallery and a failed query, have
        // to drop the files.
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
    if (auto r = db->commit(); !r) {
        undo();
        return fail(r);
    }
    return std::optional(std::move(added));
}

Outcome<std::vector<PhotoInfo>> Store::photos(const GalleryInfo& gallery, bool selected_only) {
    // "1 = 1" keeps the SQL of photos_where valid when there is nothing to filter, because its
    // text puts a condition after the AND.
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

// Adds up the original uploads only; derivatives and the logo are not counted. coalesce turns the
// NULL that sum gives for an account without photos into 0.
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

// The gallery is part of the condition, so a photo id from another gallery finds nothing, and
// access to one gallery does not reach another's photos.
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

// The new file is stored first, then the account's row is switched to it, and the old file goes
// last. If a step before the commit fails, the new file is removed and the row still names the old
// logo.
Outcome<void> Store::set_logo(std::int64_t account, UploadedPart part) {
    auto name = random_hex(16);
    if (!name) {
        return fail(name);
    }
    // The random part gives each upload its own file, so the old logo is not overwritten while the
    // row still names it. Account 7 gets names that begin with "7-".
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
            // Say the row names X and uploads A and B meet: A reads X and replaces it, while B
            // waits for the lock, reads A and removes A. Without the lock both could read X, and A
            // would stay behind with no row naming it.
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
    // Only after the commit: removed earlier, a failed commit would leave the row naming a file
    // that is gone. A failed removal is ignored and leaves an unused file.
    if (!previous.empty()) {
        (void)storage_->remove(logo_key(previous));
    }
    return {};
}

// An unknown account and an account without a logo give the same empty answer.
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
