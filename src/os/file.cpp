/*
 * Opens, reads and copies files and creates folders on top of the raw system calls, reporting
 * failures as errno values. Opening, reading and copying go through retry_on_eintr, so a signal
 * does not end them early. Reading by path opens the file and leaves the rest to the overload for
 * a descriptor. Copying tries up to three ways in turn, each going on from the file positions the
 * one before left.
 */
#include "os/file.hpp"

#include "try.hpp"

#include <optional>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orrisdune::os {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0)
        close(fd_);
}

tl::expected<Fd, int> open_file(const std::string& path, int flags, mode_t mode) {
    return retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); })
        .map([](int fd) { return Fd(fd); });
}

bool is_directory(std::string_view path) {
    const std::string text(path);
    struct stat st;
    // The NUL check comes first: stat would see only the part before it and could answer for
    // another path.
    return text.find('\0') == std::string::npos && stat(text.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

tl::expected<std::vector<std::uint8_t>, ReadFailure>
read_whole_file(const std::string& path, std::optional<std::uint64_t> most) {
    ORRISDUNE_TRY(
        file, open_file(path, O_RDONLY).map_error([](int error) { return ReadFailure{error}; }));
    return read_whole_file(*file, most);
}

tl::expected<std::vector<std::uint8_t>, ReadFailure>
read_whole_file(const Fd& file, std::optional<std::uint64_t> most) {
    const auto past_bound = [](std::uint64_t size) { return ReadFailure{EFBIG, size}; };
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return tl::unexpected(ReadFailure{errno});
    // A size of 0 is not taken as empty, since files under /proc report 0 and still have content;
    // those are read like a pipe.
    const bool regular = S_ISREG(st.st_mode) && st.st_size > 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (regular && most && size > *most)
        return tl::unexpected(past_bound(size));
    std::vector<std::uint8_t> bytes;
    if (regular)
        bytes.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[1 << 16];
    // The size from fstat only refuses early and reserves memory. The end is where read gives 0,
    // so a file that grew or shrank meanwhile is still read to its end.
    for (;;) {
        ORRISDUNE_TRY(n, retry_on_eintr([&] {
                             return ::read(file.get(), chunk, sizeof chunk);
                         }).map_error([](int error) { return ReadFailure{error}; }));
        if (*n == 0)
            return bytes;
        // Checked before the chunk is appended, so `bytes` never exceeds the bound: with 65536
        // held, 40000 more and a bound of 100000, the answer is EFBIG with 105536.
        const std::uint64_t read = bytes.size() + static_cast<std::uint64_t>(*n);
        // A file that grows while it is read, or a pipe, stops at the same bound.
        if (most && read > *most)
            return tl::unexpected(past_bound(read));
        bytes.insert(bytes.end(), chunk, chunk + *n);
    }
}

int create_directories(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return EINVAL;
    if (mkdir(path.c_str(), 0777) == 0)
        return 0;
    // Saved at once, because the calls inside is_directory may overwrite errno.
    int error = errno;
    if (error == EEXIST)
        return is_directory(path) ? 0 : EEXIST;
    if (error != ENOENT)
        return error;

    // A parent is missing: make it first, then this one.
    std::string parent = path;
    // Otherwise the parent of "a/b/" would come out as "a/b", the same folder again.
    while (!parent.empty() && parent.back() == '/')
        parent.pop_back();
    const auto slash = parent.rfind('/');
    // With no slash, or only the leading one, there is no parent left to make, and the recursion
    // ends.
    if (slash == std::string::npos || slash == 0)
        return ENOENT;
    parent.resize(slash);
    if (const int parent_error = create_directories(parent); parent_error != 0)
        return parent_error;
    if (mkdir(path.c_str(), 0777) == 0)
        return 0;
    // Someone else may have made the folder since the first try, which counts as success if it is
    // a directory.
    error = errno;
    if (error == EEXIST)
        return is_directory(path) ? 0 : EEXIST;
    return error;
}

const CopyCalls& system_copy_calls() {
    static const CopyCalls calls{
        [](int from, int to, std::size_t length) {
            // The null offsets make the kernel use and advance both descriptors' own positions,
            // which is what lets a fallback carry on mid-file.
            return ::copy_file_range(from, nullptr, to, nullptr, length, 0);
        },
        [](int to, int from, std::size_t length) { return ::sendfile(to, from, nullptr, length); },
        [](int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); },
        [](int fd, const void* buffer, std::size_t length) { return ::write(fd, buffer, length); },
    };
    return calls;
}

namespace {

// Runs one kernel copy call until the source is exhausted. Answers 0 or the errno of
// the failure, or nothing when the call is not supported here and the next, simpler
// facility should be tried.
template <class Call, class Unsupported>
std::optional<int> copy_with(Call call, Unsupported unsupported) {
    for (;;) {
        const auto n = retry_on_eintr(call);
        // An empty answer moves copy_contents on to the next facility; what was copied so far
        // stays and is not copied again.
        if (!n)
            return unsupported(n.error()) ? std::nullopt : std::optional<int>(n.error());
        if (*n == 0)
            return 0;
    }
}

int copy_by_reading(int from, int to, const CopyCalls& calls) {
    char buffer[1 << 16];
    for (;;) {
        const auto n = retry_on_eintr([&] { return calls.read(from, buffer, sizeof buffer); });
        if (!n)
            return n.error();
        if (*n == 0)
            return 0;
        // A write may take fewer bytes than offered: if 4096 of 65536 are taken, the next one
        // starts at buffer + 4096 with 61440 left.
        for (ssize_t done = 0; done < *n;) {
            const auto w =
                retry_on_eintr([&] { return calls.write(to, buffer + done, *n - done); });
            if (!w)
                return w.error();
            done += *w;
        }
    }
}

} // namespace

int copy_contents(int from, int to, const CopyCalls& calls) {
    // copy_file_range shares extents where the file system can; sendfile and plain
    // reads are the fallbacks for file systems or kernels that refuse it.
    constexpr std::size_t chunk = 1 << 30;
    // Only errors that mean "not supported here" lead to a fallback. Others, such as ENOSPC, end
    // the copy and are answered as they are.
    const auto range = [&] { return calls.copy_file_range(from, to, chunk); };
    if (auto done = copy_with(range, [](int e) {
            return e == EXDEV || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP;
        }))
        return *done;
    // sendfile takes the target first, the reverse of copy_file_range.
    const auto send = [&] { return calls.sendfile(to, from, chunk); };
    if (auto done = copy_with(send, [](int e) { return e == EINVAL || e == ENOSYS; }))
        return *done;
    return copy_by_reading(from, to, calls);
}

} // namespace orrisdune::os
