#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orrisdune::http {

// A request URL checked and normalised the way the client will send it.
struct RequestUrl {
    std::string text;
    bool https = false;
};

// Parses `text` as an absolute http or https URL. On failure the text is the
// one-line description: "builder error" when it is not a URL at all, "builder
// error for url (...)" when it is one of another scheme.
tl::expected<RequestUrl, std::string> parse_request_url(std::string_view text);

// The URL as shown in an error text: any password it carries is left out.
std::string url_for_display(std::string_view url);

} // namespace orrisdune::http
