#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace gallery {

// A JSON answer; no answer of the service is ever cached.
void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// Streams a stored file. Stored files never change under their name, so a validator equal to
// that name (`etag`) is exact.
void send_file(const httplib::Request& req, httplib::Response& res,
               const std::filesystem::path& path, const std::string& content_type,
               const std::string& etag, const char* cache_control);

} // namespace gallery
