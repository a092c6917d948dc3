#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gallery {

struct PartHeader {
    std::string name;
    std::optional<std::string> file_name; // unescaped, as the client meant it
};

// A streaming reader of multipart/form-data (RFC 7578) that never holds more than one part's
// headers in memory. Quoted header parameters are read with backslash escapes of any character,
// which is how clients write a double quote, a backslash, a CR or a LF inside a file name; a
// CR or LF so escaped does not end the header line.
class MultipartParser {
public:
    using PartStart = std::function<bool(const PartHeader&)>;
    using PartData = std::function<bool(const char*, std::size_t)>;

    MultipartParser(std::string_view boundary, PartStart on_part, PartData on_data);

    // false when the body is malformed or a callback refused; error() then says why.
    bool feed(const char* data, std::size_t size);
    // true when the closing delimiter has been read.
    bool complete() const { return state_ == State::Done; }
    const std::string& error() const { return error_; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
    bool fail(std::string why);
    bool step(bool& progressed);
    bool parse_headers(std::string_view block);

    std::string delimiter_; // "\r\n--" + boundary
    PartStart on_part_;
    PartData on_data_;
    std::string buffer_;
    State state_ = State::Preamble;
    std::string error_;
};

// The boundary parameter of a multipart/form-data media type, or nothing when the type is not
// that (compared without regard to case) or has no usable boundary.
std::optional<std::string> form_data_boundary(std::string_view content_type);

} // namespace gallery
