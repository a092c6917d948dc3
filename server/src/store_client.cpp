// The client's writes through the public page (marks, notes, "done"), the photographer's
// settings of a gallery, and what access to a gallery keeps: the cookie key and the attempts.
#include "store.hpp"

#include <ctime>

#include "crypto.hpp"
#include "store_rows.hpp"

namespace gallery {

using namespace rows;

namespace {

// The gallery's lock, limit and selected count as the running transaction sees them; nothing
// when the gallery is gone.
struct GalleryState {
    bool locked = false;
    // Empty means no limit is set, which differs from 0: with a limit of 0 no photo can be added.
    std::optional<std::int64_t> limit;
    std::int64_t selected = 0;
};

ClientWrite outcome_of(ClientWrite w) {
    return w;
}
ClientWrite outcome_of(const SelectionOutcome& s) {
    return s.outcome;
}

// The answer has three levels: an error when a query failed, an empty optional when the gallery is
// gone, otherwise the state. Call it inside a transaction, since the row lock ends with that.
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
    // Counted after the lock is taken, so a set_selected waiting on the same gallery cannot change
    // the number between this query and the caller's update.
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
    // Leaving here skips the commit, so a write may already have changed rows and still call them
    // off by returning something other than Done. set_note depends on this.
    if (!done || outcome_of(*done) != ClientWrite::Done) {
        return done;
    }
    if (auto r = tx.commit(); !r) {
        return fail(r);
    }
    return done;
}

// Sets the mark to the wanted value instead of flipping it, so a repeated request ends in the same
// state. An unknown photo is reported before a lock, and a lock before the limit.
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
                // With a limit of 3 and 3 selected, a fourth photo is refused and the count stays
                // 3, while selecting one of the three again passes, because it adds nothing.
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
            // g.selected was counted before the update, so the difference is added by hand: from 4
            // it goes to 5 for a new mark, to 3 for one taken back, and stays 4 when the photo
            // already had that value.
            const std::int64_t change = selected == *current ? 0 : selected ? 1 : -1;
            return SelectionOutcome{ClientWrite::Done, g.selected + change};
        });
}

// The update runs before the lock is looked at, so one statement both tests that the photo exists
// and writes the note. An unknown photo is reported as such even in a locked gallery.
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
            // In a locked gallery the note has been written at this point, but Locked makes
            // client_write return without a commit, so it is not kept.
            return g.locked ? ClientWrite::Locked : ClientWrite::Done;
        });
}

// Returns the submission time, or nothing when the gallery is locked or has vanished. The two are
// not told apart, because Locked is also the answer passed for a gallery that is gone.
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
    // photos_where pastes this text straight into its SQL, so it has to stay a literal and never
    // carry request data.
    return photos_where(gallery, "note <> ''");
}

// Each field present in the change becomes its own update, and they share one transaction, so
// either all of them take effect or none does.
Outcome<std::optional<GalleryInfo>> Store::change_gallery(std::int64_t account, std::string_view id,
                                                          const GalleryChange& change) {
    {
        auto db = begin_write();
        if (!db) {
            return fail(db);
        }
        std::optional<std::int64_t> seq;
        {
            // Ownership is settled here once: the updates below go by seq alone, so they must not
            // run without this lookup.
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
        // Two levels of optional: the outer one says whether to touch the column, and the value
        // inside goes to bind_optional, so it may itself be empty.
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
        if (auto c = db->commit(); !c) {
            return fail(c);
        }
    }
    return find_gallery(account, id);
}

// The mutex guards only the cached copy and is not held during the database work. Threads that
// start together may each generate a key, but they read back the one stored row, so they agree.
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
    // The fresh key is not returned directly, because the insert may have lost: if this instance
    // made A and the row holds B, B is the key for both.
    auto q = (*db)->query("SELECT value FROM service_secrets WHERE name = 'access-cookie'");
    auto secret = first_row(q, [](const Query& r) { return r.text(0); });
    if (!secret) {
        return fail(secret);
    }
    // An empty key is refused as well as a missing row, since an empty cookie_secret_ means "not
    // loaded yet" to the check at the top.
    if (!*secret || (*secret)->empty()) {
        return tl::unexpected(std::string("the access cookie key is missing"));
    }
    std::lock_guard lock(mutex_);
    cookie_secret_ = **secret;
    return cookie_secret_;
}

// Says whether an attempt may go ahead and, if not, how many seconds to wait. The window is fixed:
// it starts with the first attempt from an address, and later ones do not extend it.
Outcome<std::pair<bool, std::int64_t>> Store::count_unlock_attempt(const std::string& address,
                                                                   std::int64_t max_attempts,
                                                                   std::int64_t window_seconds) {
    const std::int64_t now = std::time(nullptr);
    auto db = begin_write();
    if (!db) {
        return fail(db);
    }
    {
        auto q = (*db)->query("DELETE FROM unlock_attempts WHERE window_start <= ?");
        // Clears the ended windows of every address before the insert, so that an address whose
        // time is over starts again from 0. With a window of 60 at time 1000, a row from 940 is
        // deleted and one from 941 stays.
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
        // With a maximum of 5, stored counts of 0 to 4 let the attempt through and 5 refuses it. A
        // refusal returns before the update and the commit, so it is not counted and does not
        // lengthen the wait.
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
    if (auto r = db->commit(); !r) {
        return fail(r);
    }
    return std::pair{true, std::int64_t{0}};
}

} // namespace gallery
