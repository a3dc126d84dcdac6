// The connection test's direct path: GET "<base>/models" over libcurl. Redirects are never
// followed, so a probe cannot be sent on (with its key) to a host the user did not name.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <set>

#include "biz/provider/settings_provider_service.hpp"
#include "common/json/read.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/net/curl_cancel.hpp"
#include "common/util/ascii.hpp"
#include "common/util/header_value.hpp"
#include "common/util/http_status.hpp"
#include "common/util/unicode.hpp"

namespace vq::provider {

using nlohmann::json;

namespace {

// An endless catalogue is no catalogue.
constexpr std::size_t kMaxBody = 16u << 20;

std::string reason_phrase(long status) { return std::string(http_reason_phrase(status)); }

json failure(std::string message, std::uint64_t latency) {
  return json{{"success", false},
              {"latencyMs", latency},
              {"models", json::array()},
              {"modelObjects", json::array()},
              {"errorMessage", std::move(message)}};
}

// A proxy address as curl takes it, or none when it cannot be used.
std::optional<std::string> proxy_url(std::string_view raw) {
  std::string text(trim(raw));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const std::string scheme = ascii_lower(text.substr(0, text.find("://")));
  static const std::set<std::string> accepted = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (!accepted.count(scheme)) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  const bool has_host = host && *host;
  curl_free(host);
  if (!has_host) return std::nullopt;
  return text;
}

}  // namespace

json probe_models_over_http(const std::string& base, const std::string& key, const std::optional<std::string>& proxy) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const std::string url = base.ends_with("/models") ? base : base + "/models";
  std::optional<std::string> proxy_address;
  if (proxy) {
    proxy_address = proxy_url(*proxy);
    if (!proxy_address) return failure("[INVALID_ARGUMENT] Invalid provider proxy", elapsed());
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failure("[INVALID_ARGUMENT] Invalid provider HTTP client: curl_easy_init failed", elapsed());
  const std::string connection_failed = "[CONNECTION_FAILED] Provider model discovery request failed";
  // A key libcurl would send as header lines of its own (or cut at a NUL) is never sent.
  if (!is_sendable_header_value(key)) return failure(connection_failed, elapsed());

  net::BoundedAnswer answer(kMaxBody);
  curl_slist* headers = nullptr;
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kConnectionTestLimit.count()));
  net::stop_with_blocking_job(h);  // a test given up (its request timed out) goes no further
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velquine/0.0.1-dev");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  answer.attach(h);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Only the proxy the provider names; never one from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_address ? proxy_address->c_str() : "");
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t head_us = 0;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &head_us);
  if (status == 0) return failure(connection_failed, elapsed());
  const auto latency = static_cast<std::uint64_t>(head_us / 1000);
  if (status < 200 || status > 299) {
    std::string text = "[UPSTREAM_ERROR] HTTP " + std::to_string(status);
    if (auto reason = reason_phrase(status); !reason.empty()) text += " " + reason;
    return failure(std::move(text), latency);
  }
  const std::string invalid = "[INVALID_MODEL_RESPONSE] Provider did not return valid JSON";
  if (code != CURLE_OK) return failure(invalid, latency);
  json document = vq::json::parse_value_or_discarded(answer.body());
  if (document.is_discarded()) return failure(invalid, latency);
  json entries = json::array();
  if (document.is_object() && document.contains("data") && document["data"].is_array())
    entries = document["data"];
  else if (document.is_array())
    entries = document;
  else if (document.is_object() && document.contains("models") && document["models"].is_array())
    entries = document["models"];
  json models = json::array();
  json objects = json::array();
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::string id;
    if (entry.is_string())
      id = std::string(trim(entry.get_ref<const std::string&>()));
    else if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
      id = std::string(trim(entry["id"].get_ref<const std::string&>()));
    if (id.empty() || !seen.insert(id).second) continue;
    models.push_back(id);
    objects.push_back(entry.is_string() ? json{{"id", id}} : entry);
  }
  if (models.empty()) return failure("[EMPTY_MODEL_CATALOG] Provider returned no model IDs", latency);
  return json{{"success", true},
              {"latencyMs", latency},
              {"models", std::move(models)},
              {"modelObjects", std::move(objects)},
              {"errorMessage", nullptr}};
}

}  // namespace vq::provider
