/*
 * Finds, unpacks and labels page files held in memory. A path is looked up by binary search in a
 * sorted table, the entry found can be inflated into a string of its recorded size, and the
 * content type comes from the path's extension alone. The functions share no state.
 */
#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orrisdune::shell {

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path) {
    // The search gives the first entry not less than `path`, so equality is checked afterwards:
    // with "/a.js" and "/c.js" stored, "/b.js" lands on "/c.js".
    const auto it =
        std::lower_bound(files.begin(), files.end(), path,
                         [](const PageFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::optional<std::string> decompress(const PageFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the room in `out` and comes back as the bytes written, which lets the check below
    // also reject output shorter than recorded.
    std::size_t size = out.size();
    const auto rc = BrotliDecoderDecompress(
        file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()), &size,
        reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
    }};
    // Only the last segment may supply the extension: "/v1.2/readme" has no dot in "readme" and
    // gets the fallback type.
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [known, type] : types)
        if (known == ext)
            return type;
    return "application/octet-stream";
}

} // namespace orrisdune::shell
