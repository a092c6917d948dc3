/*
 * Splits a multipart/form-data body into its parts while it arrives in pieces of any size, so that
 * a file never has to be in memory whole. form_data_boundary() takes the boundary from the
 * Content-Type value, and a parser built with it receives the body through feed(). Each call
 * appends to one buffer and runs a state machine over it: preamble, delimiter, headers, body, then
 * delimiter again until the closing one. Headers go to one callback and content to the other, in
 * the order of the body; a false from either ends the parse for good.
 */
#include "multipart.hpp"

#include <algorithm>
#include <cctype>

namespace gallery {

namespace {

// A header block that has not ended by this size fails the parse, instead of growing the buffer
// with every feed.
constexpr std::size_t max_header_block = 16 * 1024;

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
}

// A token or a quoted string starting at i; quoted strings lose their quotes and escapes.
std::optional<std::string> read_value(std::string_view s, std::size_t& i) {
    std::string out;
    if (i < s.size() && s[i] == '"') {
        for (++i; i < s.size(); ++i) {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the string: "a\"b" gives a"b.
            if (s[i] == '\\' && i + 1 < s.size()) {
                out += s[++i];
            } else if (s[i] == '"') {
                ++i;
                return out;
            } else {
                out += s[i];
            }
        }
        return std::nullopt; // unterminated
    }
    // A token may be empty: `key=;` gives an empty string, not a failure, and callers that need a
    // value check for it.
    while (i < s.size() && s[i] != ';' && s[i] != ' ' && s[i] != '\t') {
        out += s[i++];
    }
    return out;
}

// Parameters after the first item of a header value: `; key=value; key="value"`.
template <class F> bool for_each_parameter(std::string_view value, std::size_t i, F&& on_param) {
    // Each round starts at a `;` or at the end of the value. Anything else there, such as the x in
    // `name="a"x`, makes the result false, though on_param has by then seen the parameters before
    // it.
    while (true) {
        skip_space(value, i);
        if (i >= value.size()) {
            return true;
        }
        if (value[i] != ';') {
            return false;
        }
        ++i;
        skip_space(value, i);
        const std::size_t key_start = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';') {
            ++i;
        }
        std::string_view key = value.substr(key_start, i - key_start);
        // Blanks before the `=` are not part of the key: `name = "a"` gives the key `name`.
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.remove_suffix(1);
        }
        if (i >= value.size() || value[i] != '=') {
            continue; // a parameter without a value is ignored
        }
        ++i;
        skip_space(value, i);
        auto v = read_value(value, i);
        if (!v) {
            return false;
        }
        on_param(key, *v);
    }
}

} // namespace

// Returns nothing for another content type, a malformed parameter list or an unusable boundary.
// The type and the parameter name match in any letter case; if the boundary is given twice, the
// last one counts.
std::optional<std::string> form_data_boundary(std::string_view content_type) {
    std::size_t i = 0;
    skip_space(content_type, i);
    const std::size_t start = i;
    while (i < content_type.size() && content_type[i] != ';' && content_type[i] != ' ') {
        ++i;
    }
    if (!iequals(content_type.substr(start, i - start), "multipart/form-data")) {
        return std::nullopt;
    }
    std::optional<std::string> boundary;
    const bool ok =
        for_each_parameter(content_type, i, [&](std::string_view key, const std::string& v) {
            if (iequals(key, "boundary")) {
                boundary = v;
            }
        });
    // RFC 2046: 1 to 70 characters.
    if (!ok || !boundary || boundary->empty() || boundary->size() > 70) {
        return std::nullopt;
    }
    return boundary;
}

// The delimiter includes the line break before the dashes, so that break is never passed on as the
// end of a part's content.
MultipartParser::MultipartParser(std::string_view boundary, PartStart on_part, PartData on_data)
    : delimiter_("\r\n--" + std::string(boundary))
    , on_part_(std::move(on_part))
    , on_data_(std::move(on_data)) {
    // The first delimiter may open the body without a line break before it.
    buffer_ = "\r\n";
}

bool MultipartParser::fail(std::string why) {
    state_ = State::Failed;
    error_ = std::move(why);
    return false;
}

// True means only that nothing is wrong so far; the body is complete once the state is Done. After
// a failure every further call returns false.
bool MultipartParser::feed(const char* data, std::size_t size) {
    if (state_ == State::Failed) {
        return false;
    }
    if (state_ == State::Done) {
        return true; // the epilogue is ignored
    }
    buffer_.append(data, size);
    bool progressed = true;
    // One call may carry several small parts, so steps repeat until one makes no progress, which
    // means that it needs more bytes.
    while (progressed && state_ != State::Done) {
        progressed = false;
        if (!step(progressed)) {
            return false;
        }
    }
    return true;
}

bool MultipartParser::step(bool& progressed) {
    switch (state_) {
    case State::Preamble: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // Keep only what may still begin a delimiter.
            if (buffer_.size() >= delimiter_.size()) {
                // A delimiter may be split between two feeds. With the boundary "abc" it is 7
                // bytes long, so the last 6 are kept: one more byte could complete it.
                buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
            }
            return true;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        progressed = true;
        return true;
    }
    case State::AfterDelimiter: {
        // "--" closes the body; otherwise optional blanks and CRLF open a part.
        if (buffer_.size() < 2) {
            return true;
        }
        if (buffer_.compare(0, 2, "--") == 0) {
            buffer_.clear();
            state_ = State::Done;
            progressed = true;
            return true;
        }
        const auto eol = buffer_.find("\r\n");
        if (eol == std::string::npos) {
            // Blanks, perhaps with the CR of a CRLF still to come.
            std::string_view pending(buffer_);
            if (pending.back() == '\r') {
                pending.remove_suffix(1);
            }
            if (pending.find_first_not_of(" \t") != std::string_view::npos) {
                return fail("garbage after a multipart delimiter");
            }
            return true;
        }
        // When the line break comes at once, both positions are 0 and the test passes; only
        // something other than a blank before it is refused.
        if (buffer_.find_first_not_of(" \t") < eol) {
            return fail("garbage after a multipart delimiter");
        }
        buffer_.erase(0, eol + 2);
        state_ = State::Headers;
        progressed = true;
        return true;
    }
    case State::Headers: {
        if (buffer_.size() < 2) {
            return true;
        }
        // An empty line straight after the delimiter means no headers at all. The scan below looks
        // for two line breaks in a row and would run on into the content.
        if (buffer_.compare(0, 2, "\r\n") == 0) {
            return fail("a multipart part has no Content-Disposition");
        }
        // The block ends at an empty line. A CR or LF escaped inside quotes is part of a value;
        // an unescaped one always ends its line, so a stray quote cannot swallow the block.
        bool quoted = false;
        std::size_t end = std::string::npos;
        // These quote and escape rules must stay the same as in parse_headers(), or the two would
        // disagree on where a line ends.
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            if (quoted && c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == '\r' && buffer_.compare(i, 2, "\r\n") == 0) {
                quoted = false;
                if (buffer_.compare(i, 4, "\r\n\r\n") == 0) {
                    end = i;
                    break;
                }
            }
        }
        if (end == std::string::npos) {
            if (buffer_.size() > max_header_block) {
                return fail("multipart part headers too long");
            }
            return true;
        }
        // The block is a view into buffer_, so it has to be parsed before the erase below.
        if (!parse_headers(std::string_view(buffer_).substr(0, end))) {
            return false;
        }
        buffer_.erase(0, end + 4);
        state_ = State::Body;
        progressed = true;
        return true;
    }
    case State::Body: {
        const auto at = buffer_.find(delimiter_);
        // Without a delimiter in sight, all but the last delimiter length minus one bytes can go
        // out: for a 7-byte delimiter and 10 bytes buffered, 4 are passed on and 6 kept. An empty
        // part never reaches on_data_, as nothing is emitted for it.
        const std::size_t emit = at != std::string::npos ? at
                                 : buffer_.size() >= delimiter_.size()
                                     ? buffer_.size() - (delimiter_.size() - 1)
                                     : 0;
        // The pointer is into buffer_, which is erased right after: the callback must use or copy
        // the bytes before it returns.
        if (emit > 0 && !on_data_(buffer_.data(), emit)) {
            return fail("upload refused");
        }
        if (at == std::string::npos) {
            buffer_.erase(0, emit);
            return true;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        progressed = true;
        return true;
    }
    case State::Done:
    case State::Failed:
        return true;
    }
    return true;
}

// Reads the header lines of one part, without the empty line that ends them, and calls on_part_
// once, after the whole block has proved well formed.
bool MultipartParser::parse_headers(std::string_view block) {
    PartHeader header;
    bool disposition = false;
    std::size_t line_start = 0;
    bool quoted = false;
    // Runs one step past the last character, because the last line has no line break in the block
    // and is handled at the end.
    for (std::size_t i = 0; i <= block.size(); ++i) {
        const bool at_end = i == block.size();
        if (!at_end && quoted && block[i] == '\\') {
            ++i;
            continue;
        }
        if (!at_end && block[i] == '"') {
            quoted = !quoted;
            continue;
        }
        if (!at_end && block.compare(i, 2, "\r\n") != 0) {
            continue;
        }
        quoted = false;
        const std::string_view line = block.substr(line_start, i - line_start);
        line_start = i + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (line.empty()) {
                continue;
            }
            return fail("malformed multipart header");
        }
        // Other headers, such as a part's Content-Type, are skipped without being kept.
        if (!iequals(line.substr(0, colon), "Content-Disposition")) {
            continue;
        }
        std::size_t j = colon + 1;
        skip_space(line, j);
        const std::size_t type_start = j;
        while (j < line.size() && line[j] != ';' && line[j] != ' ' && line[j] != '\t') {
            ++j;
        }
        if (!iequals(line.substr(type_start, j - type_start), "form-data")) {
            return fail("a multipart part is not form-data");
        }
        disposition = true;
        // If a parameter is repeated, the last value wins. The file name is handed on as the
        // client sent it, less quotes and escapes.
        const bool ok =
            for_each_parameter(line, j, [&](std::string_view key, const std::string& v) {
                if (iequals(key, "name")) {
                    header.name = v;
                } else if (iequals(key, "filename")) {
                    header.file_name = v;
                }
            });
        if (!ok) {
            return fail("malformed Content-Disposition");
        }
        // Steps over the CR here, and the loop's own increment over the LF, so that the scan
        // resumes at line_start.
        ++i;
    }
    if (!disposition) {
        return fail("a multipart part has no Content-Disposition");
    }
    if (!on_part_(header)) {
        return fail("upload refused");
    }
    return true;
}

} // namespace gallery
