#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection, on loopback.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq::test {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool has_header(std::string_view name) const;
  // The first value of the header, "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // a "host" given here replaces the default
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
};

// Sends `call` to 127.0.0.1:`port` and reads the answer (no body is expected for HEAD).
// Throws on a connection failure.
HttpReply http_call(std::uint16_t port, const HttpCall& call);

}  // namespace vq::test

#include <filesystem>
#include <memory>

namespace vq::test {

// The daemon binary started on a free loopback port with a scratch data directory; stopped
// with SIGTERM when destroyed. Its standard output and error go to a file in the scratch dir.
class DaemonProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env{"VELQUINE_AUTH_TOKEN", "VELQUINE_DAEMON_TOKEN"};
    std::vector<std::string> args;                          // after --host/--port/--data-dir
  };
  explicit DaemonProcess(Options options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  // Standard output and error so far.
  std::string output() const;
  // The text of every file in the data directory's `logs` folder.
  std::string logs() const;

 private:
  std::filesystem::path root_, data_dir_, output_file_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vq::test
