#pragma once

#include <string>

namespace orrisdune::os {

// A file descriptor with one owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd) {}
    Fd(Fd&& other) noexcept
        : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Creates `path` and every missing parent with mode 0777 (less the umask); an
// existing directory is fine. Answers 0 or the errno of the failure.
int create_directories(const std::string& path);

// Copies all bytes from `from` to `to` with the kernel's copy facilities (no
// whole-file buffer). Answers 0 or the errno of the failure.
int copy_contents(int from, int to);

} // namespace orrisdune::os
