#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace asio {
class thread_pool;
}

namespace orrisdune {

// The task runtime: a pool for command tasks (at least four workers, even on two
// cores, so a publishing run never starves the quick commands) and a separate pool
// for blocking whole-file reads. Threads are created on first use.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a detached task; nothing tracks or cancels it.
    void spawn(std::function<void()> task);

    // Runs blocking work on the blocking pool. The future reports a broken promise
    // if the work is lost before it ran.
    template <class F> auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(work));
        auto future = task->get_future();
        post_blocking([task] { (*task)(); });
        return future;
    }

    static std::size_t task_worker_count();
    static std::size_t blocking_worker_count();

private:
    void post_blocking(std::function<void()> work);
    void start();

    std::once_flag started_;
    std::unique_ptr<asio::thread_pool> tasks_;
    std::unique_ptr<asio::thread_pool> blocking_;
};

} // namespace orrisdune
