/*
 * Runs export_selected on real temporary folders and checks both what it reports and what it
 * leaves on disk. A case writes source files, passes their names with a Recorder's callback, and
 * compares the JSON events with exact strings before it reads the output back. Unusable folders
 * must fail the call before the first event, whereas a single file's failure is an event of its
 * own and the export goes on. A separate table covers sibling_kind, which tells RAW files and
 * sidecars from other files by name. Cases about denied access run their export through
 * run_unprivileged, since root is not held back by permission bits.
 */
#include "selection.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace orrisdune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps each progress event as its JSON text, so the comparisons cover field names, field order
// and values at once. The callback from fn() captures this, so the Recorder must stay in place and
// outlive the export.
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
    // Longer than the new content of one byte, so a copy that overwrote without truncating would
    // leave a visible tail.
    write_file(out.str() + "/c.jpg", "old contents that are longer");
    Recorder r;
    // Every listed name gets exactly one event with an index from 1, including the repeated a.jpg,
    // which is copied and counted twice. A directory named sub.jpg is reported like a missing
    // photo. That makes 4 successes and 2 failures out of 6, and the names after a failure are
    // still handled.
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
    // sub/x.jpg does exist in the source folder, so its refusal must come from the shape of the
    // name and not from a failed lookup. The others are empty, climb out of the folder, are
    // absolute, or name a folder itself.
    const std::vector<std::string> bad{"sub/x.jpg", "", "../x.jpg", "/etc/passwd", ".", ".."};
    ASSERT_TRUE(export_selected(source.str(), out.str(), bad, r.fn()));
    // The two extra events are started and finished. The size has to be asserted first, because
    // the loop below indexes the events by position.
    ASSERT_EQ(r.events.size(), bad.size() + 2);
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_NE(r.events[i + 1].find(R"("code":"sourcePhotoMissing")"), std::string::npos)
            << r.events[i + 1];
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

// An empty selection is still a successful export: the folder and its missing parents are made,
// and started and finished are sent with zero counts.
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

    // The source is checked before the output folder is made, so a wrong source leaves no empty
    // folder behind.
    auto missing_source = export_selected(base / "nope", base / "out", {"a.jpg"}, r.fn());
    ASSERT_FALSE(missing_source);
    EXPECT_EQ(missing_source.error(), AppError::not_a_directory(base / "nope"));
    EXPECT_FALSE(std::filesystem::exists(base / "out")) << "nothing created before the check";

    // A regular file at the output path gives error 17, while a path that leads through a regular
    // file gives error 20. Both texts reach the caller unchanged as the detail.
    auto blocked = export_selected(source.str(), base / "file", {"a.jpg"}, r.fn());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              AppError::output_dir_unavailable(base / "file", "File exists (os error 17)"));

    auto under_file = export_selected(source.str(), base / "file/sub", {"a.jpg"}, r.fn());
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(),
              AppError::output_dir_unavailable(base / "file/sub", "Not a directory (os error 20)"));
    // One Recorder serves all three calls, so this single check shows that none of them sent even
    // a started event.
    EXPECT_TRUE(r.events.empty());
}

TEST(ExportSelected, CopyKeepsPermissionBitsAndReportsSystemErrors) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    chmod((source / "a.jpg").c_str(), 0640);
    // Unlike a directory in the source, which counts as a missing photo, one in the way at the
    // destination is a failed copy with the system's own message.
    std::filesystem::create_directory(out / "b.jpg"); // a folder holds the output name
    write_file(source / "b.jpg", "B");
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out.str(), {"a.jpg", "b.jpg"}, r.fn()));
    struct stat st;
    ASSERT_EQ(stat((out / "a.jpg").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission bits with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Event 0 is started and event 1 is a.jpg, so b.jpg is at 2. The raw string needs the
    // delimiter j because the text contains a closing parenthesis followed by a quote, which would
    // end a plain one.
    EXPECT_EQ(
        r.events[2],
        R"j({"status":"fileFailed","fileName":"b.jpg","index":2,"total":2,"error":{"code":"copyFailed","fileName":"b.jpg","detail":"Is a directory (os error 21)"}})j");
}

TEST(ExportSelected, UnreadableOriginalIsCopyFailedWithPermissionDenied) {
    TempDir source, out;
    // Both folders are opened to everyone so that only the mode of the file, write without read,
    // can cause the refusal.
    std::filesystem::permissions(source.path(), std::filesystem::perms::all);
    std::filesystem::permissions(out.path(), std::filesystem::perms::all);
    write_file(source / "locked.jpg", "secret");
    chmod((source / "locked.jpg").c_str(), 0200);
    const bool reported = testing::run_unprivileged([&] {
        Recorder r;
        auto done = export_selected(source.str(), out.str(), {"locked.jpg"}, r.fn());
        // The number of events is tested before events[1] is read, so an export that stopped early
        // gives false and not an access past the end.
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
    // The three spellings name one folder, and comparing path strings would recognise only the
    // first. Opening the output for writing with truncation would empty the photo before it was
    // read, so the copy must notice that source and destination are the same file and still report
    // it as done.
    for (const std::string& out : {source.str(), source.str() + "/", base / "same"}) {
        Recorder r;
        ASSERT_TRUE(export_selected(source.str(), out, {"a.jpg"}, r.fn()));
        EXPECT_EQ(r.events[1], R"({"status":"fileDone","fileName":"a.jpg","index":1,"total":1})");
        EXPECT_EQ(read_file(source / "a.jpg"), "ORIGINAL BYTES") << out;
    }
}

TEST(ExportSelected, LargeFileIsCopiedByteForByte) {
    TempDir source, out;
    // 5 MiB plus 17 bytes is no multiple of a usual block size, so the copy has to handle a short
    // last piece. The mixed byte pattern makes a dropped or misplaced block show up in the
    // comparison.
    std::string big(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(source / "big.tif", big);
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out / "deep/er", {"big.tif"}, r.fn()));
    EXPECT_EQ(read_file(out / "deep/er/big.tif"), big);
}

// The stem is what precedes the last dot, so a.b.tif has the stem a.b and matches a.b.dng but not
// a.cr2. A sidecar may follow either the stem or the full name, as IMG_1.xmp and IMG_1.jpg.xmp do.
// Only the extension is compared without regard to case.
TEST(SiblingKind, MatchesStemAndExtensionInAnyCase) {
    struct Case {
        std::string_view picked, candidate;
        std::optional<SiblingKind> kind;
    };
    const Case cases[] = {
        {"IMG_1.jpg", "IMG_1.CR2", SiblingKind::Raw},
        {"IMG_1.jpg", "IMG_1.cr3", SiblingKind::Raw},
        {"IMG_1.jpg", "IMG_1.Nef", SiblingKind::Raw},
        {"IMG_1.jpg", "IMG_1.3FR", SiblingKind::Raw},
        {"IMG_1.jpg", "IMG_1.rwl", SiblingKind::Raw},
        {"IMG_1.jpg", "IMG_1.xmp", SiblingKind::Sidecar},
        {"IMG_1.jpg", "IMG_1.XMP", SiblingKind::Sidecar},
        {"IMG_1.jpg", "IMG_1.jpg.xmp", SiblingKind::Sidecar},
        {"IMG_1.jpg", "IMG_1.jpg.XMP", SiblingKind::Sidecar},
        {"a.b.tif", "a.b.dng", SiblingKind::Raw},
        {"noext", "noext.arw", SiblingKind::Raw},
        {"IMG_1.jpg", "img_1.cr2", std::nullopt},     // the stem keeps its case
        {"IMG_1.jpg", "IMG_10.cr2", std::nullopt},    // a longer stem
        {"IMG_1.jpg", "IMG_1.cr2.bak", std::nullopt}, // not a RAW extension at the end
        {"IMG_1.jpg", "IMG_1.png", std::nullopt},     // another photo, not a sibling
        {"IMG_1.jpg", "IMG_1.png.xmp", std::nullopt}, // the sidecar of that other photo
        {"IMG_1.jpg", "IMG_1.", std::nullopt},
        {"IMG_1.jpg", "IMG_1.jpg", std::nullopt},
        {"a.b.tif", "a.cr2", std::nullopt},
        {"IMG_1.jpg", "X_IMG_1.cr2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sibling_kind(c.picked, c.candidate), c.kind) << c.picked << " " << c.candidate;
}

TEST(ExportSelected, WithSiblingsCopiesRawFilesAndSidecarsAfterEachPick) {
    TempDir source, out;
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"a.jpg", "JA"},
             {"a.CR2", "RAW-A"},
             {"a.xmp", "XMP-A"},
             {"a.jpg.xmp", "XMP-AJ"},
             {"a.png", "PA"},    // picked too: copied as a pick, never as a sibling
             {"b.jpg", "JB"},    // the pick is missing, its RAW is still there
             {"b.nef", "RAW-B"}, // exists at the destination already
             {"c.jpg", "JC"},
             {"d.jpg", "JD"},
         })
        write_file(source / name, bytes);
    // Removed after the loop wrote it, so the pick itself fails while b.nef is still found by its
    // name and gets its own event.
    std::filesystem::remove(source / "b.jpg");
    write_file(out / "b.nef", "EDITED");
    std::filesystem::create_directory(source / "c.dng"); // a folder is not a sibling
    std::filesystem::create_directory(out / "d.xmp");    // a folder holds the sidecar's name
    write_file(source / "d.xmp", "XMP-D");

    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), out.str(),
                                {"a.jpg", "a.png", "b.jpg", "c.jpg", "d.jpg", "a.jpg"}, r.fn(),
                                Siblings::Yes));
    // The total is known at the start: 6 picks plus the siblings a.CR2, a.jpg.xmp, a.xmp, b.nef
    // and d.xmp make 11. Siblings follow their pick in byte order, and the second a.jpg does not
    // bring them again. In the last event succeeded counts picks only, copied siblings go to raw
    // and sidecars, and failed covers both: 5 + 3 + 1 + 2 = 11.
    EXPECT_EQ(
        r.events,
        (std::vector<std::string>{
            R"({"status":"started","total":11})",
            R"({"status":"fileDone","fileName":"a.jpg","index":1,"total":11})",
            R"({"status":"fileDone","fileName":"a.CR2","index":2,"total":11})",
            R"({"status":"fileDone","fileName":"a.jpg.xmp","index":3,"total":11})",
            R"({"status":"fileDone","fileName":"a.xmp","index":4,"total":11})",
            R"({"status":"fileDone","fileName":"a.png","index":5,"total":11})",
            R"({"status":"fileFailed","fileName":"b.jpg","index":6,"total":11,"error":{"code":"sourcePhotoMissing","fileName":"b.jpg"}})",
            R"j({"status":"fileFailed","fileName":"b.nef","index":7,"total":11,"error":{"code":"copyFailed","fileName":"b.nef","detail":"File exists (os error 17)"}})j",
            R"({"status":"fileDone","fileName":"c.jpg","index":8,"total":11})",
            R"({"status":"fileDone","fileName":"d.jpg","index":9,"total":11})",
            R"j({"status":"fileFailed","fileName":"d.xmp","index":10,"total":11,"error":{"code":"copyFailed","fileName":"d.xmp","detail":"File exists (os error 17)"}})j",
            R"({"status":"fileDone","fileName":"a.jpg","index":11,"total":11})",
            R"({"status":"finished","succeeded":5,"failed":3,"raw":1,"sidecars":2})",
        }));
    for (const auto* name : {"a.jpg", "a.CR2", "a.xmp", "a.jpg.xmp", "a.png"})
        EXPECT_EQ(read_file(out / name), read_file(source / name)) << name;
    // Picks replace a file of the same name at the destination, but a sibling does not: what is
    // there stays, and the event says File exists.
    EXPECT_EQ(read_file(out / "b.nef"), "EDITED") << "never overwritten";
    EXPECT_FALSE(std::filesystem::exists(out / "c.dng"));
}

// Each sibling already exists at the destination here, being the very same file. That must count
// as copied, with raw at 1, and not as the File exists failure that a different file in its place
// would cause.
TEST(ExportSelected, WithSiblingsIntoTheSourceFolderKeepsEveryFile) {
    TempDir source;
    write_file(source / "a.jpg", "JA");
    write_file(source / "a.raf", "RAW");
    Recorder r;
    ASSERT_TRUE(export_selected(source.str(), source.str(), {"a.jpg"}, r.fn(), Siblings::Yes));
    EXPECT_EQ(r.events.back(),
              R"({"status":"finished","succeeded":1,"failed":0,"raw":1,"sidecars":0})");
    EXPECT_EQ(read_file(source / "a.raf"), "RAW");
}

TEST(ExportSelected, WithSiblingsFailsBeforeAnyEventWhenTheSourceCannotBeListed) {
    TempDir source, out;
    write_file(source / "a.jpg", "JA");
    // Execute permission without read lets the owner open a file by name but not list the folder.
    // Finding siblings needs the listing, so the call has to fail as a whole, and before started
    // is sent.
    std::filesystem::permissions(source.path(), std::filesystem::perms::owner_exec);
    const bool refused = testing::run_unprivileged([&] {
        Recorder r;
        auto done = export_selected(source.str(), out.str(), {"a.jpg"}, r.fn(), Siblings::Yes);
        return !done && done.error().code() == "directoryReadFailed" && r.events.empty();
    });
    EXPECT_TRUE(refused);
}

} // namespace
} // namespace orrisdune
