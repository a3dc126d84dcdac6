#pragma once
// Finding test processes by a marker in their command line ("sleep 987.601"), to prove that a
// kill reached every process of a command, grandchildren in other namespaces included.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vq::test {

// A file of /proc; "" when its process ended before or while it was read.
inline std::string read_proc_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// Whether a live (not zombie) process has `marker` in its command line.
inline bool process_with_marker(const std::string& marker) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc_file(it->path() / "cmdline").find(marker) == std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

// Waits up to 2 s for every such process to end.
inline bool eventually_no_marker(const std::string& marker) {
  for (int i = 0; i < 100 && process_with_marker(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_with_marker(marker);
}

}  // namespace vq::test
