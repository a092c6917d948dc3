#include "image/decode.hpp"

#include "error.hpp"
#include "image/bmp.hpp"
#include "image/exr.hpp"
#include "image/jpeg.hpp"
#include "image/netpbm.hpp"
#include "image/png.hpp"
#include "image/simple.hpp"
#include "image/tiff.hpp"
#include "image/webp.hpp"
#include "os/file.hpp"

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

using Decoder = ImageResult<Image> (*)(std::span<const std::uint8_t>);

ImageResult<Image> decode_jpeg_whole(std::span<const std::uint8_t> bytes) {
    return decode_jpeg(bytes);
}

struct Entry {
    std::string_view extension;
    Decoder decode;
};

constexpr Entry decoders[] = {
    {"jpg", decode_jpeg_whole}, {"jpeg", decode_jpeg_whole}, {"jfif", decode_jpeg_whole},
    {"png", decode_png},        {"apng", decode_png},        {"webp", decode_webp},
    {"tif", decode_tiff},       {"tiff", decode_tiff},       {"bmp", decode_bmp},
    {"ico", decode_ico},        {"gif", decode_gif},         {"tga", decode_tga},
    {"hdr", decode_hdr},        {"pbm", decode_netpbm},      {"pgm", decode_netpbm},
    {"ppm", decode_netpbm},     {"pam", decode_netpbm},      {"pnm", decode_netpbm},
    {"ff", decode_farbfeld},    {"qoi", decode_qoi},         {"exr", decode_exr},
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
    return os::read_whole_file(std::string(path)).map_error(os_error_text);
}

ImageResult<Image> decode_as(std::string_view extension, std::span<const std::uint8_t> bytes,
                             RowSink* sink) {
    if (sink && (extension == "jpg" || extension == "jpeg" || extension == "jfif"))
        return decode_jpeg(bytes, sink);
    for (const Entry& e : decoders)
        if (e.extension == extension)
            return e.decode(bytes);
    if (extension.empty())
        return tl::unexpected(std::string("the file name has no extension to choose a decoder"));
    return tl::unexpected(fmt::format("no decoder for the extension {}", extension));
}

ImageResult<Image> decode_file(std::string_view path, RowSink* sink) {
    const std::string extension = lower_ascii(extension_of(path));
    // An unknown extension fails before the file is read.
    bool known = false;
    for (const Entry& e : decoders)
        known = known || e.extension == extension;
    if (!known)
        return decode_as(extension, {});
    auto bytes = read_file(path);
    if (!bytes)
        return tl::unexpected(bytes.error());
    return decode_as(extension, *bytes, sink);
}

} // namespace orrisdune::image
