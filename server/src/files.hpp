#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "db.hpp"
#include "os/fd.hpp"

namespace gallery {

// Where one data folder keeps what: the database beside the photo files, and a staging folder
// on the same file system so that a finished upload is renamed into place, never copied.
struct DataLayout {
    std::filesystem::path root;
    std::filesystem::path database() const { return root / "gallery.db"; }
    std::filesystem::path photos() const { return root / "photos"; }
    std::filesystem::path logos() const { return root / "logos"; }
    std::filesystem::path staging() const { return root / "tmp"; }
    std::filesystem::path orphans() const { return root / "orphans"; }
    // On a shared folder: one lock file per running instance, held while it runs.
    std::filesystem::path instances() const { return root / "instances"; }
    // The viewable copies of the photos, one folder per gallery; made again from the uploads
    // whenever they are missing.
    std::filesystem::path derived() const { return root / "derived"; }
    std::filesystem::path derived_dir(std::string_view gallery_id) const {
        return derived() / std::string(gallery_id);
    }
    std::filesystem::path gallery_dir(std::string_view gallery_id) const {
        return photos() / std::string(gallery_id);
    }
};

Outcome<void> create_layout(const DataLayout& layout);

// A file being received. Bytes go to a private file in the staging folder; publish() makes them
// durable and renames them to their final name. Anything not published is removed.
class StagedFile {
public:
    // A new file in `staging_dir`, which must be on the file system of its final place.
    static Outcome<StagedFile> create(const std::filesystem::path& staging_dir);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    Outcome<void> write(const char* data, std::size_t size);
    // fsync and close; the file is complete on disk after this.
    Outcome<void> finish();
    // Renames the finished file to `target` (whose folder must exist) and syncs that folder.
    Outcome<void> publish(const std::filesystem::path& target);
    std::uint64_t size() const { return size_; }

private:
    StagedFile(orrisdune::os::Fd fd, std::filesystem::path path)
        : fd_(std::move(fd))
        , path_(std::move(path)) {}
    orrisdune::os::Fd fd_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    bool published_ = false;
};

// Creates `dir` unless it exists; when it was created, its parent is synced so that the new
// entry survives a power cut like the files that will go into it.
Outcome<void> make_dir(const std::filesystem::path& dir);
Outcome<void> sync_dir(const std::filesystem::path& dir);
// Removes a file or a folder tree; a missing one is not an error.
Outcome<void> remove_path(const std::filesystem::path& path);

// Media type for serving, from the extension of the client's file name.
std::string content_type_for(std::string_view file_name);

std::string errno_text(int err);

} // namespace gallery
