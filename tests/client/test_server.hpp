#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orrisdune::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    // In arrival order, names as sent, values without the leading blank.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Which accepted connection carried it, counted from 0.
    int connection = 0;

    // The values of every header of that name (case-insensitive).
    std::vector<std::string> all(std::string_view name) const;
    // The value of the only header of that name; "<absent>" or "<repeated>" otherwise.
    std::string header(std::string_view name) const;
    // Header names, lower-cased, in arrival order.
    std::vector<std::string> header_names() const;
};

struct Reply {
    enum class Mode : std::uint8_t {
        Normal,
        // The request is read, then the connection is closed without a reply.
        DropBeforeHead,
        // The head promises the whole body; half of it is sent, then the connection closes.
        CutBody,
        // The request is read and never answered; the connection stays open.
        Silent,
        // The head promises the body, which never comes; the connection stays open.
        HeadOnly,
        // The body is sent one byte every `pace`.
        Trickle,
        // A chunked body that never ends, sent as fast as it is taken.
        Endless,
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::Normal;
    std::chrono::milliseconds pace{0};

    static Reply of(int status, std::string body = {});
    static Reply json(int status, std::string body);
    static Reply redirect(int status, std::string location);
};

// A listening socket on 127.0.0.1 with a free port: each accepted connection is
// served on its own thread. On destruction every open connection is shut down and
// its thread joined.
class Listener {
public:
    using Serve = std::function<void(int fd, int connection)>;

    explicit Listener(Serve serve);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    // Makes accepted connections take bytes slowly: their receive buffer is small.
    void shrink_receive_buffer();

private:
    void accept_loop();

    Serve serve_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A small HTTP/1.1 server on 127.0.0.1 with a free port. Each request is handed to
// the handler, which scripts the reply; every request is recorded as received.
class TestServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    // What is kept of each request for requests(); HeadsOnly drops the bodies once
    // handled, for runs whose memory is being measured.
    enum class Record : std::uint8_t { Everything, HeadsOnly };

    explicit TestServer(Handler handler, Record record = Record::Everything);
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<ReceivedRequest> requests() const;

    // Request bodies are then taken `bytes` at a time, one take every `every`:
    // a service on a slow line. Call before the first request.
    void read_slowly(std::size_t bytes, std::chrono::milliseconds every);

private:
    void serve(int fd, int connection);

    Handler handler_;
    Record record_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
    std::size_t pace_bytes_ = 0;
    std::chrono::milliseconds pace_{0};
    // Last, so it stops serving before the rest goes.
    Listener listener_;
};

// An HTTPS proxy on 127.0.0.1: it answers CONNECT with "200 Connection established",
// then either closes the tunnel at once or carries bytes to the requested
// 127.0.0.1 port and back.
class ConnectProxy {
public:
    enum class Mode : std::uint8_t { CloseTunnel, Tunnel };

    explicit ConnectProxy(Mode mode);
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The CONNECT targets asked for, in order.
    std::vector<std::string> targets() const;

private:
    void serve(int fd);

    Mode mode_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    Listener listener_;
};

// A TLS server on 127.0.0.1 whose certificate is self-signed, made when it starts,
// so no client that checks certificates trusts it. It answers 200 with an empty
// JSON object to whoever completes a handshake.
class UntrustedTlsServer {
public:
    UntrustedTlsServer();
    ~UntrustedTlsServer();
    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    std::uint16_t port() const { return listener_->port(); }
    // "https://127.0.0.1:<port>"
    std::string url() const;
    // Connections that got through the handshake.
    int handshakes() const;

private:
    void serve(int fd);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    mutable std::mutex mutex_;
    int handshakes_ = 0;
    std::unique_ptr<Listener> listener_;
};

// A loopback port held bound but not listening, so connecting to it is refused.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace orrisdune::testing
