#include "image/decode.hpp"

#include "error.hpp"
#include "image/formats.hpp"

#include "os/file.hpp"

#include <fmt/format.h>

namespace orrisdune::image {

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
    return os::read_whole_file(std::string(path)).map_error(os_error_text);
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
