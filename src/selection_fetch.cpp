/*
 * Turns a selected photo into ordered JSON, and fetches a gallery's selections through an HTTP
 * client made for each call.
 */
#include "selection.hpp"

#include "gallery.hpp"
#include "service/requests.hpp"

namespace orrisdune {

nlohmann::ordered_json to_json(const SelectedPhoto& photo) {
    nlohmann::ordered_json out;
    out["id"] = photo.id;
    out["fileName"] = photo.file_name;
    add_member(out, "note", photo.note);
    return out;
}

Result<std::vector<SelectedPhoto>> fetch_selections(std::string_view server_url,
                                                    std::string_view gallery_id,
                                                    std::string_view api_key) {
    http::Client client;
    // The key goes before the gallery id here, the reverse of this function's own order; both are
    // string_view, so a swap would still compile.
    return service::fetch_selections(client, service::service_base(server_url), api_key,
                                     gallery_id);
}

} // namespace orrisdune
