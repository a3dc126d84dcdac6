#include "biz/daemon/platform_record.hpp"

#include <sys/utsname.h>

#include <string_view>

namespace vq::daemon {
namespace {

// The version the desktop application is told: that of the API it talks to, which does not
// move with each build (`--version` prints the build's own).
constexpr const char* kReportedVersion = "1.0.0";

}  // namespace

DaemonPlatformRecord daemon_platform_record(std::int64_t started_at_unix_ms) {
  std::string platform = "unknown";
  std::string architecture = "unknown";
  utsname u{};
  if (::uname(&u) == 0) {
    platform = u.sysname;
    const std::string_view machine = u.machine;
    if (machine == "x86_64" || machine == "amd64")
      architecture = "X64";
    else if (machine == "aarch64" || machine == "arm64")
      architecture = "Arm64";
    else
      architecture = std::string(machine);
  }
  return {kReportedVersion, platform, architecture, started_at_unix_ms};
}

}  // namespace vq::daemon
