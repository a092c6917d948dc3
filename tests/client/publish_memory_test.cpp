// A photo whose preparation runs out of memory ends the run as a photo that cannot
// be decoded, after the photos before it; the process goes on. Run in a child under
// an address-space limit.
#include "publish.hpp"
#include "support/temp_dir.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orrisdune {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

// Appends the number with its highest byte first, as PNG stores it: 12000 becomes 00 00 2E E0.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Writes length, type, data and checksum. The length counts the data alone while the checksum
// covers the type as well, which is why the two are joined first.
void chunk(std::string& png, std::string_view type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type) + data;
    png += typed;
    put32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// A black grey-scale PNG of side × side pixels: a few hundred kilobytes on disk,
// side² × 4 bytes once decoded to RGBA.
std::string black_png(std::uint32_t side) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, side);
    put32(header, side);
    // The explicit length keeps the four zero bytes, which a plain literal would drop, leaving the
    // header too short.
    header += std::string("\x08\x00\x00\x00\x00", 5);
    chunk(png, "IHDR", header);
    // Each row is one filter byte and then `side` grey bytes, hence side + 1: 64 × 65 = 4160 bytes
    // for the small photo. Zero means no filter in the first place and black in the others.
    const std::string rows(static_cast<std::size_t>(side) * (side + 1), '\0');
    // compressBound gives the largest size the result can need; compress2 then puts the real one
    // in `size`, to which the buffer is cut.
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9);
    packed.resize(size);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

// The address space this process has mapped, in bytes; the system reports it in units of 1024. It
// is 0 when the line is not found.
std::size_t virtual_size() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(PublishUnderAMemoryLimit, APhotoThatDoesNotFitFailsAsUndecodable) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir folder;
    testing::write_file(folder / "a.png", black_png(64));
    // Built before the fork, outside the limit: the unpacked rows alone take 144,012,000 bytes.
    testing::write_file(folder / "b.png", black_png(12000));
    TestServer server([](const ReceivedRequest& r) {
        if (r.target == "/galleries")
            return Reply::json(201, R"({"id":"g","accessToken":"t"})");
        return Reply::of(201);
    });

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The server stays in the parent, so the limit set in the child does not touch it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Room for the small photo, not for 12000² pixels of grey (144 MB).
        const rlim_t limit = virtual_size() + 96 * 1024 * 1024;
        // Counted from what the child already has mapped, because the limit covers that too. The
        // 96 MiB on top are 100,663,296 bytes, fewer than the large photo's pixels.
        const rlimit as{limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
        WatermarkPreset preset;
        preset.content = TextContent{"x"};
        preset.opacity = 0.5f;
        preset.scale = 0.2f;
        preset.max_dimension = 64;
        PublishArgs args{server.url(), "https://p.example", "G", folder.str(), preset, "k"};
        std::ostringstream report;
        const auto result = run_publish(
            args, [&](const PublishProgress& p) { report << to_json(p).dump() << "\n"; });
        report << (result ? std::string("ok") : result.error().to_json_text()) << "\n";
        const std::string text = report.str();
        // Written straight to the pipe in one go after the run, since _exit flushes no buffers.
        static_cast<void>(::write(out[1], text.data(), text.size()));
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Ends when no writing end of the pipe is open any more, which is why the parent closes its
    // own first. Reading before waiting also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal, as after an uncaught allocation failure, stops the test here.
    ASSERT_TRUE(WIFEXITED(status)) << "the run ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string before =
        R"({"status":"started","total":2})"
        "\n"
        R"({"status":"photoUploaded","fileName":"a.png","index":1,"total":2})"
        "\n";
    // Must hold before going on: the text after this prefix is parsed as the error, and substr
    // throws if the text is shorter.
    ASSERT_TRUE(text.starts_with(before)) << text;
    // The detail is the preparation's own wording for the failed allocation.
    const auto error = nlohmann::json::parse(text.substr(before.size()), nullptr, false);
    // Parsing was told not to throw, so malformed text arrives here as a value that is no object
    // and is shown in the failure.
    ASSERT_TRUE(error.is_object()) << text;
    EXPECT_EQ(error.value("code", ""), "imageDecodeFailed");
    EXPECT_EQ(error.value("path", ""), folder / "b.png");
    EXPECT_TRUE(error.value("detail", "").starts_with("not enough memory")) << text;
}

} // namespace
} // namespace orrisdune
