// The embedded page table and the window icon, as the build made them.

#include "shell/page_files.hpp"
#include "shell/window_icon.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <set>

namespace orrisdune::shell {
namespace {

namespace fs = std::filesystem;

// Checks the page files and the icon built into the program against their sources on disk. The
// page cases unpack the embedded entries and compare them with the build folder, then try
// near-miss paths, damaged entries and file names with known and unknown extensions. The icon case
// decodes the PNG with gdk-pixbuf and compares its pixels with the embedded array. No case leaves
// anything behind for another, so their order does not matter.
TEST(PageFiles, EveryFileOfThePageBuildIsEmbeddedByteForByte) {
    const fs::path root = ORRISDUNE_PAGE_DIR;
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            on_disk.insert(fs::path("/" / fs::relative(entry.path(), root)).generic_string());

    std::set<std::string> embedded;
    for (const auto& file : page_files()) {
        embedded.insert(std::string(file.path));
        const auto bytes = decompress(file);
        ASSERT_TRUE(bytes) << file.path;
        // The leading slash is dropped because joining an absolute path onto root would replace
        // root: "/index.html" has to become "index.html".
        EXPECT_EQ(*bytes, testing::read_file((root / std::string(file.path).substr(1)).string()))
            << file.path;
        EXPECT_LT(file.compressed.size(), file.size + 16) << file.path;
    }
    // Comparing the whole sets catches files missing from the table, which the loop above cannot
    // see.
    EXPECT_EQ(embedded, on_disk);
    // Two empty sets would also be equal, so known files must be present.
    EXPECT_TRUE(embedded.count("/index.html"));
    EXPECT_TRUE(embedded.count("/favicon.png"));
}

TEST(PageFiles, LookupIsByExactAbsolutePath) {
    const auto files = page_files();
    ASSERT_NE(find_page_file(files, "/index.html"), nullptr);
    for (const char* path :
         {"index.html", "/INDEX.HTML", "/index.html/", "/", "", "/../index.html"})
        EXPECT_EQ(find_page_file(files, path), nullptr) << path;
}

TEST(PageFiles, DamagedDataIsRefusedNotReturned) {
    const PageFile& index = *find_page_file(page_files(), "/index.html");
    const PageFile truncated{index.path, index.compressed.substr(0, index.compressed.size() / 2),
                             index.size};
    EXPECT_FALSE(decompress(truncated));
    // The data is whole here; only the declared size is off, by one byte.
    const PageFile wrong_size{index.path, index.compressed, index.size + 1};
    EXPECT_FALSE(decompress(wrong_size));
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // Case is ignored, and a dot in a folder name, as in "/dir.js/file", is not an extension.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-Cam7PjgP.js", "text/javascript; charset=utf-8"},
        {"/assets/INDEX.JS", "text/javascript; charset=utf-8"},
        {"/assets/index-DVQrQSC1.css", "text/css; charset=utf-8"},
        {"/favicon.png", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/README", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(WindowIcon, IsTheCommittedPngAsStraightRgba) {
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(ORRISDUNE_ICON_PNG, &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(png), window_icon_side);
    ASSERT_EQ(gdk_pixbuf_get_height(png), window_icon_side);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    // Rows may be padded in memory, so the decoded side steps by stride while the embedded array
    // is packed at four bytes a pixel.
    const int stride = gdk_pixbuf_get_rowstride(png);
    const guchar* pixels = gdk_pixbuf_read_pixels(png);
    int differing = 0;
    for (int y = 0; y < window_icon_side; ++y)
        for (int x = 0; x < window_icon_side * 4; ++x)
            differing += pixels[y * stride + x] != window_icon_rgba[(y * window_icon_side * 4) + x];
    g_object_unref(png);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(window_icon_rgba.size(), 4096u);
    // A rounded square: the corner is clear, the middle opaque.
    EXPECT_EQ(window_icon_rgba[3], 0);
    // Alpha of pixel (16, 16) in a 32-wide image: (16 * 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(window_icon_rgba[(16 * 32 + 16) * 4 + 3], 255);
}

} // namespace
} // namespace orrisdune::shell
