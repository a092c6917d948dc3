/*
 * Sends the gallery service's requests and turns each outcome into a value or an AppError. An
 * operation builds its request with make_request(), adds a body if it has one, and hands it to
 * exchange() with an Operation that says how its failures are reported. Operations that read the
 * reply ask for ReplyBody::Keep and go through exchange_and_decode(); the others ask for Discard
 * and judge by the status alone. JSON text and upload forms are held in locals that outlive the
 * exchange.
 */
#include "service/requests.hpp"

#include "service/reply.hpp"

#include "fault.hpp"

#include "http/multipart.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace orrisdune::service {

namespace {

// The detail for both a kept body that arrived incomplete and one that does not decode.
constexpr std::string_view undecodable = "error decoding response body";

enum class On403 : std::uint8_t { HttpError, MonthlyLimit };

// `fail` turns a detail text into the operation's own error. A 403 is treated like other HTTP
// errors unless the operation opts in to MonthlyLimit, as create_gallery() does.
struct Operation {
    ErrorFromDetail fail;
    On403 on_403 = On403::HttpError;
};

// Request URLs are plain text concatenation: nothing is escaped or checked here.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string url;
    for (const auto part : parts)
        url.append(part);
    return url;
}

// Leaves the content type and body for the caller to fill in. `reply` must be Keep when the body
// will be decoded, since exchange() checks completeness only then.
http::Request make_request(http::Method method, std::string url, std::string_view api_key,
                           http::ReplyBody reply) {
    http::Request request;
    request.method = method;
    request.url = std::move(url);
    request.authorization = "Bearer ";
    request.authorization.append(api_key);
    request.reply = reply;
    return request;
}

// Classifies a reply: no status, 2xx, 403 (creation only), then 401 and any
// other status through map_http_error.
Result<http::Response> exchange(http::Client& client, const http::Request& request,
                                const Operation& operation) {
    // The second callback wraps a detail text from contain() in a TransportError, so the one check
    // below covers it together with the failures send() reports.
    auto sent = contain([&] { return client.send(request); },
                        [](std::string detail) { return http::TransportError{std::move(detail)}; });
    if (!sent)
        return tl::unexpected(operation.fail(std::move(sent.error().text)));
    const std::uint16_t status = sent->status;
    if (status >= 200 && status <= 299) {
        // A cut-off body matters only to a caller that will read it; with Discard, a 2xx status is
        // already success.
        if (request.reply == http::ReplyBody::Keep && !sent->body_complete)
            return tl::unexpected(operation.fail(std::string(undecodable)));
        return std::move(*sent);
    }
    // Must come before map_http_error(), which would otherwise report the limit as an ordinary
    // HTTP failure.
    if (status == 403 && operation.on_403 == On403::MonthlyLimit)
        return tl::unexpected(AppError::monthly_gallery_limit_reached());
    return tl::unexpected(map_http_error(status, operation.fail));
}

// Succeeds only if the status is 2xx, the body is complete and `decode` returns a value; an error
// from exchange() is passed on without decoding.
template <class T, class Decode>
Result<T> exchange_and_decode(http::Client& client, const http::Request& request,
                              const Operation& operation, Decode decode) {
    ORRISDUNE_TRY(reply, exchange(client, request, operation));
    // A reply that needs more memory to read than there is counts as undecodable.
    std::optional<T> decoded;
    try {
        decoded = decode(reply->body);
    } catch (...) {
        decoded.reset();
    }
    if (!decoded)
        return tl::unexpected(operation.fail(std::string(undecodable)));
    return std::move(*decoded);
}

Result<void> exchange_without_reply(http::Client& client, const http::Request& request,
                                    const Operation& operation) {
    // map() drops the response on success and passes an error through unchanged.
    return exchange(client, request, operation).map([](const http::Response&) {});
}

// The pieces must stay in this order, and all come from one form, because the boundary named in
// the content type has to match the one around the content.
void attach_form(http::Request& request, const http::SinglePartForm& form) {
    request.content_type = form.content_type();
    request.body = {http::as_bytes(form.head()), form.content(), http::as_bytes(form.tail())};
}

} // namespace

std::string service_base(std::string_view server_url) {
    // For "a//" the last other character is at 0, so one character is kept and the result is "a".
    // An input of slashes only, or an empty one, gives npos and so an empty base. join() adds no
    // separators, so a slash left here would be doubled in the URL.
    const auto end = server_url.find_last_not_of('/');
    return std::string(server_url.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

Result<CreateGalleryResponse> create_gallery(http::Client& client, std::string_view base,
                                             std::string_view api_key, std::string_view name) {
    auto request = make_request(http::Method::Post, join({base, "/galleries"}), api_key,
                                http::ReplyBody::Keep);
    nlohmann::ordered_json body;
    body["name"] = std::string(name);
    // The name came in as JSON text, so it is valid UTF-8; replace guards the rest.
    const std::string json =
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.content_type = "application/json";
    request.body = {http::as_bytes(json)};
    const Operation operation{AppError::gallery_create_failed, On403::MonthlyLimit};
    return exchange_and_decode<CreateGalleryResponse>(client, request, operation,
                                                      decode_create_gallery);
}

Result<void> update_gallery(http::Client& client, std::string_view base, std::string_view api_key,
                            std::string_view gallery_id, const GallerySettings& settings) {
    auto request = make_request(http::Method::Patch, join({base, "/galleries/", gallery_id}),
                                api_key, http::ReplyBody::Discard);
    // Starts as an object because a default JSON value is null: with no settings given the body is
    // {} and not null. With only a selection limit of 20 it is {"selectionLimit":20}.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (settings.password)
        body["password"] = *settings.password;
    if (settings.expires_at)
        body["expiresAt"] = *settings.expires_at;
    if (settings.selection_limit)
        body["selectionLimit"] = *settings.selection_limit;
    // By default dump() throws on invalid UTF-8; with `replace` it writes U+FFFD instead, so no
    // exception leaves this function for that reason.
    const std::string json =
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.content_type = "application/json";
    request.body = {http::as_bytes(json)};
    return exchange_without_reply(client, request, Operation{AppError::gallery_create_failed});
}

Result<void> upload_photo(http::Client& client, std::string_view base, std::string_view api_key,
                          std::string_view gallery_id, std::string_view file_name,
                          std::span<const std::uint8_t> bytes) {
    auto request =
        make_request(http::Method::Post, join({base, "/galleries/", gallery_id, "/photos"}),
                     api_key, http::ReplyBody::Discard);
    const http::SinglePartForm form("photos", file_name, bytes);
    attach_form(request, form);
    // The callback below captures this copy by reference, so it must outlive the exchange. It lets
    // the error say which photo failed.
    const std::string name(file_name);
    const Operation operation{[&name](std::string detail) {
        return AppError::photo_upload_failed(name, std::move(detail));
    }};
    return exchange_without_reply(client, request, operation);
}

// An account without galleries is a success with an empty vector, provided the reply still carries
// an empty "galleries" array.
Result<std::vector<GallerySummary>> list_galleries(http::Client& client, std::string_view base,
                                                   std::string_view api_key) {
    const auto request =
        make_request(http::Method::Get, join({base, "/galleries"}), api_key, http::ReplyBody::Keep);
    return exchange_and_decode<std::vector<GallerySummary>>(
        client, request, Operation{AppError::galleries_fetch_failed}, decode_gallery_list);
}

// Any 2xx status counts as deleted, and whatever body comes with it is not examined.
Result<void> delete_gallery(http::Client& client, std::string_view base, std::string_view api_key,
                            std::string_view gallery_id) {
    const auto request = make_request(http::Method::Delete, join({base, "/galleries/", gallery_id}),
                                      api_key, http::ReplyBody::Discard);
    return exchange_without_reply(client, request, Operation{AppError::gallery_delete_failed});
}

// One photo without its id or file name fails the whole fetch, so a caller does not get a partial
// selection.
Result<std::vector<SelectedPhoto>> fetch_selections(http::Client& client, std::string_view base,
                                                    std::string_view api_key,
                                                    std::string_view gallery_id) {
    const auto request =
        make_request(http::Method::Get, join({base, "/galleries/", gallery_id, "/selections"}),
                     api_key, http::ReplyBody::Keep);
    return exchange_and_decode<std::vector<SelectedPhoto>>(
        client, request, Operation{AppError::selections_fetch_failed}, decode_selections);
}

// The URL carries no gallery id, and a failure does not name the file, unlike in upload_photo().
Result<void> upload_logo(http::Client& client, std::string_view base, std::string_view api_key,
                         std::string_view file_name, std::span<const std::uint8_t> bytes) {
    auto request = make_request(http::Method::Put, join({base, "/me/logo"}), api_key,
                                http::ReplyBody::Discard);
    const http::SinglePartForm form("logo", file_name, bytes);
    attach_form(request, form);
    return exchange_without_reply(client, request, Operation{AppError::logo_upload_failed});
}

} // namespace orrisdune::service
