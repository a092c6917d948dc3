#include "account.hpp"

#include "image/image.hpp"
#include "os/file.hpp"
#include "runtime.hpp"
#include "service/requests.hpp"
#include "text.hpp"

#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace orrisdune {

std::optional<std::string_view> last_path_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        // Empty steps (repeated or trailing slashes) and "." name nothing new.
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            last = part;
        start = end + 1;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return last;
}

Result<void> upload_logo(Runtime& runtime, std::string_view server_url, std::string_view api_key,
                         std::string_view logo_path) {
    const std::string base = service::service_base(server_url);

    // A logo is a picture: a file larger than a decode may claim is refused by its
    // size before it is read, as the system refuses a file too large for it.
    auto pending = runtime.spawn_blocking([path = std::string(logo_path)] {
        return os::read_whole_file(path, image::decode_budget);
    });
    tl::expected<std::vector<std::uint8_t>, os::ReadFailure> bytes =
        tl::unexpected(os::ReadFailure{});
    try {
        bytes = pending.get();
    } catch (const std::exception&) {
        return tl::unexpected(AppError::logo_upload_failed("background task failed"));
    }
    ORRISDUNE_TRY(contents, std::move(bytes).map_error([](const os::ReadFailure& failure) {
        return AppError::logo_upload_failed(os_error_text(failure.error));
    }));

    const auto component = last_path_component(logo_path);
    const std::string file_name = component ? utf8_lossy(*component) : std::string("logo");

    http::Client client;
    return service::upload_logo(client, base, api_key, file_name, *contents);
}

} // namespace orrisdune
