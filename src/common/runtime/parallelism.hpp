#pragma once
// How many CPUs this process may really use: the scheduler affinity mask, capped by the
// cgroup v2 CPU quota ("cpu.max") of the process's cgroup and its ancestors. The count of
// CPUs in the machine says nothing about either (taskset, containers, systemd CPUQuota).
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::rt {

// min(affinity CPUs, cgroup quota); 0 when neither can be read.
unsigned available_parallelism() noexcept;

// The CPUs a "cpu.max" text allows: "max 100000" -> none; "150000 100000" -> 1 (whole CPUs,
// at least 1). Malformed text -> none.
std::optional<unsigned> parse_cgroup_cpu_max(std::string_view text) noexcept;

// The cgroup v2 path of this process from the text of /proc/self/cgroup (the "0::" line).
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) noexcept;

// The smallest quota on the way from `mount / cgroup` up to `mount` (the cgroup2 mount point):
// a parent's limit binds its children too.
std::optional<unsigned> cgroup_cpu_quota(const std::filesystem::path& mount, std::string_view cgroup) noexcept;

}  // namespace vq::rt
