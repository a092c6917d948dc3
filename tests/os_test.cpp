// The export's copy against a played kernel: which facility is tried after which
// refusal, and what a failure part way through answers.
#include "os/file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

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

} // namespace
} // namespace orrisdune::os
