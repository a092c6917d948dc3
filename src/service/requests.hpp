#pragma once

#include "error.hpp"
#include "http/client.hpp"
#include "service/records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The requests of the gallery service, each sent through the caller's client
// and classified into its result or its operation's error.
namespace orrisdune::service {

// `server_url` with every trailing "/" removed; nothing else is touched.
std::string service_base(std::string_view server_url);

// POST base/galleries with {"name": ...}; 403 means the monthly limit.
Result<CreateGalleryResponse> create_gallery(http::Client& client, std::string_view base,
                                             std::string_view api_key, std::string_view name);

// PATCH base/galleries/<id> with the given settings as JSON; fails as a creation
// does (galleryCreateFailed), without the monthly limit.
Result<void> update_gallery(http::Client& client, std::string_view base, std::string_view api_key,
                            std::string_view gallery_id, const GallerySettings& settings);

// POST base/galleries/<id>/photos with the part "photos".
Result<void> upload_photo(http::Client& client, std::string_view base, std::string_view api_key,
                          std::string_view gallery_id, std::string_view file_name,
                          std::span<const std::uint8_t> bytes);

// GET base/galleries.
Result<std::vector<GallerySummary>> list_galleries(http::Client& client, std::string_view base,
                                                   std::string_view api_key);

// DELETE base/galleries/<id>.
Result<void> delete_gallery(http::Client& client, std::string_view base, std::string_view api_key,
                            std::string_view gallery_id);

// GET base/galleries/<id>/selections.
Result<std::vector<SelectedPhoto>> fetch_selections(http::Client& client, std::string_view base,
                                                    std::string_view api_key,
                                                    std::string_view gallery_id);

// PUT base/me/logo with the part "logo".
Result<void> upload_logo(http::Client& client, std::string_view base, std::string_view api_key,
                         std::string_view file_name, std::span<const std::uint8_t> bytes);

} // namespace orrisdune::service
