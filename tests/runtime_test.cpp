// The task runtime: tasks on threads of their own that survive what they throw, and
// the CPU count the pools follow.
#include "os/cpus.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>

namespace orrisdune {
namespace {

// An exception that leaves a thread's function ends the whole process, so the runtime has to catch
// whatever a task throws. The two throws differ on purpose: bad_alloc derives from std::exception,
// while the int 7 would slip past a handler for that type alone.
TEST(Runtime, ATaskThatThrowsEndsAloneAndTheNextOneRuns) {
    Runtime runtime;
    runtime.spawn([] { throw std::bad_alloc(); });
    runtime.spawn([] { throw 7; });
    std::promise<int> ran;
    auto result = ran.get_future();
    runtime.spawn([&ran] { ran.set_value(1); });
    // The wait is bounded, so a runtime that stopped taking tasks fails here and does not hang the
    // test run.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    auto read = runtime.spawn_blocking([] { return 2; });
    EXPECT_EQ(read.get(), 2);
}

// Taken together the limits say that the count lies between 1 and the smaller of 4 and the usable
// CPUs. On a machine with two usable CPUs, for example, it may be 1 or 2.
TEST(Runtime, TheBlockingPoolNeverOutnumbersTheUsableCpus) {
    EXPECT_GE(Runtime::blocking_worker_count(), 1u);
    EXPECT_LE(Runtime::blocking_worker_count(), 4u);
    EXPECT_LE(Runtime::blocking_worker_count(), os::usable_cpu_count());
}

// Both inputs of the count are replaced, the affinity and the reading of files, so the result does
// not depend on the machine. A path absent from files reads as nullopt, like a file that cannot be
// read.
TEST(UsableCpus, AffinityLoweredByEveryCgroupQuotaAbove) {
    struct Case {
        const char* name;
        std::optional<std::size_t> affinity;
        std::map<std::string, std::string> files;
        std::size_t expected;
    };
    // In v2 the path after "0::" is appended to /sys/fs/cgroup. In v1 the line that lists the cpu
    // controller counts, and the list itself, "cpu,cpuacct", can be the directory's name.
    const std::string v2 = "0::/user.slice/app.scope\n";
    const std::string v1 = "12:memory:/box\n4:cpu,cpuacct:/box\n1:name=systemd:/box\n";
    // A limit is quota over period, rounded up and at least 1: 150000 / 100000 = 1.5 gives 2, and
    // 5000 / 100000 gives 1. The smallest of the affinity and the quotas up the tree wins, so a
    // parent's 300000 / 100000 = 3 holds although the child says max. "max", -1 and unparsable
    // text set no limit.
    const Case cases[] = {
        {"no cgroup file", 8, {}, 8},
        {"v2 without a limit",
         8,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
         8},
        {"v2 two CPUs",
         15,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "200000 100000\n"}},
         2},
        {"v2 part of a CPU rounds up",
         15,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000 100000\n"}},
         2},
        {"v2 under one CPU is one",
         15,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "5000 100000\n"}},
         1},
        {"v2 a parent's quota binds",
         15,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
         3},
        {"affinity below the quota",
         2,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "800000 100000\n"}},
         2},
        {"v2 unreadable quota ignored",
         6,
         {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "garbage\n"}},
         6},
        {"v1 quota over period",
         15,
         {{"/proc/self/cgroup", v1},
          {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 no quota",
         15,
         {{"/proc/self/cgroup", v1},
          {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         15},
        // Inside a container the mount is the container's own cgroup.
        {"v1 mount at the cgroup itself",
         15,
         {{"/proc/self/cgroup", v1},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "50000\n"}},
         2},
        {"v1 memory controller alone is no limit",
         15,
         {{"/proc/self/cgroup", "3:memory:/box\n"},
          {"/sys/fs/cgroup/cpu/box/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/box/cpu.cfs_period_us", "100000\n"}},
         15},
        {"affinity unknown, quota known",
         std::nullopt,
         {{"/proc/self/cgroup", v2},
          {"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "100000 100000\n"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambdas hold c by reference, which is enough because sources is used only within
        // this pass of the loop.
        const os::CpuSources sources{[&c] { return c.affinity; },
                                     [&c](const std::string& path) -> std::optional<std::string> {
                                         const auto it = c.files.find(path);
                                         if (it == c.files.end())
                                             return std::nullopt;
                                         return it->second;
                                     }};
        EXPECT_EQ(os::usable_cpu_count(sources), c.expected);
    }
}

TEST(UsableCpus, TheSystemsCountIsWithinItsAffinity) {
    // Here the real system is asked, so only bounds can be checked: a cgroup quota may lower the
    // count below the affinity but nothing may raise it above.
    const auto sources = os::system_cpu_sources();
    const auto affinity = sources.affinity();
    ASSERT_TRUE(affinity);
    EXPECT_GE(os::usable_cpu_count(), 1u);
    EXPECT_LE(os::usable_cpu_count(), *affinity);
}

} // namespace
} // namespace orrisdune
