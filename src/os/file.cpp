#include "os/file.hpp"

#include <cerrno>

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

int copy_contents(int from, int to) {
    // copy_file_range shares extents where the file system can; sendfile and plain
    // reads are the fallbacks for file systems or kernels that refuse it.
    for (;;) {
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    for (;;) {
        const ssize_t n = sendfile(to, from, nullptr, 1 << 30);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        break;
    }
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

} // namespace orrisdune::os
