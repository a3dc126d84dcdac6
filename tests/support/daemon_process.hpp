#pragma once
// Starts the real daemon binary (vq::test::daemon_binary()) as a child process with captured standard
// output and error, for black-box tests. The child gets a clean environment: the daemon's own
// variables (VELQUINE_*, HOST, PORT, ...) are removed unless a test sets them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/build_paths.hpp"

namespace vq::test {

class DaemonProcess {
 public:
  struct Options {
    std::vector<std::string> args;                                      // after the program path
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: unset
    std::filesystem::path cwd;                                          // empty: inherit
    void (*before_exec)() = nullptr;  // runs in the child just before exec; async-signal-safe calls only
    std::filesystem::path program{};  // empty: the built daemon (vq::test::daemon_binary())
  };

  explicit DaemonProcess(Options options);
  ~DaemonProcess();  // kills the process if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Reads standard output until a whole line starting with `prefix` arrives and returns it
  // (without the line break); nullopt when output ends or `limit` passes first.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  void send_signal(int sig);
  // Waits for the exit and returns the exit status (128 + signal when killed by one); kills the
  // process and returns -1 when `limit` passes.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::vector<std::string> out_lines() const;
  pid_t pid() const { return pid_; }

 private:
  // Reads what is available on both pipes, waiting at most `wait`.
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t scanned_ = 0;
  std::optional<int> status_;
};

// Waits for the readiness line ("VELQUINE_DAEMON_READY http://host:port") and returns its
// port; 0 when the line does not come.
std::uint16_t wait_ready_port(DaemonProcess& daemon);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

struct HttpReply {
  int status = 0;
  std::string body;
};
// Blocking GET with "Connection: close"; status 0 when the request fails.
HttpReply http_get(const std::string& host, std::uint16_t port, const std::string& target);

}  // namespace vq::test
