#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orrisdune::os {

// Where the CPU limits of the process are read from; the system's own by default,
// stand-ins in tests.
struct CpuSources {
    // How many CPUs the affinity mask allows; nullopt when it cannot be read.
    std::function<std::optional<std::size_t>()> affinity;
    // The contents of a small file (/proc/self/cgroup, a cgroup's cpu.max...);
    // nullopt when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> read;
};

// The system's affinity call and files.
CpuSources system_cpu_sources();

// How many CPUs the process may keep busy: the affinity mask, lowered by the CPU
// quota of its cgroup and of every cgroup above it (v2 cpu.max, v1 cfs quota over
// period, rounded up). At least 1.
std::size_t usable_cpu_count(const CpuSources& sources);

// usable_cpu_count of the system's sources, read once.
std::size_t usable_cpu_count();

} // namespace orrisdune::os
