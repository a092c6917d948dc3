#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "files.hpp"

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
};

struct PhotoInfo {
    std::string id;
    std::string file_name;
    std::string content_type;
    std::int64_t size = 0;
    bool selected = false;
};

struct UploadedPart {
    std::string file_name; // as the client sent it: data, never a path
    StagedFile file;
};

struct LogoInfo {
    std::filesystem::path path;
    std::string content_type;
    std::string version; // changes with every upload
};

struct RepairReport {
    std::size_t staged_removed = 0;
    std::size_t orphans_moved = 0;
    std::size_t missing_files = 0;
};

enum class CreateOutcome { Created, LimitReached };

// The service's state: SQLite for the records, the data folder for the bytes. Every method may
// be called from any worker thread; each borrows its own connection.
class Store {
public:
    static Outcome<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

    const DataLayout& layout() const { return layout_; }

    Outcome<NewAccount> add_account(const std::string& name, std::optional<std::int64_t> limit);
    Outcome<std::vector<AccountInfo>> list_accounts();
    // The account the key belongs to, or nothing.
    Outcome<std::optional<std::int64_t>> authenticate(std::string_view api_key);

    Outcome<std::pair<CreateOutcome, GalleryInfo>> create_gallery(std::int64_t account,
                                                                  const std::string& name);
    Outcome<std::vector<GalleryInfo>> list_galleries(std::int64_t account);
    Outcome<std::optional<GalleryInfo>> find_gallery(std::int64_t account, std::string_view id);
    Outcome<std::optional<GalleryInfo>> find_gallery_by_token(std::string_view token);
    // false when the account has no such gallery.
    Outcome<bool> delete_gallery(std::int64_t account, std::string_view id);

    // Moves each part into the gallery's folder, then records them all in one transaction.
    // nullopt when the gallery vanished meanwhile (the files are removed again).
    Outcome<std::optional<std::vector<PhotoInfo>>> add_photos(const GalleryInfo& gallery,
                                                              std::vector<UploadedPart>& parts);
    Outcome<std::vector<PhotoInfo>> photos(const GalleryInfo& gallery, bool selected_only);
    Outcome<std::optional<PhotoInfo>> photo(const GalleryInfo& gallery, std::string_view photo_id);
    std::filesystem::path photo_path(const GalleryInfo& gallery, const PhotoInfo& photo) const;
    // The gallery's selected count afterwards, or nothing when it holds no such photo.
    Outcome<std::optional<std::int64_t>> set_selected(const GalleryInfo& gallery,
                                                      std::string_view photo_id, bool selected);

    Outcome<void> set_logo(std::int64_t account, UploadedPart part);
    Outcome<std::optional<LogoInfo>> logo(std::int64_t account);

    // Start-up check: clears the staging folder, moves files that no record names to orphans/
    // and counts records whose file is missing.
    Outcome<RepairReport> repair();

private:
    explicit Store(DataLayout layout)
        : layout_(std::move(layout)) {}
    Outcome<void> migrate();

    class Lease;
    Outcome<Lease> lease();
    void give_back(std::unique_ptr<Database> db);

    DataLayout layout_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Database>> idle_;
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

std::string utc_timestamp();
std::string utc_month();

} // namespace gallery
