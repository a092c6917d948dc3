#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "store.hpp"

namespace gallery {

class HttpServer;

struct ServiceLimits {
    std::size_t max_upload_bytes = 64u << 20;
    int head_timeout_seconds = 10;
    int read_timeout_seconds = 30;
    int write_timeout_seconds = 60;
    int worker_threads = 32;
    int max_connections_per_address = 256; // 0: no limit (behind a proxy every client is one)
    std::size_t max_parts = 500;           // photos in one upload request
    std::size_t max_name_bytes = 500;      // a gallery's name, in UTF-8
    std::size_t max_file_name_bytes = 255; // a photo's file name, in UTF-8
    std::uint64_t storage_quota_bytes = std::uint64_t{20} << 30; // per account
};

// Registers every route of the API and of the public pages on `server`.
// `public_url` (no trailing "/") forms the link returned with a new gallery.
void install_routes(HttpServer& server, Store& store, const ServiceLimits& limits,
                    std::string public_url);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD: names are stored and answered as
// text, and a JSON reply must never fail on bytes a client sent.
std::string valid_utf8(std::string_view text);

} // namespace gallery
