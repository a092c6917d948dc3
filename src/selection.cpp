#include "selection.hpp"

#include "os/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orrisdune {

namespace {

std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// Copies one original; answers the per-file error, if any.
std::optional<AppError> export_one(std::string_view source_folder, std::string_view output_folder,
                                   const std::string& name) {
    // A name is a single file name inside the two folders, never a path.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return AppError::source_photo_missing(name);

    const std::string source = join(source_folder, name);
    struct stat source_stat;
    if (stat(source.c_str(), &source_stat) != 0 || !S_ISREG(source_stat.st_mode))
        return AppError::source_photo_missing(name);

    const auto failed = [&](int error) {
        return AppError::copy_failed(name, os_error_text(error));
    };
    auto from = os::open_file(source, O_RDONLY);
    if (!from)
        return failed(from.error());

    const mode_t mode = source_stat.st_mode & 07777;
    const std::string destination = join(output_folder, name);
    // Opened without truncation first: when the destination is the original itself
    // (the output folder is the source folder, or a link to it), truncating would
    // destroy the photo. Such a file already holds exactly the original's bytes.
    auto to = os::open_file(destination, O_WRONLY | O_CREAT, mode);
    if (!to)
        return failed(to.error());
    struct stat from_stat, to_stat;
    if (fstat(from->get(), &from_stat) != 0 || fstat(to->get(), &to_stat) != 0)
        return failed(errno);
    if (from_stat.st_dev == to_stat.st_dev && from_stat.st_ino == to_stat.st_ino)
        return std::nullopt;

    if (ftruncate(to->get(), 0) != 0)
        return failed(errno);
    if (const int error = os::copy_contents(from->get(), to->get()); error != 0)
        return failed(error);
    if (fchmod(to->get(), mode) != 0)
        return failed(errno);
    if (close(to->release()) != 0)
        return failed(errno);
    return std::nullopt;
}

} // namespace

nlohmann::ordered_json to_json(const SelectionExportProgress& progress) {
    using json = nlohmann::ordered_json;
    struct Visitor {
        json operator()(const ExportStarted& e) const {
            return {{"status", "started"}, {"total", e.total}};
        }
        json operator()(const FileDone& e) const {
            return {{"status", "fileDone"},
                    {"fileName", e.file_name},
                    {"index", e.index},
                    {"total", e.total}};
        }
        json operator()(const FileFailed& e) const {
            return {{"status", "fileFailed"},
                    {"fileName", e.file_name},
                    {"index", e.index},
                    {"total", e.total},
                    {"error", e.error.to_json()}};
        }
        json operator()(const ExportFinished& e) const {
            return {{"status", "finished"}, {"succeeded", e.succeeded}, {"failed", e.failed}};
        }
    };
    return std::visit(Visitor{}, progress);
}

Result<void> export_selected(std::string_view source_folder, std::string_view output_folder,
                             const std::vector<std::string>& file_names,
                             const ExportProgressFn& progress) {
    if (!os::is_directory(source_folder))
        return tl::unexpected(AppError::not_a_directory(std::string(source_folder)));
    if (const int error = os::create_directories(std::string(output_folder)); error != 0)
        return tl::unexpected(
            AppError::output_dir_unavailable(std::string(output_folder), os_error_text(error)));

    const std::uint64_t total = file_names.size();
    std::uint64_t succeeded = 0, failed = 0, index = 0;
    progress(ExportStarted{total});
    for (const auto& name : file_names) {
        ++index;
        if (auto error = export_one(source_folder, output_folder, name)) {
            ++failed;
            progress(FileFailed{name, index, total, std::move(*error)});
        } else {
            ++succeeded;
            progress(FileDone{name, index, total});
        }
    }
    progress(ExportFinished{succeeded, failed});
    return {};
}

} // namespace orrisdune
