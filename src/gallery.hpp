#pragma once

#include "error.hpp"
#include "service/records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

nlohmann::ordered_json to_json(const GallerySummary& gallery);

Result<std::vector<GallerySummary>> list_galleries(std::string_view server_url,
                                                   std::string_view api_key);

Result<void> delete_gallery(std::string_view server_url, std::string_view gallery_id,
                            std::string_view api_key);

} // namespace orrisdune
