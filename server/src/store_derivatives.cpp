// The derivatives' claims: which instance makes the viewable copies of which photo, and what
// came of it.
#include "store.hpp"

#include <ctime>

#include "store_rows.hpp"

namespace gallery {

namespace fs = std::filesystem;
using namespace rows;

Outcome<std::vector<PendingPhoto>> Store::claim_derivatives(std::size_t limit,
                                                            std::int64_t lease_seconds) {
    const std::int64_t now = std::time(nullptr);
    auto db = begin_write();
    if (!db) {
        return fail(db);
    }
    // Rows another instance is claiming right now are skipped, not waited for: it takes them.
    // Times are whole seconds, so a claim runs out only once its last second has passed: a
    // claim made late in a second keeps at least its whole lease.
    // The gallery comes from a subquery, not a join, so that only photo rows are locked: a
    // locked gallery row would hide all its photos from every other instance.
    static const LockingSql sql(
        "SELECT p.seq, (SELECT g.id FROM galleries g WHERE g.seq = p.gallery_seq), p.id,"
        " p.file_name FROM photos p WHERE p.derived = 0 AND (p.claim_expires IS NULL"
        " OR p.claim_expires < ?) ORDER BY p.seq LIMIT ?",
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
    if (auto r = db->commit(); !r) {
        return fail(r);
    }
    return claimed;
}

Outcome<void> Store::release_claims() {
    auto db = lease();
    if (!db) {
        return fail(db);
    }
    auto q = (*db)->query("UPDATE photos SET claimed_by = NULL, claim_expires = NULL"
                          " WHERE claimed_by = ? AND derived = 0");
    return q.bind(1, options_.instance).run();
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

} // namespace gallery
