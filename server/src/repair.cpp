// The start-up check of the data folder: what a crash or a restored backup can leave behind.
#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "os/file.hpp"

namespace gallery {

namespace fs = std::filesystem;

namespace {

template <class T> tl::unexpected<std::string> fail(const Outcome<T>& r) {
    return tl::unexpected(r.error());
}

// Last changed less than `seconds` ago (or its age cannot be told, which counts as young).
bool younger_than(const fs::path& path, std::int64_t seconds) {
    std::error_code ec;
    const auto changed = fs::last_write_time(path, ec);
    if (ec) {
        return true;
    }
    return changed > fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
}

// Whether a file of a shared folder may be another instance's work in progress: changed since
// `quiet_since` when that is known (no other instance ran then), else young.
bool maybe_in_progress(const fs::path& path, const std::optional<fs::file_time_type>& quiet_since,
                       std::int64_t young_seconds) {
    if (!quiet_since) {
        return younger_than(path, young_seconds);
    }
    std::error_code err;
    const auto changed = fs::last_write_time(path, err);
    return err || changed >= *quiet_since;
}

} // namespace

Outcome<void> Store::check_writable() {
    for (const auto& dir : {layout_.root, layout_.photos(), layout_.logos(), storage_->staging()}) {
        // A file made and removed again: the one test that holds for root and for read-only
        // mounts alike.
        const fs::path probe = dir / ".write-check";
        if (auto made =
                orrisdune::os::open_file(probe.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            !made) {
            return tl::unexpected(fmt::format("the folder {} is not writable: {}", dir.string(),
                                              errno_text(made.error())));
        }
        ::unlink(probe.c_str());
    }
    auto db = lease();
    if (!db) {
        return tl::unexpected(db.error());
    }
    if (kind_ == DatabaseKind::Postgres) {
        return (*db)->check_writable();
    }
    const fs::path db_file = layout_.database();
    for (const auto& file :
         {db_file, fs::path(db_file.string() + "-wal"), fs::path(db_file.string() + "-shm")}) {
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            continue;
        }
        // Asked, never opened: closing a descriptor of our own on these files would drop every
        // lock SQLite holds on them in this process, and the next program to open the database
        // (an `account add` beside the running service) would take itself for its only user and
        // reset the WAL under the service's feet.
        if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
            return tl::unexpected(fmt::format("the database file {} is not writable: {}",
                                              file.string(), errno_text(errno)));
        }
    }
    return (*db)->check_writable();
}

// Other instances' staging on a shared folder. Every instance holds a lock while it runs:
// the staging of one whose lock is free is removed whole; where no lock tells, by age. When
// no other instance runs, `quiet_since` is set to a moment before which nothing is anybody's
// work in progress.
void Store::sweep_shared_staging(RepairReport& report,
                                 std::optional<fs::file_time_type>& quiet_since) {
    std::error_code ec;
    // The moment is marked before looking for other instances, by the file system's clock:
    // one that starts after the look writes only after the mark.
    const fs::path mark = storage_->staging() / ".sweep-mark";
    std::optional<fs::file_time_type> marked;
    // Closed again at once: the file is only there for its time.
    if (orrisdune::os::open_file(mark.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        if (auto t = fs::last_write_time(mark, ec); !ec) {
            marked = t;
        }
        ::unlink(mark.c_str());
    }
    auto count_files = [&](const fs::path& dir) {
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(dir, inner)) {
            (void)file;
            ++report.staged_removed;
        }
    };
    bool others = !storage_->locked();
    for (const auto& entry : fs::directory_iterator(layout_.instances(), ec)) {
        const fs::path file = entry.path();
        const std::string name = file.stem().string();
        if (file.extension() != ".lock" || name == instance()) {
            continue;
        }
        orrisdune::os::Fd held;
        if (storage_->owner_of(name, held) == FolderStorage::Owner::Gone) {
            count_files(layout_.staging() / name);
            storage_->remove_gone(name, std::move(held));
        } else {
            others = true;
        }
    }
    if (!others && marked) {
        quiet_since = marked;
    }
    auto in_use = [&](const fs::path& path) {
        return maybe_in_progress(path, quiet_since, shared_sweep_age_seconds);
    };
    for (const auto& entry : fs::directory_iterator(layout_.staging(), ec)) {
        if (entry.path() == storage_->staging()) {
            continue;
        }
        std::error_code inner;
        const std::string name = entry.path().filename().string();
        orrisdune::os::Fd held;
        const auto owner = storage_->owner_of(name, held);
        if (owner == FolderStorage::Owner::Running) {
            continue;
        }
        if (owner == FolderStorage::Owner::Gone) {
            count_files(entry.path());
            storage_->remove_gone(name, std::move(held));
        } else if (entry.is_directory(inner)) {
            for (const auto& file : fs::directory_iterator(entry.path(), inner)) {
                if (!in_use(file.path()) && remove_path(file.path())) {
                    ++report.staged_removed;
                }
            }
            if (fs::is_empty(entry.path(), inner) && !in_use(entry.path())) {
                (void)remove_path(entry.path());
            }
        } else if (!in_use(entry.path()) && remove_path(entry.path())) {
            ++report.staged_removed;
        }
    }
}

Outcome<RepairReport> Store::repair() {
    RepairReport report;
    std::error_code ec;
    // On a shared folder another instance may be writing right now: while one runs, only what
    // is old enough to be nobody's work is swept.
    const bool shared = storage_->shared();
    // Set when no other instance runs: what was last changed before this moment (by the file
    // system's own clock) is nobody's work in progress, however young.
    std::optional<fs::file_time_type> quiet_since;
    auto in_use = [&](const fs::path& path) {
        return shared && maybe_in_progress(path, quiet_since, shared_sweep_age_seconds);
    };
    for (const auto& entry : fs::directory_iterator(storage_->staging(), ec)) {
        if (remove_path(entry.path())) {
            ++report.staged_removed;
        }
    }
    if (shared) {
        sweep_shared_staging(report, quiet_since);
    }

    std::set<std::string> known_files; // "gallery/photo" and "logo" names that records use
    std::set<std::string> known_galleries;
    std::set<std::string> made; // "gallery/photo" whose copies are recorded as made
    std::size_t pending = 0;
    {
        auto db = lease();
        if (!db) {
            return fail(db);
        }
        auto q = (*db)->query("SELECT g.id, p.id, p.derived FROM galleries g"
                              " LEFT JOIN photos p ON p.gallery_seq = g.seq");
        while (q.step()) {
            known_galleries.insert(q.text(0));
            if (!q.is_null(1)) {
                const std::string name = q.text(0) + "/" + q.text(1);
                known_files.insert(name);
                const auto state = static_cast<DerivedState>(q.integer(2));
                if (state == DerivedState::Made) {
                    made.insert(name);
                } else if (state == DerivedState::Pending) {
                    ++pending;
                }
            }
        }
        if (auto r = q.ok(); !r) {
            return fail(r);
        }
        auto logos = (*db)->query("SELECT logo_file FROM accounts WHERE logo_file IS NOT NULL");
        while (logos.step()) {
            known_files.insert("logo/" + logos.text(0));
        }
        if (auto r = logos.ok(); !r) {
            return fail(r);
        }
    }

    auto set_aside = [&](const fs::path& path, const std::string& name) -> Outcome<void> {
        if (auto r = make_dir(layout_.orphans()); !r) {
            return r;
        }
        // Never onto an earlier orphan of the same name.
        fs::path target = layout_.orphans() / name;
        std::error_code err;
        for (int n = 1; fs::exists(target, err); ++n) {
            target = layout_.orphans() / fmt::format("{}.{}", name, n);
        }
        fs::rename(path, target, err);
        if (err) {
            return tl::unexpected(
                fmt::format("cannot move {} aside: {}", path.string(), err.message()));
        }
        ++report.orphans_moved;
        return {};
    };

    for (const auto& dir : fs::directory_iterator(layout_.photos(), ec)) {
        const std::string gallery_id = dir.path().filename().string();
        if (in_use(dir.path())) {
            continue; // a gallery made after the records were read, or being filled
        }
        if (!known_galleries.count(gallery_id)) {
            // A deleted gallery whose files a crash or a failed removal left behind: its
            // photos were the client's, and go with it.
            if (auto r = remove_path(dir.path()); !r) {
                return fail(r);
            }
            ++report.deleted_removed;
            continue;
        }
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(dir.path(), inner)) {
            const std::string photo_id = file.path().filename().string();
            if (!known_files.count(gallery_id + "/" + photo_id) && !in_use(file.path())) {
                if (auto r = set_aside(file.path(), gallery_id + "-" + photo_id); !r) {
                    return fail(r);
                }
            }
        }
    }
    for (const auto& file : fs::directory_iterator(layout_.logos(), ec)) {
        const std::string name = file.path().filename().string();
        if (!known_files.count("logo/" + name) && !in_use(file.path())) {
            if (auto r = set_aside(file.path(), "logo-" + name); !r) {
                return fail(r);
            }
        }
    }
    // Copies are made again from the uploads, so stray ones are simply removed, and a photo
    // whose copies are incomplete goes back to the queue.
    for (const auto& dir : fs::directory_iterator(layout_.derived(), ec)) {
        const std::string gallery_id = dir.path().filename().string();
        if (in_use(dir.path())) {
            continue;
        }
        if (!known_galleries.count(gallery_id)) {
            (void)remove_path(dir.path());
            continue;
        }
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(dir.path(), inner)) {
            const std::string name = file.path().filename().string();
            const std::string photo_id = name.substr(0, name.find('.'));
            if (!known_files.count(gallery_id + "/" + photo_id) && !in_use(file.path())) {
                (void)remove_path(file.path());
            }
        }
    }
    std::vector<std::string> incomplete;
    for (const auto& name : made) {
        const auto slash = name.find('/');
        const std::string gallery_id = name.substr(0, slash);
        const std::string photo_id = name.substr(slash + 1);
        for (Derivative kind : all_derivatives) {
            if (!fs::exists(derived_path(gallery_id, photo_id, kind), ec)) {
                incomplete.push_back(photo_id);
                break;
            }
        }
    }
    if (!incomplete.empty()) {
        auto db = lease();
        if (!db) {
            return fail(db);
        }
        for (const auto& photo_id : incomplete) {
            auto q = (*db)->query("UPDATE photos SET derived = 0, claimed_by = NULL,"
                                  " claim_expires = NULL WHERE id = ? AND derived = 1");
            if (auto r = q.bind(1, photo_id).run(); !r) {
                return fail(r);
            }
        }
    }
    report.derivatives_to_make = pending + incomplete.size();
    // Claims under this name are a previous run's, which ended: this one holds the name now.
    if (auto r = release_claims(); !r) {
        return fail(r);
    }

    for (const auto& name : known_files) {
        const fs::path path = name.rfind("logo/", 0) == 0 ? layout_.logos() / name.substr(5)
                                                          : layout_.photos() / name;
        if (!fs::exists(path, ec)) {
            ++report.missing_files;
        }
    }
    return report;
}

} // namespace gallery
