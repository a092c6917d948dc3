#pragma once

#include "error.hpp"
#include "service/records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orrisdune {

nlohmann::ordered_json to_json(const GallerySummary& gallery);

// Appends an added member as the service sent it (null included); nothing when the
// service left it out.
template <class T>
void add_member(nlohmann::ordered_json& out, const char* key, const Added<T>& member) {
    if (!member)
        return;
    if (*member)
        out[key] = **member;
    else
        out[key] = nullptr;
}

Result<std::vector<GallerySummary>> list_galleries(std::string_view server_url,
                                                   std::string_view api_key);

Result<void> delete_gallery(std::string_view server_url, std::string_view gallery_id,
                            std::string_view api_key);

} // namespace orrisdune
