/*
 * Writes gallery records as JSON and passes list and delete calls on to the service layer, each
 * with its own http::Client that lasts for that one call.
 */
#include "gallery.hpp"

#include "service/requests.hpp"

namespace orrisdune {

nlohmann::ordered_json to_json(const GallerySummary& gallery) {
    nlohmann::ordered_json out;
    out["id"] = gallery.id;
    out["name"] = gallery.name;
    out["accessToken"] = gallery.access_token;
    out["createdAt"] = gallery.created_at;
    out["photoCount"] = gallery.photo_count;
    out["selectedCount"] = gallery.selected_count;
    // From here on the members are optional and keep three cases apart: one left out by the
    // service gets no key, a null stays null, and a value is written as it is.
    add_member(out, "submittedAt", gallery.submitted_at);
    add_member(out, "expiresAt", gallery.expires_at);
    add_member(out, "selectionLimit", gallery.selection_limit);
    add_member(out, "locked", gallery.locked);
    add_member(out, "hasPassword", gallery.has_password);
    return out;
}

Result<std::vector<GallerySummary>> list_galleries(std::string_view server_url,
                                                   std::string_view api_key) {
    http::Client client;
    return service::list_galleries(client, service::service_base(server_url), api_key);
}

Result<void> delete_gallery(std::string_view server_url, std::string_view gallery_id,
                            std::string_view api_key) {
    http::Client client;
    return service::delete_gallery(client, service::service_base(server_url), api_key, gallery_id);
}

} // namespace orrisdune
