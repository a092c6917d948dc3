#include "http/url.hpp"

#include "http/curl_handle.hpp"

#include <fmt/format.h>

namespace orrisdune::http {

namespace {

constexpr std::string_view builder_error = "builder error";

// Spaces and bytes outside ASCII in the path are percent-encoded rather than
// refused; a space in the host still fails, as it must.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

CurlString get_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return nullptr;
    return CurlString(text);
}

} // namespace

tl::expected<RequestUrl, std::string> parse_request_url(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url)
        return tl::unexpected(std::string(builder_error));
    // curl takes a C string: an embedded NUL would silently shorten the URL.
    if (text.find('\0') != std::string_view::npos)
        return tl::unexpected(std::string(builder_error));
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), parse_flags) != CURLUE_OK)
        return tl::unexpected(std::string(builder_error));
    const auto normalised = get_part(url.get(), CURLUPART_URL);
    const auto scheme = get_part(url.get(), CURLUPART_SCHEME);
    if (!normalised || !scheme)
        return tl::unexpected(std::string(builder_error));
    const std::string_view scheme_text(scheme.get());
    if (scheme_text != "http" && scheme_text != "https")
        return tl::unexpected(
            fmt::format("{} for url ({})", builder_error, url_for_display(normalised.get())));
    return RequestUrl{normalised.get(), scheme_text == "https"};
}

std::string url_for_display(std::string_view text) {
    UrlHandle url(curl_url());
    const std::string owned(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), parse_flags) != CURLUE_OK)
        return owned;
    CurlString password = get_part(url.get(), CURLUPART_PASSWORD);
    if (!password)
        return owned;
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    const auto shown = get_part(url.get(), CURLUPART_URL);
    return shown ? std::string(shown.get()) : owned;
}

} // namespace orrisdune::http
