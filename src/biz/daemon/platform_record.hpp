#pragma once
// What the daemon reports about itself: its version, the system it runs on and when it started.
#include <cstdint>
#include <string>

namespace vq::daemon {

struct DaemonPlatformRecord {
  std::string version;
  std::string platform;
  std::string architecture;
  std::int64_t started_at_unix_ms = 0;
};

// The version "1.0.0" (not the build's), the operating system's name ("Linux") and the
// machine's architecture ("X64", "Arm64", else the kernel's machine name).
DaemonPlatformRecord daemon_platform_record(std::int64_t started_at_unix_ms);

}  // namespace vq::daemon
