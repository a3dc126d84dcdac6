#pragma once
// Whether a TCP peer still takes what was sent to it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vq::net {

// Watches one connection's sent-but-untaken bytes. A peer that reads nothing while all it was
// sent still fits in the kernel's buffers never makes a write wait, so a write time-out alone
// never sees it; the kernel's own counts do.
//
// A peer's acknowledgements alone show a slow reader late: once its receive buffer is full, its
// kernel opens the window again only when a whole segment (64 KiB on loopback) or more is free,
// so a client reading 8 KiB a second acknowledges something every eight seconds or so. On
// loopback the peer's socket is the kernel's too, so what its application read is looked up
// there while the kernel holds bytes for it.
// A connection's peer on loopback, as the kernel's table of sockets finds the peer's own socket
// (addresses and ports in network order).
struct LoopbackPeer {
  std::uint8_t family = 0;
  std::uint32_t peer_address[4]{};
  std::uint32_t local_address[4]{};
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
};

class SendStallWatch {
 public:
  // True once the kernel has held bytes for the peer of `fd` and the peer has taken none of
  // them for longer than `stall`. False while nothing is held, or the counts are unknown.
  bool stalled(int fd, std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall);
  // True when the last stalled() saw the peer acknowledge, or (on loopback) read, more than the
  // look before it.
  bool advanced() const noexcept { return advanced_; }

 private:
  std::optional<std::uint64_t> acked_;
  // The peer, looked up once: none when it is not on loopback.
  std::optional<std::optional<LoopbackPeer>> peer_;
  // What the loopback peer's application read, as of the last look that found its socket.
  std::optional<std::uint64_t> peer_read_;
  bool advanced_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// Bytes the kernel still holds for the peer of `fd` (written, not yet acknowledged); 0 when
// unknown.
std::uint32_t unsent_bytes(int fd);

// The peer of TCP connection `fd` when it is on loopback; none otherwise.
std::optional<LoopbackPeer> loopback_peer(int fd);
// The bytes waiting unread in the peer's own socket; none when it cannot be looked up (it is
// gone, or in another network namespace).
std::optional<std::uint32_t> peer_unread(const LoopbackPeer& peer);

}  // namespace vq::net
