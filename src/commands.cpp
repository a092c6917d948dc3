#include "commands.hpp"

#include "image/formats.hpp"
#include "os/file.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace orrisdune {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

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

    DirHandle dir(opendir(folder.c_str()));
    if (!dir)
        return tl::unexpected(AppError::directory_read_failed(folder, os_error_text(errno)));

    const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
    const int dir_fd = dirfd(dir.get());
    std::vector<ImageEntry> entries;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !has_photo_extension(name))
            continue;
        // Follows symbolic links: a link to a photo counts, a link to a folder does not.
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.push_back({utf8_lossy(prefix + entry->d_name), utf8_lossy(name)});
    }

    // std::string compares as unsigned bytes, shorter prefix first.
    std::ranges::stable_sort(entries, {}, &ImageEntry::file_name);
    return entries;
}

} // namespace orrisdune
