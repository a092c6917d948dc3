#pragma once

// The service's HTTP/1.1 front: event-driven connections on asio, handlers on a bounded pool.
//
// A connection costs a socket and a few buffers, never a thread: request heads and bodies are
// read by a few I/O threads, under a deadline for the whole head and under size limits. The
// route, the declared size and the body guard (the API key) are checked before any body byte
// is read; only then is `100 Continue` sent. A complete request goes to the worker pool, where
// the handlers do their SQLite and file work. Upload handlers get their own, smaller pool and
// pull the body as it arrives, so that uploads never take the workers the pages need.
//
// Handlers keep the shape of cpp-httplib's: its Request and Response structs, the same
// registration calls, and a ContentReader for the streaming uploads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

namespace gallery {

struct HttpSettings {
    std::size_t max_upload_bytes = 64u << 20; // bodies read by a ContentReader handler
    std::size_t max_buffered_body = 1u << 20; // bodies the server keeps for req.body
    std::size_t max_head_bytes = 16u << 10;   // request line and headers together
    std::size_t max_header_count = 100;
    int head_timeout_seconds = 10; // for the whole head, from its first byte (or the accept)
    // Idle time allowed between two requests. A client looks at a photo for a while before
    // tapping it; a connection still open saves the tap a new handshake (two with TLS) on a
    // phone's round trip, and an idle connection costs the event loop next to nothing.
    int keep_alive_seconds = 60;
    int read_timeout_seconds = 30; // silence allowed while a body arrives
    int write_timeout_seconds = 60;
    int worker_threads = 32;
    int upload_threads = 16;
    int io_threads = 8;
    int max_connections = 4096;
    int max_connections_per_address = 256; // 0: no limit
    int keep_alive_max_requests = 1000;
    bool tls = false; // adds HSTS to every answer
    // Peers (load balancers, reverse proxies) believed when their X-Forwarded-For names the
    // client: req.remote_addr is then that client, and their own connections count against
    // no per-address limit. Empty: every client is the peer it connects from.
    std::vector<std::string> trusted_proxies;
};

// An IPv4 or IPv6 address in its textual form.
bool valid_ip_address(const std::string& text);

class HttpServer {
public:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using Handler = std::function<void(const Request&, Response&)>;
    using HandlerWithContentReader =
        std::function<void(const Request&, Response&, const httplib::ContentReader&)>;
    using PreRouting = std::function<httplib::Server::HandlerResponse(const Request&, Response&)>;
    // Runs on a worker before any body byte is read; false refuses the request with `res`.
    using BodyGuard = std::function<bool(const Request&, Response&)>;

    explicit HttpServer(HttpSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves HTTPS with this PEM certificate (chain) and key; false with `error` set.
    bool use_tls(const std::string& cert_file, const std::string& key_file, std::string& error);

    // The shape of cpp-httplib's registration: the pattern is a regular expression of the
    // whole path, its groups land in req.matches.
    HttpServer& Get(const std::string& pattern, Handler h) { return add("GET", pattern, h, {}); }
    HttpServer& Post(const std::string& pattern, Handler h) { return add("POST", pattern, h, {}); }
    HttpServer& Put(const std::string& pattern, Handler h) { return add("PUT", pattern, h, {}); }
    HttpServer& Patch(const std::string& pattern, Handler h) {
        return add("PATCH", pattern, h, {});
    }
    HttpServer& Delete(const std::string& pattern, Handler h) {
        return add("DELETE", pattern, h, {});
    }
    // Upload routes: the handler pulls the body through the ContentReader as it arrives.
    HttpServer& Post(const std::string& pattern, HandlerWithContentReader h) {
        return add("POST", pattern, {}, h);
    }
    HttpServer& Put(const std::string& pattern, HandlerWithContentReader h) {
        return add("PUT", pattern, {}, h);
    }
    HttpServer& Patch(const std::string& pattern, HandlerWithContentReader h) {
        return add("PATCH", pattern, {}, h);
    }
    void set_pre_routing_handler(PreRouting handler);
    void set_body_guard(BodyGuard guard);

    // The bound port (the chosen one for port 0), or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); false when it ended on an error.
    bool run();
    // From any thread: stops accepting, closes idle connections, lets requests under way end.
    void stop();
    // Whether stop() was called: a health check says so, for the load balancer.
    bool stopping() const;

    class Impl;

private:
    HttpServer& add(const char* method, const std::string& pattern, Handler handler,
                    HandlerWithContentReader streaming);

    std::unique_ptr<Impl> impl_;
};

} // namespace gallery
