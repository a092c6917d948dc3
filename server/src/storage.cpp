#include "storage.hpp"

#include <fmt/format.h>

#include "image/decode.hpp"
#include "send.hpp"

namespace gallery {

namespace fs = std::filesystem;

std::string photo_key(std::string_view gallery_id, std::string_view photo_id) {
    return fmt::format("photos/{}/{}", gallery_id, photo_id);
}
std::string derived_key(std::string_view gallery_id, std::string_view photo_id,
                        std::string_view kind) {
    return fmt::format("derived/{}/{}.{}", gallery_id, photo_id, kind);
}
std::string logo_key(std::string_view file) {
    return fmt::format("logos/{}", file);
}
std::string gallery_photos_prefix(std::string_view gallery_id) {
    return fmt::format("photos/{}", gallery_id);
}
std::string gallery_derived_prefix(std::string_view gallery_id) {
    return fmt::format("derived/{}", gallery_id);
}

FolderStorage::FolderStorage(DataLayout layout, Sharing sharing, std::string instance)
    : layout_(std::move(layout))
    , sharing_(sharing)
    , instance_(std::move(instance)) {}

fs::path FolderStorage::staging() const {
    return shared() ? layout_.staging() / instance_ : layout_.staging();
}

Outcome<StagedFile> FolderStorage::stage() {
    return StagedFile::create(staging());
}

Outcome<void> FolderStorage::put(StagedFile& file, const std::string& key) {
    const fs::path target = path_of(key);
    // A gallery's folder is made by its first file; the rename below never crosses folders of
    // another file system, as staging sits in the same data folder.
    if (auto r = make_dir(target.parent_path()); !r) {
        return r;
    }
    return file.publish(target);
}

Outcome<std::vector<std::uint8_t>> FolderStorage::read(const std::string& key) {
    auto bytes = orrisdune::image::read_file(path_of(key).string());
    if (!bytes) {
        return tl::unexpected(bytes.error());
    }
    return std::move(*bytes);
}

void FolderStorage::send(const httplib::Request& req, httplib::Response& res,
                         const std::string& key, const std::string& content_type,
                         const std::string& etag, const char* cache_control) {
    send_file(req, res, path_of(key), content_type, etag, cache_control);
}

Outcome<void> FolderStorage::remove(const std::string& key) {
    return remove_path(path_of(key));
}

Outcome<void> FolderStorage::remove_all(const std::string& prefix) {
    return remove_path(path_of(prefix));
}

} // namespace gallery
