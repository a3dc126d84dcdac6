#include "client/media/media_http.hpp"

#include "common/json/read.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/net/curl_cancel.hpp"
#include "common/util/ascii.hpp"
#include "common/util/header_value.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/network_url.hpp"
#include "domain/net/loopback.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::media {

namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kErrorBodyLimit = 65536;
constexpr int kDownloadRequestLimit = 5;
constexpr const char* kUserAgent = "velquine/0.0.1-dev";

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TransportRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  ProxyChoice proxy;
  std::chrono::milliseconds timeout{0};
  std::uint64_t success_bound = 0;  // the bound of a 2xx answer; any other is read up to kErrorBodyLimit
  bool allow_local_targets = true;
  int into_fd = -1;  // where a 2xx body goes as it comes, instead of into memory
};

struct TransportAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::optional<std::string> location;
  std::string body;
  std::uint64_t written = 0;  // the bytes of a 2xx body written to the request's file
  bool too_large = false;
};

struct TransportFailure {
  std::string text;
  bool timeout = false;
  bool connect = false;
  bool refused_target = false;
  int os_error = 0;
  std::optional<std::string> io_kind = {};
  bool write_failed = false;  // the answer's file could not be written
};

struct Transfer {
  TransportAnswer answer;
  CURL* easy = nullptr;
  std::uint64_t success_bound = 0;
  // An error page is kept up to its bound; a success past its bound is refused.
  net::BoundedAnswer body{kErrorBodyLimit};
  bool allow_local_targets = true;
  bool refused_target = false;
  int into_fd = -1;
  bool to_file = false;  // this answer's body goes to into_fd (a 2xx answer)
  int write_errno = 0;

  // The body of an answer when into_fd is set: a 2xx body to the file, any other kept (up to
  // its bound, as ever) for its message.
  bool keep(std::string_view piece) {
    if (!to_file) {
      answer.body.append(piece);
      return true;
    }
    while (!piece.empty()) {
      const ssize_t n = ::write(into_fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      answer.written += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
      // The head is complete: the body that follows is bounded by its status.
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->body.set_bound(status >= 200 && status <= 299 ? t->success_bound : kErrorBodyLimit);
      t->to_file = t->into_fd >= 0 && status >= 200 && status <= 299;
      return len;
    }
    if (line.starts_with("HTTP/")) {
      t->to_file = false;
      t->answer.content_type.clear();
      t->answer.location.reset();
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    const std::string name = ascii_lower(trim(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    if (name == "content-type") t->answer.content_type = value;
    if (name == "location") t->answer.location = value;
    return len;
  }

  // Before the connection is made: the resolved address must be public unless local targets
  // are allowed (a proxy's own address is not checked: the target then is the proxy's concern).
  static curl_socket_t on_open_socket(void* self, curlsocktype, struct curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->allow_local_targets) {
      char text[INET6_ADDRSTRLEN] = {};
      if (address->family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
      else if (address->family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
      if (is_non_public_address(text)) {
        t->refused_target = true;
        return CURL_SOCKET_BAD;
      }
    }
    return socket(address->family, address->socktype, address->protocol);
  }
};

std::variant<TransportAnswer, TransportFailure> perform(const TransportRequest& request) {
  curl_init_once();
  CURL* easy = curl_easy_init();
  if (!easy) return TransportFailure{"failed to build HTTP client"};
  Transfer t;
  t.easy = easy;
  t.success_bound = request.success_bound;
  t.allow_local_targets = request.allow_local_targets;
  t.into_fd = request.into_fd;
  if (t.into_fd >= 0) t.body = net::BoundedAnswer(kErrorBodyLimit, [&t](std::string_view piece) { return t.keep(piece); });
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::int64_t>(request.timeout.count(), 10000)));
  t.body.attach(easy);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  net::stop_with_blocking_job(easy);  // a generation given up goes no further
  switch (request.proxy.kind) {
    case ProxyChoice::Kind::none: curl_easy_setopt(easy, CURLOPT_PROXY, ""); break;
    case ProxyChoice::Kind::fixed: curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.url.c_str()); break;
    case ProxyChoice::Kind::system: break;  // curl reads the environment's proxy settings
  }
  if (request.proxy.kind == ProxyChoice::Kind::fixed) t.allow_local_targets = true;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.body.passed())) {
    t.answer.status = static_cast<std::uint16_t>(status);
    t.answer.too_large = t.body.passed() && status >= 200 && status <= 299;
    if (t.into_fd < 0) t.answer.body = std::move(t.body.body());
    return std::move(t.answer);
  }
  TransportFailure failure;
  failure.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (t.write_errno != 0) {
    failure.text = "cannot write artifact: " + std::string(std::strerror(t.write_errno));
    failure.write_failed = true;
  }
  failure.timeout = code == CURLE_OPERATION_TIMEDOUT;
  failure.connect = status == 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                                    code == CURLE_COULDNT_RESOLVE_PROXY);
  failure.refused_target = t.refused_target;
  failure.os_error = static_cast<int>(os_errno);
  if (os_errno == EAGAIN) failure.io_kind = "WouldBlock";
  return failure;
}

MediaError classify_transport_failure(const TransportFailure& f, const std::optional<std::string>& key) {
  const std::string text = redact_key(f.text, key);
  const std::string lower = ascii_lower(text);
  const bool eagain = f.os_error == EAGAIN || f.io_kind == std::optional<std::string>("WouldBlock") ||
                      lower.find("resource temporarily unavailable") != std::string::npos ||
                      lower.find("eagain") != std::string::npos;
  const json details{{"phase", "transport"},
                     {"isTimeout", f.timeout},
                     {"isConnect", f.connect},
                     {"isEagain", eagain},
                     {"osError", f.os_error ? json(f.os_error) : json(nullptr)},
                     {"ioKind", f.io_kind ? json(*f.io_kind) : json(nullptr)},
                     {"error", text}};
  const bool pre_request = f.connect && !f.timeout;
  if (f.timeout) return media_error("TRANSPORT_TIMEOUT", "媒体请求超时: " + text, false, details);
  if (eagain) return media_error("TRANSPORT_EAGAIN", "媒体传输触发 EAGAIN: " + text, pre_request, details);
  return media_error("TRANSPORT", "媒体请求没有完成: " + text, pre_request, details);
}

// The JSON of a body: null when empty, none when it does not parse (a blank body included: it
// is no answer the service meant as empty).
std::optional<json> parse_body(const std::string& body) {
  if (body.empty()) return json(nullptr);
  json value = vq::json::parse_value_or_discarded(body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// One request with the EAGAIN retries, answered raw. A 2xx answer past `success_bound` ends its
// transfer there and fails the attempt: the upstream took the request, so it may have been
// submitted.
rt::Task<MediaResult<MediaRawAnswer>> exchange(MediaEndpoint endpoint, std::string method, std::string url, json body,
                                               MediaHttpSettings settings, Headers headers, bool bearer,
                                               std::uint64_t success_bound) {
  const auto parsed = extension::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    co_return media_error("ENDPOINT_INVALID", "供应商地址无法解析", true);
  auto proxy = proxy_choice(endpoint.base_url, endpoint.proxy);
  if (auto* e = std::get_if<MediaError>(&proxy)) co_return *e;
  TransportRequest request;
  request.method = std::move(method);
  request.url = parsed->text;
  request.headers = std::move(headers);
  if (bearer && endpoint.key) request.headers.emplace_back("Authorization", "Bearer " + *endpoint.key);
  // libcurl sends a value as given: a line break in a key would add header lines of its own.
  for (const auto& [name, value] : request.headers) {
    if (!is_sendable_header_value(value))
      co_return media_error("TRANSPORT", "媒体请求没有完成: invalid value for header " + name, true);
  }
  if (!body.is_null()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  request.proxy = std::get<ProxyChoice>(proxy);
  request.timeout = settings.total_timeout;
  request.success_bound = success_bound;
  for (std::size_t retries = 0;; ++retries) {
    auto job = [request] { return perform(request); };
    auto result = co_await rt::spawn_blocking(std::move(job));
    if (auto* answer = std::get_if<TransportAnswer>(&result)) {
      if (answer->too_large)
        co_return media_error("RESPONSE_TOO_LARGE", "媒体响应超过大小上限: " + net::answer_bound_text(success_bound),
                              false,
                              json{{"phase", "http"}, {"httpStatus", answer->status}, {"bound", success_bound}});
      co_return MediaRawAnswer{answer->status, answer->content_type, std::move(answer->body)};
    }
    MediaError error = classify_transport_failure(std::get<TransportFailure>(result), endpoint.key);
    if (error.code != "TRANSPORT_EAGAIN" || retries >= settings.eagain_delays.size()) co_return error;
    co_await rt::sleep(settings.eagain_delays[retries]);
  }
}

}  // namespace

MediaResult<ProxyChoice> proxy_choice(std::string_view base_url, const std::optional<std::string>& proxy) {
  if (net::is_loopback_url(base_url)) return ProxyChoice{ProxyChoice::Kind::none, {}};
  if (!proxy || trim(*proxy).empty()) return ProxyChoice{ProxyChoice::Kind::system, {}};
  std::string text(trim(*proxy));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto parsed = extension::parse_url(text);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (!parsed || parsed->host.empty() || std::find(kSchemes.begin(), kSchemes.end(), parsed->scheme) == kSchemes.end())
    return media_error("PROXY_INVALID", "供应商代理无法解析", true);
  return ProxyChoice{ProxyChoice::Kind::fixed, text};
}

rt::Task<MediaResult<MediaRawAnswer>> send_media_request_raw(MediaEndpoint endpoint, std::string method,
                                                             std::string url, json body, MediaHttpSettings settings,
                                                             Headers headers, bool bearer,
                                                             std::uint64_t success_bound) {
  co_return co_await exchange(std::move(endpoint), std::move(method), std::move(url), std::move(body),
                              std::move(settings), std::move(headers), bearer, success_bound);
}

rt::Task<MediaResult<MediaJsonAnswer>> send_media_request(MediaEndpoint endpoint, std::string method, std::string url,
                                                          json body, MediaHttpSettings settings, Headers headers,
                                                          bool bearer) {
  const std::optional<std::string> key = endpoint.key;
  const std::uint64_t bound = settings.max_json_answer_bytes;
  auto raw = co_await exchange(std::move(endpoint), std::move(method), std::move(url), std::move(body),
                               std::move(settings), std::move(headers), bearer, bound);
  if (auto* e = std::get_if<MediaError>(&raw)) co_return std::move(*e);
  auto& answer = std::get<MediaRawAnswer>(raw);
  const bool success = answer.status >= 200 && answer.status <= 299;
  const auto value = parse_body(answer.body);
  if (!value) {
    const json text = std::string(trim(utf8_lossy(answer.body)));
    if (!success) co_return upstream_http_failure(answer.status, text, key);
    const std::string excerpt = body_excerpt(text, key);
    co_return media_error("RESPONSE_DECODE_FAILED",
                          "上游返回 HTTP " + std::to_string(answer.status) + ": 响应不是 JSON（body=" + excerpt + "）",
                          false, json{{"phase", "http"}, {"httpStatus", answer.status}, {"body", excerpt}});
  }
  if (!success) co_return upstream_http_failure(answer.status, *value, key);
  co_return MediaJsonAnswer{answer.status, *value};
}

rt::Task<MediaResult<VideoJobState>> poll_video_job_status(MediaEndpoint endpoint, std::string url,
                                                           MediaHttpSettings settings) {
  const std::optional<std::string> key = endpoint.key;
  std::string method = "GET";
  json no_body;
  Headers headers;
  auto sent = co_await send_media_request(std::move(endpoint), std::move(method), std::move(url), std::move(no_body),
                                          std::move(settings), std::move(headers), true);
  if (auto* e = std::get_if<MediaError>(&sent)) co_return std::move(*e);
  const auto& [status, value] = std::get<MediaJsonAnswer>(sent);
  const std::string state = value.is_object() && value.contains("status") && value["status"].is_string()
                                ? value["status"].get<std::string>()
                                : std::string();
  if (state == "queued" || state == "pending" || state == "processing" || state == "in_progress")
    co_return VideoJobState{};
  if (state == "done" || state == "completed") {
    const json* url_value = value.contains(json::json_pointer("/video/url"))
                                ? &value.at(json::json_pointer("/video/url"))
                            : value.contains("url") ? &value.at("url")
                                                    : nullptr;
    if (!url_value || !url_value->is_string() || trim(url_value->get_ref<const std::string&>()).empty())
      co_return media_error("ARTIFACT_MISSING", "视频完成但没有地址", false);
    const json* mime = value.contains(json::json_pointer("/video/mime_type"))
                           ? &value.at(json::json_pointer("/video/mime_type"))
                       : value.contains("mime_type") ? &value.at("mime_type")
                                                     : nullptr;
    std::string mime_type = "video/mp4";
    if (mime && mime->is_string() && mime->get_ref<const std::string&>().starts_with("video/"))
      mime_type = mime->get<std::string>();
    co_return VideoJobState{
        VideoJobState::Kind::completed, std::string(trim(url_value->get_ref<const std::string&>())), mime_type, {}};
  }
  if (state == "failed" || state == "expired")
    co_return VideoJobState{VideoJobState::Kind::failed, {}, {}, "视频任务失败"};
  const std::string excerpt = body_excerpt(value, key);
  co_return media_error("POLL_STATE_UNKNOWN",
                        "视频返回了无法判断的状态；HTTP " + std::to_string(status) + " body=" + excerpt, false,
                        json{{"phase", "poll"}, {"httpStatus", status}, {"body", excerpt}});
}

namespace {

// The checked download, hop by hop; with `into` >= 0 the final answer's body is written there.
rt::Task<MediaResult<TransportAnswer>> download_answer(DownloadRequest request, MediaHttpSettings settings, int into) {
  std::string url = std::string(trim(request.url));
  for (int attempt = 1;; ++attempt) {
    if (auto refused = check_artifact_url(url)) co_return *refused;
    const auto parsed = extension::parse_url(url);
    std::string host = parsed->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // A literal address is checked before anything is sent; names are checked once resolved.
    if (!request.allow_local_targets && (is_non_public_address(host) || net::is_loopback_url(url)))
      co_return media_error("DOWNLOAD_TARGET_REFUSED", "产物地址指向本机或内网", false);
    TransportRequest t;
    t.method = "GET";
    t.url = parsed->text;
    t.proxy = request.proxy;
    t.timeout = settings.total_timeout;
    t.success_bound = settings.max_artifact_bytes;
    t.allow_local_targets = request.allow_local_targets;
    t.into_fd = into;
    auto job = [t] {
      // Each hop starts the file afresh: a redirect's own body is never part of the artifact.
      if (t.into_fd >= 0 && (::ftruncate(t.into_fd, 0) != 0 || ::lseek(t.into_fd, 0, SEEK_SET) != 0)) {
        TransportFailure failure{"cannot write artifact: " + std::string(std::strerror(errno))};
        failure.write_failed = true;
        return std::variant<TransportAnswer, TransportFailure>(std::move(failure));
      }
      return perform(t);
    };
    auto result = co_await rt::spawn_blocking(std::move(job));
    if (auto* f = std::get_if<TransportFailure>(&result)) {
      if (f->refused_target) co_return media_error("DOWNLOAD_TARGET_REFUSED", "产物地址指向本机或内网", false);
      if (f->write_failed) co_return media_error("DOWNLOAD_WRITE_FAILED", f->text, false);
      co_return classify_transport_failure(*f, request.key);
    }
    auto& answer = std::get<TransportAnswer>(result);
    if (answer.status >= 300 && answer.status <= 399) {
      const bool usable = answer.location && !answer.location->empty() && is_valid_utf8(*answer.location) &&
                          std::none_of(answer.location->begin(), answer.location->end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
      if (!usable) co_return media_error("DOWNLOAD_REDIRECT_INVALID", "产物重定向没有地址", false);
      if (attempt >= kDownloadRequestLimit)
        co_return media_error("DOWNLOAD_REDIRECT_INVALID", "产物重定向次数过多", false);
      auto next = extension::resolve_url(url, *answer.location);
      if (!next) co_return media_error("DOWNLOAD_REDIRECT_INVALID", "产物重定向地址无法解析", false);
      url = std::move(*next);
      continue;
    }
    if (answer.status < 200 || answer.status > 299)
      co_return media_error("DOWNLOAD_REJECTED", "产物下载被拒绝: HTTP " + std::to_string(answer.status), false);
    if (answer.too_large)
      co_return media_error("DOWNLOAD_TOO_LARGE",
                            "产物超过大小上限 " + std::to_string(settings.max_artifact_bytes) + " 字节", false);
    // The declared Content-Type is not trusted either way: the completion judges the bytes.
    if (into >= 0 ? answer.written == 0 : answer.body.empty())
      co_return media_error("DOWNLOAD_EMPTY", "产物下载结果为空", false);
    co_return std::move(answer);
  }
}

}  // namespace

rt::Task<MediaResult<std::string>> download_artifact(DownloadRequest request, MediaHttpSettings settings) {
  auto answer = co_await download_answer(std::move(request), std::move(settings), -1);
  if (auto* e = std::get_if<MediaError>(&answer)) co_return std::move(*e);
  co_return std::move(std::get<TransportAnswer>(answer).body);
}

rt::Task<MediaResult<std::uint64_t>> download_artifact_into(DownloadRequest request, MediaHttpSettings settings,
                                                             int into) {
  auto answer = co_await download_answer(std::move(request), std::move(settings), into);
  if (auto* e = std::get_if<MediaError>(&answer)) co_return std::move(*e);
  co_return std::get<TransportAnswer>(answer).written;
}

bool is_non_public_address(std::string_view text) {
  in_addr v4{};
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC6120000, 15) || in(0xE0000000, 4) ||
           in(0xF0000000, 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    char inner[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 12, inner, sizeof inner);
    return is_non_public_address(inner);
  }
  static constexpr unsigned char kZero[15] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  return (b[0] & 0xfe) == 0xfc ||                                                 // unique local fc00::/7
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||                               // link-local fe80::/10
         b[0] == 0xff;                                                            // multicast
}

}  // namespace vq::media
