#pragma once

#include "service/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune::service {

// Strict readers of the service's JSON replies: every listed key present once and
// not null, strings as JSON strings, counts as JSON integers from 0 to 2^64-1;
// keys that are not listed are ignored. nullopt when the body is not that record.
// The members newer services add (a selection's note; a gallery's submittedAt,
// expiresAt, selectionLimit, locked, hasPassword) are read when they appear once
// with their type or null; otherwise they are ignored as unknown keys are, so no
// reply is refused because of them.
std::optional<CreateGalleryResponse> decode_create_gallery(std::string_view body);
std::optional<std::vector<GallerySummary>> decode_gallery_list(std::string_view body);
std::optional<std::vector<SelectedPhoto>> decode_selections(std::string_view body);

} // namespace orrisdune::service
