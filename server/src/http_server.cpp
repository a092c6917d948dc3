/*
 * Serves HTTP/1.1, or HTTPS once a certificate is loaded, by joining asio's event loops to
 * blocking handlers on worker threads. Sockets are dealt in turn to I/O contexts run by one thread
 * apiece. A connection reads and parses a head there, picks a route, hands the handler to a pool
 * and posts the answer back to its own context for writing. Ordinary bodies are collected before
 * the handler runs, while streaming routes pull theirs through a one-chunk channel. Connection
 * counts, the stop flag and the closers of idle connections sit behind one mutex. Routes, hooks,
 * TLS and bind() come before run(), which blocks until stop() is called and the last connection is
 * gone.
 */
#include "http_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "db.hpp"
#include "http_parse.hpp"
#include "os/file.hpp"

namespace gallery {

namespace {

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// A status outside the table yields an empty phrase, and the status line stays well formed: 418
// gives "HTTP/1.1 418 " with its trailing space, which the grammar allows.
const char* reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    default:
        return "";
    }
}

// A whole short answer, for the cases where no request could be read.
std::string canned_answer(int status, std::string_view message) {
    // The message goes through the JSON library, so quotes and backslashes in it are escaped, and
    // Content-Length is taken from the finished text, in bytes.
    const std::string body = nlohmann::ordered_json{{"error", message}}.dump();
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                       "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason_phrase(status), body.size(), body);
}

// Never throws: it runs where an exception was just caught.
void log_failure(const char* what) {
    std::fprintf(stderr, "orrisdune-gallery: %s\n", what);
}

// Turns `res` into a JSON error but leaves its other headers alone. A caller whose handler failed
// halfway replaces the whole response first, as run_handler() does.
void set_error(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    // Dropped first, so that the type of an earlier body cannot stand beside the JSON one.
    res.headers.erase("Content-Type");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(nlohmann::ordered_json{{"error", message}}.dump(), "application/json");
}

// Threads that run tasks in the order they came. An idle thread waits on its own condition,
// and the one that went idle last is woken first: it is the one whose caches are warm, and no
// wake-up makes all of them contend for one lock.
class WorkerPool {
public:
    explicit WorkerPool(int threads) {
        // All sleepers exist before the first thread starts, since loop() is handed an element of
        // sleepers_ and the vector must not grow under a running thread.
        for (int i = 0; i < threads; ++i) {
            sleepers_.push_back(std::make_unique<Sleeper>());
        }
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] { loop(*sleepers_[static_cast<std::size_t>(i)]); });
        }
    }
    ~WorkerPool() { stop(); }

    // With no idle thread the task just waits in the queue: a busy worker looks there again after
    // its current task, before it may sleep.
    void post(std::function<void()> task) {
        Sleeper* wake = nullptr;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            if (!idle_.empty()) {
                // The sleeper leaves idle_ under the same lock that marks it woken, so two quick
                // posts wake two different threads. If threads 0, 1 and 2 went idle in that order,
                // the first post wakes 2 and the next wakes 1.
                wake = idle_.back();
                idle_.pop_back();
                wake->woken = true;
            }
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex still held here.
        if (wake != nullptr) {
            wake->cv.notify_one();
        }
    }

    // Lets the queue run dry and joins the threads. It may be called twice, as run() and then the
    // destructor do, because threads already joined are skipped. It must not be called from a
    // task, which would wait for its own thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto* s : idle_) {
                s->woken = true;
            }
            idle_.clear();
        }
        for (auto& s : sleepers_) {
            s->cv.notify_one();
        }
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    // `woken` is guarded by mutex_ and tells a real wake-up from a spurious one.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;
    };

    // Each thread stays here until the pool stops. The lock is held except while a task runs or
    // the thread waits.
    void loop(Sleeper& me) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                task = nullptr; // what it holds goes before the next wait
                lock.lock();
                continue;
            }
            // Looked at only when the queue is empty, so tasks posted before the stop are still
            // carried out.
            if (stopping_) {
                return;
            }
            // Entered in idle_ under the lock that also covers the empty-queue check, so no post
            // can slip in between and go unnoticed. Whoever sets `woken` has taken the entry out
            // again, hence a thread is never listed twice.
            me.woken = false;
            idle_.push_back(&me);
            me.cv.wait(lock, [&] { return me.woken || stopping_; });
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
    std::vector<Sleeper*> idle_; // the last one is woken first
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// `streaming`, when set, decides the kind of route: its body limit is the upload limit, it runs on
// the upload pool and `handler` is not called. Otherwise `handler` runs with the body already in
// the request.
struct Route {
    std::string method;
    std::regex pattern;
    HttpServer::Handler handler;
    HttpServer::HandlerWithContentReader streaming;
};

// Hands body bytes from a connection's I/O thread to the upload handler's worker, one chunk
// at a time: the next chunk is read from the socket only once the worker took this one.
struct BodyChannel {
    // None means the body is still open. Complete can be set together with the last chunk, so a
    // reader must take a waiting chunk before it looks at `end`. The other values make the reader
    // report failure.
    enum class End { None, Complete, TooLarge, Malformed, Lost };
    std::mutex mutex;
    std::condition_variable cv;
    std::string chunk;
    bool has_chunk = false;
    End end = End::None;
};

} // namespace

// State shared by the connections and the public calls. What is declared above `mutex` is set up
// before serving or used from one thread; what is declared below it needs the lock.
class HttpServer::Impl {
public:
    explicit Impl(HttpSettings s)
        : settings(std::move(s)) {
        for (int i = 0; i < std::max(1, settings.io_threads); ++i) {
            // The hint of 1 tells asio that a single thread runs this context, which run() keeps
            // to. Handlers of one connection therefore never overlap and its fields need no lock.
            contexts.push_back(std::make_unique<asio::io_context>(1));
        }
        acceptor = std::make_unique<tcp::acceptor>(*contexts[0]);
        spare_fd = open_spare();
    }

    // A descriptor kept in reserve for the moment the process runs out of them; none
    // when even this one cannot be had.
    static orrisdune::os::Fd open_spare() {
        return orrisdune::os::open_file("/dev/null", O_RDONLY).value_or(orrisdune::os::Fd());
    }

    // A malformed pattern throws std::regex_error here, at registration, rather than when a
    // request comes.
    void add(const char* method, const std::string& pattern, Handler h,
             HandlerWithContentReader s) {
        routes.push_back(Route{method, std::regex(pattern), std::move(h), std::move(s)});
    }

    // The route for a request, with req.matches set; nullptr when there is none.
    const Route* find_route(httplib::Request& req) const {
        // HEAD is matched against the GET routes. The handler runs as for GET, and send() later
        // leaves the body out but keeps its length.
        const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
        for (const auto& r : routes) {
            // The whole path must match, and the first route registered wins. The matches point
            // into req.path, so the path must not change while a handler may still read them.
            if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) {
                return &r;
            }
        }
        return nullptr;
    }

    void accept();
    void on_accepted(tcp::socket socket);
    void refuse_without_descriptor();
    // A true result has to be paired with exactly one release() of the same text; the destructor
    // of Connection sees to that.
    bool admit(const std::string& address);
    void release(const std::string& address);

    // The client a request is from: the peer, or the one its trusted proxies name.
    std::string client_address(const std::string& peer, const httplib::Headers& headers) const;

    HttpSettings settings;
    // While this is empty, X-Forwarded-For is not consulted and the peer is taken as the client.
    std::vector<asio::ip::address> trusted; // settings.trusted_proxies, parsed
    // Connections keep plain pointers into this vector, so adding a route while serving could
    // leave them dangling.
    std::vector<Route> routes;
    PreRouting pre_routing;
    BodyGuard body_guard;
    std::unique_ptr<asio::ssl::context> tls;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::unique_ptr<tcp::acceptor> acceptor;
    // Used only by accept(), which runs on the first context's thread, so it needs no lock.
    std::size_t next_context = 0;
    orrisdune::os::Fd spare_fd;
    // Ordinary handlers and body guards run here. A streaming handler occupies its thread in
    // `uploads` for as long as the client sends, without taking one from these.
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<WorkerPool> uploads;

    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    std::map<std::string, int> per_address;
    int connections = 0;
    bool stopping = false;
    // By connection: closes it if it is waiting for a request, when the server stops.
    std::unordered_map<std::uint64_t, std::function<void()>> idle_closers;
    std::uint64_t next_id = 0;
};

namespace {

// One client connection, from the handshake to the close. Its fields belong to the thread of its
// I/O context; a worker reads req_ and route_ only while the connection leaves them alone, and
// posts its result back. Pending handlers hold shared pointers, so the object dies when the last
// of them is gone. Stream is a plain socket or a TLS stream.
template <class Stream> class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(HttpServer::Impl& server, Stream stream, std::string address, int port,
               std::uint64_t id)
        : server_(server)
        , stream_(std::move(stream))
        , timer_(stream_.get_executor())
        , address_(std::move(address))
        , port_(port)
        , id_(id) {}

    // May run on a worker thread if that held the last reference, hence the lock. The lock is let
    // go before release(), which takes the same mutex itself.
    ~Connection() {
        {
            std::lock_guard lock(server_.mutex);
            server_.idle_closers.erase(id_);
        }
        server_.release(address_);
    }

    // Separate from the constructor because shared_from_this() needs an owner to exist. The single
    // deadline armed here covers the TLS handshake and the first head together.
    void start() {
        register_idle_closer();
        arm(server_.settings.head_timeout_seconds);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const asio::error_code& ec) {
                                        if (ec) {
                                            self->close();
                                            return;
                                        }
                                        self->read_head();
                                    });
        } else {
            read_head();
        }
    }

private:
    using Self = Connection<Stream>;

    // The lowest layer is enough for shutdown and close, whereas tcp_socket() gives the full
    // socket type with its read functions, beneath any TLS.
    auto& socket() { return stream_.lowest_layer(); }
    tcp::socket& tcp_socket() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    // The stored function holds only a weak pointer, so the registry keeps no connection alive. It
    // posts to the connection's own thread, where the two flags can be read without a lock. A
    // connection in the middle of a request ignores it and meets the stop flag in read_head()
    // later.
    void register_idle_closer() {
        std::weak_ptr<Self> weak = this->shared_from_this();
        auto executor = stream_.get_executor();
        std::lock_guard lock(server_.mutex);
        server_.idle_closers[id_] = [weak, executor] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock();
                    self && self->waiting_for_head_ && !self->head_begun_) {
                    self->close();
                }
            });
        };
    }

    // Sets the one deadline of this connection and replaces an earlier one. When it passes, the
    // connection is closed without an answer. The wait holds a weak pointer, so a timer alone does
    // not prolong the connection's life.
    void arm(int seconds) {
        timer_.expires_after(std::chrono::seconds(seconds));
        timer_.async_wait([weak = std::weak_ptr<Self>(this->shared_from_this()),
                           generation = ++timer_generation_](const asio::error_code& ec) {
            auto self = weak.lock();
            // Cancelling cannot recall a handler that is already queued with success. The
            // generation it captured no longer matches after a later arm() or disarm(), so such a
            // late handler does nothing.
            if (!ec && self && self->timer_generation_ == generation) {
                self->close();
            }
        });
    }
    void disarm() {
        ++timer_generation_;
        timer_.cancel();
    }

    // Can be called repeatedly; only the first call acts. Handlers still queued find closed_ set
    // and return.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        disarm();
        asio::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        // An upload worker may be blocked waiting for the next chunk. Without this it would wait
        // for good and keep the connection counted, so run() could not finish.
        fail_channel(BodyChannel::End::Lost);
    }

    // Closing after an answer: the client may still be sending (a body the answer refused, the
    // rest of a head), and a close with unread bytes would reset the connection before the
    // client read the answer. What it sends is read and dropped, kept nowhere, until it
    // closes its side or for two seconds at most.
    void linger() {
        asio::error_code ignored;
        // Only the sending side is shut, which tells the client the answer is over while reading
        // goes on.
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        lingered_ = 0;
        // Armed once and not renewed by discard(), so the two seconds cover the whole wait however
        // steadily bytes arrive.
        arm(2);
        discard();
    }

    void discard() {
        buffer_.resize(64 * 1024);
        // Reads the raw socket even under TLS: the bytes are thrown away, so there is no need to
        // decrypt them.
        tcp_socket().async_read_some(
            asio::buffer(buffer_),
            [self = this->shared_from_this()](const asio::error_code& ec, std::size_t n) {
                if (self->closed_) {
                    return;
                }
                self->lingered_ += n;
                // A second bound beside the time: more than 64 MiB (67,108,864 bytes) dropped also
                // ends the connection.
                if (ec || self->lingered_ > (std::size_t{64} << 20)) {
                    self->close();
                    return;
                }
                self->discard();
            });
    }

    // --- the head -------------------------------------------------------------------------

    // Waits for the next request's head; bytes already buffered (pipelined) come first.
    void read_head() {
        if (closed_) {
            return;
        }
        waiting_for_head_ = true;
        // Bytes left over from the previous read count as a head begun, which keeps the idle
        // closer from cutting it off.
        head_begun_ = !in_.empty();
        {
            std::lock_guard lock(server_.mutex);
            // stop() sets the flag and copies the closers under this same mutex. A connection that
            // returns to waiting either sees the flag here or is still reached by its closer, so
            // none stays open idle after a stop.
            if (server_.stopping) {
                close();
                return;
            }
        }
        if (!in_.empty() && try_parse_head()) {
            return;
        }
        continue_head();
    }

    void continue_head() {
        read_some([this](std::size_t) {
            if (!head_begun_) {
                // The whole head must come within the deadline, counted from its first byte
                // (from the accept for the first request); later bytes never extend it.
                head_begun_ = true;
                // The first request keeps the deadline from start(). For later ones this replaces
                // the keep-alive deadline that after_write() set.
                if (requests_ > 0) {
                    arm(server_.settings.head_timeout_seconds);
                }
            }
            if (!try_parse_head()) {
                continue_head();
            }
        });
    }

    // Reads once, appends to in_ and calls `on_data`. The callbacks capture a bare `this`, which
    // holds because the completion handler owns `self` while they run. Only one read may be
    // pending, as buffer_ is shared. An error or the end of the stream closes the connection and
    // `on_data` is not called.
    template <class F> void read_some(F on_data) {
        buffer_.resize(16 * 1024);
        stream_.async_read_some(asio::buffer(buffer_),
                                [self = this->shared_from_this(),
                                 on_data](const asio::error_code& ec, std::size_t n) mutable {
                                    if (self->closed_) {
                                        return;
                                    }
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->in_.append(self->buffer_.data(), n);
                                    on_data(n);
                                });
    }

    // true when the head was complete (and is being handled) or the connection was answered.
    bool try_parse_head() {
        const auto end = find_head_end(in_);
        if (end == std::string::npos) {
            // Bounds a head whose end has not come. The check after it is needed as well: with a
            // limit of 8,000, a buffer of 7,900 bytes passes here, and the next read may complete
            // a head of 9,000.
            if (in_.size() > server_.settings.max_head_bytes) {
                answer_and_close(431, "the request head is too large");
                return true;
            }
            return false;
        }
        if (end > server_.settings.max_head_bytes) {
            answer_and_close(431, "the request head is too large");
            return true;
        }
        waiting_for_head_ = false;
        // From here no deadline runs until a body is read or something is written, so time spent
        // in a handler is not limited by the timer.
        disarm();
        RequestHead head;
        const auto error = parse_request_head(std::string_view(in_).substr(0, end),
                                              server_.settings.max_header_count, head);
        // `head` owns copies of its strings, so the text can go. What stays in in_ is the start of
        // the body or the next request.
        in_.erase(0, end);
        if (error) {
            answer_and_close(error->status, error->message);
            return true;
        }
        begin_request(std::move(head));
        return true;
    }

    void answer_and_close(int status, std::string_view message) {
        auto res = std::make_shared<httplib::Response>();
        set_error(*res, status, message);
        // Set before send(), which writes the Connection header from it. Closing is needed because
        // after a bad head or body the start of a next request cannot be found.
        close_after_ = true;
        send(std::move(res));
    }

    // --- one request ----------------------------------------------------------------------

    void begin_request(RequestHead head) {
        ++requests_;
        req_ = std::make_shared<httplib::Request>();
        auto& req = *req_;
        req.method = std::move(head.method);
        req.target = std::move(head.target);
        req.path = std::move(head.path);
        req.version = std::move(head.version);
        for (auto& [name, value] : head.headers) {
            req.headers.emplace(std::move(name), std::move(value));
        }
        httplib::detail::parse_query_text(head.query, req.params);
        req.remote_addr =
            server_.trusted.empty() ? address_ : server_.client_address(address_, req.headers);
        req.remote_port = port_;
        head_only_ = req.method == "HEAD";
        // With a maximum of 100, the answer to the hundredth request announces the close.
        close_after_ =
            !head.keep_alive ||
            requests_ >= static_cast<std::size_t>(server_.settings.keep_alive_max_requests);
        // A Content-Length of 0 counts as no body, so neither the guard nor 100 Continue comes
        // into play for it.
        has_body_ = head.chunked || head.content_length.value_or(0) > 0;
        expect_continue_ = head.expect_continue && has_body_;
        decoder_ = BodyDecoder(head.chunked, head.content_length.value_or(0));
        {
            std::lock_guard lock(server_.mutex);
            // A request that arrived around the stop is still answered, but the connection takes
            // no further one.
            if (server_.stopping) {
                close_after_ = true;
            }
        }

        auto res = std::make_shared<httplib::Response>();
        // Called on the I/O thread, so a slow hook holds up the other connections of this context
        // too.
        if (server_.pre_routing &&
            server_.pre_routing(req, *res) == httplib::Server::HandlerResponse::Handled) {
            finish_without_body(std::move(res));
            return;
        }
        route_ = server_.find_route(req);
        if (!route_) {
            set_error(*res, 404, "not found");
            finish_without_body(std::move(res));
            return;
        }
        limit_ = route_->streaming ? server_.settings.max_upload_bytes
                                   : server_.settings.max_buffered_body;
        // Refuses by the announced length alone: with a limit of 1,000,000 that length passes and
        // 1,000,001 gets 413. A chunked body announces nothing and is measured as it is decoded.
        if (head.content_length && *head.content_length > limit_) {
            set_error(*res, 413, too_large_message());
            finish_without_body(std::move(res));
            return;
        }
        if (has_body_ && server_.body_guard) {
            // The guard may block, so it runs on a worker, and nothing is read from the socket
            // meanwhile. `res` carries its refusal; when it accepts, `res` is dropped and the
            // handler gets a fresh response.
            server_.workers->post([self = this->shared_from_this(), res] {
                const bool accepted = run_guarded(*self->req_, *res, self->server_.body_guard);
                asio::post(self->stream_.get_executor(), [self, res, accepted] {
                    if (self->closed_) {
                        return;
                    }
                    if (accepted) {
                        self->after_guard();
                    } else {
                        self->finish_without_body(res);
                    }
                });
            });
            return;
        }
        after_guard();
    }

    // An exception counts as a refusal with 500, so a guard that fails does not let the body
    // through.
    static bool run_guarded(const httplib::Request& req, httplib::Response& res,
                            const HttpServer::BodyGuard& guard) {
        try {
            return guard(req, res);
        } catch (const std::exception& e) {
            log_failure(e.what());
            set_error(res, 500, "internal error");
            return false;
        }
    }

    std::string too_large_message() const {
        return route_ && route_->streaming
                   ? fmt::format("uploads are limited to {} bytes", limit_)
                   : fmt::format("request bodies are limited to {} bytes here", limit_);
    }

    // Answers before reading a body the request announced: the connection cannot be reused.
    void finish_without_body(std::shared_ptr<httplib::Response> res) {
        if (has_body_) {
            close_after_ = true;
        }
        send(std::move(res));
    }

    // Reached only once the length and the guard have passed, which is why 100 Continue is not
    // sent before this point. A streaming handler starts even without a body.
    void after_guard() {
        if (route_->streaming) {
            start_streaming_handler();
        } else if (has_body_) {
            send_continue([this] { read_buffered_body(); });
        } else {
            run_handler();
        }
    }

    template <class F> void send_continue(F then) {
        if (!expect_continue_) {
            then();
            return;
        }
        // Cleared so that the interim answer goes out once per request.
        expect_continue_ = false;
        // Static because asio keeps only a reference to the bytes until the write ends.
        static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
        write(asio::buffer(line), std::move(then));
    }

    // Writes `bytes` (which outlive the write) under the write deadline, then `then`.
    template <class F> void write(asio::const_buffer bytes, F then) {
        // The deadline covers this one buffer. An answer sent in pieces gets a new one for each
        // piece, so a large download is bounded per piece and not as a whole.
        arm(server_.settings.write_timeout_seconds);
        asio::async_write(stream_, bytes,
                          [self = this->shared_from_this(), then](const asio::error_code& ec,
                                                                  std::size_t) mutable {
                              if (self->closed_) {
                                  return;
                              }
                              self->disarm();
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              then();
                          });
    }

    // Feeds the decoder with what is buffered, first of all the bytes that came along with the
    // head, and comes back after each read until the body is done. Bytes beyond its end stay in
    // in_ for the next request.
    void read_buffered_body() {
        const auto used = decoder_.feed(in_, req_->body);
        in_.erase(0, used);
        // Checked before the state, so a body that completes and exceeds the limit in the same
        // step is still refused.
        if (decoder_.decoded() > limit_) {
            answer_and_close(413, too_large_message());
            return;
        }
        switch (decoder_.state()) {
        case BodyDecoder::State::Done:
            run_handler();
            return;
        case BodyDecoder::State::Malformed:
            answer_and_close(400, "malformed chunked body");
            return;
        case BodyDecoder::State::More:
            break;
        }
        // Renewed for every read: it limits the silence between pieces, not the time for the whole
        // body.
        arm(server_.settings.read_timeout_seconds);
        read_some([this](std::size_t) {
            disarm();
            read_buffered_body();
        });
    }

    // The connection starts no read or write while the handler runs, so the worker has the request
    // to itself. The answer is posted back because sending belongs to the I/O thread.
    void run_handler() {
        auto res = std::make_shared<httplib::Response>();
        server_.workers->post([self = this->shared_from_this(), res] {
            (void)take_fault(); // what an earlier request on this thread left
            try {
                self->route_->handler(*self->req_, *res);
            } catch (const std::exception& e) {
                log_failure(e.what());
                *res = httplib::Response();
                set_error(*res, 500, "internal error");
            }
            asio::post(self->stream_.get_executor(), [self, res] {
                if (!self->closed_) {
                    self->send(res);
                }
            });
        });
    }

    // --- a streamed body ------------------------------------------------------------------

    void start_streaming_handler() {
        channel_ = std::make_shared<BodyChannel>();
        auto res = std::make_shared<httplib::Response>();
        auto channel = channel_;
        auto executor = stream_.get_executor();
        std::weak_ptr<Self> weak = this->shared_from_this();
        // The body flows only once the handler asks for it: a refused upload is never read.
        auto reader = [weak, channel, executor, res](httplib::ContentReceiver receive) {
            bool started = false;
            while (true) {
                std::string chunk;
                {
                    std::unique_lock lock(channel->mutex);
                    if (!started) {
                        started = true;
                        // If the connection was lost before the handler asked, `end` is already
                        // set and there is nothing to start.
                        if (channel->end == BodyChannel::End::None && !channel->has_chunk) {
                            asio::post(executor, [weak] {
                                if (auto self = weak.lock()) {
                                    self->begin_streamed_body();
                                }
                            });
                        }
                    }
                    channel->cv.wait(lock, [&] {
                        return channel->has_chunk || channel->end != BodyChannel::End::None;
                    });
                    // A waiting chunk goes before the end, since the last chunk and Complete
                    // arrive together. Only Complete makes the reader return true.
                    if (!channel->has_chunk) {
                        if (channel->end == BodyChannel::End::TooLarge) {
                            // Needs no lock: the reader is called by the handler, on the thread
                            // that fills this response.
                            res->status = 413;
                        }
                        return channel->end == BodyChannel::End::Complete;
                    }
                    chunk.swap(channel->chunk);
                    channel->has_chunk = false;
                }
                // Asked for before `receive` sees the chunk, so the next one can arrive while this
                // one is processed. At most one chunk waits in the channel, which bounds the
                // memory an upload holds there.
                asio::post(executor, [weak] {
                    if (auto self = weak.lock()) {
                        self->pump_streamed_body();
                    }
                });
                if (!chunk.empty() && !receive(chunk.data(), chunk.size())) {
                    return false;
                }
            }
        };
        // Only the raw body is offered; the multipart form of the reader fails at once.
        httplib::ContentReader content_reader(
            reader,
            [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
        server_.uploads->post([self = this->shared_from_this(), res, content_reader] {
            (void)take_fault();
            try {
                self->route_->streaming(*self->req_, *res, content_reader);
            } catch (const std::exception& e) {
                log_failure(e.what());
                *res = httplib::Response();
                set_error(*res, 500, "internal error");
            }
            asio::post(self->stream_.get_executor(), [self, res] {
                if (self->closed_) {
                    return;
                }
                if (self->has_body_ && self->body_end_ != BodyChannel::End::Complete) {
                    // The handler answered without the whole body: the rest of it cannot be
                    // told from a next request.
                    self->close_after_ = true;
                }
                // Makes requests for more body that are still queued on this thread return without
                // effect.
                self->streaming_done_ = true;
                self->send(res);
            });
        });
    }

    void begin_streamed_body() {
        // A repeated request is ignored, so 100 Continue and the first pump happen once.
        if (closed_ || streaming_done_ || body_started_) {
            return;
        }
        body_started_ = true;
        // Without a body the reader gets Complete straight away and returns true having delivered
        // nothing.
        if (!has_body_) {
            end_channel(BodyChannel::End::Complete);
            return;
        }
        send_continue([this] { pump_streamed_body(); });
    }

    // Decodes what is buffered into the next chunk for the worker, or reads more first.
    void pump_streamed_body() {
        if (closed_ || streaming_done_ || body_end_ != BodyChannel::End::None) {
            return;
        }
        std::string chunk;
        const auto used = decoder_.feed(in_, chunk);
        in_.erase(0, used);
        // The chunk that crosses the limit is dropped whole. Chunks before it have already reached
        // the handler, which learns of the failure from the reader's result.
        if (decoder_.decoded() > limit_) {
            end_channel(BodyChannel::End::TooLarge);
            close_after_ = true;
            return;
        }
        if (decoder_.state() == BodyDecoder::State::Malformed) {
            end_channel(BodyChannel::End::Malformed);
            close_after_ = true;
            return;
        }
        if (!chunk.empty()) {
            {
                std::lock_guard lock(channel_->mutex);
                channel_->chunk = std::move(chunk);
                channel_->has_chunk = true;
                // Set under the same lock as the chunk, so the worker learns of the end without
                // another round trip.
                if (decoder_.state() == BodyDecoder::State::Done) {
                    channel_->end = BodyChannel::End::Complete;
                    body_end_ = BodyChannel::End::Complete;
                }
            }
            channel_->cv.notify_all();
            return; // the worker asks for more once it took this chunk
        }
        // Reached when the end comes without data: after "5\r\nhello\r\n" was handed over, a final
        // "0\r\n\r\n" read by itself yields no bytes but completes the body.
        if (decoder_.state() == BodyDecoder::State::Done) {
            end_channel(BodyChannel::End::Complete);
            return;
        }
        // Runs only while the socket is being read, so a handler that is slow to take a chunk does
        // not use up the client's time.
        arm(server_.settings.read_timeout_seconds);
        read_some([this](std::size_t) {
            disarm();
            pump_streamed_body();
        });
    }

    void end_channel(BodyChannel::End end) {
        // body_end_ is the I/O thread's own copy and is read there without the lock.
        body_end_ = end;
        if (!channel_) {
            return;
        }
        {
            std::lock_guard lock(channel_->mutex);
            // The first end recorded for the worker stands; a later one does not overwrite it.
            if (channel_->end == BodyChannel::End::None) {
                channel_->end = end;
            }
        }
        channel_->cv.notify_all();
    }

    void fail_channel(BodyChannel::End end) {
        // A body that has already ended keeps its result, so a connection lost afterwards does not
        // turn a complete upload into a failed one.
        if (channel_ && body_end_ == BodyChannel::End::None) {
            end_channel(end);
        }
    }

    // --- the answer -----------------------------------------------------------------------

    void send(std::shared_ptr<httplib::Response> res) {
        res_ = std::move(res);
        auto& r = *res_;
        // -1 is the mark of a response whose handler set no status.
        if (r.status == -1) {
            r.status = 200;
        }
        auto close_header = r.headers.find("Connection");
        if (close_header != r.headers.end()) {
            // A handler can ask for the close this way. Its own header is removed because one is
            // written below from close_after_.
            if (close_header->second == "close") {
                close_after_ = true;
            }
            r.headers.erase("Connection");
        }
        const bool no_body = r.status == 204 || r.status == 304 || r.status < 200;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
        for (const auto& [name, value] : r.headers) {
            // Content-Length is worked out below. Names or values with a line break, and names
            // with a colon, are skipped since they could start a header or a body of their own.
            if (name == "Content-Length" || name.find_first_of("\r\n:") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos) {
                continue; // never a header a handler could split
            }
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        if (!r.has_header("X-Content-Type-Options")) {
            head += "X-Content-Type-Options: nosniff\r\n";
        }
        if (server_.settings.tls) {
            head += "Strict-Transport-Security: max-age=31536000\r\n";
        }
        provider_remaining_ = 0;
        provider_offset_ = 0;
        if (!no_body) {
            // A HEAD answer states the length that GET would send, though neither the body nor the
            // provider's data follows.
            const std::size_t length = r.content_provider_ ? r.content_length_ : r.body.size();
            head += fmt::format("Content-Length: {}\r\n", length);
            if (r.content_provider_ && !head_only_) {
                provider_remaining_ = length;
            }
        }
        if (close_after_) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        out_ = std::move(head);
        // A body held in memory goes out in the same write as the head; a provider's data follows
        // in after_write().
        if (!no_body && !head_only_ && !r.content_provider_) {
            out_ += r.body;
        }
        write_out();
    }

    void write_out() {
        // out_ must stay untouched until after_write(), as the write refers to its bytes.
        write(asio::buffer(out_), [this] { after_write(); });
    }

    // Either produces the next piece of a provider's data, or ends the request and decides between
    // closing and waiting for another. A body of 600 KiB leaves in pieces of 256, 256 and 88 KiB,
    // so no more than about one piece is held at a time.
    void after_write() {
        if (provider_remaining_ > 0) {
            out_.clear();
            const std::size_t want = std::min<std::size_t>(provider_remaining_, 256 * 1024);
            httplib::DataSink sink;
            sink.write = [this](const char* data, std::size_t size) {
                out_.append(data, size);
                return true;
            };
            sink.is_writable = [] { return true; };
            sink.done = [] {};
            while (out_.size() < want) {
                const std::size_t before = out_.size();
                // A provider may give less than asked; it is called again for the rest, at the
                // offset already reached. A call that adds nothing ends the loop, which would
                // otherwise never finish.
                if (!res_->content_provider_(provider_offset_ + before, want - before, sink) ||
                    out_.size() == before) {
                    close(); // the length was promised; the file cannot give it
                    return;
                }
            }
            // Cuts off what a provider wrote beyond the request, so the total stays equal to the
            // Content-Length already sent.
            out_.resize(want);
            provider_offset_ += want;
            provider_remaining_ -= want;
            if (provider_remaining_ == 0) {
                res_->content_provider_success_ = true;
            }
            write_out();
            return;
        }
        // Per-request state is cleared before the next head; dropping the response also frees what
        // its content provider holds.
        res_.reset();
        req_.reset();
        channel_.reset();
        route_ = nullptr;
        body_started_ = false;
        streaming_done_ = false;
        body_end_ = BodyChannel::End::None;
        if (close_after_) {
            linger();
            return;
        }
        // Limits the idle wait for the next request; continue_head() replaces it when the first
        // byte arrives.
        arm(server_.settings.keep_alive_seconds);
        read_head();
    }

    HttpServer::Impl& server_;
    Stream stream_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    std::string address_;
    int port_;
    std::uint64_t id_;
    // Received but not yet consumed: a partial head, body bytes or pipelined requests. buffer_ is
    // only the landing place of a single read.
    std::string in_;
    std::vector<char> buffer_;
    std::string out_;
    bool closed_ = false;
    bool waiting_for_head_ = false;
    bool head_begun_ = false;
    std::size_t requests_ = 0;
    std::size_t lingered_ = 0;

    std::shared_ptr<httplib::Request> req_;
    std::shared_ptr<httplib::Response> res_;
    const Route* route_ = nullptr;
    bool head_only_ = false;
    bool close_after_ = false;
    bool has_body_ = false;
    bool expect_continue_ = false;
    std::size_t limit_ = 0;
    BodyDecoder decoder_;
    std::shared_ptr<BodyChannel> channel_;
    bool body_started_ = false;
    bool streaming_done_ = false;
    BodyChannel::End body_end_ = BodyChannel::End::None;
    std::size_t provider_remaining_ = 0;
    std::size_t provider_offset_ = 0;
};

// Writes a short refusal on a socket that will not be served, without waiting for it.
void refuse(int fd, int status, std::string_view message) {
    // MSG_DONTWAIT keeps the accepting thread from blocking on this client, and MSG_NOSIGNAL keeps
    // a client that has already left from raising SIGPIPE. The result is ignored because the
    // socket is closed either way.
    const std::string answer = canned_answer(status, message);
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

namespace {

// The address, with an IPv4 address mapped into IPv6 written as IPv4, so that one peer has
// one name however the listening socket sees it.
std::optional<asio::ip::address> parse_address(std::string_view text) {
    // Entries cut from a comma-separated header usually keep a blank after the comma.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    asio::error_code ec;
    // Takes numeric addresses only and resolves no host name; the error code form reports bad text
    // without throwing.
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

// Uses the parser that reads the trusted proxies, so it accepts what they accept, surrounding
// blanks included.
bool valid_ip_address(const std::string& text) {
    return parse_address(text).has_value();
}

std::string HttpServer::Impl::client_address(const std::string& peer,
                                             const httplib::Headers& headers) const {
    auto is_trusted = [&](const asio::ip::address& a) {
        return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
    };
    auto current = parse_address(peer);
    // The header of a peer that is not a trusted proxy is ignored, since any client can write one.
    if (!current || !is_trusted(*current)) {
        return peer;
    }
    // Each proxy appends the address it was reached from: read from the right, the first
    // address that is not one of ours is the client. Anything unreadable ends the walk at the
    // last hop that can be believed.
    std::vector<std::string_view> hops;
    // httplib's map compares header names without regard to case.
    const auto [first, last] = headers.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) {
        std::string_view rest(it->second);
        while (true) {
            const auto comma = rest.find(',');
            // With no comma left, `comma` is npos and this takes all the remaining text. An empty
            // entry is kept and later ends the walk as unreadable.
            hops.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    // With a trusted peer, a trusted P and the header "X, C, P", the walk passes P and stops at C.
    // X is not reached, as C could have written it. If every entry is trusted, the leftmost one is
    // the result.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        auto hop = parse_address(*it);
        if (!hop) {
            break;
        }
        current = hop;
        if (!is_trusted(*hop)) {
            break;
        }
    }
    return current->to_string();
}

// Checks and counts under one lock, so connections cannot pass a limit between the test and the
// increment.
bool HttpServer::Impl::admit(const std::string& address) {
    std::lock_guard lock(mutex);
    if (connections >= settings.max_connections) {
        return false;
    }
    // A proxy carries many clients on its connections; their own limits are its business.
    if (!trusted.empty()) {
        if (auto a = parse_address(address);
            a && std::find(trusted.begin(), trusted.end(), *a) != trusted.end()) {
            // Still counted, because release() takes one off for any address.
            ++per_address[address];
            ++connections;
            return true;
        }
    }
    int& count = per_address[address];
    // A limit of 0 or less means none per address. With a limit of 2, the third simultaneous
    // connection is refused.
    if (settings.max_connections_per_address > 0 && count >= settings.max_connections_per_address) {
        if (count == 0) {
            per_address.erase(address);
        }
        return false;
    }
    ++count;
    ++connections;
    return true;
}

void HttpServer::Impl::release(const std::string& address) {
    {
        std::lock_guard lock(mutex);
        auto it = per_address.find(address);
        // Entries that reach zero are removed, so the map holds only addresses connected now.
        if (it != per_address.end() && --it->second <= 0) {
            per_address.erase(it);
        }
        --connections;
    }
    // Wakes run(), which waits for the count to reach zero after a stop.
    changed.notify_all();
}

void HttpServer::Impl::accept() {
    // The new socket belongs to the chosen context, while the completion handler runs on the
    // acceptor's. Three contexts are used in the order 0, 1, 2, 0.
    auto& context = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor->async_accept(context, [this](const asio::error_code& ec, tcp::socket socket) {
        // stop() closes the acceptor; returning without another accept() ends the chain. Other
        // errors concern a single attempt, and the next one follows.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (ec == asio::error::no_descriptors) {
            refuse_without_descriptor();
        } else if (!ec) {
            on_accepted(std::move(socket));
        }
        accept();
    });
}

// Out of descriptors: the spare one makes room to tell the next client so, and is taken back.
void HttpServer::Impl::refuse_without_descriptor() {
    spare_fd = orrisdune::os::Fd();
    // `client` lives only as long as this if statement, so its descriptor is free again before the
    // spare is reopened.
    if (const orrisdune::os::Fd client(
            ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        client) {
        refuse(client.get(), 503, "the service is out of file descriptors; try again later");
    }
    spare_fd = open_spare();
    if (!spare_fd) {
        // Not even that: let the backlog wait a moment instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void HttpServer::Impl::on_accepted(tcp::socket socket) {
    asio::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // The peer may have gone already. Nothing has been counted yet, so returning is enough.
    if (ec) {
        return;
    }
    std::string address = remote.address().to_string();
    if (!admit(address)) {
        // Looks at the total again only to choose the answer: 503 when the server is full, 429
        // when this address has too many.
        const bool total = [&] {
            std::lock_guard lock(mutex);
            return connections >= settings.max_connections;
        }();
        refuse(socket.native_handle(), total ? 503 : 429,
               total ? "the service has too many connections; try again later"
                     : "too many connections from this address");
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex);
        id = next_id++;
    }
    // A connection lives on the I/O thread of its socket's context, from its first step on.
    auto begin = [](auto connection, const auto& executor) {
        asio::post(executor, [connection] { connection->start(); });
    };
    // Taken before the socket is moved into the connection.
    const auto executor = socket.get_executor();
    if (tls) {
        begin(std::make_shared<Connection<TlsStream>>(*this, TlsStream(std::move(socket), *tls),
                                                      std::move(address), remote.port(), id),
              executor);
    } else {
        begin(std::make_shared<Connection<tcp::socket>>(*this, std::move(socket),
                                                        std::move(address), remote.port(), id),
              executor);
    }
}

HttpServer::HttpServer(HttpSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {
    for (const auto& text : impl_->settings.trusted_proxies) {
        // An entry that cannot be parsed is left out, and connections from it are treated like
        // those of any other client.
        if (auto a = parse_address(text)) {
            impl_->trusted.push_back(*a);
        }
    }
}

// Defined here, where Impl is complete, as destroying the unique_ptr requires.
HttpServer::~HttpServer() = default;

// Call before run(), because accepting reads `tls` without a lock. The context is installed only
// once both files have loaded, so a failure changes nothing but `error`.
bool HttpServer::use_tls(const std::string& cert_file, const std::string& key_file,
                         std::string& error) {
    try {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // With these switched off, TLS 1.2 and later remain.
        context->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        context->use_certificate_chain_file(cert_file);
        context->use_private_key_file(key_file, asio::ssl::context::pem);
        impl_->tls = std::move(context);
        impl_->settings.tls = true;
        return true;
    } catch (const std::exception&) {
        error =
            fmt::format("cannot use the TLS certificate {} with the key {}", cert_file, key_file);
        return false;
    }
}

// Returns the server so that calls can be chained. All routes have to be in place before run().
HttpServer& HttpServer::add(const char* method, const std::string& pattern, Handler handler,
                            HandlerWithContentReader streaming) {
    impl_->add(method, pattern, std::move(handler), std::move(streaming));
    return *this;
}

void HttpServer::set_pre_routing_handler(PreRouting handler) {
    impl_->pre_routing = std::move(handler);
}
void HttpServer::set_body_guard(BodyGuard guard) {
    impl_->body_guard = std::move(guard);
}

// Tries the resolved endpoints in turn until one can be opened, bound and listened on. Returns the
// actual port, so asking for port 0 tells the caller which one the system chose, or -1 when none
// worked or the host did not resolve.
int HttpServer::bind(const std::string& host, int port) {
    try {
        asio::ip::tcp::resolver resolver(*impl_->contexts[0]);
        auto endpoints = resolver.resolve(host, std::to_string(port),
                                          asio::ip::resolver_base::passive |
                                              asio::ip::resolver_base::numeric_service);
        for (const auto& entry : endpoints) {
            asio::error_code ec;
            auto& acceptor = *impl_->acceptor;
            acceptor.open(entry.endpoint().protocol(), ec);
            if (ec) {
                continue;
            }
            // Allows a restart to bind again while old connections still linger in the system.
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor.bind(entry.endpoint(), ec);
            if (!ec) {
                acceptor.listen(asio::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                return acceptor.local_endpoint().port();
            }
            // Closed so that the next endpoint can open the same acceptor.
            acceptor.close(ec);
        }
    } catch (const std::exception&) {
    }
    return -1;
}

bool HttpServer::run() {
    auto& impl = *impl_;
    impl.workers = std::make_unique<WorkerPool>(std::max(1, impl.settings.worker_threads));
    impl.uploads = std::make_unique<WorkerPool>(std::max(1, impl.settings.upload_threads));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : impl.contexts) {
        // Keeps a context's run() from returning while it has no connections.
        guards.push_back(asio::make_work_guard(*c));
    }
    asio::post(*impl.contexts[0], [&impl] { impl.accept(); });
    std::vector<std::thread> threads;
    for (auto& c : impl.contexts) {
        threads.emplace_back([&c] {
            // An exception that escapes a handler is logged and the context is run again, so it
            // costs neither the thread nor its other connections. A normal return ends the thread.
            while (true) {
                try {
                    c->run();
                    return;
                } catch (const std::exception& e) {
                    log_failure(e.what());
                }
            }
        });
    }
    {
        // Wait for stop(), then for the connections to end: requests under way finish.
        std::unique_lock lock(impl.mutex);
        impl.changed.wait(lock, [&] { return impl.stopping && impl.connections == 0; });
    }
    // The order matters: with no connection left, the contexts can stop without cutting off an
    // answer, and the pools stop last, once no I/O thread can post to them.
    guards.clear();
    for (auto& c : impl.contexts) {
        c->stop();
    }
    for (auto& t : threads) {
        t.join();
    }
    impl.workers->stop();
    impl.uploads->stop();
    return true;
}

bool HttpServer::stopping() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stopping;
}

// May be called from another thread, and again without effect. It takes a mutex, so a signal
// handler must not call it directly.
void HttpServer::stop() {
    auto& impl = *impl_;
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            return;
        }
        impl.stopping = true;
        for (auto& [id, closer] : impl.idle_closers) {
            // Copied so that they are called after the lock is released.
            closers.push_back(closer);
        }
    }
    impl.changed.notify_all();
    // Closed on the thread that uses the acceptor, since asio objects must not be used from two
    // threads at once. The pending accept then completes and is not renewed.
    asio::post(*impl.contexts[0], [&impl] {
        asio::error_code ec;
        impl.acceptor->close(ec);
    });
    for (auto& c : closers) {
        c();
    }
}

} // namespace gallery
