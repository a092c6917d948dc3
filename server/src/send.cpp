/*
 * Builds the service's HTTP answers: JSON bodies, storage failures mapped to status codes, and
 * stored files streamed whole or in part. A storage failure ends in send_json, which sets status,
 * headers and body together. A file answer sets its headers first, then settles in order whether
 * the client's copy is current, whether the file opens and which bytes are wanted, with
 * parse_byte_range deciding the last. The bytes are read later, when the HTTP library calls the
 * content provider.
 */
#include "send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <httplib.h>

#include <fmt/format.h>

#include "db.hpp"
#include "http_parse.hpp"
#include "os/fd.hpp"

namespace gallery {

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body.dump(), "application/json");
}

// The text in what goes to stderr only; the status and the client's message depend on
// take_fault(). Retry-After accompanies the two 503 answers, where trying again may help.
void send_storage_error(httplib::Response& res, const std::string& what) {
    fmt::print(stderr, "orrisdune-gallery: {}\n", what);
    using Json = nlohmann::ordered_json;
    switch (take_fault()) {
    case Fault::DiskFull:
        send_json(res, 507, Json{{"error", "the service's disk is full; nothing was stored"}});
        return;
    case Fault::NoDescriptors:
        res.set_header("Retry-After", "5");
        send_json(res, 503, Json{{"error", "the service is out of file descriptors; try again"}});
        return;
    case Fault::Unavailable:
        res.set_header("Retry-After", "5");
        send_json(res, 503, Json{{"error", "the service's database is unavailable; try again"}});
        return;
    case Fault::ReadOnly:
    case Fault::Other:
        break;
    }
    send_json(res, 500, Json{{"error", "internal error"}});
}

// An empty optional means no byte can be served, which send_file turns into 416; a default
// ByteRange means the header is ignored and the whole file is sent. For 1000 bytes,
// "bytes=900-2000" gives offset 900 and length 100, and "bytes=-200" gives offset 800 and length
// 200.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) {
        return ByteRange{}; // another unit: ignored
    }
    std::string_view ranges = header.substr(unit.size());
    while (!ranges.empty() && ranges.front() == ' ') {
        ranges.remove_prefix(1);
    }
    while (!ranges.empty() && ranges.back() == ' ') {
        ranges.remove_suffix(1);
    }
    if (ranges.find(',') != std::string_view::npos) {
        return ByteRange{}; // several ranges: the whole file is one answer they all fit
    }
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) {
        return ByteRange{};
    }
    const auto number = parse_decimal;
    const auto first = ranges.substr(0, dash);
    const auto last = ranges.substr(dash + 1);
    ByteRange range;
    range.partial = true;
    if (first.empty()) {
        const auto suffix = number(last);
        if (!suffix) {
            return ByteRange{};
        }
        if (*suffix == 0 || size == 0) {
            return std::nullopt;
        }
        range.length = std::min(*suffix, size);
        range.offset = size - range.length;
        return range;
    }
    const auto from = number(first);
    // An open end such as "bytes=500-" runs to the last byte. It is left out of the order test so
    // that a start past the end reaches the 416 case below instead of being ignored. With size 0,
    // size - 1 wraps, but the check of the start returns before the length is computed.
    const auto to = last.empty() ? std::optional<std::uint64_t>(size - 1) : number(last);
    if (!from || !to || (!last.empty() && *to < *from)) {
        return ByteRange{}; // not a valid range: ignored
    }
    if (*from >= size) {
        return std::nullopt;
    }
    range.offset = *from;
    range.length = std::min(*to, size - 1) - *from + 1;
    return range;
}

void send_file(const httplib::Request& req, httplib::Response& res,
               const std::filesystem::path& path, const std::string& content_type,
               const std::string& etag, const char* cache_control) {
    const std::string quoted = "\"" + etag + "\"";
    res.set_header("Cache-Control", cache_control);
    res.set_header("ETag", quoted);
    res.set_header("X-Content-Type-Options", "nosniff");
    // An uploaded file is shown, never run: no script even if it is an SVG opened on its own.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    // Comes before the open, so a current copy costs no file access; the 304 still carries the
    // headers set above.
    if (req.get_header_value("If-None-Match") == quoted) {
        res.status = 304;
        return;
    }
    // The content provider is copied by the HTTP library and may outlive this call; the
    // descriptor is closed when the last copy goes.
    auto file =
        std::make_shared<const orrisdune::os::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!*file || ::fstat(file->get(), &st) != 0) {
        fmt::print(stderr, "orrisdune-gallery: cannot open {}\n", path.string());
        res.status = 404;
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    res.set_header("Accept-Ranges", "bytes");
    std::optional<ByteRange> range = ByteRange{};
    // A range of another version than the client's is never mixed with this one.
    if (req.has_header("Range") &&
        (!req.has_header("If-Range") || req.get_header_value("If-Range") == quoted)) {
        range = parse_byte_range(req.get_header_value("Range"), size);
    }
    if (!range) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    std::uint64_t start = 0;
    std::uint64_t length = size;
    if (range->partial) {
        start = range->offset;
        length = range->length;
        res.status = 206;
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
    }
    // Here offset counts from the start of the slice, so start is added to get the position in the
    // file. pread takes that position as an argument and moves no shared one.
    res.set_content_provider(
        static_cast<std::size_t>(length), content_type,
        [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const std::size_t want = std::min(length, sizeof buffer);
            const ssize_t n =
                ::pread(file->get(), buffer, want, static_cast<off_t>(start + offset));
            // End of file or a read error before the promised length stops the transfer, as the
            // length is already announced.
            if (n <= 0) {
                return false;
            }
            return sink.write(buffer, static_cast<std::size_t>(n));
        });
}

} // namespace gallery
