#include "image/decode.hpp"

#include "error.hpp"
#include "image/formats.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

class Fd {
public:
    explicit Fd(int fd)
        : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string_view extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

ImageResult<std::vector<std::uint8_t>> read_file(std::string_view path) {
    const std::string name(path);
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return tl::unexpected(os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(os_error_text(errno));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

ImageResult<Image> decode_as(std::string_view extension, std::span<const std::uint8_t> bytes,
                             RowSink* sink) {
    if (const Format* format = find_format(extension))
        return format->decode(bytes, sink);
    if (extension.empty())
        return tl::unexpected(std::string("the file name has no extension to choose a decoder"));
    return tl::unexpected(fmt::format("no decoder for the extension {}", extension));
}

ImageResult<Image> decode_file(std::string_view path, RowSink* sink) {
    const std::string extension = lower_ascii(extension_of(path));
    // An unknown extension fails before the file is read.
    if (!find_format(extension))
        return decode_as(extension, {});
    auto bytes = read_file(path);
    if (!bytes)
        return tl::unexpected(bytes.error());
    return decode_as(extension, *bytes, sink);
}

} // namespace orrisdune::image
