#include "image/decode.hpp"

#include "error.hpp"
#include "image/formats.hpp"
#include "image/jpeg.hpp"

#include "os/file.hpp"
#include "os/mapped_file.hpp"
#include "try.hpp"

#include <new>

#include <fcntl.h>

#include <fmt/format.h>

namespace orrisdune::image {

namespace {

std::string too_large(std::uint64_t bytes) {
    return fmt::format("the file of {} bytes is larger than the {} bytes a decode may claim", bytes,
                       decode_budget);
}

// Every byte of an open file, refusing one larger than a decode may claim before
// reading it (a file that grows while it is read, or a pipe, is cut off at the same
// bound), with a failed allocation as a text; the descriptor closes on return.
ImageResult<std::vector<std::uint8_t>> read_and_close(os::Fd file) {
    try {
        return os::read_whole_file(file, decode_budget).map_error([](const os::ReadFailure& f) {
            return f.past_bound ? too_large(*f.past_bound) : os_error_text(f.error);
        });
    } catch (const std::bad_alloc&) {
        return tl::unexpected(std::string("not enough memory to read the file"));
    }
}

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
    ORRISDUNE_TRY(file, os::open_file(std::string(path), O_RDONLY).map_error(os_error_text));
    return read_and_close(std::move(*file));
}

ImageResult<Image> decode_as(std::string_view extension, std::span<const std::uint8_t> bytes,
                             RowSink* sink) {
    const Format* format = find_format(extension);
    if (!format) {
        if (extension.empty())
            return tl::unexpected(
                std::string("the file name has no extension to choose a decoder"));
        return tl::unexpected(fmt::format("no decoder for the extension {}", extension));
    }
    try {
        auto decoded = format->decode(bytes, sink);
        // Refused right after its header, a picture without pixels is handed back
        // empty: the caller says what that means for it.
        if (!decoded && decoded.error() == no_pixels)
            return Image{};
        return decoded;
    } catch (const std::bad_alloc&) {
        if (sink)
            sink->abandon();
        return tl::unexpected(std::string("not enough memory to decode the picture"));
    }
}

ImageResult<Image> decode_file(std::string_view path, RowSink* sink) {
    // The file is opened before the decoder is chosen, so that a file that cannot
    // be opened says why whatever its name.
    ORRISDUNE_TRY(file, os::open_file(std::string(path), O_RDONLY).map_error(os_error_text));
    const std::string extension = lower_ascii(extension_of(path));
    // An unknown extension fails before the file is read.
    if (!find_format(extension))
        return decode_as(extension, {});
    // A JPEG is mapped rather than read: its decoders check every byte they read
    // against the data's end, whatever the bytes say, so that a file written to
    // meanwhile gives a wrong picture at worst, as a file read while it is written
    // does.
    std::optional<os::MappedFile> mapped;
    if (find_format(extension)->decode == decode_jpeg) {
        auto map = os::MappedFile::map(*file, decode_budget);
        if (!map)
            return tl::unexpected(map.error().past_bound ? too_large(*map.error().past_bound)
                                                         : os_error_text(map.error().error));
        mapped = std::move(*map);
    }
    std::vector<std::uint8_t> read;
    if (!mapped) {
        ORRISDUNE_TRY(bytes, read_and_close(std::move(*file)));
        read = std::move(*bytes);
    }
    const std::span<const std::uint8_t> bytes = mapped ? mapped->bytes() : read;
    const auto decode = [&]() -> ImageResult<Image> {
        if (!sink)
            return decode_as(extension, bytes, sink);
        // The file's bytes stay held while its picture is made: a picture the
        // decoder keeps whole must fit beside them.
        ORRISDUNE_TRY(allowance, sink->hold_file(bytes.size()));
        const PictureAllowance beside_file(*allowance);
        return decode_as(extension, bytes, sink);
    };
    auto decoded = decode();
    if (mapped && mapped->damaged()) {
        if (decoded && sink)
            sink->abandon();
        return tl::unexpected(std::string("the file was cut short or could not be read while it "
                                          "was decoded"));
    }
    return decoded;
}

} // namespace orrisdune::image
