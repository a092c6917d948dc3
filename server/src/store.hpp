#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <condition_variable>

#include "db.hpp"
#include "files.hpp"
#include "storage.hpp"

namespace gallery {

struct AccountInfo {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> monthly_limit;
    std::string created_at;
    std::int64_t gallery_count = 0;
};

struct NewAccount {
    AccountInfo account;
    std::string api_key; // shown once, never stored
};

struct GalleryInfo {
    std::int64_t seq = 0;
    std::int64_t account_id = 0;
    std::string id;
    std::string name;
    std::string access_token;
    std::string created_at;
    std::int64_t photo_count = 0;
    std::int64_t selected_count = 0;
    std::optional<std::string> submitted_at; // UTC, as utc_timestamp() writes it
    std::optional<std::string> expires_at;   // the same form
    std::optional<std::int64_t> selection_limit;
    bool locked = false;
    std::string password_hash; // empty when the gallery has no password

    // Past its end date at `now` (a utc_timestamp()): same-form UTC texts compare as times.
    bool expired(const std::string& now) const { return expires_at && *expires_at <= now; }
};

// The viewable copies of an upload, each named after the photo with one of these suffixes.
enum class DerivedState : std::int64_t { Pending = 0, Made = 1, Impossible = 2 };
enum class Derivative { Thumb, Thumb2x, Display };
inline constexpr Derivative all_derivatives[] = {Derivative::Thumb, Derivative::Thumb2x,
                                                 Derivative::Display};
const char* derivative_name(Derivative kind);

struct PhotoInfo {
    std::string id;
    std::string file_name;
    std::string content_type;
    std::int64_t size = 0;
    bool selected = false;
    std::string note;
    DerivedState derived = DerivedState::Pending;
    std::optional<std::int64_t> width; // of the display copy, once made
    std::optional<std::int64_t> height;
    std::string derived_type; // media type of the copies, once made
};

// A photo whose copies are still to be made (and that this instance claimed), with where its
// upload lies.
struct PendingPhoto {
    std::string gallery_id;
    std::string photo_id;
    std::string file_name;
};

// A change to a gallery's settings: an absent member stays as it is, a present nullopt
// removes the setting.
struct GalleryChange {
    std::optional<std::optional<std::string>> password_hash;
    std::optional<std::optional<std::string>> expires_at;
    std::optional<std::optional<std::int64_t>> selection_limit;
    std::optional<bool> locked;
};

// What a client's change to a gallery came to.
enum class ClientWrite { Done, NoSuchPhoto, Locked, LimitReached };
struct SelectionOutcome {
    ClientWrite outcome = ClientWrite::Done;
    std::int64_t selected_count = 0;
};

struct UploadedPart {
    std::string file_name; // as the client sent it: data, never a path
    StagedFile file;
};

struct LogoInfo {
    std::string key; // in the photo storage
    std::string content_type;
    std::string version; // changes with every upload
};

struct RepairReport {
    std::size_t staged_removed = 0;
    std::size_t orphans_moved = 0;
    std::size_t missing_files = 0;
    std::size_t derivatives_to_make = 0; // photos whose copies are missing, queued again
    std::size_t deleted_removed = 0;     // folders of galleries that no longer exist
};

enum class CreateOutcome { Created, LimitReached };

struct StoreOptions {
    std::filesystem::path data_dir;
    // Empty: SQLite at data_dir/gallery.db, and the data folder is this instance's alone. A
    // postgresql:// URL: the records live on that server, and the data folder holds only the
    // files, which every instance serving that database shares.
    std::string database_url;
    // Names this instance in its claims and its staging folder; made from the host name and
    // the process id when empty.
    std::string instance;
    // Connections the pool keeps open to a PostgreSQL server at most; callers wait beyond.
    std::size_t max_connections = 16;
};

// What an instance name may be: it names a folder.
bool valid_instance_name(std::string_view name);
std::string default_instance_name();

// The service's state: the records in SQLite or PostgreSQL, the bytes in a PhotoStorage. Every
// method may be called from any worker thread; each borrows its own connection.
class Store {
public:
    static Outcome<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);
    static Outcome<std::unique_ptr<Store>> open(StoreOptions options);

    const DataLayout& layout() const { return layout_; }
    PhotoStorage& storage() { return *storage_; }
    const std::string& instance() const { return options_.instance; }
    // Whether other instances share the records and the files.
    bool shared() const { return storage_->shared(); }
    // The database answers and the staging folder takes a file; the error says which not, in
    // words fit for anyone.
    Outcome<void> health();

    Outcome<NewAccount> add_account(const std::string& name, std::optional<std::int64_t> limit);
    Outcome<std::vector<AccountInfo>> list_accounts();
    // The account the key belongs to, or nothing.
    Outcome<std::optional<std::int64_t>> authenticate(std::string_view api_key);

    Outcome<std::pair<CreateOutcome, GalleryInfo>> create_gallery(std::int64_t account,
                                                                  const std::string& name);
    Outcome<std::vector<GalleryInfo>> list_galleries(std::int64_t account);
    Outcome<std::optional<GalleryInfo>> find_gallery(std::int64_t account, std::string_view id);
    Outcome<std::optional<GalleryInfo>> find_gallery_by_token(std::string_view token);
    // The gallery's record afterwards, or nothing when the account has no such gallery.
    Outcome<std::optional<GalleryInfo>> change_gallery(std::int64_t account, std::string_view id,
                                                       const GalleryChange& change);
    // false when the account has no such gallery.
    Outcome<bool> delete_gallery(std::int64_t account, std::string_view id);

    // Moves each part into the gallery's folder, then records them all in one transaction.
    // nullopt when the gallery vanished meanwhile (the files are removed again).
    Outcome<std::optional<std::vector<PhotoInfo>>> add_photos(const GalleryInfo& gallery,
                                                              std::vector<UploadedPart>& parts);
    Outcome<std::vector<PhotoInfo>> photos(const GalleryInfo& gallery, bool selected_only);
    // Bytes of the photos of all the account's galleries.
    Outcome<std::uint64_t> storage_used(std::int64_t account);
    Outcome<std::optional<PhotoInfo>> photo(const GalleryInfo& gallery, std::string_view photo_id);
    std::filesystem::path photo_path(const GalleryInfo& gallery, const PhotoInfo& photo) const;
    // Selecting is refused once the gallery's limit is reached, and every client write once
    // the gallery is locked; both are checked within the write's own transaction.
    Outcome<SelectionOutcome> set_selected(const GalleryInfo& gallery, std::string_view photo_id,
                                           bool selected);
    Outcome<ClientWrite> set_note(const GalleryInfo& gallery, std::string_view photo_id,
                                  const std::string& note);
    // The time recorded, or nothing when the gallery is locked.
    Outcome<std::optional<std::string>> submit(const GalleryInfo& gallery);
    // Every photo of the gallery with a note, in upload order.
    Outcome<std::vector<PhotoInfo>> notes(const GalleryInfo& gallery);

    // The key signing access cookies, made on first use and shared through the database.
    Outcome<std::string> cookie_secret();
    // Counts one password attempt from `address`: false when it already made `max_attempts`
    // within the last `window_seconds`, with the seconds until it may try again.
    Outcome<std::pair<bool, std::int64_t>> count_unlock_attempt(const std::string& address,
                                                                std::int64_t max_attempts,
                                                                std::int64_t window_seconds);

    // Claims for this instance, for `lease_seconds`, up to `limit` photos whose copies are still
    // to be made and that no other instance holds a live claim on, oldest first. A claim whose
    // instance died runs out and the photo is anyone's again.
    Outcome<std::vector<PendingPhoto>> claim_derivatives(std::size_t limit,
                                                         std::int64_t lease_seconds);
    // Records that the copies of a photo were made (or cannot be), which ends its claim; false
    // when the photo is gone.
    // Gives back this instance's claims on photos whose copies it has not made: on a stop, and
    // at start-up for a previous run under the same name.
    Outcome<void> release_claims();
    Outcome<bool> finish_derivatives(std::string_view photo_id, DerivedState state,
                                     std::int64_t width, std::int64_t height,
                                     const std::string& type);
    std::filesystem::path derived_path(std::string_view gallery_id, std::string_view photo_id,
                                       Derivative kind) const;

    Outcome<void> set_logo(std::int64_t account, UploadedPart part);
    Outcome<std::optional<LogoInfo>> logo(std::int64_t account);

    // Start-up check: clears this instance's staging folder, removes the folders of deleted
    // galleries, moves other files that no record names to orphans/ and counts records whose
    // file is missing. On a shared folder, while another instance runs, files younger than
    // `shared_sweep_age_seconds` are left alone: they may be its upload whose record is being
    // written.
    Outcome<RepairReport> repair();
    static constexpr std::int64_t shared_sweep_age_seconds = 3600;
    // Start-up check that the service can write everything it will write: each folder of the
    // data folder, the database and its WAL files. The error names the first that it cannot.
    Outcome<void> check_writable();

private:
    explicit Store(StoreOptions options, DataLayout layout);
    Outcome<void> migrate();
    void sweep_shared_staging(RepairReport& report,
                              std::optional<std::filesystem::file_time_type>& quiet_since);
    // The gallery's photos for which the SQL `condition` holds, in upload order.
    Outcome<std::vector<PhotoInfo>> photos_where(const GalleryInfo& gallery, const char* condition);

    class Lease;
    class Write;
    Outcome<Lease> lease();
    // A leased connection with its transaction begun.
    Outcome<Write> begin_write();
    void give_back(std::unique_ptr<Database> db);
    Outcome<std::unique_ptr<Database>> connect();
    // Held while a gallery's folder changes with its records: an upload and a delete of the
    // same gallery never interleave, so no file lands in a deleted gallery's folder.
    std::mutex& folder_lock(std::string_view gallery_id);

    StoreOptions options_;
    DataLayout layout_;
    std::unique_ptr<FolderStorage> storage_;
    DatabaseKind kind_ = DatabaseKind::Sqlite;
    std::array<std::mutex, 64> folder_locks_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Database>> idle_;
    std::size_t open_ = 0;      // connections lent or idle, under mutex_
    std::string cookie_secret_; // under mutex_, once read
};

// A borrowed connection, handed back to the pool when it goes out of scope.
class Store::Lease {
public:
    Lease(Store& store, std::unique_ptr<Database> db)
        : store_(&store)
        , db_(std::move(db)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (db_) {
            store_->give_back(std::move(db_));
        }
    }
    Database& operator*() const { return *db_; }
    Database* operator->() const { return db_.get(); }

private:
    Store* store_;
    std::unique_ptr<Database> db_;
};

// A borrowed connection inside a transaction: rolled back unless committed, then handed back.
class Store::Write {
public:
    Database& operator*() const { return *lease_; }
    Database* operator->() const { return &*lease_; }
    Outcome<void> commit() { return tx_.commit(); }

private:
    friend class Store;
    explicit Write(Lease lease)
        : lease_(std::move(lease))
        , tx_(*lease_) {}

    Lease lease_; // declared first: the transaction ends before the connection goes back
    Transaction tx_;
};

std::string utc_timestamp();
std::string utc_month();

} // namespace gallery
