#include "commands.hpp"

#include "image/formats.hpp"
#include "os/directory.hpp"
#include "os/file.hpp"
#include "text.hpp"

#include <algorithm>

namespace orrisdune {

namespace {

// The text after the last dot, unless there is none or it is the first character.
bool has_photo_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const auto extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return false;
    return std::ranges::any_of(image::formats(), [&](const image::Format& format) {
        return format.photo && equals_ignoring_ascii_case(extension, format.extension);
    });
}

} // namespace

nlohmann::ordered_json to_json(const ImageEntry& entry) {
    return {{"path", entry.path}, {"fileName", entry.file_name}};
}

Result<std::vector<ImageEntry>> list_images(std::string_view folder_text) {
    const std::string folder(folder_text);
    if (!os::is_directory(folder))
        return tl::unexpected(AppError::not_a_directory(folder));

    // Follows symbolic links: a link to a photo counts, a link to a folder does not.
    ORRISDUNE_TRY(names,
                  os::regular_files_in(folder, has_photo_extension).map_error([&](int error) {
                      return AppError::directory_read_failed(folder, os_error_text(error));
                  }));

    const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
    std::vector<ImageEntry> entries;
    entries.reserve(names->size());
    for (const std::string& name : *names)
        entries.push_back({utf8_lossy(prefix + name), utf8_lossy(name)});

    // std::string compares as unsigned bytes, shorter prefix first.
    std::ranges::stable_sort(entries, {}, &ImageEntry::file_name);
    return entries;
}

} // namespace orrisdune
