/*
 * Puts uploads on disk so that a target name appears only with complete, synced content. An upload
 * is created under a random name in the staging folder, filled by write(), then synced, closed and
 * renamed into place by publish(); one dropped before the rename is unlinked by its destructor.
 * New folders and renamed files are followed by a sync of the parent folder, as the entry itself
 * could otherwise be lost in a power cut. The rest creates the data folders, removes paths and
 * picks a content type from a file name.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crypto.hpp"
#include "os/file.hpp"

namespace gallery {

namespace fs = std::filesystem;

std::string errno_text(int err) {
    // Every failed system call of the storage is described here: its kind is noted once.
    note_os_fault(err);
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

Outcome<void> make_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0750) != 0) {
        // An existing folder is the normal case on every start but the first.
        if (errno == EEXIST) {
            return {};
        }
        return tl::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
    }
    return sync_dir(dir.parent_path());
}

Outcome<void> create_layout(const DataLayout& layout) {
    // mkdir makes one level at a time, so a folder has to come after its parent in this list.
    for (const auto& dir :
         {layout.root, layout.photos(), layout.logos(), layout.staging(), layout.derived()}) {
        if (auto r = make_dir(dir); !r) {
            return r;
        }
    }
    return {};
}

Outcome<void> sync_dir(const fs::path& dir) {
    const orrisdune::os::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return tl::unexpected(fmt::format("cannot open {}: {}", dir.string(), errno_text(errno)));
    }
    if (::fsync(fd.get()) != 0) {
        // Saved at once, since building the message may call functions that change errno.
        const int err = errno;
        return tl::unexpected(fmt::format("cannot sync {}: {}", dir.string(), errno_text(err)));
    }
    return {};
}

Outcome<void> remove_path(const fs::path& path) {
    // remove_all gives up at the first entry that vanished or appeared under it, which
    // happens when an upload is undone in a folder being removed: another pass removes the
    // rest. Only a failure that stays is one.
    std::error_code ec;
    for (int pass = 0; pass < 20; ++pass) {
        ec.clear();
        // A path that does not exist is no error to remove_all, so removing twice succeeds.
        fs::remove_all(path, ec);
        if (!ec) {
            return {};
        }
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) {
            break;
        }
    }
    return tl::unexpected(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
}

Outcome<StagedFile> StagedFile::create(const fs::path& staging_dir) {
    auto name = random_hex(16);
    if (!name) {
        return tl::unexpected(name.error());
    }
    auto path = staging_dir / (*name + ".part");
    // O_EXCL refuses a name already taken, so two uploads can never share a file.
    orrisdune::os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd) {
        return tl::unexpected(
            fmt::format("cannot create {}: {}", path.string(), errno_text(errno)));
    }
    return StagedFile(std::move(fd), std::move(path));
}

// The source is marked published so that its destructor does not unlink the file the new object
// now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_))
    , path_(std::move(other.path_))
    , size_(other.size_)
    , published_(std::exchange(other.published_, true)) {}

StagedFile::~StagedFile() {
    if (!published_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
}

Outcome<void> StagedFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked: of 100 it may take 60, and the next round offers
        // the remaining 40. size_ counts what was really accepted.
        const auto n =
            orrisdune::os::retry_on_eintr([&] { return ::write(fd_.get(), data, size); });
        if (!n) {
            return tl::unexpected(fmt::format("cannot write upload: {}", errno_text(n.error())));
        }
        data += *n;
        size -= static_cast<std::size_t>(*n);
        size_ += static_cast<std::uint64_t>(*n);
    }
    return {};
}

Outcome<void> StagedFile::finish() {
    if (!fd_) {
        return {};
    }
    const int rc = ::fsync(fd_.get());
    // Closing the descriptor below may overwrite errno, so the fsync result is kept first.
    const int err = errno;
    fd_ = orrisdune::os::Fd();
    if (rc != 0) {
        return tl::unexpected(fmt::format("cannot sync upload: {}", errno_text(err)));
    }
    return {};
}

Outcome<void> StagedFile::publish(const fs::path& target) {
    if (auto r = finish(); !r) {
        return r;
    }
    // rename replaces an existing target in one step, but only within one file system, so staging
    // and target must share one.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        return tl::unexpected(
            fmt::format("cannot move upload to {}: {}", target.string(), errno_text(errno)));
    }
    // Set before the folder sync: path_ no longer names the file, even if that sync fails and an
    // error is returned.
    published_ = true;
    return sync_dir(target.parent_path());
}

std::string content_type_for(std::string_view file_name) {
    // Only the part after the last dot counts, in any case: "a.b.JPG" gives "jpg" and image/jpeg,
    // while "a." gives an empty extension and the generic type.
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    std::string ext(file_name.substr(dot + 1));
    // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Type {
        const char* ext;
        const char* type;
    };
    static constexpr Type types[] = {
        {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},   {"png", "image/png"},
        {"webp", "image/webp"},  {"gif", "image/gif"},     {"tif", "image/tiff"},
        {"tiff", "image/tiff"},  {"bmp", "image/bmp"},     {"avif", "image/avif"},
        {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
    };
    for (const auto& t : types) {
        if (ext == t.ext) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

} // namespace gallery
