#pragma once

#include <condition_variable>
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

// The task runtime. Every command task gets a thread of its own: a task spends most
// of its life waiting on the network, and one that waits forever must never keep
// another command from starting, so there is no shared pool and no limit. Blocking
// whole-file reads go to a small pool sized by the CPUs the process may use.
class Runtime {
public:
    Runtime();
    // Waits for the tasks still running and for the blocking pool.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a detached task on a new thread; nothing tracks or cancels it. An
    // exception the task lets out ends the task, never the process. Throws
    // std::system_error when no thread can be started.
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

    // At most four, and never more than the CPUs the process may use.
    static std::size_t blocking_worker_count();

private:
    void post_blocking(std::function<void()> work);

    // Shared with the task threads, so the last one can still signal after the
    // runtime stopped waiting.
    struct Tasks {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t running = 0;
    };

    std::shared_ptr<Tasks> tasks_;
    std::once_flag blocking_started_;
    std::unique_ptr<asio::thread_pool> blocking_;
};

} // namespace orrisdune
