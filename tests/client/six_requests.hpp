/*
 * Pairs each service call with the path it asks for and a callable that makes it with fixed
 * arguments, so a test can loop over all_requests or pick one entry. The callables flatten the
 * typed result through outcome, and failure builds the JSON text the same request gives for a
 * chosen detail, so the two strings compare directly. Entries are told apart by address, so pass
 * the named objects themselves, not copies.
 */
#pragma once

// The six requests, each sent through a given client, with their outcome as the
// error's JSON text or "ok": for tables that run every request the same way.
#include "service/requests.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune::testing {

// The value of a successful result is dropped, so "ok" says nothing about what was parsed.
template <class T> std::string outcome(const Result<T>& result) {
    return result ? "ok" : result.error().to_json_text();
}

struct RequestKind {
    std::string_view name;
    // The path the request goes to under the service base.
    std::string_view path;
    std::function<std::string(http::Client&, const std::string& base)> send;
};

// The static keeps the returned reference valid for as long as tests run.
inline const std::vector<std::uint8_t>& small_file() {
    static const std::vector<std::uint8_t> bytes{'J', 'P', 'E', 'G'};
    return bytes;
}

inline const RequestKind create_request{
    "create", "/galleries", [](http::Client& client, const std::string& base) {
        return outcome(service::create_gallery(client, base, "k", "N"));
    }};
// The "g-1" in the path repeats the gallery argument below; change both together, as tests build
// the expected URL from the path.
inline const RequestKind upload_request{
    "upload", "/galleries/g-1/photos", [](http::Client& client, const std::string& base) {
        return outcome(service::upload_photo(client, base, "k", "g-1", "a.jpg", small_file()));
    }};
inline const RequestKind list_request{
    "list", "/galleries", [](http::Client& client, const std::string& base) {
        return outcome(service::list_galleries(client, base, "k"));
    }};
inline const RequestKind delete_request{
    "delete", "/galleries/g-1", [](http::Client& client, const std::string& base) {
        return outcome(service::delete_gallery(client, base, "k", "g-1"));
    }};
inline const RequestKind selections_request{
    "selections", "/galleries/g-1/selections", [](http::Client& client, const std::string& base) {
        return outcome(service::fetch_selections(client, base, "k", "g-1"));
    }};
inline const RequestKind logo_request{
    "logo", "/me/logo", [](http::Client& client, const std::string& base) {
        return outcome(service::upload_logo(client, base, "k", "l.png", small_file()));
    }};

// The error object of `kind` with `detail`, as the request would fail.
inline std::string failure(const RequestKind& kind, const std::string& detail) {
    // A kind that matches no address, such as a copy, falls through to the logo error. "a.jpg" has
    // to stay the file name that upload_request sends.
    const auto error = [&]() -> AppError {
        if (&kind == &create_request)
            return AppError::gallery_create_failed(detail);
        if (&kind == &upload_request)
            return AppError::photo_upload_failed("a.jpg", detail);
        if (&kind == &list_request)
            return AppError::galleries_fetch_failed(detail);
        if (&kind == &delete_request)
            return AppError::gallery_delete_failed(detail);
        if (&kind == &selections_request)
            return AppError::selections_fetch_failed(detail);
        return AppError::logo_upload_failed(detail);
    }();
    return error.to_json_text();
}

inline const RequestKind* const all_requests[] = {&create_request,     &upload_request,
                                                  &list_request,       &delete_request,
                                                  &selections_request, &logo_request};

} // namespace orrisdune::testing
