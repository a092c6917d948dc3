/*
 * Checks that posted work reaches the main context's thread in order and never inside post(), and
 * that work can run on a stack of a chosen size. The queue tests drive the default context
 * themselves through spin_until(), as no main loop is running.
 */
#include "shell/large_stack.hpp"
#include "shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orrisdune::shell {
namespace {

// Runs the default context until `done` holds or a few seconds pass.
void spin_until(const std::function<bool()>& done) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // Iterates without blocking, so the condition and the deadline are looked at again even when
    // nothing arrives.
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE);
}

TEST(MainQueue, WorkFromManyThreadsRunsOnTheContextThreadInPostedOrder) {
    auto queue = MainQueue::create(g_main_context_default());
    constexpr int threads = 4, per_thread = 5000;
    // One list per worker, filled by the posted work on the context thread, so the lists need no
    // lock.
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> off_thread{0};
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                queue->post([&, t, i] {
                    off_thread += std::this_thread::get_id() != main_thread;
                    seen[t].push_back(i);
                });
        });
    spin_until([&] {
        std::size_t total = 0;
        for (auto& s : seen)
            total += s.size();
        return total == threads * per_thread;
    });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(off_thread, 0);
    for (int t = 0; t < threads; ++t) {
        // Asserted first so that the indexing below stays in range.
        ASSERT_EQ(seen[t].size(), std::size_t(per_thread));
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(MainQueue, PostingFromTheContextThreadNeverRunsInline) {
    // A command answered on the UI thread queues its events, then its answer: the
    // answer must not overtake them by running inside post().
    auto queue = MainQueue::create(g_main_context_default());
    std::vector<std::string> order;
    // The inner post comes before "event" is recorded, so running it inline would give "answer"
    // first.
    queue->post([&] {
        queue->post([&] { order.push_back("answer"); });
        order.push_back("event");
    });
    EXPECT_TRUE(order.empty());
    spin_until([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"event", "answer"}));
}

TEST(LargeStack, WorkGetsTheStackItAskedFor) {
    // Touch 7 MiB of stack: fine on an 8 MiB thread, a crash on a default one.
    bool ran = false;
    auto started = run_on_stack(8 * 1024 * 1024, [&] {
        constexpr std::size_t size = 7 * 1024 * 1024;
        // Volatile keeps the writes from being optimized away, since the stack is used only if
        // they happen.
        auto* block = static_cast<volatile char*>(__builtin_alloca(size));
        // One write in each 4096 bytes reaches the whole block, and the last lands at size - 4096,
        // which is read back below.
        for (std::size_t i = 0; i < size; i += 4096)
            block[i] = 1;
        ran = block[size - 4096] == 1;
    });
    ASSERT_TRUE(started) << started.error();
    // Read with no further waiting, so run_on_stack() must return only after the work is done.
    EXPECT_TRUE(ran);
}

TEST(LargeStack, AThreadThatCannotStartReportsTheSystemsReason) {
    bool ran = false;
    // One byte is below the smallest stack a thread may have, so creation fails before the work
    // can run.
    auto started = run_on_stack(1, [&] { ran = true; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Invalid argument");
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace orrisdune::shell
