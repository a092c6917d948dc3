#pragma once

// Where the bytes live: the uploads, their viewable copies and the accounts' logos, each under
// a key. The records name keys, never paths, so that the bytes can sit in a data folder of
// one machine, in a folder every instance mounts, or in an object store.
//
// Keys: "photos/<gallery>/<photo>", "derived/<gallery>/<photo>.<kind>", "logos/<file>".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "files.hpp"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace gallery {

std::string photo_key(std::string_view gallery_id, std::string_view photo_id);
std::string derived_key(std::string_view gallery_id, std::string_view photo_id,
                        std::string_view kind);
std::string logo_key(std::string_view file);
// The keys of everything a gallery owns begin with one of these.
std::string gallery_photos_prefix(std::string_view gallery_id);
std::string gallery_derived_prefix(std::string_view gallery_id);

// An object's bytes, read-only, for as long as this lives. A folder's file is mapped, not
// copied: an upload of many MiB takes no heap, its pages can be dropped by the kernel, and they
// go the moment this is released.
class StoredBytes {
public:
    StoredBytes() = default;
    // The file at `path`; one larger than a decode may claim is refused before it is mapped.
    static Outcome<StoredBytes> map_file(const std::filesystem::path& path);
    StoredBytes(StoredBytes&& other) noexcept;
    StoredBytes& operator=(StoredBytes&& other) noexcept;
    StoredBytes(const StoredBytes&) = delete;
    StoredBytes& operator=(const StoredBytes&) = delete;
    ~StoredBytes();

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(map_), size_};
    }
    void release();

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
};

class PhotoStorage {
public:
    virtual ~PhotoStorage() = default;

    // A new file being received, private to this instance until put() and removed unless put.
    virtual Outcome<StagedFile> stage() = 0;
    // Makes a staged file durable under `key`, whole: nobody ever reads a part of it.
    virtual Outcome<void> put(StagedFile& file, const std::string& key) = 0;
    virtual Outcome<StoredBytes> read(const std::string& key) = 0;
    // Answers a GET of the object (or the one byte range the request asks for).
    virtual void send(const httplib::Request& req, httplib::Response& res, const std::string& key,
                      const std::string& content_type, const std::string& etag,
                      const char* cache_control) = 0;
    // Missing objects are not an error.
    virtual Outcome<void> remove(const std::string& key) = 0;
    // Everything whose key begins with `prefix` + "/".
    virtual Outcome<void> remove_all(const std::string& prefix) = 0;
    // Whether other instances write here too: then nothing may be swept on a guess.
    virtual bool shared() const = 0;
};

// The data folder's own files. Shared: the folder is mounted by every instance, each staging in
// a folder of its own, so that a start-up check clears only what its own instance left.
class FolderStorage final : public PhotoStorage {
public:
    enum class Sharing { Local, Shared };
    FolderStorage(DataLayout layout, Sharing sharing, std::string instance);

    // The folder this instance stages its uploads in.
    std::filesystem::path staging() const;
    // On a shared folder: takes this instance's lock (instances/<name>.lock) and makes its
    // staging folder. An instance of the same name that runs elsewhere holds the lock: that
    // is an error, as the two would clear each other's uploads.
    Outcome<void> open_staging();

    // What became of the instance that staged in tmp/<name>, on a shared folder.
    enum class Owner {
        Running,
        Gone,    // its lock is free: it ended or was killed; `held` keeps it taken meanwhile
        Unknown, // no lock to tell by (the file system keeps none, or no lock file)
    };
    Owner owner_of(const std::string& name, orrisdune::os::Fd& held) const;
    // Whether this instance holds its lock (false where the file system keeps no locks).
    bool locked() const { return static_cast<bool>(lock_); }
    // Removes a gone instance's staging folder and then its lock file, while `held`.
    void remove_gone(const std::string& name, orrisdune::os::Fd held) const;
    std::filesystem::path path_of(const std::string& key) const { return layout_.root / key; }
    const DataLayout& layout() const { return layout_; }

    Outcome<StagedFile> stage() override;
    Outcome<void> put(StagedFile& file, const std::string& key) override;
    Outcome<StoredBytes> read(const std::string& key) override;
    void send(const httplib::Request& req, httplib::Response& res, const std::string& key,
              const std::string& content_type, const std::string& etag,
              const char* cache_control) override;
    Outcome<void> remove(const std::string& key) override;
    Outcome<void> remove_all(const std::string& prefix) override;
    bool shared() const override { return sharing_ == Sharing::Shared; }

private:
    DataLayout layout_;
    Sharing sharing_;
    std::string instance_;
    orrisdune::os::Fd lock_; // this instance's, on a shared folder
};

} // namespace gallery
