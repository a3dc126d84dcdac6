#pragma once
// What the daemon reports about itself: its version, the platform it was built for and when
// it started.
#include <cstdint>
#include <string>

namespace vq::daemon {

struct DaemonPlatformRecord {
  std::string version;
  std::string platform;
  std::string architecture;
  std::int64_t started_at_unix_ms = 0;
};

inline DaemonPlatformRecord daemon_platform_record(std::int64_t started_at_unix_ms) {
  return {"1.0.0", "macOS", "Arm64", started_at_unix_ms};
}

}  // namespace vq::daemon
