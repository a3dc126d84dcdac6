#include "domain/team/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace vq::team {
namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("failed to read " + path.string() + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error("failed to read " + path.string() + ": " + std::strerror(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

nlohmann::json parse_json_file_text(const fs::path& path, const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error("failed to parse " + path.string() + ": " + e.what());
  }
}

void write_json_file_atomic(const fs::path& path, const nlohmann::json& value) {
  const std::string text = value.dump(2);
  const fs::path parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Error("failed to create " + parent.string() + ": " + ec.message());
  static std::atomic<unsigned> counter{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path tmp = parent / ("." + path.filename().string() + ".txn." +
                                 std::to_string(::getpid()) + "." + std::to_string(ns) + "." +
                                 std::to_string(counter++));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("failed to create " + tmp.string() + ": " + std::strerror(errno));
  const auto fail_with = [&](const std::string& what, int err) {
    ::unlink(tmp.c_str());
    throw Error(what + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail_with("failed to write " + tmp.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail_with("failed to write " + tmp.string(), err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail_with("failed to replace " + path.string(), errno);
}

}  // namespace vq::team
