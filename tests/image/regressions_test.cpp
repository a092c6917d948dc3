// Every file that once made a decoder misbehave (found by fuzzing, minimised) goes
// through a whole preparation in its own process, as a publishing run would: it must
// end in a clean error or a small, consistent picture, promptly and within the
// decoding budget. The child's time and peak memory are what the test measures.
#include "image/decode.hpp"
#include "image/image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orrisdune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The target is a second; the limits leave room for sanitizer builds and a busy
// machine, and still catch the faults these files showed (5 to 11 s, 0.8 to 2.1 GB).
constexpr auto time_limit = std::chrono::seconds(5);
constexpr long rss_limit_kib = static_cast<long>(image::decode_budget / 1024);
// A child past this is stopped, so a hang fails the test instead of stalling it.
constexpr auto kill_after = std::chrono::seconds(60);
constexpr std::uint32_t max_dimension = 2048;

std::vector<fs::path> regression_files() {
    std::vector<fs::path> files;
    for (const fs::path& dir :
         {fs::path(ORRISDUNE_CORPUS_DIR) / "regressions", fs::path(ORRISDUNE_REGRESSIONS_DIR)}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file() && e.path().extension() != ".md")
                files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Outcome {
    int exit_code = -1; // -1: ended by a signal
    int signal = 0;
    bool killed = false;
    std::chrono::milliseconds elapsed{};
    long peak_rss_kib = 0;
    std::string output; // what it wrote on stdout and stderr
};

// Runs orrisdune-prepare IN OUT PRESET in a child and measures it.
Outcome prepare(const std::string& in, const std::string& out, const std::string& log) {
    const std::string preset =
        R"({"content":{"kind":"text","text":"© Studio"},"position":"bottomRight",)"
        R"("opacity":0.5,"scale":0.2,"margin":0.02,"maxDimension":)" +
        std::to_string(max_dimension) + "}";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const char* argv[] = {ORRISDUNE_PREPARE, in.c_str(), out.c_str(), preset.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    Outcome o;
    if (pid < 0) {
        o.output = "fork failed";
        return o;
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            o.output = "wait4 failed";
            return o;
        }
        if (!o.killed && std::chrono::steady_clock::now() - start > kill_after) {
            ::kill(pid, SIGKILL);
            o.killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    o.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status))
        o.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    o.output = testing::read_file(log);
    return o;
}

class DecoderRegression : public ::testing::TestWithParam<fs::path> {};

TEST_P(DecoderRegression, EndsPromptlyInACleanErrorOrASmallPicture) {
    const fs::path& file = GetParam();
    TempDir tmp;
    // The output takes the input's extension: the program writes the format it read.
    const std::string out = tmp / ("out" + file.extension().string());
    const Outcome o = prepare(file.string(), out, tmp / "log");
    SCOPED_TRACE(file.filename().string() + ": " + o.output);

    ASSERT_FALSE(o.killed) << "still running after " << kill_after.count() << " s";
    ASSERT_EQ(o.signal, 0) << "ended by signal " << o.signal;
    ASSERT_EQ(o.output.find("Sanitizer"), std::string::npos) << "a sanitizer's report";
    EXPECT_LT(o.elapsed, time_limit) << "took " << o.elapsed.count() << " ms";
    EXPECT_LT(o.peak_rss_kib, rss_limit_kib) << "peak resident set " << o.peak_rss_kib << " KiB";
    if (HasFailure())
        return; // what follows would repeat the cost in this process

    if (o.exit_code == 0) {
        // A picture came out: it must read back, inside the size asked for.
        auto written = image::decode_file(out);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_GT(written->width, 0u);
        EXPECT_GT(written->height, 0u);
        EXPECT_LE(std::max(written->width, written->height), max_dimension);
    } else {
        ASSERT_EQ(o.exit_code, 1) << "neither a picture nor a reported error";
        // A reported error is one line of JSON naming what failed: the decoder's
        // refusal...
        if (o.output.find(R"("code":"imageDecodeFailed")") != std::string::npos)
            return;
        // ...or, for a format the program does not write, the end of a whole
        // preparation.
        ASSERT_NE(o.output.find(R"("code":"imageEncodeFailed")"), std::string::npos);
        ASSERT_NE(o.output.find("unsupported extension"), std::string::npos);
    }
    // The decoder took the file (safe to repeat here, now that it is known to end):
    // the picture must hold the pixels it claims, and no more than the file's bytes
    // can code. Beyond 65,536 pixels a byte no format read here goes (deflate of 1-bit
    // rows stops near 8,300), but a lossless WebP of one flat colour: only such a file
    // would need an exception.
    auto decoded = image::decode_file(file.string());
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_GT(decoded->width, 0u);
    EXPECT_GT(decoded->height, 0u);
    EXPECT_EQ(decoded->data.size(),
              std::size_t{decoded->width} * decoded->height * decoded->format.bytes_per_pixel());
    EXPECT_LE(std::uint64_t{decoded->width} * decoded->height, 65536 * fs::file_size(file))
        << decoded->width << " x " << decoded->height << " from " << fs::file_size(file)
        << " bytes";
}

std::string case_name(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderRegression, ::testing::ValuesIn(regression_files()),
                         case_name);

TEST(DecoderRegressions, TheCasesAreThere) {
    EXPECT_FALSE(regression_files().empty())
        << "no files under " << ORRISDUNE_CORPUS_DIR << "/regressions";
}

} // namespace
} // namespace orrisdune
