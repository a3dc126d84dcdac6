#include "infra/agent_store/file_io.hpp"

#include "common/error.hpp"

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

std::string read_whole_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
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
  // A temporary beside the target, synced, then renamed over it.
  auto tmp = agent_json;
  tmp += ".tmp";
  auto fail_with = [&](int err) {
    ::unlink(tmp.c_str());
    throw Error(io_error_text(std::error_code(err, std::generic_category())));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(io_error_text(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_with(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail_with(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), agent_json.c_str()) != 0) fail_with(errno);
}

AgentFileStamp agent_file_stamp(const std::filesystem::path& agent_dir) {
  static constexpr const char* kNames[3] = {"agent.json", "memory.db", "memory.db-wal"};
  AgentFileStamp stamp;
  std::string base = agent_dir.string();
  if (!base.empty() && base.back() != '/') base += '/';
  for (int i = 0; i < 3; ++i) {
    struct stat st {};
    if (::stat((base + kNames[i]).c_str(), &st) != 0) continue;
    stamp.files[i] = FileMark{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                              static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
  }
  return stamp;
}

}  // namespace vq::agent_store
