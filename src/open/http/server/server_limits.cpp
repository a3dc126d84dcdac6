#include "open/http/server/server_limits.hpp"

#include "common/util/ascii.hpp"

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
    case 501: reason = "Not Implemented"; break;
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

namespace {

// Optional white space around list elements: spaces and tabs only.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<FramingRefusal> transfer_coding_refusal(unsigned version, const std::vector<std::string_view>& codings,
                                                      bool has_content_length) {
  if (codings.empty()) return std::nullopt;
  if (version < 11) return FramingRefusal{400, "Transfer-Encoding is not allowed on HTTP/1.0"};
  if (has_content_length) return FramingRefusal{400, "Transfer-Encoding and Content-Length together"};
  // The codings in order across all the fields; empty list elements are allowed and skipped.
  std::vector<std::string_view> list;
  for (std::string_view field : codings) {
    for (;;) {
      const auto comma = field.find(',');
      const std::string_view item = trimmed(field.substr(0, comma));
      if (!item.empty()) list.push_back(item);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (list.empty()) return FramingRefusal{400, "empty Transfer-Encoding"};
  std::size_t chunked = 0;
  bool unknown = false;
  for (std::string_view coding : list) {
    if (ascii_iequals(coding, "chunked"))
      ++chunked;
    else
      unknown = true;
  }
  if (chunked > 1 || !ascii_iequals(list.back(), "chunked"))
    return FramingRefusal{400, "chunked must be the last transfer coding, applied once"};
  if (unknown) return FramingRefusal{501, "only the chunked transfer coding is implemented"};
  return std::nullopt;
}

ChunkFraming chunk_framing(std::string_view unparsed, std::size_t trailer_limit) {
  // The end of the previous chunk's data may still be there.
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  const auto eol = unparsed.find("\r\n");
  if (eol == std::string_view::npos) {
    if (unparsed.size() > kChunkLineLimit) return {FramingRefusal{400, "chunk size line too long"}, 0};
    return {std::nullopt, kChunkLineLimit + 2 - unparsed.size()};  // the line and its end
  }
  // A whole line left unparsed is the last chunk's: the trailer section follows it.
  const std::size_t trailer = unparsed.size() - eol - 2;
  if (trailer >= trailer_limit) return {FramingRefusal{431, "trailer section too large"}, 0};
  return {std::nullopt, trailer_limit - trailer};
}

std::chrono::milliseconds BodyPace::next_wait() const noexcept {
  using std::chrono::milliseconds;
  milliseconds limit = total_;
  if (min_rate_ > 0) {
    const std::uint64_t earned_ms = received_ / min_rate_ * 1000 + received_ % min_rate_ * 1000 / min_rate_;
    const auto cap = static_cast<std::uint64_t>(total_.count());
    limit = std::min(limit, stall_ + milliseconds(static_cast<milliseconds::rep>(std::min(earned_ms, cap))));
  }
  if (waited_ >= limit) return milliseconds(0);
  return std::min(stall_, limit - waited_);
}

std::optional<BodyAllowance::Ticket> BodyAllowance::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load();
  do {
    if (bytes > capacity_ - std::min(held, capacity_)) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return Ticket(this, bytes);
}

BodyAllowance& tokenless_body_allowance() noexcept {
  static BodyAllowance allowance(kTokenlessBodiesCapacity);
  return allowance;
}

std::uint64_t CapRefusals::note(std::chrono::steady_clock::time_point now, bool refused) {
  if (refused) ++pending_;
  if (pending_ == 0 || (last_ && now - *last_ < window_)) return 0;
  last_ = now;
  return std::exchange(pending_, 0);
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
