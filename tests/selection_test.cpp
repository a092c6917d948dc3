#include "selection.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orrisdune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Recorder {
    std::vector<std::string> events;
    ExportProgressFn fn() {
        return [this](const SelectionExportProgress& p) { events.push_back(to_json(p).dump()); };
    }
};

TEST(ExportSelected, CopiesEachNameAndReportsInOrder) {
    TempDir source, out;
    write_file(source / "a.jpg", "AAAA");
    write_file(source / "b.png", "BB");
    write_file(source / "c.jpg", "C");
    std::filesystem::create_directory(source / "sub.jpg");
    write_file(out.str() + "/c.jpg", "old contents that are longer");
    Recorder r;
    auto done =
        export_selected(source.str(), out.str(),
                        {"a.jpg", "missing.jpg", "b.png", "sub.jpg", "c.jpg", "a.jpg"}, r.fn());
    ASSERT_TRUE(done);
    EXPECT_EQ(
        r.events,
        (std::vector<std::string>{
            R"({"status":"started","total":6})",
            R"({"status":"fileDone","fileName":"a.jpg","index":1,"total":6})",
            R"({"status":"fileFailed","fileName":"missing.jpg","index":2,"total":6,"error":{"code":"sourcePhotoMissing","fileName":"missing.jpg"}})",
            R"({"status":"fileDone","fileName":"b.png","index":3,"total":6})",
            R"({"status":"fileFailed","fileName":"sub.jpg","index":4,"total":6,"error":{"code":"sourcePhotoMissing","fileName":"sub.jpg"}})",
            R"({"status":"fileDone","fileName":"c.jpg","index":5,"total":6})",
            R"({"status":"fileDone","fileName":"a.jpg","index":6,"total":6})",
            R"({"status":"finished","succeeded":4,"failed":2})",
        }));
    EXPECT_EQ(read_file(out / "a.jpg"), "AAAA");
    EXPECT_EQ(read_file(out / "b.png"), "BB");
    EXPECT_EQ(read_file(out / "c.jpg"), "C"); // replaced, not appended to
}

TEST(ExportSelected, NamesThatAreNotOneFileNameTouchNothing) {
    TempDir source, out;
    std::filesystem::create_directory(source / "sub");
    write_file(source / "sub/x.jpg", "X");
    Recorder r;
    const std::vector<std::string> bad{"sub/x.jpg", "", "../x.jpg", "/etc/passwd", ".", ".."};
    ASSERT_TRUE(export_selected(source.str(), out.str(), bad, r.fn()));
    ASSERT_EQ(r.events.size(), bad.size() + 2);
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_NE(r.events[i + 1].find(R"("code":"sourcePhotoMissing")"), std::string::npos)
            << r.events[i + 1];
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(ExportSelected, EmptyListCreatesTheOutputFolderWithItsParents) {
    TempDir source, base;
    const std::string out = base / "x/y/z";
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out, {}, r.fn()));
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_EQ(r.events,
              (std::vector<std::string>{R"({"status":"started","total":0})",
                                        R"({"status":"finished","succeeded":0,"failed":0})"}));
}

TEST(ExportSelected, FailsBeforeAnyEventWhenFoldersAreUnusable) {
    TempDir source, base;
    write_file(base / "file", "x");
    Recorder r;

    auto missing_source = export_selected(base / "nope", base / "out", {"a.jpg"}, r.fn());
    ASSERT_FALSE(missing_source);
    EXPECT_EQ(missing_source.error(), AppError::not_a_directory(base / "nope"));
    EXPECT_FALSE(std::filesystem::exists(base / "out")) << "nothing created before the check";

    auto blocked = export_selected(source.str(), base / "file", {"a.jpg"}, r.fn());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              AppError::output_dir_unavailable(base / "file", "File exists (os error 17)"));

    auto under_file = export_selected(source.str(), base / "file/sub", {"a.jpg"}, r.fn());
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(),
              AppError::output_dir_unavailable(base / "file/sub", "Not a directory (os error 20)"));
    EXPECT_TRUE(r.events.empty());
}

TEST(ExportSelected, CopyKeepsPermissionBitsAndReportsSystemErrors) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    chmod((source / "a.jpg").c_str(), 0640);
    std::filesystem::create_directory(out / "b.jpg"); // a folder holds the output name
    write_file(source / "b.jpg", "B");
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out.str(), {"a.jpg", "b.jpg"}, r.fn()));
    struct stat st;
    ASSERT_EQ(stat((out / "a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(
        r.events[2],
        R"j({"status":"fileFailed","fileName":"b.jpg","index":2,"total":2,"error":{"code":"copyFailed","fileName":"b.jpg","detail":"Is a directory (os error 21)"}})j");
}

TEST(ExportSelected, UnreadableOriginalIsCopyFailedWithPermissionDenied) {
    TempDir source, out;
    std::filesystem::permissions(source.path(), std::filesystem::perms::all);
    std::filesystem::permissions(out.path(), std::filesystem::perms::all);
    write_file(source / "locked.jpg", "secret");
    chmod((source / "locked.jpg").c_str(), 0200);
    const bool reported = testing::run_unprivileged([&] {
        Recorder r;
        auto done = export_selected(source.str(), out.str(), {"locked.jpg"}, r.fn());
        return done && r.events.size() == 3 &&
               r.events[1] ==
                   R"j({"status":"fileFailed","fileName":"locked.jpg","index":1,"total":1,"error":{"code":"copyFailed","fileName":"locked.jpg","detail":"Permission denied (os error 13)"}})j";
    });
    EXPECT_TRUE(reported);
}

TEST(ExportSelected, ExportingIntoTheSourceFolderNeverTruncatesTheOriginal) {
    TempDir source, base;
    write_file(source / "a.jpg", "ORIGINAL BYTES");
    std::filesystem::create_symlink(source.path(), base / "same");
    for (const std::string& out : {source.str(), source.str() + "/", base / "same"}) {
        Recorder r;
        ASSERT_TRUE(export_selected(source.str(), out, {"a.jpg"}, r.fn()));
        EXPECT_EQ(r.events[1], R"({"status":"fileDone","fileName":"a.jpg","index":1,"total":1})");
        EXPECT_EQ(read_file(source / "a.jpg"), "ORIGINAL BYTES") << out;
    }
}

TEST(ExportSelected, LargeFileIsCopiedByteForByte) {
    TempDir source, out;
    std::string big(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(source / "big.tif", big);
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out / "deep/er", {"big.tif"}, r.fn()));
    EXPECT_EQ(read_file(out / "deep/er/big.tif"), big);
}

} // namespace
} // namespace orrisdune
