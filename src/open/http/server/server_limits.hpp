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
#include <vector>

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

// A refusal of a request's framing: the status and the text of its closing answer.
struct FramingRefusal {
  unsigned status;
  std::string_view message;
};

// Whether the request's Transfer-Encoding (`codings`: every field value as sent, in order) can
// be honoured. Only "chunked" alone is understood; anything else is refused before the body is
// read, since a body read as if it were plain would be taken for what it is not:
//  - any Transfer-Encoding on HTTP/1.0, an empty list, chunked applied twice or not last, or
//    Transfer-Encoding beside Content-Length (the length is ambiguous): 400;
//  - a coding other than chunked: 501.
// nullopt when there is no Transfer-Encoding or it is "chunked" alone.
std::optional<FramingRefusal> transfer_coding_refusal(unsigned version, const std::vector<std::string_view>& codings,
                                                      bool has_content_length);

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
