/*
 * Pins the exact text and values produced by AppError, os_error_text and map_http_error. The first
 * test walks a table with one row per error kind and compares the full JSON string, so a renamed
 * key or a different member order fails it. The others check how a bad byte in a path is written,
 * how an errno value turns into text, and which error an HTTP status maps to. The tests share no
 * state and can run in any order.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace orrisdune {
namespace {

// A row's position must equal the numeric value of its kind, so a new kind needs its row at the
// same place as in the enum.
TEST(AppError, JsonCarriesExactlyTheMembersOfItsKind) {
    struct Case {
        AppError error;
        std::string json;
    };
    const Case cases[] = {
        {AppError::not_a_directory(" /a/b/ "), R"({"code":"notADirectory","path":" /a/b/ "})"},
        {AppError::directory_read_failed("/d", "x"),
         R"({"code":"directoryReadFailed","path":"/d","detail":"x"})"},
        {AppError::output_dir_unavailable("/o", "y"),
         R"({"code":"outputDirUnavailable","path":"/o","detail":"y"})"},
        {AppError::font_load_failed("InvalidFont"),
         R"({"code":"fontLoadFailed","detail":"InvalidFont"})"},
        {AppError::logo_unreadable("l.png", "d"),
         R"({"code":"logoUnreadable","path":"l.png","detail":"d"})"},
        {AppError::logo_empty("l.png"), R"({"code":"logoEmpty","path":"l.png"})"},
        {AppError::image_decode_failed("p", "d"),
         R"({"code":"imageDecodeFailed","path":"p","detail":"d"})"},
        {AppError::image_encode_failed("p", "d"),
         R"({"code":"imageEncodeFailed","path":"p","detail":"d"})"},
        {AppError::gallery_create_failed("d"), R"({"code":"galleryCreateFailed","detail":"d"})"},
        {AppError::monthly_gallery_limit_reached(), R"({"code":"monthlyGalleryLimitReached"})"},
        {AppError::unauthorized(), R"({"code":"unauthorized"})"},
        {AppError::photo_upload_failed("a.jpg", "d"),
         R"({"code":"photoUploadFailed","fileName":"a.jpg","detail":"d"})"},
        {AppError::selections_fetch_failed("d"),
         R"({"code":"selectionsFetchFailed","detail":"d"})"},
        {AppError::galleries_fetch_failed("d"), R"({"code":"galleriesFetchFailed","detail":"d"})"},
        {AppError::gallery_delete_failed("d"), R"({"code":"galleryDeleteFailed","detail":"d"})"},
        {AppError::logo_upload_failed("d"), R"({"code":"logoUploadFailed","detail":"d"})"},
        {AppError::source_photo_missing("a.jpg"),
         R"({"code":"sourcePhotoMissing","fileName":"a.jpg"})"},
        {AppError::copy_failed("a.jpg", "d"),
         R"({"code":"copyFailed","fileName":"a.jpg","detail":"d"})"},
    };
    // A kind without a row stops the build here, and the loop below, bounded by error_kind_count,
    // cannot run past the array.
    static_assert(std::size(cases) == error_kind_count);
    for (int i = 0; i < error_kind_count; ++i) {
        EXPECT_EQ(static_cast<int>(cases[i].error.kind), i) << "declaration order";
        EXPECT_EQ(cases[i].error.to_json_text(), cases[i].json);
    }
}

TEST(AppError, InvalidUtf8InAPathStillGivesValidJson) {
    // The byte 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD, while
    // its neighbours stay as they are.
    const auto text = AppError::not_a_directory("/x/\xff.jpg").to_json_text();
    EXPECT_EQ(text, "{\"code\":\"notADirectory\",\"path\":\"/x/\xEF\xBF\xBD.jpg\"}");
}

TEST(OsErrorText, IsTheSystemTextWithTheNumber) {
    // Texts and numbers are those of Linux: ENOENT is 2, EACCES 13 and EEXIST 17.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(MapHttpError, UnauthorizedOrTheOperationsErrorWithTheReasonPhrase) {
    // Plays the part of an operation that builds its own error from a detail string; a 401 has to
    // bypass it.
    const auto make = [](std::string d) { return AppError::galleries_fetch_failed(std::move(d)); };
    EXPECT_EQ(map_http_error(401, make), AppError::unauthorized());
    struct Case {
        std::uint16_t status;
        const char* detail;
    };
    // 499 and 999 have no registered reason phrase and get the placeholder text. 304 shows that a
    // status below 400 is reported the same way.
    for (const Case& c :
         {Case{403, "HTTP 403 Forbidden"}, Case{404, "HTTP 404 Not Found"},
          Case{413, "HTTP 413 Payload Too Large"}, Case{414, "HTTP 414 URI Too Long"},
          Case{416, "HTTP 416 Range Not Satisfiable"}, Case{418, "HTTP 418 I'm a teapot"},
          Case{422, "HTTP 422 Unprocessable Entity"}, Case{425, "HTTP 425 Too Early"},
          Case{500, "HTTP 500 Internal Server Error"}, Case{304, "HTTP 304 Not Modified"},
          Case{499, "HTTP 499 <unknown status code>"},
          Case{999, "HTTP 999 <unknown status code>"}}) {
        EXPECT_EQ(map_http_error(c.status, make), AppError::galleries_fetch_failed(c.detail));
    }
}

} // namespace
} // namespace orrisdune
