#pragma once

#include <cstdint>
#include <string>

// The records the gallery service sends back, shared by its readers and by the
// commands that hand them on; nothing here talks to the service.
namespace orrisdune {

struct GallerySummary {
    std::string id;
    std::string name;
    std::string access_token;
    std::string created_at;
    std::uint64_t photo_count = 0;
    std::uint64_t selected_count = 0;
    bool operator==(const GallerySummary&) const = default;
};

struct SelectedPhoto {
    std::string id;
    std::string file_name;
    bool operator==(const SelectedPhoto&) const = default;
};

namespace service {

struct CreateGalleryResponse {
    std::string id;
    std::string access_token;
    bool operator==(const CreateGalleryResponse&) const = default;
};

} // namespace service

} // namespace orrisdune
