#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

nlohmann::ordered_json to_json(const GallerySummary& gallery);

Result<std::vector<GallerySummary>> list_galleries(std::string_view server_url,
                                                   std::string_view api_key);

Result<void> delete_gallery(std::string_view server_url, std::string_view gallery_id,
                            std::string_view api_key);

} // namespace orrisdune
