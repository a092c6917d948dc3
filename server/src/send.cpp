#include "send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <httplib.h>

#include <fmt/format.h>

#include "os/fd.hpp"

namespace gallery {

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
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
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), content_type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const std::size_t want = std::min(length, sizeof buffer);
            const ssize_t n = ::pread(file->get(), buffer, want, static_cast<off_t>(offset));
            if (n <= 0) {
                return false;
            }
            return sink.write(buffer, static_cast<std::size_t>(n));
        });
}

} // namespace gallery
