#pragma once
// The layers every request passes: CORS (outermost), request tracing, the host and origin
// guard, the hot-spot detector; and the replies of the REST time-out layer. Each piece is a
// plain function so that it can be checked without a server; the router chains them.
#include "open/http/server/router_message.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq::http {

inline constexpr std::string_view kHttpLogTarget = "velquined_open::http_adapter";

// ---- CORS: any origin, method and header; never credentials, max age or private network.
inline constexpr std::string_view kCorsExposeHeaders = "connect-protocol-version,connect-content-encoding,content-type";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

bool is_preflight(const Request& req) noexcept;
// 200, empty body, allow-origin/methods/headers "*" and `vary`.
Response cors_preflight_response();
// Adds allow-origin "*", `vary` and the exposed headers to a non-preflight answer.
void add_cors_headers(Response& res);

// ---- Host and origin guard (DNS rebinding and cross-site pages).
// True for "localhost" (and "*.localhost"), 127.0.0.0/8 and ::1, with or without a port;
// IPv6 addresses in brackets.
bool is_loopback_host(std::string_view host_and_port) noexcept;
// The refusal (403) of a request that a browser page of another site could have sent:
// - when `loopback_bound`, a `Host` that is not a loopback name or address;
// - a request from another site: an `Origin` that is not trusted (origin_policy.hpp: loopback
//   http(s) or a configured extra origin; "null", file: and extension pages are not), or
//   `Sec-Fetch-Site: cross-site`; unless it presents the expected token in a header or
//   `?token=` on a GET or HEAD (never a cookie, never when no token is configured). A CORS
//   preflight from such a page is refused the same way. `expected_token` is asked only when an
// origin needs it, so the process-wide token is still loaded at its first real use.
// `extra`: the configured extra origins (nullptr: the process-wide list).
std::optional<Response> guard_request_origin(const Request& req, bool loopback_bound,
                                             const std::function<const std::optional<std::string>&()>& expected_token,
                                             const std::vector<std::string>* extra = nullptr);

// ---- Hot-spot detector.
// Route key of a path: ids (digits, UUIDs, prefixed ids, long hex-like runs) become ":id".
std::string normalize_route_path(std::string_view path);

class HotspotTracker {
 public:
  static constexpr std::uint64_t kWindowMs = 10'000;
  static constexpr std::uint64_t kThreshold = 200;
  static constexpr std::size_t kMaxKeys = 512;
  static constexpr std::uint64_t kSlowMs = 500;

  // One (method, route) of the current window.
  struct Entry {
    std::string method;
    std::string route;
    std::uint64_t count = 0;
    std::uint64_t slow_count = 0;
  };

  // Counts one request of `method` on the normalised `route` at `now_ms` (`slow`: it took 500 ms
  // or more); returns the window's count when a warning is due (the count passed 200 and no
  // warning for the key in 10 s).
  std::optional<std::uint64_t> record(std::string_view method, std::string_view route, std::uint64_t now_ms,
                                      bool slow = false);
  // Counts and logs "http request hotspot detected" at WARN when due.
  void record_and_log(std::string_view method, std::string_view route, std::uint64_t now_ms, bool slow = false);
  // Rolls the window at `now_ms` when it ran out, then lists the entries counted in it.
  std::vector<Entry> window(std::uint64_t now_ms);

  // The process-wide tracker.
  static HotspotTracker& global();

 private:
  struct Counts {
    std::uint64_t count = 0;
    std::uint64_t slow = 0;
  };
  // With `mu_` held.
  void roll_window(std::uint64_t now_ms);

  std::mutex mu_;
  std::uint64_t window_start_ = 0;
  std::unordered_map<std::string, Counts> counts_;  // key: method, a blank, route
  std::unordered_map<std::string, std::uint64_t> warned_;
};

// ---- Request tracing.
struct RequestSpan {
  std::string request_id;  // `x-request-id` when visible text, else "-"
  std::string method;
  std::string uri;  // the target with every query value redacted
};
RequestSpan make_request_span(const Request& req);
// The target with every query value replaced: queries carry tokens under many names and chat
// text (`content=`), neither of which belongs in a log.
std::string redact_token_query(std::string_view target);
void log_request_started(const RequestSpan& span);
// INFO "finished processing request"; WARN "perf_degrade: slow daemon request" from 1000 ms;
// ERROR "response failed" for a 5xx status.
void log_response(const RequestSpan& span, unsigned status, std::uint64_t latency_ms);

// ---- Replies of the REST time-out layer.
// 408 {"error":"request_timeout","message":"request timed out after 30s","success":false}
Response request_timeout_response();
// 503 {"error":"service_unavailable","message":"service error: <what>","success":false}
Response service_error_response(std::string_view what);

// Unix time in milliseconds (0 before 1970).
std::uint64_t unix_now_ms() noexcept;

}  // namespace vq::http
