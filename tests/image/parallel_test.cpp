#include "image/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orrisdune::image {
namespace {

#ifndef ORRISDUNE_SINGLE_THREADED

// Waits until `parties` callers have arrived, or gives up after a few seconds;
// whether they all met.
bool meet(std::atomic<int>& arrived, int parties) {
    arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load() < parties)
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// Helpers start only when work comes in, but work handed out must still run beside
// the caller: two tasks that can only finish together, started one after the other
// and after a group has already come and gone, and chunks of one loop that must
// run at once.
TEST(Parallel, HelpersStartedOnDemandRunWorkBesideTheCaller) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> arrived{0};
        std::atomic<bool> met_a{false}, met_b{false};
        TaskGroup group;
        group.run([&] { met_a = meet(arrived, 2); });
        group.run([&] { met_b = meet(arrived, 2); });
        group.wait();
        EXPECT_TRUE(met_a && met_b);
    }
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    parallel_for(2, 1, [&](std::size_t, std::size_t) { met += meet(arrived, 2); });
    EXPECT_EQ(met.load(), 2);
}

#endif

} // namespace
} // namespace orrisdune::image
