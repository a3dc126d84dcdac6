#pragma once
// What the HTTP server does with clients that misbehave: malformed requests get a status
// before the connection closes, open connections are capped below the open-file limit, and
// accept failures are logged at a bounded rate. Plain logic, shared by http_server.cpp and
// its tests; Beast and Asio stay out of this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

// How many connections may be open at once: half the soft open-file limit (the other half is
// for the stores, logs and child processes), between 16 and 1024.
std::size_t default_connection_cap() noexcept;

// The complete answer (status line, headers, body; "connection: close") sent before closing a
// connection that cannot be served: a malformed request (400, 414, 431, 505) or one past the
// connection cap (503).
std::string closing_answer(unsigned status, std::string_view message);

// Whether a request head is well formed in the ways the parser does not check: HTTP/1.0 or
// 1.1 (else 505), exactly one Host on 1.1 and at most one on 1.0 (else 400). nullopt when it
// is fine, else the status.
std::optional<unsigned> head_refusal(unsigned version, std::size_t host_fields) noexcept;

// Logs at most one line per window; the next line says how many were left out.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::milliseconds window) : window_(window) {}
  // True when a line may be written now; `suppressed` is then the number left out since the
  // last one.
  bool allow(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed);

 private:
  std::mutex mu_;
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace vq::http
