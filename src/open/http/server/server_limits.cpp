#include "open/http/server/server_limits.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace vq::http {

std::size_t default_connection_cap() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 2, 16, 1024);
}

std::string closing_answer(unsigned status, std::string_view message) {
  std::string_view reason = "Bad Request";
  switch (status) {
    case 408: reason = "Request Timeout"; break;
    case 414: reason = "URI Too Long"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 503: reason = "Service Unavailable"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    default: break;
  }
  std::string body(message);
  body += '\n';
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "content-type: text/plain; charset=utf-8\r\nconnection: close\r\ncontent-length: ";
  out += std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

std::optional<unsigned> head_refusal(unsigned version, std::size_t host_fields) noexcept {
  if (version != 10 && version != 11) return 505;
  if (host_fields > 1 || (version == 11 && host_fields == 0)) return 400;
  return std::nullopt;
}

bool RateLimitedLog::allow(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < window_) {
    ++suppressed_;
    return false;
  }
  last_ = now;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

}  // namespace vq::http
