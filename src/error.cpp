/*
 * Turns failures into the one error shape that callers pass on: a kind selects a row of a constant
 * table, which holds its code text and the set of members it carries. The named constructors fill
 * the strings their kind uses, and to_json reads the same row to choose what to write, so
 * constructors and table have to agree. The remaining functions make detail texts, from an errno
 * value or from an HTTP status; map_http_error joins the two halves by feeding such a text to an
 * operation's constructor.
 */
#include "error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace orrisdune {

namespace {

// Each member has its own bit, so a set is an OR of them: Path | Detail is 1 | 4 = 5. A further
// member would take 8. The enum is unscoped so that such a constant converts to the uint8_t in
// KindInfo without a cast.
enum Members : std::uint8_t { None = 0, Path = 1, FileName = 2, Detail = 4 };

// The code views a string literal, so what error_code hands out stays valid for the whole run.
struct KindInfo {
    std::string_view code;
    std::uint8_t members;
};

// Rows stand in the order of ErrorKind, because the enum's number is the index: LogoEmpty is 5 and
// reads the sixth row. A kind added in the middle needs its row at the same place and a higher
// error_kind_count. A surplus row fails to compile, but a missing one only leaves an empty code at
// the end.
constexpr std::array<KindInfo, error_kind_count> kinds{{
    {"notADirectory", Path},
    {"directoryReadFailed", Path | Detail},
    {"outputDirUnavailable", Path | Detail},
    {"fontLoadFailed", Detail},
    {"logoUnreadable", Path | Detail},
    {"logoEmpty", Path},
    {"imageDecodeFailed", Path | Detail},
    {"imageEncodeFailed", Path | Detail},
    {"galleryCreateFailed", Detail},
    {"monthlyGalleryLimitReached", None},
    {"unauthorized", None},
    {"photoUploadFailed", FileName | Detail},
    {"selectionsFetchFailed", Detail},
    {"galleriesFetchFailed", Detail},
    {"galleryDeleteFailed", Detail},
    {"logoUploadFailed", Detail},
    {"sourcePhotoMissing", FileName},
    {"copyFailed", FileName | Detail},
}};

// The index is not checked, so kind must be a declared enumerator and not a number cast from
// elsewhere.
const KindInfo& info(ErrorKind kind) {
    return kinds[static_cast<std::size_t>(kind)];
}

// Members a kind does not carry stay empty, which keeps the defaulted operator== meaningful: two
// errors of one kind differ only in what they report.
AppError make(ErrorKind kind, std::string path = {}, std::string file_name = {},
              std::string detail = {}) {
    return AppError{kind, std::move(path), std::move(file_name), std::move(detail)};
}

} // namespace

// clang-format off
AppError AppError::not_a_directory(std::string p) { return make(ErrorKind::NotADirectory, std::move(p)); }
// The {} holds the file name's place, so that the detail lands in the last parameter.
AppError AppError::directory_read_failed(std::string p, std::string d) { return make(ErrorKind::DirectoryReadFailed, std::move(p), {}, std::move(d)); }
AppError AppError::output_dir_unavailable(std::string p, std::string d) { return make(ErrorKind::OutputDirUnavailable, std::move(p), {}, std::move(d)); }
AppError AppError::font_load_failed(std::string d) { return make(ErrorKind::FontLoadFailed, {}, {}, std::move(d)); }
AppError AppError::logo_unreadable(std::string p, std::string d) { return make(ErrorKind::LogoUnreadable, std::move(p), {}, std::move(d)); }
AppError AppError::logo_empty(std::string p) { return make(ErrorKind::LogoEmpty, std::move(p)); }
AppError AppError::image_decode_failed(std::string p, std::string d) { return make(ErrorKind::ImageDecodeFailed, std::move(p), {}, std::move(d)); }
AppError AppError::image_encode_failed(std::string p, std::string d) { return make(ErrorKind::ImageEncodeFailed, std::move(p), {}, std::move(d)); }
AppError AppError::gallery_create_failed(std::string d) { return make(ErrorKind::GalleryCreateFailed, {}, {}, std::move(d)); }
AppError AppError::monthly_gallery_limit_reached() { return make(ErrorKind::MonthlyGalleryLimitReached); }
AppError AppError::unauthorized() { return make(ErrorKind::Unauthorized); }
// Here {} stands for the path. All three parameters are strings, so a swapped pair would still
// compile, and the JSON would then show an empty fileName.
AppError AppError::photo_upload_failed(std::string f, std::string d) { return make(ErrorKind::PhotoUploadFailed, {}, std::move(f), std::move(d)); }
AppError AppError::selections_fetch_failed(std::string d) { return make(ErrorKind::SelectionsFetchFailed, {}, {}, std::move(d)); }
AppError AppError::galleries_fetch_failed(std::string d) { return make(ErrorKind::GalleriesFetchFailed, {}, {}, std::move(d)); }
AppError AppError::gallery_delete_failed(std::string d) { return make(ErrorKind::GalleryDeleteFailed, {}, {}, std::move(d)); }
AppError AppError::logo_upload_failed(std::string d) { return make(ErrorKind::LogoUploadFailed, {}, {}, std::move(d)); }
AppError AppError::source_photo_missing(std::string f) { return make(ErrorKind::SourcePhotoMissing, {}, std::move(f)); }
AppError AppError::copy_failed(std::string f, std::string d) { return make(ErrorKind::CopyFailed, {}, std::move(f), std::move(d)); }
// clang-format on

std::string_view error_code(ErrorKind kind) {
    return info(kind).code;
}

std::string_view AppError::code() const {
    return error_code(kind);
}

// ordered_json keeps the order of insertion, so the code comes first and the members follow in the
// order of the tests below.
nlohmann::ordered_json AppError::to_json() const {
    nlohmann::ordered_json out;
    out["code"] = code();
    // The table decides, not the content: a carried member is written even when its string is
    // empty. For CopyFailed the set is 2 | 4 = 6, so path is skipped and fileName and detail are
    // written.
    const auto members = info(kind).members;
    if (members & Path)
        out["path"] = path;
    if (members & FileName)
        out["fileName"] = file_name;
    if (members & Detail)
        out["detail"] = detail;
    return out;
}

// An indent of -1 gives compact text on one line. The default strict handler would throw on
// invalid UTF-8, losing the error that was to be reported.
std::string AppError::to_json_text() const {
    // Paths may carry bytes that are not UTF-8; they are replaced rather than refused.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string os_error_text(int errnum) {
    // The text may point into this local buffer, so it is formatted into an owned string before
    // returning.
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string_view http_reason_phrase(std::uint16_t status) {
    // clang-format off
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Numbers without an entry, such as 306 or 599, end here, so the phrase is never empty.
    default: return "<unknown status code>";
    }
    // clang-format on
}

// For 401 the operation's own constructor is not called, so every operation reports a refused key
// alike. The status is not checked for success; the caller does that first.
AppError map_http_error(std::uint16_t status, const ErrorFromDetail& make_error) {
    if (status == 401)
        return AppError::unauthorized();
    // A 503 gives the detail "HTTP 503 Service Unavailable". make_error must hold a function, as
    // calling an empty std::function throws.
    return make_error(fmt::format("HTTP {} {}", status, http_reason_phrase(status)));
}

} // namespace orrisdune
