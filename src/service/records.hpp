#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The records the gallery service sends back, shared by its readers and by the
// commands that hand them on; nothing here talks to the service.
namespace orrisdune {

// A member that newer services add to a record: absent (nullopt) when the service
// did not send it, and when sent, either null (an empty inner optional) or a value.
template <class T> using Added = std::optional<std::optional<T>>;

struct GallerySummary {
    std::string id;
    std::string name;
    std::string access_token;
    std::string created_at;
    std::uint64_t photo_count = 0;
    std::uint64_t selected_count = 0;
    Added<std::string> submitted_at = std::nullopt;
    Added<std::string> expires_at = std::nullopt;
    Added<std::uint64_t> selection_limit = std::nullopt;
    Added<bool> locked = std::nullopt;
    Added<bool> has_password = std::nullopt;
    bool operator==(const GallerySummary&) const = default;
};

struct SelectedPhoto {
    std::string id;
    std::string file_name;
    Added<std::string> note = std::nullopt;
    bool operator==(const SelectedPhoto&) const = default;
};

namespace service {

// What a new gallery is set to right after its creation; only given members are sent.
struct GallerySettings {
    std::optional<std::string> password;
    std::optional<std::string> expires_at;
    std::optional<std::uint64_t> selection_limit;
    bool any() const { return password || expires_at || selection_limit; }
    bool operator==(const GallerySettings&) const = default;
};

struct CreateGalleryResponse {
    std::string id;
    std::string access_token;
    bool operator==(const CreateGalleryResponse&) const = default;
};

} // namespace service

} // namespace orrisdune
