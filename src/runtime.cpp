#include "runtime.hpp"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace orrisdune {

Runtime::Runtime() = default;

Runtime::~Runtime() {
    if (tasks_)
        tasks_->join();
    if (blocking_)
        blocking_->join();
}

std::size_t Runtime::task_worker_count() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

std::size_t Runtime::blocking_worker_count() {
    return 4;
}

void Runtime::start() {
    std::call_once(started_, [this] {
        tasks_ = std::make_unique<asio::thread_pool>(task_worker_count());
        blocking_ = std::make_unique<asio::thread_pool>(blocking_worker_count());
    });
}

void Runtime::spawn(std::function<void()> task) {
    start();
    asio::post(*tasks_, std::move(task));
}

void Runtime::post_blocking(std::function<void()> work) {
    start();
    asio::post(*blocking_, std::move(work));
}

} // namespace orrisdune
