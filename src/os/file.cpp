#include "os/file.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orrisdune::os {

Fd& Fd::operator=(Fd&& other) noexcept {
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

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int create_directories(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return EINVAL;
    if (mkdir(path.c_str(), 0777) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST)
        return is_directory(path) ? 0 : EEXIST;
    if (error != ENOENT)
        return error;

    // A parent is missing: make it first, then this one.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/')
        parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ENOENT;
    parent.resize(slash);
    if (const int parent_error = create_directories(parent); parent_error != 0)
        return parent_error;
    if (mkdir(path.c_str(), 0777) == 0)
        return 0;
    error = errno;
    if (error == EEXIST)
        return is_directory(path) ? 0 : EEXIST;
    return error;
}

namespace {

// Runs one kernel copy call until the source is exhausted. Answers 0 or the errno of
// the failure, or nothing when the call is not supported here and the next, simpler
// facility should be tried.
template <class Call, class Unsupported>
std::optional<int> copy_with(Call call, Unsupported unsupported) {
    for (;;) {
        const ssize_t n = call();
        if (n == 0)
            return 0;
        if (n > 0 || errno == EINTR)
            continue;
        if (unsupported(errno))
            return std::nullopt;
        return errno;
    }
}

int copy_by_reading(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buffer + done, n - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
    }
}

} // namespace

int copy_contents(int from, int to) {
    // copy_file_range shares extents where the file system can; sendfile and plain
    // reads are the fallbacks for file systems or kernels that refuse it.
    constexpr std::size_t chunk = 1 << 30;
    const auto range = [&] { return copy_file_range(from, nullptr, to, nullptr, chunk, 0); };
    if (auto done = copy_with(range, [](int e) {
            return e == EXDEV || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP;
        }))
        return *done;
    const auto send = [&] { return sendfile(to, from, nullptr, chunk); };
    if (auto done = copy_with(send, [](int e) { return e == EINVAL || e == ENOSYS; }))
        return *done;
    return copy_by_reading(from, to);
}

} // namespace orrisdune::os
