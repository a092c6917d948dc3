/*
 * Runs scripted servers on real loopback sockets, so a client meets actual stalls, cut bodies and
 * tunnels. Listener accepts connections and gives each its own thread, which calls back into the
 * owner. TestServer's callback repeats read, record, handler and reply until reading or sending
 * fails or the reply's mode ends the connection; ConnectProxy's reads one CONNECT and then relays
 * bytes. These threads share the recorded lists and the pace under their server's mutex.
 * Destruction relies on socket shutdown to wake threads blocked on a connection, so that they can
 * be joined.
 */
#include "test_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orrisdune::testing {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 may be.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns the socket bound but not yet listening, and the caller owns it. `port` receives the
// number in host byte order.
int bound_loopback_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    // Statuses such as 404 and 500 go out with this phrase, while the stall tests expect "Not
    // Found" and "Internal Server Error", so the client's wording cannot come from the status
    // line.
    default:
        return "Whatever";
    }
}

// Takes at most `pace.bytes` per call and waits `pace.every` after each, when set.
struct Pace {
    std::size_t bytes = 0;
    std::chrono::milliseconds every{0};
};

// The wait follows each take, so the rate is about bytes / every. With 8192 bytes every 20 ms, a 1
// MiB body needs around 128 takes, or roughly 2.5 s, which outlasts a stall limit of 2 s.
ssize_t receive(int fd, char* into, std::size_t capacity, const Pace& pace) {
    if (pace.bytes == 0)
        return ::recv(fd, into, capacity, 0);
    const ssize_t n = ::recv(fd, into, std::min(capacity, pace.bytes), 0);
    std::this_thread::sleep_for(pace.every);
    return n;
}

// Waits until the peer closes the connection or the server shuts it down.
void hold(int fd) {
    // Bytes that still arrive are thrown away; recv returns 0 or an error once the connection
    // ends.
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

// Reads one request from the connection; false when the peer closed it first.
bool read_request(int fd, std::string& buffer, ReceivedRequest& request, const Pace& pace) {
    // `buffer` belongs to the connection and outlives this call: a recv may bring the head, part
    // of the body and even the start of the next request, and what is left over must be there for
    // the next call.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16384];
        // Heads are read at full speed; the pace applies to bodies only.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // For "GET /galleries HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from index 4.
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.rfind(' ');
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);

    std::size_t content_length = 0;
    // `head` excludes the final CRLF, so the last header line finds no further one: line_end
    // becomes npos, that line is still stored, and the loop ends. A head with no headers skips the
    // loop.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (lower(name) == "content-length")
            content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part or all of the body may already have come with the head. Without a Content-Length the
    // body is empty and nothing more is read.
    while (buffer.size() < content_length) {
        char chunk[65536];
        const ssize_t n = receive(fd, chunk, sizeof chunk, pace);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    return true;
}

} // namespace

std::vector<std::string> ReceivedRequest::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            values.push_back(value);
    return values;
}

std::string ReceivedRequest::header(std::string_view name) const {
    const auto values = all(name);
    if (values.empty())
        return "<absent>";
    if (values.size() > 1)
        return "<repeated>";
    return values.front();
}

std::vector<std::string> ReceivedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers)
        names.push_back(lower(header.first));
    return names;
}

Reply Reply::of(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::json(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

// The body stays empty, so the head announces Content-Length: 0 and the connection can carry the
// next request.
Reply Reply::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

Listener::Listener(Serve serve)
    : serve_(std::move(serve)) {
    listener_ = bound_loopback_socket(port_);
    if (::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("listen");
    // Started last, because the loop uses the listening socket and the wake pipe at once. Clients
    // can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: once the acceptor is joined, no new worker can appear, so the shutdown below
// reaches every open connection and workers_ can be walked without the lock. The joins stay
// outside the lock because each finishing worker takes it.
Listener::~Listener() {
    const char stop = 'x';
    static_cast<void>(::write(wake_[1], &stop, 1));
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Listener::shrink_receive_buffer() {
    // Accepted connections inherit this from the listening socket, so those accepted earlier keep
    // their old buffer size.
    const int size = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Listener::accept_loop() {
    int connection = 0;
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The wake pipe is looked at before accepting, so a stop wins over a waiting connection.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        // Only the acceptor thread counts connections, so ids follow the order of acceptance.
        // Finished threads stay in workers_ until the destructor joins them.
        workers_.emplace_back([this, fd, id = connection++] {
            serve_(fd, id);
            ::shutdown(fd, SHUT_RDWR);
            // Removal and close share one lock, so the destructor cannot shut down a descriptor
            // number that was already closed and reused.
            std::lock_guard lock(mutex_);
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
            ::close(fd);
        });
    }
}

TestServer::TestServer(Handler handler, Record record)
    : handler_(std::move(handler))
    , record_(record)
    , listener_([this](int fd, int connection) { serve(fd, connection); }) {}

std::string TestServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

std::vector<ReceivedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void TestServer::read_slowly(std::size_t bytes, std::chrono::milliseconds every) {
    {
        std::lock_guard lock(mutex_);
        pace_bytes_ = bytes;
        pace_ = every;
    }
    listener_.shrink_receive_buffer();
}

namespace {

// The length is that of the whole body, whatever is sent later: CutBody announces 10 bytes and
// sends 5, HeadOnly announces them and sends none.
std::string head_of(const Reply& reply, bool chunked) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (reply.status != 204 && reply.status != 304)
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    return head + "\r\n";
}

// Sends the reply as its mode says; false when the connection is to end.
bool send_reply(int fd, const Reply& reply) {
    using Mode = Reply::Mode;
    switch (reply.mode) {
    case Mode::DropBeforeHead:
        return false;
    case Mode::Silent:
        hold(fd);
        return false;
    case Mode::HeadOnly:
        if (send_all(fd, head_of(reply, false)))
            hold(fd);
        return false;
    case Mode::Trickle:
        if (!send_all(fd, head_of(reply, false)))
            return false;
        for (const char c : reply.body) {
            // The 16 bytes of {"galleries":[]} at 250 ms each take about 4 s.
            std::this_thread::sleep_for(reply.pace);
            if (!send_all(fd, std::string_view(&c, 1)))
                return false;
        }
        return true;
    case Mode::Endless: {
        if (!send_all(fd, head_of(reply, true)))
            return false;
        // The chunk size is hexadecimal: 10000 is the 65536 blanks that follow. The closing
        // zero-size chunk is never sent, so only a failed send ends the loop.
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        while (send_all(fd, chunk)) {
        }
        return false;
    }
    case Mode::CutBody:
    case Mode::Normal:
        break;
    }
    const bool cut = reply.mode == Mode::CutBody;
    const std::string_view body =
        cut ? std::string_view(reply.body).substr(0, reply.body.size() / 2) : reply.body;
    // One write: a head and body sent apart would meet Nagle and delayed ACKs.
    return send_all(fd, head_of(reply, false).append(body)) && !cut;
}

} // namespace

void TestServer::serve(int fd, int connection) {
    std::string buffer;
    // Copied once per connection, so a later read_slowly does not change one already being served.
    Pace pace;
    {
        std::lock_guard lock(mutex_);
        pace = {pace_bytes_, pace_};
    }
    for (;;) {
        ReceivedRequest request;
        request.connection = connection;
        if (!read_request(fd, buffer, request, pace))
            return;
        {
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in requests().
            std::lock_guard lock(mutex_);
            received_.push_back(request);
            // Swapping with an empty string gives the memory back, which clear() need not do. The
            // handler still sees the body, as `request` is a separate copy.
            if (record_ == Record::HeadsOnly)
                std::string().swap(received_.back().body);
        }
        // Called without the lock, so handlers of different connections may run at the same time
        // and must guard what they share.
        const Reply reply = handler_(request);
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        if (!send_reply(fd, reply))
            return;
    }
}

ConnectProxy::ConnectProxy(Mode mode)
    : mode_(mode)
    , listener_([this](int fd, int) { serve(fd); }) {}

std::string ConnectProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", listener_.port());
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

namespace {

// Carries bytes both ways until either side closes.
void relay(int a, int b) {
    char chunk[16384];
    for (;;) {
        // Hang-ups and errors also set revents, and the recv below then returns 0 or less. Either
        // side ending stops both directions.
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(chunk, n)))
                return;
        }
    }
}

// Returns -1 on failure; otherwise the caller closes the descriptor.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

void ConnectProxy::serve(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    const auto first = head.find(' ');
    // In "CONNECT host:8443 HTTP/1.1" the spaces are at 7 and 17, which gives the 9 characters
    // "host:8443".
    const std::string target = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
    {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
    }
    // Only the port after the last colon is used; the host is recorded but the connection goes to
    // loopback.
    const int upstream = mode_ == Mode::Tunnel
                             ? connect_loopback(static_cast<std::uint16_t>(
                                   std::stoi(target.substr(target.rfind(':') + 1))))
                             : -1;
    // The client is told 200 even without an upstream, so in CloseTunnel mode it sees the tunnel
    // open and then end.
    if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n") || upstream < 0) {
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    relay(fd, upstream);
    ::close(upstream);
}

RefusedPort::RefusedPort()
    : fd_(bound_loopback_socket(port_)) {}

RefusedPort::~RefusedPort() {
    ::close(fd_);
}

} // namespace orrisdune::testing
