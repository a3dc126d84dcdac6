#include "open/http/server/middleware.hpp"

#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/origin_policy.hpp"
#include "open/http/server/router_replies.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace vq::http {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_loopback_address(std::string_view text) noexcept {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(text), ec);
  return !ec && addr.is_loopback();
}

// Host part of "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<std::string_view> host_of(std::string_view authority) noexcept {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return authority.substr(0, close + 1);
  }
  // Some clients write an IPv6 host without brackets (and then without a port).
  if (std::count(authority.begin(), authority.end(), ':') > 1) return authority;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    return authority.substr(0, colon);
  }
  return authority;
}

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Response forbidden(std::string_view why) { return error_json_response(std::string("[FORBIDDEN] ") + std::string(why)); }

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

constexpr std::array<std::string_view, 25> kIdPrefixes{
    "team_", "goal_", "ses_", "agt_", "item_", "turn_", "run_", "task_", "msg_", "cmt_", "apr_", "att_", "spc_",
    "ext_",  "prj_",  "proj_", "team-", "goal-", "ses-", "agt-", "item-", "turn-", "run-", "task-", "msg-"};

bool is_id_segment(std::string_view seg) noexcept {
  if (std::all_of(seg.begin(), seg.end(), is_digit)) return true;
  if (seg.size() == 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < 36 && uuid; ++i)
      uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? seg[i] == '-' : is_hex(seg[i]);
    if (uuid) return true;
  }
  for (auto p : kIdPrefixes)
    if (seg.starts_with(p)) return true;
  return seg.size() >= 16 && std::all_of(seg.begin(), seg.end(), [](char c) { return is_hex(c) || c == '_' || c == '-'; }) &&
         std::any_of(seg.begin(), seg.end(), is_digit);
}

}  // namespace

// ---- CORS

bool is_preflight(const Request& req) noexcept { return req.method == "OPTIONS"; }

Response cors_preflight_response() {
  Response res;
  res.status = 200;
  res.headers.add("access-control-allow-origin", "*");
  res.headers.add("vary", std::string(kCorsVary));
  res.headers.add("access-control-allow-methods", "*");
  res.headers.add("access-control-allow-headers", "*");
  return res;
}

void add_cors_headers(Response& res) {
  res.headers.set("access-control-allow-origin", "*");
  res.headers.add("vary", std::string(kCorsVary));
  res.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
}

// ---- Guard

bool is_loopback_host(std::string_view authority) noexcept {
  const auto host = host_of(authority);
  if (!host || host->empty()) return false;
  if (host->find('%') != std::string_view::npos) return false;  // no zone ids
  if (host->starts_with('[')) return is_loopback_address(host->substr(1, host->size() - 2));
  if (host->find(':') != std::string_view::npos) return is_loopback_address(*host);
  std::string_view name = *host;
  if (name.ends_with('.')) name.remove_suffix(1);  // fully qualified form
  if (ascii_iequals(name, "localhost")) return true;
  if (name.size() > 10 && ascii_iequals(name.substr(name.size() - 10), ".localhost")) return true;
  return name.find_first_not_of("0123456789.") == std::string_view::npos && is_loopback_address(name);
}

std::optional<Response> guard_request_origin(const Request& req, bool loopback_bound,
                                             const std::function<const std::optional<std::string>&()>& expected_token,
                                             const std::vector<std::string>* extra) {
  if (loopback_bound) {
    if (auto host = req.header("host")) {
      if (!is_visible_text(*host) || !is_loopback_host(trim(*host))) return forbidden("request host is not a loopback name");
    }
  }
  // A page of another site: an untrusted `Origin`, or the browser saying so itself (a plain
  // <img> or form GET carries no Origin but does carry Sec-Fetch-Site).
  bool cross_site = false;
  if (auto origin = req.header("origin")) cross_site = !is_trusted_origin(*origin, extra ? *extra : allowed_extra_origins());
  if (auto site = req.header("sec-fetch-site"); site && ascii_iequals(trim(*site), "cross-site")) cross_site = true;
  if (cross_site) {
    const auto& token = expected_token();
    if (!token || !presents_explicit_token(*token, req.headers, token_query(req))) return forbidden("cross-site request refused");
  }
  return std::nullopt;
}

// ---- Hot spots

std::string normalize_route_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!seg.empty()) {
      out += '/';
      if (is_id_segment(seg))
        out += ":id";
      else
        out += seg;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

void HotspotTracker::roll_window(std::uint64_t now_ms) {
  if (sat_sub(now_ms, window_start_) < kWindowMs) return;
  counts_.clear();
  window_start_ = now_ms;
  if (warned_.size() > kMaxKeys) {
    const auto horizon = sat_sub(now_ms, 2 * kWindowMs);
    std::erase_if(warned_, [&](const auto& e) { return e.second < horizon; });
  }
}

std::optional<std::uint64_t> HotspotTracker::record(std::string_view method, std::string_view route,
                                                    std::uint64_t now_ms, bool slow) {
  std::string key;
  key.reserve(method.size() + route.size() + 1);
  key.append(method).append(" ").append(route);
  std::lock_guard lock(mu_);
  roll_window(now_ms);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= kMaxKeys) return std::nullopt;
    it = counts_.emplace(key, Counts{}).first;
  }
  if (it->second.count != UINT64_MAX) ++it->second.count;
  if (slow && it->second.slow != UINT64_MAX) ++it->second.slow;
  const auto count = it->second.count;
  if (count <= kThreshold) return std::nullopt;
  if (auto w = warned_.find(key); w != warned_.end() && sat_sub(now_ms, w->second) < kWindowMs) return std::nullopt;
  warned_[key] = now_ms;
  return count;
}

void HotspotTracker::record_and_log(std::string_view method, std::string_view route, std::uint64_t now_ms,
                                    bool slow) {
  if (auto count = record(method, route, now_ms, slow)) {
    log::warn(kHttpLogTarget, "http request hotspot detected",
              {{"perf_hotspot", true}, {"method", method}, {"route", route}, {"count_10s", *count}});
  }
}

std::vector<HotspotTracker::Entry> HotspotTracker::window(std::uint64_t now_ms) {
  std::vector<Entry> out;
  std::lock_guard lock(mu_);
  roll_window(now_ms);
  for (const auto& [key, counts] : counts_) {
    if (counts.count == 0) continue;
    const auto blank = key.find(' ');
    out.push_back({key.substr(0, blank), key.substr(blank + 1), counts.count, counts.slow});
  }
  return out;
}

HotspotTracker& HotspotTracker::global() {
  static HotspotTracker tracker;
  return tracker;
}

// ---- Tracing

std::string redact_token_query(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  for (;;) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out.append(pair.substr(0, eq + 1)).append("[redacted]");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

RequestSpan make_request_span(const Request& req) {
  RequestSpan span;
  auto id = req.header("x-request-id");
  span.request_id = (id && is_visible_text(*id)) ? std::string(*id) : std::string("-");
  span.method = req.method;
  span.uri = redact_token_query(req.target);
  return span;
}

void log_request_started(const RequestSpan& span) {
  log::debug(kHttpLogTarget, "started processing request",
             {{"request_id", span.request_id}, {"method", span.method}, {"uri", span.uri}});
}

void log_response(const RequestSpan& span, unsigned status, std::uint64_t latency_ms) {
  if (log::enabled(log::Level::info, kHttpLogTarget)) {
    const std::string latency = std::to_string(latency_ms) + " ms";
    log::info(kHttpLogTarget, "finished processing request",
              {{"request_id", span.request_id},
               {"method", span.method},
               {"uri", span.uri},
               {"latency", latency},
               {"status", status}});
  }
  if (latency_ms >= 1000) {
    log::warn(kHttpLogTarget, "perf_degrade: slow daemon request",
              {{"request_id", span.request_id},
               {"method", span.method},
               {"uri", span.uri},
               {"perf_degrade", true},
               {"latency_ms", latency_ms}});
  }
  if (status >= 500 && log::enabled(log::Level::error, kHttpLogTarget)) {
    const std::string classification = "Status code: " + std::to_string(status);
    const std::string latency = std::to_string(latency_ms) + " ms";
    log::error(kHttpLogTarget, "response failed",
               {{"request_id", span.request_id},
                {"method", span.method},
                {"uri", span.uri},
                {"classification", classification},
                {"latency", latency}});
  }
}

// ---- Time-out replies

Response request_timeout_response() {
  return json_text_response(408, rest_error_body("request_timeout", "request timed out after 30s"));
}

Response service_error_response(std::string_view what) {
  return json_text_response(503, rest_error_body("service_unavailable", std::string("service error: ") + std::string(what)));
}

std::uint64_t unix_now_ms() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace vq::http
