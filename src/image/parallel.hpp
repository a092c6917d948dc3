#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace orrisdune::image {

// Runs body(begin, end) over [0, count) in chunks of at most `grain`, on the
// calling thread and a small process-wide set of helper threads; returns when every
// chunk is done. The helpers only ever run chunks handed to them here, so a caller
// never waits on work that is not its own.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// How many helper threads there may be beside the caller (none in a single-threaded
// build).
std::size_t helper_count();

struct Job;

// Tasks started one by one on the helper threads; wait() runs whatever no helper
// has taken yet on the calling thread, then returns once every task is done.
class TaskGroup {
public:
    TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    void run(std::function<void()> task);
    void wait();

private:
    std::deque<std::function<void(std::size_t, std::size_t)>> bodies_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

} // namespace orrisdune::image
