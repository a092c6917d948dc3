#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orrisdune {

// The kinds in their order of declaration; each has a fixed code and member set.
enum class ErrorKind : std::uint8_t {
    NotADirectory,
    DirectoryReadFailed,
    OutputDirUnavailable,
    FontLoadFailed,
    LogoUnreadable,
    LogoEmpty,
    ImageDecodeFailed,
    ImageEncodeFailed,
    GalleryCreateFailed,
    MonthlyGalleryLimitReached,
    Unauthorized,
    PhotoUploadFailed,
    SelectionsFetchFailed,
    GalleriesFetchFailed,
    GalleryDeleteFailed,
    LogoUploadFailed,
    SourcePhotoMissing,
    CopyFailed,
};

inline constexpr int error_kind_count = 18;

// The single error type of the core. Build it through the named constructors below:
// they fix which members a kind carries, so the JSON form can never gain or lose one.
struct AppError {
    ErrorKind kind;
    std::string path;
    std::string file_name;
    std::string detail;

    static AppError not_a_directory(std::string path);
    static AppError directory_read_failed(std::string path, std::string detail);
    static AppError output_dir_unavailable(std::string path, std::string detail);
    static AppError font_load_failed(std::string detail);
    static AppError logo_unreadable(std::string path, std::string detail);
    static AppError logo_empty(std::string path);
    static AppError image_decode_failed(std::string path, std::string detail);
    static AppError image_encode_failed(std::string path, std::string detail);
    static AppError gallery_create_failed(std::string detail);
    static AppError monthly_gallery_limit_reached();
    static AppError unauthorized();
    static AppError photo_upload_failed(std::string file_name, std::string detail);
    static AppError selections_fetch_failed(std::string detail);
    static AppError galleries_fetch_failed(std::string detail);
    static AppError gallery_delete_failed(std::string detail);
    static AppError logo_upload_failed(std::string detail);
    static AppError source_photo_missing(std::string file_name);
    static AppError copy_failed(std::string file_name, std::string detail);

    std::string_view code() const;
    // {"code": ..., then the kind's members}; nothing else.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;

    bool operator==(const AppError&) const = default;
};

std::string_view error_code(ErrorKind kind);

// The system's text for an errno value followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Builds an operation's error from a detail text (used by the HTTP mapping).
using ErrorFromDetail = std::function<AppError(std::string detail)>;

// Status outside 200-299: 401 is unauthorized, anything else the operation's
// error with "HTTP <code> <reason phrase>".
AppError map_http_error(std::uint16_t status, const ErrorFromDetail& make);

// The registered reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

} // namespace orrisdune
