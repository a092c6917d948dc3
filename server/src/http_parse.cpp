/*
 * Turns the raw bytes of an HTTP/1.x request into a checked head and a decoded body. find_head_end
 * tells whether a whole head has arrived, parse_request_head splits it and settles how the body is
 * delimited, and BodyDecoder then takes the body in pieces of any size. Parsing is strict: input
 * that could be read in two ways is refused with a status and a message instead of being repaired.
 * The head parser keeps nothing between calls, while the decoder's members carry its position from
 * one feed to the next.
 */
#include "http_parse.hpp"

#include <algorithm>
#include <cctype>

#include <httplib.h>

namespace gallery {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold.
bool is_tchar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

// Visible characters, spaces, tabs and obs-text; no other control character, no NUL.
bool is_field_value(std::string_view s) {
    // Lines are cut only at CR LF pairs, so a lone CR or LF is still inside the value and is
    // refused here. An empty value passes.
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// The sizes are compared first, since this form of std::equal would otherwise read past the end of
// a shorter `b`.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs. The result is a view into the caller's text and lives no longer
// than that.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Each comma-separated element of a list-valued field, trimmed; empty elements are kept so
// that "5, ,5" is refused as a length.
template <class F> void for_each_element(std::string_view value, F f) {
    // Runs at least once, so an empty value yields one empty element, and "5," yields "5" and then
    // an empty one.
    while (true) {
        const auto comma = value.find(',');
        f(trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

// 1*DIGIT, or nothing; anything above 2^62 counts as "too large" without overflowing.
std::optional<std::uint64_t> parse_length(std::string_view s) {
    // Strings of 19 or more digits become 2^62 without being converted. Up to 18 digits go through
    // parse_decimal, whose largest result, just under 10^18, is below that bound.
    constexpr std::uint64_t huge = std::uint64_t{1} << 62;
    if (s.size() > 18 && std::all_of(s.begin(), s.end(), ::isdigit)) {
        return huge;
    }
    const auto v = parse_decimal(s);
    return v ? std::optional(std::min(*v, huge)) : std::nullopt;
}

HeadError bad(std::string message) {
    return HeadError{400, std::move(message)};
}

} // namespace

// Accepts digits only, with no sign, space or prefix. The limit of 18 digits keeps the sum far
// from the end of 64 bits, so the loop needs no overflow check. "305" goes 3, 30, 305.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Returns the length of the head including its blank line, which is also where the body starts.
// For "GET / HTTP/1.1", "Host: a" and the blank line the match is at 23 and the result is 27; npos
// means that more bytes are needed.
std::size_t find_head_end(std::string_view buffer) {
    const auto at = buffer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

// Returns nothing on success, otherwise the status and message to answer with. `text` must include
// the closing blank line. `head` should be fresh: headers are appended and flags are only switched
// on, and after an error it stays partly filled.
std::optional<HeadError> parse_request_head(std::string_view text, std::size_t max_headers,
                                            RequestHead& head) {
    // Empty lines before a request are allowed (some clients send one after a body).
    while (text.substr(0, 2) == "\r\n") {
        text.remove_prefix(2);
    }
    // Cuts the next line off the front of `text` and returns it without its CR LF. An empty line
    // is a value, while nothing at all means that no terminator is left.
    auto next_line = [&text]() -> std::optional<std::string_view> {
        const auto end = text.find("\r\n");
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        auto line = text.substr(0, end);
        text.remove_prefix(end + 2);
        return line;
    };

    const auto request_line = next_line();
    if (!request_line) {
        return bad("malformed request line");
    }
    {
        const std::string_view line = *request_line;
        const auto sp1 = line.find(' ');
        // Passes npos along when there is no first space, so one test covers both. Exactly two
        // spaces are accepted: a doubled space makes a third and is refused.
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
            return bad("malformed request line");
        }
        head.method = std::string(line.substr(0, sp1));
        head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        head.version = std::string(line.substr(sp2 + 1));
        if (!is_token(head.method)) {
            return bad("malformed request method");
        }
        // A well-formed name with another version, such as HTTP/2.0, gets 505; anything else in
        // that place is a plain 400.
        if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
            if (head.version.rfind("HTTP/", 0) == 0) {
                return HeadError{505, "only HTTP/1.1 and HTTP/1.0 are served"};
            }
            return bad("malformed request line");
        }
        if (head.target.empty() ||
            !std::all_of(head.target.begin(), head.target.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return c > 0x20 && c < 0x7f;
            })) {
            return bad("malformed request target");
        }
    }

    // The loop only collects these; the verdicts come after the last header, because they depend
    // on how fields combine and not on the order they arrive in.
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    std::optional<std::uint64_t> length;
    bool length_conflict = false;
    std::size_t transfer_codings = 0;
    bool chunked_last = false;
    std::optional<bool> connection_close;
    std::optional<bool> connection_keep_alive;
    while (true) {
        const auto line = next_line();
        if (!line) {
            return bad("malformed header section");
        }
        if (line->empty()) {
            break;
        }
        if (line->front() == ' ' || line->front() == '\t') {
            return bad("folded header lines are not accepted");
        }
        const auto colon = line->find(':');
        // The token test also refuses an empty name and a space before the colon, as in "Host :
        // a".
        if (colon == std::string_view::npos || !is_token(line->substr(0, colon))) {
            return bad("malformed header field");
        }
        const std::string_view name = line->substr(0, colon);
        const std::string_view value = trim(line->substr(colon + 1));
        if (!is_field_value(value)) {
            return bad("a header field holds a control character");
        }
        // Tested before the append, so the list never grows past max_headers here.
        if (head.headers.size() >= max_headers) {
            return HeadError{431, "too many header fields"};
        }
        head.headers.emplace_back(std::string(name), std::string(value));
        if (iequals(name, "Host")) {
            ++hosts;
        } else if (iequals(name, "Content-Length")) {
            ++lengths;
            // Repeats are fine while they agree: "5, 5" or two equal fields give 5, while "5, 6"
            // is a conflict. The flag is never reset, so a valid element after a bad one cannot
            // hide it.
            for_each_element(value, [&](std::string_view element) {
                const auto v = parse_length(element);
                if (!v || (length && *length != *v)) {
                    length_conflict = true;
                }
                length = v;
            });
        } else if (iequals(name, "Transfer-Encoding")) {
            // chunked_last is overwritten by each element and so describes the last one. "gzip,
            // chunked" ends with it true but counts two codings, which is refused with 501 below.
            for_each_element(value, [&](std::string_view element) {
                ++transfer_codings;
                chunked_last = iequals(element, "chunked");
            });
        } else if (iequals(name, "Connection")) {
            for_each_element(value, [&](std::string_view element) {
                if (iequals(element, "close")) {
                    connection_close = true;
                } else if (iequals(element, "keep-alive")) {
                    connection_keep_alive = true;
                }
            });
        } else if (iequals(name, "Expect")) {
            if (!iequals(value, "100-continue")) {
                return HeadError{417, "only \"Expect: 100-continue\" is understood"};
            }
            head.expect_continue = true;
        }
    }

    if (length_conflict) {
        return bad("malformed or conflicting Content-Length");
    }
    // A length beside a transfer coding would give the body two possible ends, so the pair is
    // refused even if the length is right.
    if (transfer_codings > 0) {
        if (lengths > 0) {
            return bad("Content-Length beside Transfer-Encoding");
        }
        if (head.version == "HTTP/1.0") {
            return bad("Transfer-Encoding in an HTTP/1.0 request");
        }
        if (!chunked_last || transfer_codings != 1) {
            return HeadError{501, "only the chunked transfer coding is understood"};
        }
        head.chunked = true;
    }
    head.content_length = length;
    // HTTP/1.1 demands exactly one Host; HTTP/1.0 may leave it out but not repeat it.
    if (head.version == "HTTP/1.1" ? hosts != 1 : hosts > 1) {
        return bad(hosts == 0 ? "missing Host" : "more than one Host");
    }
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless keep-alive is given. When
    // both words appear, close wins in either version.
    head.keep_alive = head.version == "HTTP/1.1" ? !connection_close.value_or(false)
                                                 : connection_keep_alive.value_or(false) &&
                                                       !connection_close.value_or(false);

    // Absolute form ("http://host/path"), as proxies send it: only the path and query count.
    std::string_view target = head.target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.front() != '/') {
        return bad("the request target must be a path");
    }
    target = target.substr(0, target.find('#'));
    // The query is split off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1". The query itself stays encoded.
    const auto question = target.find('?');
    head.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    head.path = httplib::detail::decode_url(std::string(target.substr(0, question)),
                                            /*plus_to_space=*/false);
    // Checked after decoding, because a NUL can only come from "%00": the raw target was already
    // limited to visible ASCII.
    if (head.path.find('\0') != std::string::npos) {
        return bad("the request path holds a NUL");
    }
    return std::nullopt;
}

// Appends decoded bytes to `out` and returns how many bytes of `in` were used; the rest belongs to
// whatever follows the body. With 10 bytes remaining, inputs of 4 and then 9 bytes return 4 and 6,
// and the last 3 are left over. Once the state is done or malformed it takes nothing.
std::size_t BodyDecoder::feed(std::string_view in, std::string& out) {
    if (state_ != State::More) {
        return 0;
    }
    if (chunked_) {
        return feed_chunked(in, out);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    out.append(in.substr(0, n));
    remaining_ -= n;
    decoded_ += n;
    if (remaining_ == 0) {
        state_ = State::Done;
    }
    return n;
}

// Cycles through size line, data and the line end after the data until a chunk of size zero leads
// to the trailer. "4", "wxyz", "0" and a blank line, each ended by CR LF, decode to wxyz. The
// step, the partial line and the bytes remaining are members, so input may break off anywhere.
std::size_t BodyDecoder::feed_chunked(std::string_view in, std::string& out) {
    constexpr std::size_t max_line = 4096;
    std::size_t used = 0;
    // Collects into line_, which survives the call, so a CR at the end of one input still pairs
    // with an LF at the start of the next. No result means either that the input ran out or, past
    // max_line characters including the line end, that the state is now malformed.
    auto take_line = [&]() -> std::optional<std::string> {
        while (used < in.size()) {
            const char c = in[used++];
            line_ += c;
            if (line_.size() > max_line) {
                state_ = State::Malformed;
                return std::nullopt;
            }
            if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
                std::string line = line_.substr(0, line_.size() - 2);
                line_.clear();
                return line;
            }
        }
        return std::nullopt;
    };
    while (state_ == State::More && used < in.size()) {
        switch (step_) {
        case Step::Size: {
            auto line = take_line();
            if (!line) {
                break;
            }
            // Drops any chunk extension: "1A;name=x" leaves "1A", which is 26 bytes.
            const std::string_view digits = std::string_view(*line).substr(0, line->find(';'));
            const std::string_view size = trim(digits);
            // Fifteen hex digits stay below 2^60, so stoull cannot overflow. Checking each digit
            // also keeps out the sign and "0x" prefix that stoull would accept, and input that
            // would make it throw.
            if (size.empty() || size.size() > 15 ||
                !std::all_of(size.begin(), size.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                state_ = State::Malformed;
                break;
            }
            remaining_ = std::stoull(std::string(size), nullptr, 16);
            step_ = remaining_ == 0 ? Step::Trailer : Step::Data;
            break;
        }
        case Step::Data: {
            // Both values are above zero here, given the loop condition and the zero test on the
            // size, so each pass makes progress.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
            out.append(in.substr(used, n));
            used += n;
            remaining_ -= n;
            decoded_ += n;
            if (remaining_ == 0) {
                step_ = Step::DataEnd;
            }
            break;
        }
        case Step::DataEnd: {
            auto line = take_line();
            if (!line) {
                break;
            }
            // The chunk's data must be followed directly by CR LF; if the stated size was too
            // small, the surplus bytes turn up here and the body is refused.
            if (!line->empty()) {
                state_ = State::Malformed;
                break;
            }
            step_ = Step::Size;
            break;
        }
        case Step::Trailer: {
            // Trailer fields are read and ignored; the blank line ends the body.
            auto line = take_line();
            if (!line) {
                break;
            }
            if (line->empty()) {
                state_ = State::Done;
            } else if (!is_field_value(*line)) {
                state_ = State::Malformed;
            }
            break;
        }
        }
        if (state_ == State::Malformed) {
            break;
        }
    }
    // Counts size lines, line ends and trailers too, unlike decoded_, which counts only the data.
    return used;
}

} // namespace gallery
