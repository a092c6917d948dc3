#pragma once

// Strict parsing of HTTP/1.1 request heads and bodies, apart from any socket so that every
// malformed case can be tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gallery {

struct RequestHead {
    std::string method;
    std::string target; // as sent
    std::string path;   // percent-decoded, without the query
    std::string query;
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;
    std::optional<std::uint64_t> content_length;
    bool expect_continue = false;
    bool keep_alive = true;
};

struct HeadError {
    int status;          // 400, 413, 417, 431, 501 or 505
    std::string message; // for the client
};

// Parses a complete head (up to and including the blank line). Refuses anything a proxy in
// front could read differently: conflicting or malformed lengths, a length beside chunked
// coding, control characters in a field, folded lines, spaces before a colon, a missing or
// repeated Host.
std::optional<HeadError> parse_request_head(std::string_view text, std::size_t max_headers,
                                            RequestHead& head);

// 1 to 18 decimal digits (so below 10^18, never overflowing), or nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);

// The end of the head in `buffer` (just past the blank line), or npos while incomplete.
std::size_t find_head_end(std::string_view buffer);

// Decodes a body as it arrives: by its length, or in chunked coding. feed() consumes from
// `in` at most up to the end of the body and appends the decoded bytes to `out`.
class BodyDecoder {
public:
    enum class State { More, Done, Malformed };

    BodyDecoder() = default;
    BodyDecoder(bool chunked, std::uint64_t length)
        : chunked_(chunked)
        , remaining_(length)
        , state_(!chunked && length == 0 ? State::Done : State::More) {}

    // Returns the bytes of `in` consumed.
    std::size_t feed(std::string_view in, std::string& out);
    State state() const { return state_; }
    std::uint64_t decoded() const { return decoded_; }

private:
    enum class Step { Size, Data, DataEnd, Trailer };
    std::size_t feed_chunked(std::string_view in, std::string& out);

    bool chunked_ = false;
    std::uint64_t remaining_ = 0; // of the length, or of the current chunk
    State state_ = State::Done;
    std::uint64_t decoded_ = 0;
    Step step_ = Step::Size;
    std::string line_; // a size or trailer line being read
};

} // namespace gallery
