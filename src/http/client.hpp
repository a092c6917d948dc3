#pragma once

#include "http/curl_handle.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orrisdune::http {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Patch };

// Whether the caller wants the reply body. A discarded body is still drained so
// the connection can carry the next request, but a fault in it is not an error.
enum class ReplyBody : std::uint8_t { Discard, Keep };

struct Request {
    Method method = Method::Get;
    std::string url;
    // The whole value of the Authorization header; marked sensitive.
    std::string authorization;
    // The body's type; empty for GET and DELETE, which send no body.
    std::string content_type;
    // The body of a POST or PUT, sent as these pieces one after the other; none is copied.
    std::vector<std::span<const std::uint8_t>> body;
    ReplyBody reply = ReplyBody::Discard;
};

struct Response {
    std::uint16_t status = 0;
    // Only with ReplyBody::Keep.
    std::string body;
    // False when the body broke off before its end.
    bool body_complete = true;
};

// A request that got no status back. `text` is the one-line description.
struct TransportError {
    std::string text;
};

// One libcurl easy handle. Requests sent through the same client may reuse its
// connection. Not shareable between threads.
class Client {
public:
    Client();
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;

    tl::expected<Response, TransportError> send(const Request& request);

private:
    EasyHandle easy_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text);

} // namespace orrisdune::http
