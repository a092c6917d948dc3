// The export's copy against a played kernel: which facility is tried after which
// refusal, and what a failure part way through answers; the whole-file read and its
// bound; a mapped file that loses its pages.
#include "os/file.hpp"
#include "os/mapped_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orrisdune::os {
namespace {

// One scripted answer of a call: a byte count, or -1 with this errno.
struct Answer {
    ssize_t value;
    int error = 0;
};
Answer bytes(ssize_t n) {
    return {n};
}
Answer fails(int error) {
    return {-1, error};
}

struct PlayedKernel {
    std::deque<Answer> range, send, reads, writes;
    std::vector<std::string> log;

    static ssize_t next(std::deque<Answer>& script, std::vector<std::string>& log,
                        std::string entry) {
        log.push_back(std::move(entry));
        if (script.empty()) {
            ADD_FAILURE() << "unexpected call: " << log.back();
            errno = EIO;
            return -1;
        }
        const Answer answer = script.front();
        script.pop_front();
        errno = answer.error;
        return answer.value;
    }

    CopyCalls calls() {
        return {
            [this](int, int, std::size_t) { return next(range, log, "range"); },
            [this](int, int, std::size_t) { return next(send, log, "send"); },
            [this](int, void* buffer, std::size_t length) {
                const ssize_t n = next(reads, log, "read");
                if (n > 0)
                    std::memset(buffer, 'x', std::min<std::size_t>(n, length));
                return n;
            },
            [this](int, const void*, std::size_t length) {
                return next(writes, log, "write " + std::to_string(length));
            },
        };
    }
};

TEST(CopyContents, EachRefusalLeadsToTheNextFacility) {
    struct Case {
        const char* what;
        std::deque<Answer> range, send, reads, writes;
        int result;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"copy_file_range does it all", {bytes(5), bytes(0)}, {}, {}, {}, 0, {"range", "range"}},
        {"an interrupted call is made again",
         {fails(EINTR), bytes(5), bytes(0)},
         {},
         {},
         {},
         0,
         {"range", "range", "range"}},
        {"EXDEV: sendfile instead",
         {fails(EXDEV)},
         {bytes(5), bytes(0)},
         {},
         {},
         0,
         {"range", "send", "send"}},
        {"EXDEV, then EINVAL: reads and writes",
         {fails(EXDEV)},
         {fails(EINVAL)},
         {bytes(8), bytes(0)},
         {bytes(8)},
         0,
         {"range", "send", "read", "write 8", "read"}},
        {"ENOSYS twice: reads and writes, a short write finished",
         {fails(ENOSYS)},
         {fails(ENOSYS)},
         {bytes(8), bytes(0)},
         {bytes(3), fails(EINTR), bytes(5)},
         0,
         {"range", "send", "read", "write 8", "write 5", "write 5", "read"}},
        {"ENOSPC half way through copy_file_range",
         {bytes(5), fails(ENOSPC)},
         {},
         {},
         {},
         ENOSPC,
         {"range", "range"}},
        {"ENOSPC half way through sendfile",
         {fails(EOPNOTSUPP)},
         {bytes(5), fails(ENOSPC)},
         {},
         {},
         ENOSPC,
         {"range", "send", "send"}},
        {"ENOSPC half way through the writes",
         {fails(EXDEV)},
         {fails(EINVAL)},
         {bytes(8)},
         {bytes(3), fails(ENOSPC)},
         ENOSPC,
         {"range", "send", "read", "write 8", "write 5"}},
        {"a read error",
         {fails(EXDEV)},
         {fails(EINVAL)},
         {fails(EIO)},
         {},
         EIO,
         {"range", "send", "read"}},
        {"another sendfile error is final",
         {fails(EXDEV)},
         {fails(EIO)},
         {},
         {},
         EIO,
         {"range", "send"}},
    };
    for (const Case& c : cases) {
        PlayedKernel kernel{c.range, c.send, c.reads, c.writes, {}};
        EXPECT_EQ(copy_contents(3, 4, kernel.calls()), c.result) << c.what;
        EXPECT_EQ(kernel.log, c.log) << c.what;
    }
}

// A file that is cut short while it is mapped reads as zeros from the lost page
// on, and says so, instead of the process dying of the fault; the bytes before
// the cut are the file's.
TEST(MappedFile, AFileCutShortWhileMappedReadsZerosAndSaysSo) {
    orrisdune::testing::TempDir dir;
    const std::string path = dir / "photo";
    std::string content(1 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(1 + i % 251);
    orrisdune::testing::write_file(path, content);
    auto fd = open_file(path, O_RDWR);
    ASSERT_TRUE(fd.has_value());

    auto whole = MappedFile::map(*fd);
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    const auto bytes = (*whole)->bytes();
    ASSERT_EQ(bytes.size(), content.size());
    EXPECT_EQ(std::memcmp(bytes.data(), content.data(), content.size()), 0);
    EXPECT_FALSE((*whole)->damaged());

    constexpr std::size_t cut = 10000;
    ASSERT_EQ(::ftruncate(fd->get(), cut), 0);
    std::size_t zeros = 0;
    for (const std::uint8_t b : bytes)
        zeros += b == 0;
    EXPECT_TRUE((*whole)->damaged());
    // The page the cut falls in keeps its bytes (the kernel zeros its rest).
    EXPECT_EQ(std::memcmp(bytes.data(), content.data(), cut), 0);
    EXPECT_EQ(zeros, content.size() - cut);

    // Nothing to map, and too much.
    EXPECT_FALSE(MappedFile::map(*fd, cut - 1).has_value());
    EXPECT_EQ(MappedFile::map(*fd, cut - 1).error().error, EFBIG);
    ASSERT_EQ(::ftruncate(fd->get(), 0), 0);
    const auto empty = MappedFile::map(*fd);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
}

// A bus error on memory no mapped file holds still ends the process, as it would
// without the handler (or goes to the handler there was before, as a sanitizer's).
TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    orrisdune::testing::TempDir dir;
    const std::string path = dir / "other";
    orrisdune::testing::write_file(path, std::string(1 << 16, 'x'));
    EXPECT_DEATH(
        {
            auto fd = open_file(path, O_RDWR);
            auto held = MappedFile::map(*fd); // the handler is in place
            void* other = ::mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd->get(), 0);
            (void)!::ftruncate(fd->get(), 0);
            // Zeros read there would end it with status 0, which is not a death.
            std::_Exit(static_cast<const volatile std::uint8_t*>(other)[1 << 15]);
        },
        "");
}

// A regular file is measured before it is read: one past the bound is refused
// without reading (a sparse 1 TiB file would take minutes); a pipe has no size and
// stops as soon as it passes the bound.
TEST(ReadWholeFile, RefusesWhatPassesTheBound) {
    orrisdune::testing::TempDir dir;
    const std::string small = dir / "small";
    orrisdune::testing::write_file(small, std::string(100, 'x'));
    const std::string huge = dir / "huge";
    {
        auto fd = open_file(huge, O_CREAT | O_WRONLY, 0600);
        ASSERT_TRUE(fd.has_value());
        ASSERT_EQ(::ftruncate(fd->get(), off_t{1} << 40), 0);
    }
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::uint64_t> most;
        std::optional<std::size_t> size;         // what is read
        std::optional<std::uint64_t> past_bound; // or the size the refusal names
    };
    const Case cases[] = {
        {"no bound", small, std::nullopt, 100, std::nullopt},
        {"exactly the bound", small, 100, 100, std::nullopt},
        {"one byte past it", small, 99, std::nullopt, 100},
        {"sparse and huge", huge, 1 << 20, std::nullopt, std::uint64_t{1} << 40},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_whole_file(c.path, c.most);
        ASSERT_EQ(read.has_value(), c.size.has_value());
        if (read) {
            EXPECT_EQ(read->size(), *c.size);
            continue;
        }
        EXPECT_EQ(read.error().error, EFBIG);
        EXPECT_EQ(read.error().past_bound, c.past_bound);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    const auto missing = read_whole_file(dir / "missing", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error, ENOENT);
    EXPECT_FALSE(missing.error().past_bound.has_value());

    // A pipe whose writer stays: the read stops once past the bound instead of
    // waiting for an end that never comes.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const Fd reader(ends[0]), writer(ends[1]);
    const std::string held(60000, 'y'); // within the pipe's buffer
    ASSERT_EQ(::write(writer.get(), held.data(), held.size()), static_cast<ssize_t>(held.size()));
    const auto piped = read_whole_file(reader, 10000);
    ASSERT_FALSE(piped.has_value());
    EXPECT_EQ(piped.error().error, EFBIG);
    ASSERT_TRUE(piped.error().past_bound.has_value());
    EXPECT_GT(*piped.error().past_bound, 10000u);
    EXPECT_LE(*piped.error().past_bound, held.size());
}

} // namespace
} // namespace orrisdune::os
