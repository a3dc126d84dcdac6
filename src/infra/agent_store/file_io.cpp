#include "infra/agent_store/file_io.hpp"

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace vq::agent_store {

std::string read_whole_file(const std::filesystem::path& path, std::error_code& ec, std::size_t limit) {
  return read_file(path, ec, limit, Links::follow).value_or(std::string{});
}

std::recursive_mutex& agent_write_lock(const std::filesystem::path& agent_dir) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::lock_guard lock(map_mutex);
  auto& slot = locks[agent_dir.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

void write_agent_json(const std::filesystem::path& agent_json, std::string_view text) {
  // A temporary unique to this write (swept at start-up when a crash leaves it): whatever sits
  // at a fixed temporary name cannot make a save fail.
  try {
    atomic_write_file(agent_json, text, AtomicWriteOptions{TempNaming::hidden_txn, std::nullopt, std::nullopt, false});
  } catch (const AtomicWriteError& e) {
    if (!e.os_error()) throw;
    throw Error(os_error_text(e.os_error()));
  }
}

std::optional<FileMark> file_mark(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMark{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

AgentFileStamp agent_file_stamp(const std::filesystem::path& agent_dir) {
  static constexpr const char* kNames[3] = {"agent.json", "memory.db", "memory.db-wal"};
  AgentFileStamp stamp;
  for (int i = 0; i < 3; ++i) stamp.files[i] = file_mark(agent_dir / kNames[i]);
  return stamp;
}

}  // namespace vq::agent_store
