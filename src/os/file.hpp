#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "os/fd.hpp"

namespace orrisdune::os {

// Calls `call` (a system call that answers a negative number and sets errno on
// failure) again for as long as it is interrupted by a signal. Answers its result
// or the errno of the failure.
template <class Call> auto retry_on_eintr(Call call) -> tl::expected<decltype(call()), int> {
    for (;;) {
        const auto result = call();
        if (result >= 0)
            return result;
        if (errno != EINTR)
            return tl::unexpected(errno);
    }
}

// open(2) with O_CLOEXEC added; the descriptor has one owner from the start.
tl::expected<Fd, int> open_file(const std::string& path, int flags, mode_t mode = 0);

// Whether `path` names a directory (links followed); false for a path holding a NUL.
bool is_directory(std::string_view path);

// Why a whole-file read failed: the errno of the call that failed, or EFBIG for a
// file holding more than the bound, with `past_bound` what it was found to hold (its
// size, or what had been read when a growing file or a pipe passed the bound).
struct ReadFailure {
    int error = 0;
    std::optional<std::uint64_t> past_bound = std::nullopt;
};

// Every byte of the file at `path`, or why not. With `most`, a regular file larger
// than that is refused before anything is read, and any other read stops as soon as
// it passes the bound.
tl::expected<std::vector<std::uint8_t>, ReadFailure>
read_whole_file(const std::string& path, std::optional<std::uint64_t> most = std::nullopt);

// The same for a file already open, read from where it stands.
tl::expected<std::vector<std::uint8_t>, ReadFailure>
read_whole_file(const Fd& file, std::optional<std::uint64_t> most = std::nullopt);

// Creates `path` and every missing parent with mode 0777 (less the umask); an
// existing directory is fine. Answers 0 or the errno of the failure.
int create_directories(const std::string& path);

// The system calls a copy makes, in the kernel's own form (a negative answer and
// errno on failure). The defaults are the real calls; tests play a kernel that
// refuses a facility or runs out of space part way.
struct CopyCalls {
    std::function<ssize_t(int from, int to, std::size_t length)> copy_file_range;
    std::function<ssize_t(int to, int from, std::size_t length)> sendfile;
    std::function<ssize_t(int fd, void* buffer, std::size_t length)> read;
    std::function<ssize_t(int fd, const void* buffer, std::size_t length)> write;
};
const CopyCalls& system_copy_calls();

// Copies all bytes from `from` to `to` with the kernel's copy facilities (no
// whole-file buffer): copy_file_range, then sendfile, then plain reads and writes,
// each tried when the one before is not supported for these files. Answers 0 or
// the errno of the failure.
int copy_contents(int from, int to, const CopyCalls& calls = system_copy_calls());

} // namespace orrisdune::os
