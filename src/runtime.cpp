/*
 * Runs each task on a detached thread of its own and blocking work on a pool created at its first
 * use. The threads share a counter with the runtime, and the destructor waits for it to reach zero
 * before joining the pool, so a task still running can post blocking work.
 */
#include "runtime.hpp"

#include "os/cpus.hpp"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace orrisdune {

Runtime::Runtime()
    : tasks_(std::make_shared<Tasks>()) {}

Runtime::~Runtime() {
    {
        std::unique_lock lock(tasks_->mutex);
        tasks_->idle.wait(lock, [this] { return tasks_->running == 0; });
    }
    if (blocking_)
        blocking_->join();
}

std::size_t Runtime::blocking_worker_count() {
    return std::min<std::size_t>(4, os::usable_cpu_count());
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_->mutex);
        // Counted before the thread exists, so the destructor cannot miss a task that is just
        // starting.
        ++tasks_->running;
    }
    const auto done = [](Tasks& tasks) {
        std::lock_guard lock(tasks.mutex);
        --tasks.running;
        tasks.idle.notify_all();
    };
    try {
        std::thread([tasks = tasks_, task = std::move(task), done]() mutable {
            try {
                task();
            } catch (...) {
                // The dispatcher answers a command's faults itself; what still gets
                // here has nobody to tell, and the program goes on.
            }
            // Whatever the task captured is destroyed before the count drops.
            task = nullptr;
            done(*tasks);
        }).detach();
    } catch (...) {
        // No thread will ever lower the count, and the destructor would wait forever.
        done(*tasks_);
        throw;
    }
}

void Runtime::post_blocking(std::function<void()> work) {
    std::call_once(blocking_started_, [this] {
        blocking_ = std::make_unique<asio::thread_pool>(blocking_worker_count());
    });
    asio::post(*blocking_, std::move(work));
}

} // namespace orrisdune
