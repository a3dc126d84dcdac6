#include "domain/team/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/json/node.hpp"
#include "common/util/os_error.hpp"

namespace vq::team {
namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path) {
  const auto failure = [&](int err) {
    return Error("failed to read " + path.string() + ": " +
                 os_error_text(std::error_code(err, std::system_category())));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw failure(err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

nlohmann::json parse_json_file_text(const fs::path& path, const std::string& text) {
  try {
    return json::parse_value(text);
  } catch (const json::Error& e) {
    throw Error("failed to parse " + path.string() + ": " + e.what());
  }
}

void write_json_file_atomic(const fs::path& path, const nlohmann::json& value) {
  atomic_write_file(path, value.dump(2));
}

}  // namespace vq::team
