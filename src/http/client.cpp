#include "http/client.hpp"

#include "http/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orrisdune::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Control characters would end the header line early or be refused by the peer;
// such a key cannot be sent as it stands.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

struct BodyReader {
    const std::vector<std::span<const std::uint8_t>>* pieces;
    std::size_t total = 0;
    std::size_t offset = 0;

    std::size_t read(char* out, std::size_t capacity) {
        std::size_t written = 0;
        std::size_t start = 0;
        for (const auto& piece : *pieces) {
            const std::size_t end = start + piece.size();
            if (offset < end && written < capacity) {
                const std::size_t from = offset - start;
                const std::size_t n = std::min(capacity - written, piece.size() - from);
                std::memcpy(out + written, piece.data() + from, n);
                written += n;
                offset += n;
            }
            start = end;
        }
        return written;
    }
};

struct ReplyState {
    ReplyBody keep = ReplyBody::Discard;
    std::string body;
    long last_status = 0;
    // Heads of final (non-1xx) replies seen, redirects included.
    long final_heads = 0;
    // What the head of the reply being read announces of its body.
    std::optional<std::size_t> content_length;
    bool chunked = false;
    // Bytes of the current reply's body that were drained, not kept.
    std::size_t drained = 0;
    // The kept body passed max_kept_body.
    bool overflow = false;

    bool keeps_body() const {
        return keep == ReplyBody::Keep && last_status >= 200 && last_status <= 299;
    }
};

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i])
            return false;
    return true;
}

std::string_view header_value(std::string_view line, std::size_t name_length) {
    line.remove_prefix(name_length);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return line;
}

// Whether the body that follows a complete head is to be read at all: a kept one
// up to the cap; any other, a redirect's included, only when announced as small.
// curl reads a followed redirect's body away by itself, unseen and without end if
// it has none, so a redirect with a long or unannounced body is not followed.
bool body_is_read(const ReplyState& state) {
    if (state.last_status == 204 || state.last_status == 304)
        return true;
    if (state.keeps_body())
        return !state.content_length || *state.content_length <= max_kept_body;
    return !state.chunked && state.content_length && *state.content_length <= max_drained_body;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    return static_cast<BodyReader*>(user)->read(buffer, size * count);
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* reader = static_cast<BodyReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader->total)
        return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Returning less than the line ends the transfer here, with the head complete.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<ReplyState*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos && line.size() >= space + 4)
            for (std::size_t i = space + 1; i < space + 4; ++i)
                status = status * 10 + (line[i] - '0');
        state->last_status = status;
        state->content_length.reset();
        state->chunked = false;
        state->drained = 0;
    } else if (starts_with_ignoring_case(line, "content-length:")) {
        const auto value = header_value(line, 15);
        std::size_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size())
            state->content_length = length;
    } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
        state->chunked = true;
    } else if ((line == "\r\n" || line == "\n") && state->last_status >= 200) {
        ++state->final_heads;
        if (!body_is_read(*state))
            return 0;
    }
    return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<ReplyState*>(user);
    const std::size_t n = size * count;
    if (state->keeps_body()) {
        if (state->body.size() + n > max_kept_body) {
            state->overflow = true;
            return 0;
        }
        state->body.append(data, n);
        return n;
    }
    // An unwanted body that turns out longer than announced, or any body of a
    // reply that is not followed, is read no further than a drain's worth.
    state->drained += n;
    return state->drained > max_drained_body ? 0 : n;
}

// curl counts an upload's bytes as sent once the kernel takes them, and the kernel
// takes megabytes: on a slow line the end of an upload would move for minutes while
// curl saw nothing, and the stall limit would cut it. Holding little unsent data in
// the socket keeps curl's count close to what the line carries.
int on_socket(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int unsent = 128 * 1024;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    }
    return CURL_SOCKOPT_OK;
}

std::string effective_url(CURL* easy, const std::string& fallback) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        return url;
    return fallback;
}

TransportError sending_error(std::string_view url) {
    return TransportError{fmt::format("error sending request for url ({})", url_for_display(url))};
}

// Our only headers: the key, the body's type, and the suppression of curl's
// automatic "Expect: 100-continue", which would hold back bodies over 1 MiB.
HeaderList request_headers(const Request& request) {
    HeaderList headers;
    const auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            return false;
        static_cast<void>(headers.release());
        headers.reset(grown);
        return true;
    };
    const bool ok =
        append("Authorization: " + request.authorization) &&
        (request.content_type.empty() || append("Content-Type: " + request.content_type)) &&
        append("Expect:");
    return ok ? std::move(headers) : nullptr;
}

void set_transfer_options(CURL* easy, const RequestUrl& url, curl_slist* headers,
                          const ClientSettings& settings, ReplyState& reply) {
    curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // HTTP/1.1 keeps the Authorization header out of any header-compression table.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl already withholds our Authorization header from another origin; a
    // request that started on https is also never followed down to http.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, url.https ? "https" : "http,https");
    // Worker threads must not get curl's signal handling.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Less than a byte a second, either way, for the whole limit is no progress.
    const long stall = static_cast<long>(settings.stall_limit.count());
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket);
    // A proxy's answer to CONNECT is the tunnel's, never the service's: only the
    // heads that came through the tunnel may classify the request.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
}

void set_method_and_body(CURL* easy, Method method, BodyReader& reader) {
    if (method == Method::Post || method == Method::Put || method == Method::Patch) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
        // A 307 or 308 sends the body again from its start.
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &reader);
    }
    const auto size = static_cast<curl_off_t>(reader.total);
    switch (method) {
    case Method::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Delete:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case Method::Post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        break;
    case Method::Put:
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
        break;
    case Method::Patch:
        // A POST with its method renamed: the body is sent the same way.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
    }
}

// A status counts only when the head of the last request arrived: one final head
// more than the redirects followed. A redirect refused for its scheme leaves its
// own head as the last one, and that status is the answer.
tl::expected<Response, TransportError> outcome(CURL* easy, CURLcode rc, ReplyState& reply,
                                               const RequestUrl& url) {
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    const bool head_arrived =
        reply.final_heads > redirects ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && reply.final_heads > 0 && redirects > 0);
    if (!head_arrived || reply.last_status < 100 || reply.last_status > 999)
        return tl::unexpected(sending_error(effective_url(easy, url.text)));
    Response response;
    response.status = static_cast<std::uint16_t>(reply.last_status);
    response.body = std::move(reply.body);
    response.body_complete = rc == CURLE_OK && !reply.overflow;
    return response;
}

} // namespace

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Client::Client(ClientSettings settings)
    : settings_(settings) {
    global_init();
    easy_.reset(curl_easy_init());
}

tl::expected<Response, TransportError> Client::send(const Request& request) {
    auto url = parse_request_url(request.url);
    if (!url)
        return tl::unexpected(TransportError{std::move(url.error())});
    if (!valid_header_value(request.authorization))
        return tl::unexpected(TransportError{"builder error"});
    if (!easy_)
        return tl::unexpected(sending_error(url->text));

    CURL* easy = easy_.get();
    // A reset keeps the connection cache, so the next request can reuse it.
    curl_easy_reset(easy);
    const HeaderList headers = request_headers(request);
    if (!headers)
        return tl::unexpected(sending_error(url->text));

    ReplyState reply;
    reply.keep = request.reply;
    BodyReader reader{&request.body};
    for (const auto& piece : request.body)
        reader.total += piece.size();
    set_transfer_options(easy, *url, headers.get(), settings_, reply);
    set_method_and_body(easy, request.method, reader);

    const CURLcode rc = curl_easy_perform(easy);
    return outcome(easy, rc, reply, *url);
}

} // namespace orrisdune::http
