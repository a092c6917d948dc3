#pragma once

#include "http/curl_handle.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orrisdune::http {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Patch };

// Whether the caller wants the body of a 2xx reply. A body nobody wants is not read:
// only one announced as small is drained, so the connection can carry the next
// request; any other ends the transfer at its head. A fault in it is no error.
enum class ReplyBody : std::uint8_t { Discard, Keep };

// The most of a kept body that is read; past it the body counts as broken off, so
// a reply can never grow the program's memory. Far above any real reply.
inline constexpr std::size_t max_kept_body = 8 * 1024 * 1024;

// The most of an unwanted body that is drained to keep its connection.
inline constexpr std::size_t max_drained_body = 64 * 1024;

struct ClientSettings {
    // A transfer (connecting included) that moves no byte either way for this long
    // fails; a slow one that moves is never cut.
    std::chrono::seconds stall_limit{120};
};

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
    // Only with ReplyBody::Keep and a 2xx status.
    std::string body;
    // False when the body broke off before its end or passed max_kept_body.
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
    explicit Client(ClientSettings settings = {});
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;

    tl::expected<Response, TransportError> send(const Request& request);

private:
    EasyHandle easy_;
    ClientSettings settings_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text);

} // namespace orrisdune::http
