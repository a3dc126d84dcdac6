#include "domain/fs/data_dir_pin.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/error.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::layout {
namespace {

namespace stdfs = std::filesystem;

void set_pinned(const stdfs::path& value) {
  const std::string& v = value.native();
  std::error_code ec;
  if (v.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (::setenv(kDataDirEnv, v.c_str(), 1) != 0) {
    ec = std::error_code(errno, std::system_category());
  }
  if (ec) throw Error(std::string("failed to set ") + kDataDirEnv + " to " + v + ": " + os_error_text(ec));
}

std::optional<stdfs::path> current_dir() {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

stdfs::path pin_data_dir(const std::optional<stdfs::path>& data_dir_option) {
  if (data_dir_option) set_pinned(*data_dir_option);
  stdfs::path resolved = resolve_data_dir();
  set_pinned(resolved);
  return resolved;
}

stdfs::path verify_pinned_data_dir(const std::optional<stdfs::path>& data_dir_option) {
  const char* pinned = std::getenv(kDataDirEnv);
  if (pinned == nullptr || !is_valid_utf8(pinned) || trim(pinned).empty())
    throw Error("VELQUINE_DATA_DIR is not pinned; call install_process_env before the async runtime starts");
  stdfs::path resolved = resolve_data_dir();
  if (data_dir_option) {
    const stdfs::path given = make_absolute(*data_dir_option, current_dir());
    if (!same_path(given, resolved))
      throw Error("data dir " + given.native() + " does not match pinned VELQUINE_DATA_DIR " + resolved.native());
  }
  return resolved;
}

}  // namespace vq::layout
