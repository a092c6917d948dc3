#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace gallery {

// A JSON answer; no answer of the service is ever cached.
void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// The answer to a failed storage operation: 507 for a full disk, 503 when out of descriptors,
// else 500. The cause (`what`) stays on the operator's console.
void send_storage_error(httplib::Response& res, const std::string& what);

struct ByteRange {
    bool partial = false; // false: the whole file
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The part of a file of `size` bytes that a Range header asks for: the whole file when the
// header is not one range of bytes (several ranges are served whole), nothing when it cannot
// be satisfied (416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

// Streams a stored file, or the one byte range asked for. Stored files never change under their
// name, so a validator equal to that name (`etag`) is exact.
void send_file(const httplib::Request& req, httplib::Response& res,
               const std::filesystem::path& path, const std::string& content_type,
               const std::string& etag, const char* cache_control);

} // namespace gallery
