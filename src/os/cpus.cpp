/*
 * Works out how many CPUs the process can use as the smallest of its affinity count and the quotas
 * found along its cgroup paths. Text comes in through the callables of CpuSources, is parsed into
 * optional numbers and folded with lower(), where an empty value means no limit. A source that
 * cannot be read or parsed therefore drops out instead of failing the count. The figure for the
 * system's own sources is computed once and kept.
 */
#include "os/cpus.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>

namespace orrisdune::os {

namespace {

constexpr std::string_view cgroup_root = "/sys/fs/cgroup";

// The whole text has to be a number once trailing newlines and spaces are gone: "100000\n" gives
// 100000, "max" gives nothing. A sign is let through, so "-1" gives -1, which cpus_of_quota then
// takes as no limit.
std::optional<long long> to_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// CPUs a quota of `quota` per `period` microseconds can keep busy, rounded up;
// nullopt for no limit or a value that cannot be one.
std::optional<std::size_t> cpus_of_quota(std::optional<long long> quota,
                                         std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return std::nullopt;
    // Adding period - 1 before dividing rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
    return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

// cpu.max holds "max PERIOD" or "QUOTA PERIOD".
std::optional<std::size_t> v2_limit(const std::string& text) {
    const auto space = text.find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    const std::string_view whole(text);
    return cpus_of_quota(to_number(whole.substr(0, space)), to_number(whole.substr(space + 1)));
}

// The cgroup's folder and every folder above it up to the hierarchy's root: a
// parent's quota binds its children too.
std::vector<std::string> folders_up(const std::string& mount, std::string_view path) {
    std::vector<std::string> folders;
    std::string relative(path);
    // The root path "/" becomes empty here and yields the mount alone.
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    // For "/a/b" this gives mount/a/b, mount/a and mount. A path that is not empty has to start
    // with a slash, so that the erase below finds one each time.
    for (;;) {
        folders.push_back(mount + relative);
        if (relative.empty())
            return folders;
        relative.erase(relative.rfind('/'));
    }
}

struct CgroupLine {
    std::string controllers;
    std::string path;
};

// The lines of /proc/self/cgroup: "ID:CONTROLLERS:PATH".
std::vector<CgroupLine> cgroup_lines(const std::string& text) {
    std::vector<CgroupLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        // Only the first two colons split the line, so a path may hold colons of its own.
        // "4:cpu,cpuacct:/a" gives the controllers "cpu,cpuacct" and the path "/a".
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        lines.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return lines;
}

// Compares whole names between commas, since a plain search for "cpu" would also hit "cpuset".
bool has_cpu_controller(std::string_view controllers) {
    std::size_t start = 0;
    while (start <= controllers.size()) {
        auto end = controllers.find(',', start);
        if (end == std::string_view::npos)
            end = controllers.size();
        if (controllers.substr(start, end - start) == "cpu")
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::size_t> lower(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

std::optional<std::size_t> cgroup_limit(const CpuSources& sources) {
    const auto membership = sources.read("/proc/self/cgroup");
    if (!membership)
        return std::nullopt;
    std::optional<std::size_t> limit;
    const std::string root(cgroup_root);
    for (const auto& line : cgroup_lines(*membership)) {
        // The v2 hierarchy has no controllers on its line ("0::/a"); the v1 ones name theirs.
        if (line.controllers.empty()) {
            for (const auto& folder : folders_up(root, line.path))
                if (const auto text = sources.read(folder + "/cpu.max"))
                    limit = lower(limit, v2_limit(*text));
        } else if (has_cpu_controller(line.controllers)) {
            // Mounted under the controllers' names; inside a container the mount may
            // already be the process's own cgroup, which the walk upwards reaches.
            for (const std::string& mount : {root + "/cpu,cpuacct", root + "/cpu"})
                for (const auto& folder : folders_up(mount, line.path)) {
                    const auto quota = sources.read(folder + "/cpu.cfs_quota_us");
                    const auto period = sources.read(folder + "/cpu.cfs_period_us");
                    if (quota && period)
                        limit = lower(limit, cpus_of_quota(to_number(*quota), to_number(*period)));
                }
        }
    }
    return limit;
}

} // namespace

CpuSources system_cpu_sources() {
    return {
        []() -> std::optional<std::size_t> {
            cpu_set_t set;
            CPU_ZERO(&set);
            // Fails when the kernel's mask does not fit cpu_set_t; usable_cpu_count then falls
            // back to the hardware count.
            if (sched_getaffinity(0, sizeof set, &set) != 0)
                return std::nullopt;
            return static_cast<std::size_t>(CPU_COUNT(&set));
        },
        [](const std::string& path) -> std::optional<std::string> {
            std::ifstream in(path);
            if (!in)
                return std::nullopt;
            std::string text{std::istreambuf_iterator<char>(in), {}};
            if (in.bad())
                return std::nullopt;
            return text;
        },
    };
}

std::size_t usable_cpu_count(const CpuSources& sources) {
    std::optional<std::size_t> cpus = sources.affinity();
    // hardware_concurrency() may answer 0 when it does not know, hence the floor of 1.
    if (!cpus || *cpus == 0)
        cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, lower(cpus, cgroup_limit(sources)).value_or(1));
}

std::size_t usable_cpu_count() {
    // Initialised once even when several threads call first; a later change of affinity or quota
    // is not seen.
    static const std::size_t count = usable_cpu_count(system_cpu_sources());
    return count;
}

} // namespace orrisdune::os
