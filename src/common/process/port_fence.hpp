#pragma once
// Sandboxed commands keep the network, but not the daemon's own listeners: a command that
// could reach the daemon's API would approve its own next commands. Every process started
// through `run_fenced` is refused TCP connections to the ports the daemon listens on
// (Landlock TCP rules, on every address), and cannot open the sockets that would pass by that
// refusal: MPTCP and SMC sockets, which fall back to plain TCP, and io_uring, which opens
// sockets beside the system calls (a seccomp filter).
//
// The confinement is built once per set of ports, on a thread of its own that lives as long
// as the process (group leaders started there die with the thread that started them); what it
// starts inherits it. Landlock port rules only allow, so the set costs 65,535 rules: tens of
// milliseconds once, nothing per command.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vq::process {

// Keeps `port` fenced for as long as it lives: each of the daemon's listeners holds one.
class FencedPort {
 public:
  explicit FencedPort(std::uint16_t port);
  FencedPort(FencedPort&& other) noexcept;
  FencedPort& operator=(FencedPort&& other) noexcept;
  FencedPort(const FencedPort&) = delete;
  FencedPort& operator=(const FencedPort&) = delete;
  ~FencedPort();

 private:
  std::uint16_t port_ = 0;  // 0: nothing held
};

// The ports fenced now, ascending, each once.
std::vector<std::uint16_t> fenced_ports();

// None when this kernel can fence ports (Landlock with TCP rules), else the reason, as
// "Shell sandbox unavailable: ...".
std::optional<std::string> port_fence_unavailable_reason();

// Whether this kernel can fence ports. Where it cannot, the sandbox gives each command a
// network namespace of its own instead (no network at all, so no way to the daemon either).
bool port_fence_supported();

// Runs `start` on the fence thread of the ports fenced now and waits for it; where the kernel
// cannot fence ports, runs it here (what it starts is cut off from the network by the sandbox).
// Answers the reason, as "Shell sandbox unavailable: ...", without running `start` when the
// fence thread cannot be confined; an exception of `start` is thrown here. `start` must not
// call this.
std::optional<std::string> run_fenced(const std::function<void()>& start);

}  // namespace vq::process
