#include "storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "image/image.hpp"
#include "os/file.hpp"
#include "send.hpp"

namespace gallery {

namespace fs = std::filesystem;

std::string photo_key(std::string_view gallery_id, std::string_view photo_id) {
    return fmt::format("photos/{}/{}", gallery_id, photo_id);
}
std::string derived_key(std::string_view gallery_id, std::string_view photo_id,
                        std::string_view kind) {
    return fmt::format("derived/{}/{}.{}", gallery_id, photo_id, kind);
}
std::string logo_key(std::string_view file) {
    return fmt::format("logos/{}", file);
}
std::string gallery_photos_prefix(std::string_view gallery_id) {
    return fmt::format("photos/{}", gallery_id);
}
std::string gallery_derived_prefix(std::string_view gallery_id) {
    return fmt::format("derived/{}", gallery_id);
}

Outcome<StoredBytes> StoredBytes::map_file(const fs::path& path) {
    auto file = orrisdune::os::open_file(path.string(), O_RDONLY);
    if (!file) {
        return tl::unexpected(errno_text(file.error()));
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
        return tl::unexpected(errno_text(errno));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > orrisdune::image::decode_budget) {
        return tl::unexpected(
            fmt::format("the file of {} bytes is larger than the {} bytes a decode may claim", size,
                        orrisdune::image::decode_budget));
    }
    StoredBytes out;
    if (size == 0) {
        return out; // nothing to map; the decoder says what an empty file is
    }
    // Files are only ever renamed into place and removed, never rewritten: the mapping stays
    // whole even if the photo is deleted meanwhile.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->get(), 0);
    if (map == MAP_FAILED) {
        return tl::unexpected(errno_text(errno));
    }
    (void)::madvise(map, size, MADV_SEQUENTIAL); // read once, front to back
    out.map_ = map;
    out.size_ = static_cast<std::size_t>(size);
    return out;
}

StoredBytes::StoredBytes(StoredBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr))
    , size_(std::exchange(other.size_, 0)) {}

StoredBytes& StoredBytes::operator=(StoredBytes&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

StoredBytes::~StoredBytes() {
    release();
}

void StoredBytes::release() {
    if (map_ != nullptr) {
        ::munmap(map_, size_);
    }
    map_ = nullptr;
    size_ = 0;
}

FolderStorage::FolderStorage(DataLayout layout, Sharing sharing, std::string instance)
    : layout_(std::move(layout))
    , sharing_(sharing)
    , instance_(std::move(instance)) {}

fs::path FolderStorage::staging() const {
    return shared() ? layout_.staging() / instance_ : layout_.staging();
}

namespace {

fs::path lock_path(const DataLayout& layout, const std::string& name) {
    return layout.instances() / (name + ".lock");
}

// Whether `fd` is still the file at `path`: another instance may have removed that lock file
// (as a gone one's) between our open and our lock.
bool still_there(int fd, const fs::path& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

Outcome<void> FolderStorage::open_staging() {
    if (!shared()) {
        return make_dir(staging());
    }
    if (auto r = make_dir(layout_.instances()); !r) {
        return r;
    }
    const fs::path path = lock_path(layout_, instance_);
    // Another instance sweeping a gone one's folder holds that lock for a moment: wait a
    // little before deciding the name is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        orrisdune::os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (!fd) {
            return tl::unexpected(
                fmt::format("cannot create {}: {}", path.string(), errno_text(errno)));
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (!still_there(fd.get(), path)) {
                continue;
            }
            lock_ = std::move(fd);
            break;
        }
        if (errno != EWOULDBLOCK) {
            break; // a file system without locks: the sweeps go by age alone
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return tl::unexpected(fmt::format(
                "an instance named \"{}\" is running on this data folder; give each its own "
                "--instance",
                instance_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return make_dir(staging());
}

FolderStorage::Owner FolderStorage::owner_of(const std::string& name,
                                             orrisdune::os::Fd& held) const {
    const fs::path path = lock_path(layout_, name);
    orrisdune::os::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        return Owner::Unknown;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Owner::Running : Owner::Unknown;
    }
    if (!still_there(fd.get(), path)) {
        return Owner::Unknown;
    }
    held = std::move(fd);
    return Owner::Gone;
}

void FolderStorage::remove_gone(const std::string& name, orrisdune::os::Fd held) const {
    // The folder first: an instance of that name starting now waits for the lock, then finds
    // its lock file gone and makes a new one.
    (void)remove_path(layout_.staging() / name);
    ::unlink(lock_path(layout_, name).c_str());
    held = orrisdune::os::Fd();
}

Outcome<StagedFile> FolderStorage::stage() {
    return StagedFile::create(staging());
}

Outcome<void> FolderStorage::put(StagedFile& file, const std::string& key) {
    const fs::path target = path_of(key);
    // A gallery's folder is made by its first file; the rename below never crosses folders of
    // another file system, as staging sits in the same data folder.
    if (auto r = make_dir(target.parent_path()); !r) {
        return r;
    }
    return file.publish(target);
}

Outcome<StoredBytes> FolderStorage::read(const std::string& key) {
    return StoredBytes::map_file(path_of(key));
}

void FolderStorage::send(const httplib::Request& req, httplib::Response& res,
                         const std::string& key, const std::string& content_type,
                         const std::string& etag, const char* cache_control) {
    send_file(req, res, path_of(key), content_type, etag, cache_control);
}

Outcome<void> FolderStorage::remove(const std::string& key) {
    return remove_path(path_of(key));
}

Outcome<void> FolderStorage::remove_all(const std::string& prefix) {
    return remove_path(path_of(prefix));
}

} // namespace gallery
