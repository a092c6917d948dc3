// Peak memory of a publishing run against that of preparing one photo; the
// benchmark also times `publish` against `prepare-all`.
//
//   publish_rss_probe generate FOLDER COUNT   writes COUNT 6000 x 4000 JPEGs
//   publish_rss_probe prepare PHOTO           prepares one photo
//   publish_rss_probe prepare-all FOLDER      prepares the folder's photos one after
//                                             another, as a run without look-ahead
//   publish_rss_probe publish FOLDER          publishes the folder to a loopback
//                                             service running in a child process,
//                                             with the look-ahead of a real run
//
// prepare, prepare-all and publish print one JSON line with the peak resident set
// in KiB.
#include "image/jpeg.hpp"
#include "prepare.hpp"
#include "publish.hpp"
#include "test_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orrisdune;
namespace fs = std::filesystem;

// The one preset behind prepare, prepare-all and publish, so the modes do the same work on a photo
// and their peaks can be compared.
WatermarkPreset web_preset() {
    return {TextContent{"© Studio Orrisdune"},
            WatermarkPosition::BottomRight,
            0.6f,
            0.25f,
            0.03f,
            2048};
}

// The kernel keeps ru_maxrss as a high-water mark that never falls, so each mode needs a process
// of its own and reads it last. RUSAGE_SELF leaves out child processes, which keeps the service in
// publish out of the figure.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int generate(const fs::path& folder, int count) {
    constexpr std::uint32_t width = 6000, height = 4000;
    fs::create_directories(folder);
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (int n = 0; n < count; ++n) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                auto* p = &rgb[(std::size_t{y} * width + x) * 3];
                p[0] = static_cast<std::uint8_t>(x * 255 / width);
                p[1] = static_cast<std::uint8_t>(y * 255 / height);
                // The cast keeps the low eight bits, so n * 17 shifts the blue pattern from photo
                // to photo: at x = y = 0, photo 1 has 17 and photo 16 has 272 - 256 = 16.
                p[2] = static_cast<std::uint8_t>((x ^ y) + n * 17);
            }
        const auto jpeg = image::encode_jpeg(rgb.data(), width, height);
        if (!jpeg) {
            fmt::print(stderr, "encode failed: {}\n", jpeg.error());
            return 1;
        }
        // Two digits keep the name order used by listed equal to the number order up to
        // photo99.jpg; photo100.jpg would sort before photo11.jpg. The temporary stream closes,
        // and so flushes, at the end of the statement.
        std::ofstream(folder / fmt::format("photo{:02}.jpg", n), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg->data()),
                   static_cast<std::streamsize>(jpeg->size()));
    }
    return 0;
}

int prepare(const std::string& photo) {
    const auto bytes = process_and_encode(photo, web_preset());
    if (!bytes) {
        fmt::print(stderr, "{}\n", bytes.error().to_json_text());
        return 1;
    }
    fmt::print("{{\"mode\":\"prepare\",\"bytes\":{},\"peakRssKiB\":{}}}\n", bytes->size(),
               peak_rss_kib());
    return 0;
}

// The folder's photos in the order of their names.
std::vector<ImageEntry> listed(const fs::path& folder) {
    std::vector<ImageEntry> photos;
    for (const auto& entry : fs::directory_iterator(folder))
        photos.push_back({entry.path().string(), entry.path().filename().string()});
    // directory_iterator gives entries in no fixed order. The comparison is by bytes, so B.jpg
    // comes before a.jpg. Nothing is filtered out: the folder should hold photos alone.
    std::sort(photos.begin(), photos.end(),
              [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
    return photos;
}

int prepare_all(const fs::path& folder) {
    std::size_t photos = 0;
    for (const auto& photo : listed(folder)) {
        // The scope of bytes is this if statement, so one encoded photo is freed before the next
        // is prepared and the results do not pile up in the peak.
        if (const auto bytes = process_and_encode(photo.path, web_preset()); !bytes) {
            fmt::print(stderr, "{}\n", bytes.error().to_json_text());
            return 1;
        }
        ++photos;
    }
    fmt::print("{{\"mode\":\"prepare-all\",\"photos\":{},\"peakRssKiB\":{}}}\n", photos,
               peak_rss_kib());
    return 0;
}

// The service runs in a child so its buffers do not count against the run.
int publish(const fs::path& folder) {
    // port_pipe carries the port number from child to parent; stop_pipe carries no data, and its
    // closing tells the child to end.
    int port_pipe[2], stop_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(port_pipe[0]);
        // An open copy of this write end in the child would keep its read below from ever seeing
        // end of file.
        close(stop_pipe[1]);
        {
            std::atomic<int> photos = 0;
            testing::TestServer server(
                [&photos](const testing::ReceivedRequest& r) {
                    if (r.target == "/galleries")
                        return testing::Reply::json(201, R"({"id":"g","accessToken":"t"})");
                    ++photos;
                    return testing::Reply::json(201, "{}");
                },
                testing::TestServer::Record::HeadsOnly);
            const std::uint16_t port = server.port();
            static_cast<void>(write(port_pipe[1], &port, sizeof port));
            char byte;
            static_cast<void>(read(stop_pipe[0], &byte, 1));
        }
        // _exit runs no destructors, so the block above has to end first for the server to be
        // destroyed. It also leaves stdio buffers copied by fork unflushed.
        _exit(0);
    }
    // With this copy closed, the read below returns 0 if the child dies before it writes, instead
    // of blocking for good.
    close(port_pipe[1]);
    close(stop_pipe[0]);
    std::uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port)
        return 1;

    const std::vector<ImageEntry> photos = listed(folder);
    const std::size_t look_ahead = publish_look_ahead();
    PublishArgs args{fmt::format("http://127.0.0.1:{}", port),
                     "http://127.0.0.1/",
                     "RSS",
                     "",
                     web_preset(),
                     "key"};
    std::uint64_t uploaded = 0;
    const auto result = run_publish_with(
        args,
        [&uploaded](const PublishProgress& p) {
            if (std::holds_alternative<PhotoUploaded>(p))
                ++uploaded;
        },
        PublishSteps{
            [&photos](std::string_view) -> Result<std::vector<ImageEntry>> { return photos; },
            process_and_encode, look_ahead});
    // Closing comes before waitpid, or parent and child would wait for each other. Both come
    // before the result check, so a failed run also reaps the child.
    close(stop_pipe[1]);
    waitpid(child, nullptr, 0);
    if (!result) {
        fmt::print(stderr, "{}\n", result.error().to_json_text());
        return 1;
    }
    fmt::print("{{\"mode\":\"publish\",\"photos\":{},\"lookAhead\":{},\"peakRssKiB\":{}}}\n",
               uploaded, look_ahead, peak_rss_kib());
    return 0;
}

} // namespace

// A mode needs its exact argument count, else the usage goes to stderr with exit code 2; a mode
// that reports a failure returns 1.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 4)
        return generate(argv[2], std::stoi(argv[3]));
    if (mode == "prepare" && argc == 3)
        return prepare(argv[2]);
    if (mode == "prepare-all" && argc == 3)
        return prepare_all(argv[2]);
    if (mode == "publish" && argc == 3)
        return publish(argv[2]);
    fmt::print(
        stderr,
        "usage: {} generate FOLDER COUNT | prepare PHOTO | prepare-all FOLDER | publish FOLDER\n",
        argc > 0 ? argv[0] : "publish_rss_probe");
    return 2;
}
