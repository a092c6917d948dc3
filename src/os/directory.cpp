/*
 * Lists a folder's regular files by walking its entries, with the filter run before the costlier
 * stat. The handle closes the folder on every way out.
 */
#include "os/directory.hpp"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

namespace orrisdune::os {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

} // namespace

tl::expected<std::vector<std::string>, int>
regular_files_in(const std::string& path, const std::function<bool(std::string_view)>& keep) {
    DirHandle dir(opendir(path.c_str()));
    if (!dir)
        return tl::unexpected(errno);
    const int dir_fd = dirfd(dir.get());
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || (keep && !keep(name)))
            continue;
        struct stat st;
        // Looked up relative to the open folder, so renaming that folder meanwhile does not
        // matter. An entry whose stat fails, such as one just deleted, is left out without an
        // error.
        if (fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(name);
    }
    return names;
}

} // namespace orrisdune::os
