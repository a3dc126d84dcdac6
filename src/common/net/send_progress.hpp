#pragma once
// Whether a TCP peer still takes what was sent to it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vq::net {

// Watches one connection's sent-but-untaken bytes. A peer that reads nothing while all it was
// sent still fits in the kernel's buffers never makes a write wait, so a write time-out alone
// never sees it; the kernel's own counts do.
class SendStallWatch {
 public:
  // True once the kernel has held bytes for the peer of `fd` and the peer has acknowledged none
  // of them for longer than `stall`. False while nothing is held, or the counts are unknown.
  bool stalled(int fd, std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall);
  // True when the last stalled() saw the peer acknowledge more than the look before it.
  bool advanced() const noexcept { return advanced_; }

 private:
  std::optional<std::uint64_t> acked_;
  bool advanced_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// Bytes the kernel still holds for the peer of `fd` (written, not yet acknowledged); 0 when
// unknown.
std::uint32_t unsent_bytes(int fd);

}  // namespace vq::net
