/*
 * Copies picked photos from one folder to another, on request together with the raw files and
 * sidecars that belong to them, and reports each step as an event. export_selected checks the
 * folders and settles the sibling list before the first event, so the announced total holds for
 * the whole run. Each file then goes through export_one, whose error becomes an event while the
 * run goes on. Picked photos replace earlier copies, siblings do not.
 */
#include "selection.hpp"

#include "os/directory.hpp"
#include "os/file.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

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

// Lower case is enough, since the lookup ignores ASCII case. The declared size has to follow the
// list: one entry too many does not compile, one too few leaves an empty entry.
constexpr std::array<std::string_view, 21> raw_extensions{
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2",
    "pef", "dng", "3fr", "iiq", "x3f", "srw", "erf", "mos", "mrw", "rwl"};

// The name without its last extension; a name without one, or a hidden name
// like ".jpg", is its own stem.
std::string_view stem_of(std::string_view name) {
    // Only the last dot counts: "a.b.jpg" has the stem "a.b".
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The extension `candidate` has after `prefix` + ".", when that extension holds no
// further dot.
std::optional<std::string_view> extension_after(std::string_view candidate,
                                                std::string_view prefix) {
    // The size test comes first: it keeps the index below in range and demands at least one
    // character after the dot, so "IMG_1." has no extension after "IMG_1".
    if (candidate.size() <= prefix.size() + 1 || !candidate.starts_with(prefix) ||
        candidate[prefix.size()] != '.')
        return std::nullopt;
    const auto extension = candidate.substr(prefix.size() + 1);
    // After "IMG_1", "IMG_1.edit.cr2" would leave "edit.cr2", which belongs to another stem.
    if (extension.find('.') != std::string_view::npos)
        return std::nullopt;
    return extension;
}

// No makes an existing destination an error at opening; Yes lets it be emptied and rewritten.
enum class Overwrite : std::uint8_t { No, Yes };

// Copies one original; answers the per-file error, if any.
std::optional<AppError> export_one(std::string_view source_folder, std::string_view output_folder,
                                   const std::string& name, Overwrite overwrite) {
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
    struct stat from_stat;
    // The identity is taken from the open descriptor, so it describes the very file the bytes are
    // read from.
    if (fstat(from->get(), &from_stat) != 0)
        return failed(errno);
    // Device and inode together identify a file however its path is spelled, through links too.
    const auto same_file = [&](const struct stat& other) {
        return from_stat.st_dev == other.st_dev && from_stat.st_ino == other.st_ino;
    };

    const mode_t mode = source_stat.st_mode & 07777;
    const std::string destination = join(output_folder, name);
    // Opened without truncation first: when the destination is the original itself
    // (the output folder is the source folder, or a link to it), truncating would
    // destroy the photo. Such a file already holds exactly the original's bytes.
    auto to = os::open_file(destination,
                            O_WRONLY | O_CREAT | (overwrite == Overwrite::No ? O_EXCL : 0), mode);
    // Under Overwrite::No an existing destination lands here. It counts as done when it is the
    // original itself; otherwise the existing file stays as it is and the copy is reported as
    // failed.
    if (!to) {
        struct stat existing;
        if (to.error() == EEXIST && stat(destination.c_str(), &existing) == 0 &&
            same_file(existing))
            return std::nullopt;
        return failed(to.error());
    }
    struct stat to_stat;
    if (fstat(to->get(), &to_stat) != 0)
        return failed(errno);
    // The same test for Overwrite::Yes, where opening the original as its own destination
    // succeeds.
    if (same_file(to_stat))
        return std::nullopt;

    // Emptied only now that the two files are known to differ, so that a longer earlier copy
    // leaves no tail behind.
    if (ftruncate(to->get(), 0) != 0)
        return failed(errno);
    if (const int error = os::copy_contents(from->get(), to->get()); error != 0)
        return failed(error);
    // The mode given at opening is narrowed by the umask and ignored for a file that already
    // existed: 0664 under umask 022 would end up as 0644.
    if (fchmod(to->get(), mode) != 0)
        return failed(errno);
    // Closed by hand because a write error may only show up here; release gives up ownership
    // first, so the descriptor is not closed twice.
    if (close(to->release()) != 0)
        return failed(errno);
    return std::nullopt;
}

// The regular files (links followed) directly inside `folder`, sorted byte-wise.
Result<std::vector<std::string>> files_in(const std::string& folder) {
    ORRISDUNE_TRY(names, os::regular_files_in(folder).map_error([&](int error) {
        return AppError::directory_read_failed(folder, os_error_text(error));
    }));
    // Makes the order of siblings, and so of their events, independent of the order the directory
    // lists them in.
    std::ranges::sort(*names);
    return std::move(*names);
}

struct Sibling {
    std::string name;
    SiblingKind kind;
};

// For each name, the siblings copied after it. A file is copied once, for the
// first name that claims it, and never as a sibling when it is itself picked.
Result<std::vector<std::vector<Sibling>>> find_siblings(const std::string& source_folder,
                                                        const std::vector<std::string>& names) {
    ORRISDUNE_TRY(files, files_in(source_folder));
    // Both sets hold views into `names` and `*files`, which must stay unchanged while the sets are
    // in use.
    const std::set<std::string_view> picked(names.begin(), names.end());
    std::set<std::string_view> claimed;
    std::vector<std::vector<Sibling>> siblings(names.size());
    // The order of `names` decides who gets a shared file: with IMG_1.jpg before IMG_1.png,
    // IMG_1.cr2 goes to the first. The insert into `claimed` stands last in the condition, so a
    // file that is no sibling or is itself picked is never claimed.
    for (std::size_t i = 0; i < names.size(); ++i)
        for (const std::string& file : *files)
            if (const auto kind = sibling_kind(names[i], file);
                kind && !picked.contains(file) && claimed.insert(file).second)
                siblings[i].push_back({file, *kind});
    return siblings;
}

} // namespace

nlohmann::ordered_json to_json(const SelectionExportProgress& progress) {
    using json = nlohmann::ordered_json;
    // One overload per event type; an event added to the variant without one does not compile.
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
            json out{{"status", "finished"}, {"succeeded", e.succeeded}, {"failed", e.failed}};
            // The two keys appear only when siblings were asked for, even if both counts are zero.
            if (e.siblings) {
                out["raw"] = e.siblings->raw;
                out["sidecars"] = e.siblings->sidecars;
            }
            return out;
        }
    };
    return std::visit(Visitor{}, progress);
}

std::optional<SiblingKind> sibling_kind(std::string_view picked, std::string_view candidate) {
    if (candidate == picked)
        return std::nullopt;
    // The full name is tried first, for sidecars such as "IMG_1.jpg.xmp" beside "IMG_1.jpg".
    if (const auto extension = extension_after(candidate, picked);
        extension && equals_ignoring_ascii_case(*extension, "xmp"))
        return SiblingKind::Sidecar;
    // Then the stem, which must match in case while the extension need not: "IMG_1.CR2" belongs to
    // "IMG_1.jpg", "img_1.cr2" does not.
    const auto extension = extension_after(candidate, stem_of(picked));
    if (!extension)
        return std::nullopt;
    if (equals_ignoring_ascii_case(*extension, "xmp"))
        return SiblingKind::Sidecar;
    if (std::ranges::any_of(raw_extensions, [&](std::string_view raw) {
            return equals_ignoring_ascii_case(*extension, raw);
        }))
        return SiblingKind::Raw;
    return std::nullopt;
}

Result<void> export_selected(std::string_view source_folder, std::string_view output_folder,
                             const std::vector<std::string>& file_names,
                             const ExportProgressFn& progress, Siblings with_siblings) {
    if (!os::is_directory(source_folder))
        return tl::unexpected(AppError::not_a_directory(std::string(source_folder)));
    if (const int error = os::create_directories(std::string(output_folder)); error != 0)
        return tl::unexpected(
            AppError::output_dir_unavailable(std::string(output_folder), os_error_text(error)));

    // One list per picked name even without siblings, since the copy loop indexes it either way.
    std::vector<std::vector<Sibling>> siblings(file_names.size());
    // Filled in whenever a sibling list can be non-empty, which the loop relies on when it counts
    // through it.
    std::optional<SiblingCounts> counts;
    std::uint64_t total = file_names.size();
    if (with_siblings == Siblings::Yes) {
        ORRISDUNE_TRY(found, find_siblings(std::string(source_folder), file_names));
        siblings = std::move(*found);
        for (const auto& list : siblings)
            total += list.size();
        counts.emplace();
    }

    std::uint64_t succeeded = 0, failed = 0, index = 0;
    // The index rises for failures as well, so it reaches `total` with the last file.
    const auto copy = [&](const std::string& name, Overwrite overwrite) {
        ++index;
        if (auto error = export_one(source_folder, output_folder, name, overwrite)) {
            ++failed;
            progress(FileFailed{name, index, total, std::move(*error)});
            return false;
        }
        progress(FileDone{name, index, total});
        return true;
    };
    // Folder errors have all returned by now, so a run that fails as a whole sends no events.
    progress(ExportStarted{total});
    for (std::size_t i = 0; i < file_names.size(); ++i) {
        // `succeeded` covers picked photos only, `failed` covers siblings too: two photos copied
        // with one raw file, and one sidecar refused, end as succeeded 2, failed 1, raw 1,
        // sidecars 0.
        if (copy(file_names[i], Overwrite::Yes))
            ++succeeded;
        // A sidecar may hold edits made since an earlier export: never replaced.
        for (const Sibling& sibling : siblings[i])
            if (copy(sibling.name, Overwrite::No))
                ++(sibling.kind == SiblingKind::Raw ? counts->raw : counts->sidecars);
    }
    progress(ExportFinished{succeeded, failed, counts});
    // Success here means the run reached its end; failed files are known only from the events.
    return {};
}

} // namespace orrisdune
