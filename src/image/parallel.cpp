#include "image/parallel.hpp"

#include "os/cpus.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orrisdune::image {

struct Job {
    const std::function<void(std::size_t, std::size_t)>* body;
    std::size_t count;
    std::size_t grain;
    std::size_t chunks;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;

    // Runs chunks until none is left.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= chunks)
                return;
            const std::size_t begin = i * grain;
            (*body)(begin, std::min(count, begin + grain));
            if (done.fetch_add(1) + 1 == chunks) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

namespace {

// Without helpers, every chunk and task runs on the thread that waits for it.
#ifdef ORRISDUNE_SINGLE_THREADED
constexpr bool single_threaded = true;
#else
constexpr bool single_threaded = false;
#endif

class Helpers {
public:
    // As many as the CPUs the process may use (affinity, cgroup quota), the caller
    // being one of them; at least one helper, so work handed out always runs. A
    // single-threaded build has none, and hands nothing out. They are started as
    // work comes in that no idle one will take: a small job, or a decode that hands
    // out its rows one batch at a time, never pays for the rest.
    Helpers()
        : capacity_(single_threaded ? 0
                                    : static_cast<unsigned>(
                                          std::clamp<std::size_t>(os::usable_cpu_count(), 2, 16)) -
                                          1) {}
    ~Helpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    std::size_t size() const { return capacity_; }

    void offer(const std::shared_ptr<Job>& job, std::size_t helpers) {
        if (capacity_ == 0)
            return;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < helpers; ++i)
                queue_.push_back(job);
            // A helper counts as idle from its start: it takes an entry first thing.
            // One the system refuses to start leaves the work to those there are, and
            // to the callers, who run whatever no helper has taken.
            while (idle_ < queue_.size() && threads_.size() < capacity_) {
                try {
                    threads_.emplace_back([this] { loop(); });
                } catch (const std::system_error&) {
                    break;
                }
                ++idle_;
            }
        }
        // One helper per entry: waking them all for one task costs the caller the
        // wake-ups of every idle helper, and those that find nothing left contend for
        // the lock the next offer needs.
        for (std::size_t i = 0; i < helpers; ++i)
            wake_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            --idle_;
            std::shared_ptr<Job> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job->work();
            job.reset();
            lock.lock();
            ++idle_;
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t idle_ = 0; // helpers waiting for an entry, or about to take one
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

Helpers& helpers() {
    static Helpers instance;
    return instance;
}

} // namespace

std::size_t helper_count() {
    return helpers().size();
}

TaskGroup::TaskGroup() = default;
TaskGroup::~TaskGroup() {
    wait();
}

void TaskGroup::run(std::function<void()> task) {
    bodies_.push_back([task = std::move(task)](std::size_t, std::size_t) { task(); });
    auto job = std::make_shared<Job>();
    job->body = &bodies_.back();
    job->count = 1;
    job->grain = 1;
    job->chunks = 1;
    helpers().offer(job, 1);
    jobs_.push_back(std::move(job));
}

void TaskGroup::wait() {
    for (auto& job : jobs_)
        job->work();
    for (auto& job : jobs_) {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
    }
    jobs_.clear();
    bodies_.clear();
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0)
        return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    if (chunks == 1) {
        body(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->grain = grain;
    job->chunks = chunks;
    auto& pool = helpers();
    pool.offer(job, std::min(pool.size(), chunks - 1));
    job->work();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
}

} // namespace orrisdune::image
