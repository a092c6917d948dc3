#include "http/url.hpp"

#include "http/curl_handle.hpp"

#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace orrisdune::http {

namespace {

constexpr std::string_view builder_error = "builder error";

// Spaces and bytes outside ASCII in the path are percent-encoded rather than
// refused; a space in the host still fails, as it must.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// The scheme of a URL without an authority ("mailto:a@b", "host.example:8080"),
// which curl does not parse: RFC 3986's ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
// before the first ":".
std::optional<std::string> opaque_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(byte)));
    }
    return scheme;
}

// Such a URL as a URL parser writes it: the scheme in lower case, bytes that may
// not stand in a URL percent-encoded.
std::string normalised_opaque(const std::string& scheme, std::string_view rest) {
    std::string out = scheme;
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            out += fmt::format("%{:02X}", byte);
        else
            out.push_back(c);
    }
    return out;
}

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
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), parse_flags) != CURLUE_OK) {
        // A URL of another scheme is named, with or without "//"; a text with no
        // scheme at all, or an http one curl cannot read, is no URL.
        const auto scheme = opaque_scheme(text);
        if (!scheme || *scheme == "http" || *scheme == "https")
            return tl::unexpected(std::string(builder_error));
        return tl::unexpected(fmt::format("{} for url ({})", builder_error,
                                          normalised_opaque(*scheme, text.substr(scheme->size()))));
    }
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
