#pragma once
// The HTTP side of the built-in media client: one exchange with a media upstream (JSON in,
// JSON or raw bytes out, a bounded retry on EAGAIN, error answers read only up to 64 KiB, other
// answers up to the bound of their kind),
// the status poll of an asynchronous video job, and the download of a generated artifact.
//
// Downloads follow redirects themselves (at most 5 requests), checking every hop again: only
// http and https, never the refused endpoints, never a loopback, private, link-local or other
// non-public address unless the provider itself is local; the body is capped in size and its
// declared content type must be a media type. Every text is redacted of the credential.
#include "client/media/media_client.hpp"
#include "common/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::media {

// How requests reach the network: the user agent "velquine/0.0.1-dev", the overall time limit,
// and a connect time-out of that limit capped at 10 s.
struct MediaHttpSettings {
  std::chrono::milliseconds total_timeout{std::chrono::minutes(2)};
  // Retry delays on EAGAIN (150, 450, 1350 ms); tests shorten them.
  std::vector<std::chrono::milliseconds> eagain_delays{std::chrono::milliseconds(150), std::chrono::milliseconds(450),
                                                       std::chrono::milliseconds(1350)};
  // The largest artifact one download (or one raw audio answer) may bring.
  std::uint64_t max_artifact_bytes = 512ull * 1024 * 1024;
  // The largest JSON answer of a submission or poll (images inline as base64 included): far
  // below the artifact bound, since the whole text is parsed in memory.
  std::uint64_t max_json_answer_bytes = 32ull * 1024 * 1024;
};

// What a proxy setting means for one request.
struct ProxyChoice {
  enum class Kind { none, system, fixed } kind = Kind::system;
  std::string url;  // for fixed: "http://host:port" or a socks URL as given
};
// None for a loopback base URL; the given proxy (a scheme-less text gets "http://"); else the
// system's. An unusable proxy text: "PROXY_INVALID" / "供应商代理无法解析".
MediaResult<ProxyChoice> proxy_choice(std::string_view base_url, const std::optional<std::string>& proxy);

struct MediaJsonAnswer {
  std::uint16_t status = 0;
  nlohmann::json value;  // null for an empty body
};

struct MediaRawAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;  // for 2xx whole within its bound, at most 65,536 bytes otherwise
};

// (Every argument of these coroutines is passed as a named object: GCC 12 mishandles
// temporaries built inside a co_await expression.)
// One request to the endpoint (POST with a JSON body, or GET when `body` is null), answered
// as JSON; see the header comment for retries. Failures: ENDPOINT_INVALID, PROXY_INVALID,
// TRANSPORT*, HTTP_<status>, RESPONSE_DECODE_FAILED.
rt::Task<MediaResult<MediaJsonAnswer>> send_media_request(MediaEndpoint endpoint, std::string method, std::string url,
                                                          nlohmann::json body, MediaHttpSettings settings,
                                                          std::vector<std::pair<std::string, std::string>> headers,
                                                          bool bearer);
// The same exchange answered with the raw body (speech, Gemini), a 2xx body read up to
// `success_bound`. Past a bound (a JSON answer's, or this one) the attempt fails with
// "RESPONSE_TOO_LARGE", not definitely-not-submitted.
rt::Task<MediaResult<MediaRawAnswer>> send_media_request_raw(MediaEndpoint endpoint, std::string method,
                                                             std::string url, nlohmann::json body,
                                                             MediaHttpSettings settings,
                                                             std::vector<std::pair<std::string, std::string>> headers,
                                                             bool bearer, std::uint64_t success_bound);

struct VideoJobState {
  enum class Kind { running, completed, failed } kind = Kind::running;
  std::string url;        // completed
  std::string mime_type;  // completed
  std::string message;    // failed
};
// GET <status url>; "queued", "pending", "processing", "in_progress" run; "done", "completed"
// give the video (/video/url, else url); "failed", "expired" fail; anything else
// "POLL_STATE_UNKNOWN".
rt::Task<MediaResult<VideoJobState>> poll_video_job_status(MediaEndpoint endpoint, std::string url,
                                                           MediaHttpSettings settings);

struct DownloadRequest {
  std::string url;
  ProxyChoice proxy;
  bool allow_local_targets = false;  // the provider itself is local
  std::optional<std::string> key;    // only for redaction
};
// The artifact's bytes. Failures: ARTIFACT_URL_INVALID, ARTIFACT_URL_REJECTED,
// ENDPOINT_REJECTED, DOWNLOAD_TARGET_REFUSED, DOWNLOAD_REDIRECT_INVALID, DOWNLOAD_REJECTED,
// DOWNLOAD_EMPTY, DOWNLOAD_TOO_LARGE, TRANSPORT*. The Content-Type is not checked: the caller
// judges the bytes.
rt::Task<MediaResult<std::string>> download_artifact(DownloadRequest request, MediaHttpSettings settings);
// The same download written to `into` (a file open for writing, emptied before each hop) as it
// arrives, never held in memory: the bytes written. A write that fails ends the transfer as
// DOWNLOAD_WRITE_FAILED.
rt::Task<MediaResult<std::uint64_t>> download_artifact_into(DownloadRequest request, MediaHttpSettings settings,
                                                             int into);

// True for addresses a public artifact never lives at: loopback, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local, carrier-grade NAT, unspecified, multicast, broadcast and
// IPv4-mapped forms of them. `text` is a numeric address (IPv6 without brackets).
bool is_non_public_address(std::string_view text);

}  // namespace vq::media
