#include "common/runtime/parallelism.hpp"

#include "common/fs/read_file.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

namespace vq::rt {
namespace {

// A cgroup or /proc file: a mount table is the largest of them, and tens of KiB at most.
std::optional<std::string> read_small_file(const std::filesystem::path& p) noexcept {
  try {
    std::error_code ec;
    return read_file(p, ec, std::size_t{4} << 20, Links::follow);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> to_u64(std::string_view s) noexcept {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

unsigned affinity_cpus() noexcept {
  // The mask may be wider than cpu_set_t on machines with many CPUs: grow until it fits.
  for (int ncpus = 1024; ncpus <= (1 << 16); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : -1;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (err != EINVAL) return 0;
  }
  return 0;
}

// The cgroup2 mount point and the root of the hierarchy it shows (mountinfo fields 5 and 4).
std::optional<std::pair<std::filesystem::path, std::string>> cgroup2_mount(std::string_view mountinfo) noexcept {
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    auto eol = mountinfo.find('\n', pos);
    if (eol == std::string_view::npos) eol = mountinfo.size();
    const std::string_view line = mountinfo.substr(pos, eol - pos);
    pos = eol + 1;
    const auto sep = line.find(" - ");
    if (sep == std::string_view::npos || line.substr(sep + 3).rfind("cgroup2 ", 0) != 0) continue;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < sep && fields.size() < 5) {
      const auto sp = line.find(' ', i);
      const auto end = std::min(sp == std::string_view::npos ? sep : sp, sep);
      fields.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    if (fields.size() < 5) continue;
    // Paths in mountinfo escape blanks as octal ("\040"); a mount point with one is left alone.
    if (fields[4].find('\\') != std::string_view::npos) continue;
    return std::pair{std::filesystem::path(std::string(fields[4])), std::string(fields[3])};
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> parse_cgroup_cpu_max(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, sp);
  if (quota_text == "max") return std::nullopt;
  const auto quota = to_u64(quota_text);
  const auto period = to_u64(text.substr(sp + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const std::uint64_t cpus = std::max<std::uint64_t>(1, *quota / *period);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 16));
}

std::optional<std::string> cgroup_v2_path(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("0::", 0) == 0) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_quota(const std::filesystem::path& mount, std::string_view cgroup) noexcept {
  std::optional<unsigned> best;
  try {
    std::filesystem::path rel = std::filesystem::path(std::string(cgroup)).relative_path().lexically_normal();
    if (rel.empty() || rel == ".") rel.clear();
    if (rel.begin() != rel.end() && *rel.begin() == "..") return std::nullopt;  // outside this mount's view
    for (;;) {
      if (auto text = read_small_file(mount / rel / "cpu.max")) {
        if (auto cpus = parse_cgroup_cpu_max(*text)) best = best ? std::min(*best, *cpus) : *cpus;
      }
      if (rel.empty()) break;
      rel = rel.parent_path();
    }
  } catch (...) {
  }
  return best;
}

unsigned available_parallelism() noexcept {
  unsigned cpus = affinity_cpus();
  const auto self = read_small_file("/proc/self/cgroup");
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  if (self && mountinfo) {
    const auto path = cgroup_v2_path(*self);
    const auto mount = cgroup2_mount(*mountinfo);
    if (path && mount) {
      // Inside a cgroup namespace the mount shows a sub-tree: the process path is relative to it.
      std::string_view rel = *path;
      const std::string& root = mount->second;
      if (root != "/" && rel.rfind(root, 0) == 0 && (rel.size() == root.size() || rel[root.size()] == '/'))
        rel.remove_prefix(root.size());
      if (auto quota = cgroup_cpu_quota(mount->first, rel)) cpus = cpus == 0 ? *quota : std::min(cpus, *quota);
    }
  }
  return cpus;
}

}  // namespace vq::rt
