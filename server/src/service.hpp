#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "store.hpp"

namespace httplib {
class Server;
}

namespace gallery {

struct ServiceLimits {
    std::size_t max_upload_bytes = 64u << 20;
    int read_timeout_seconds = 30;
    int write_timeout_seconds = 60;
    int worker_threads = 32;
};

// Registers every route of the API and of the public pages on `server`.
// `public_url` (no trailing "/") forms the link returned with a new gallery.
void install_routes(httplib::Server& server, Store& store, const ServiceLimits& limits,
                    std::string public_url);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD: names are stored and answered as
// text, and a JSON reply must never fail on bytes a client sent.
std::string valid_utf8(std::string_view text);

} // namespace gallery
