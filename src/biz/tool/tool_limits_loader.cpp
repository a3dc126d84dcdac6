#include "biz/tool/tool_limits_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/json/read.hpp"
#include "common/util/decimal.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/writer.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the file at `path` with `bytes`; false when it exists already or cannot be written.
bool write_new_file(const fs::path& path, std::string_view bytes, int extra_flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes);
  return (::close(fd) == 0) && ok;
}

// Writes the default file without ever replacing one that another process created at the
// same moment: a temporary named by our process id (never followed if it is a link),
// hard-linked to the target. True when this call created the file.
bool create_default_file(const fs::path& path) {
  const std::string bytes = json::dump(default_tool_limits_document(), 2);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const fs::path temp = path.string() + ".tmp." + std::to_string(::getpid());
  if (!write_new_file(temp, bytes, O_TRUNC | O_NOFOLLOW)) {
    fs::remove(temp, ec);
    return false;
  }
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  fs::remove(temp, ec);
  if (linked) return true;
  if (fs::exists(path, ec)) return false;
  return write_new_file(path, bytes, O_EXCL);
}

// An unsigned decimal integer, optionally with a leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned_decimal(text); }

}  // namespace

ToolLimits load_tool_limits(const fs::path& data_dir, const std::optional<std::string>& env_timeout,
                            const ToolLimitsReport& report) {
  ToolLimits limits;
  const fs::path path = layout::core_file_path(data_dir, "tools.json");
  bool created = false;

  std::error_code ec;
  const std::optional<std::string> text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) {
      if (create_default_file(path)) {
        created = true;
        std::error_code read_ec;
        if (auto written = read_file(path, read_ec, kConfigReadBound, Links::follow)) {
          auto document = vq::json::parse_value_or_discarded(*written);
          if (!document.is_discarded()) parse_tool_limits(limits, document, path, report);
        }
      }
    } else {
      report("[tool_limits] failed to read " + path.string() + ": " + os_error_text(ec) + "; using defaults");
    }
  } else if (!trim(*text).empty()) {
    try {
      parse_tool_limits(limits, vq::json::parse_value(*text), path, report);
    } catch (const vq::json::Error& e) {
      report("[tool_limits] ignoring unparsable " + path.string() + ": " + e.what() + "; using defaults");
    }
  }

  if (env_timeout && is_valid_utf8(*env_timeout)) {
    const std::string_view value = trim(*env_timeout);
    if (!value.empty()) {
      const auto ms = parse_u64(value);
      if (ms && *ms >= 1 && *ms <= limits.max_timeout_ms) {
        limits.default_timeout_ms = *ms;
      } else {
        report("[tool_limits] ignoring invalid " + std::string(kToolTimeoutEnv) + "=" + std::string(value) +
               "; keeping " + std::to_string(limits.default_timeout_ms) +
               "ms (allowed 1..=" + std::to_string(limits.max_timeout_ms) + ")");
      }
    }
  }

  report("[tool_limits] effective default=" + std::to_string(limits.default_timeout_ms) +
         "ms max=" + std::to_string(limits.max_timeout_ms) + "ms source=" + path.string() +
         (created ? " (created with defaults)" : ""));
  return limits;
}

ToolLimits load_tool_limits() {
  std::optional<std::string> env;
  if (const char* value = std::getenv(kToolTimeoutEnv)) env = value;
  const auto to_stderr = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return load_tool_limits(layout::resolve_data_dir(), env, to_stderr);
}

std::shared_ptr<const ToolLimits> global_tool_limits() {
  static const std::shared_ptr<const ToolLimits> limits = std::make_shared<const ToolLimits>(load_tool_limits());
  return limits;
}

}  // namespace vq::tool
