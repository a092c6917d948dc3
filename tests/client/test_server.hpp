#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::Normal;

    static Reply of(int status, std::string body = {});
    static Reply json(int status, std::string body);
    static Reply redirect(int status, std::string location);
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
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<ReceivedRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    Handler handler_;
    Record record_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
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
