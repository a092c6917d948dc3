/*
 * Runs list_images on real temporary folders and checks which entries it keeps, in what order, and
 * how paths and failures come back. The tests build a folder, pass its path as text and check that
 * the result holds a list before reading entries, since it holds either a list or an error. The
 * photos contain a single "x", so an entry is judged by its name and file type and not by decoding
 * a picture.
 */
#include "commands.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orrisdune {
namespace {

using testing::TempDir;
using testing::write_file;

// Keeps the order of the entries, so one vector comparison checks both which files were listed and
// how they were sorted.
std::vector<std::string> names(const std::vector<ImageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.file_name);
    return out;
}

TEST(ListImages, KeepsRegularFilesWithAPhotoExtensionSortedByBytes) {
    TempDir dir;
    // Byte order puts '.' before capitals and capitals before small letters, and compares digits
    // as characters: IMG_10.jpg precedes IMG_2.jpg because '1' is less than '2'. The name .jpg is
    // left out, its leading dot starting a name and not an extension.
    for (const char* name : {"b.jpg", "A.png", "a.jpg", "a.jpeg", "IMG_2.jpg", "IMG_10.jpg",
                             "Photo.JPG", "scan.TIFF", "x.tif", "y.webp", "z.bmp", ".hidden.png",
                             ".jpg", "notes.txt", "archive.jpg.zip", "photo.", "photo", "c.gif"})
        write_file(dir / name, "x");
    // A directory is dropped even with a photo extension, and sub/inside.jpg shows that subfolders
    // are not searched.
    std::filesystem::create_directory(dir / "album.jpg");
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "sub/inside.jpg", "x");

    auto listed = list_images(dir.str());
    ASSERT_TRUE(listed) << listed.error().to_json_text();
    EXPECT_EQ(names(*listed),
              (std::vector<std::string>{".hidden.png", "A.png", "IMG_10.jpg", "IMG_2.jpg",
                                        "Photo.JPG", "a.jpeg", "a.jpg", "b.jpg", "scan.TIFF",
                                        "x.tif", "y.webp", "z.bmp"}));
}

TEST(ListImages, PathHasExactlyOneSlashWhateverTheFolderText) {
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    for (const std::string& folder : {dir.str(), dir.str() + "/"}) {
        auto listed = list_images(folder);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0], (ImageEntry{dir.str() + "/a.jpg", "a.jpg"}));
        EXPECT_EQ(to_json((*listed)[0]).dump(),
                  R"({"path":")" + dir.str() + R"(/a.jpg","fileName":"a.jpg"})");
    }
}

TEST(ListImages, FollowsLinksToFilesButNotToFolders) {
    TempDir dir, outside;
    write_file(outside / "real.jpg", "x");
    std::filesystem::create_directory(outside / "folder.jpg");
    std::filesystem::create_symlink(outside / "real.jpg", dir / "link.jpg");
    std::filesystem::create_symlink(outside / "folder.jpg", dir / "dirlink.jpg");
    std::filesystem::create_symlink(outside / "missing.jpg", dir / "broken.jpg");
    // A socket named like a photo.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = dir / "sock.jpg";
    // sun_path is a fixed array and strcpy also writes the terminating null, so the length must be
    // strictly smaller; a long temporary path fails here before the copy.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);

    auto listed = list_images(dir.str());
    // Closed before the assertions on the listing, because a failing ASSERT returns from the test
    // at once.
    close(sock);
    ASSERT_TRUE(listed);
    ASSERT_EQ(names(*listed), std::vector<std::string>{"link.jpg"});
    EXPECT_EQ((*listed)[0].path, dir / "link.jpg");

    // A folder given as a link to a directory is listed like the directory.
    std::filesystem::create_symlink(outside.path(), dir / "shoot");
    auto through_link = list_images(dir / "shoot");
    ASSERT_TRUE(through_link);
    EXPECT_EQ(names(*through_link), std::vector<std::string>{"real.jpg"});
    EXPECT_EQ((*through_link)[0].path, dir / "shoot/real.jpg");
}

TEST(ListImages, InvalidUtf8BecomesReplacementCharacters) {
    TempDir dir;
    // \xC3 alone is one invalid sequence; \xE2\x82 is one maximal subpart; \xFF another.
    write_file(dir / "a\xC3-b\xE2\x82-\xFF.jpg", "x");
    write_file(dir / "bad.\xFFjpg", "x"); // the extension itself is not UTF-8: dropped
    auto listed = list_images(dir.str());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].file_name, "a\uFFFD-b\uFFFD-\uFFFD.jpg");
    EXPECT_EQ((*listed)[0].path, dir.str() + "/a\uFFFD-b\uFFFD-\uFFFD.jpg");
}

TEST(ListImages, FolderThatIsNoDirectoryIsReportedWithTheTextAsGiven) {
    TempDir dir;
    write_file(dir / "file.jpg", "x");
    // The explicit length 3 keeps the null byte inside the last text. The text with a leading
    // space is a relative path, so it must fail although the folder after the space exists:
    // nothing is trimmed.
    for (const std::string& folder :
         {dir / "file.jpg", dir / "missing", dir / "missing/", std::string(" ") + dir.str(),
          std::string(""), std::string("a\0b", 3)}) {
        auto listed = list_images(folder);
        ASSERT_FALSE(listed) << folder;
        EXPECT_EQ(listed.error(), AppError::not_a_directory(folder));
    }
}

TEST(ListImages, UnreadableFolderIsDirectoryReadFailed) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::create_directory(dir / "locked");
    chmod((dir / "locked").c_str(), 0300); // searchable, not readable
    // Root ignores permission bits, so the listing goes through run_unprivileged and hands back
    // one bool, which is asserted outside.
    const bool reported = testing::run_unprivileged([&] {
        auto listed = list_images(dir / "locked");
        return !listed && listed.error() == AppError::directory_read_failed(
                                                dir / "locked", "Permission denied (os error 13)");
    });
    EXPECT_TRUE(reported);
}

TEST(ListImages, EmptyFolderGivesEmptyList) {
    TempDir dir;
    auto listed = list_images(dir.str());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

} // namespace
} // namespace orrisdune
