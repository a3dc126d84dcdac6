#include "client/electron_browser/electron_bridge.hpp"

#include "common/json/read.hpp"
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/strict.hpp"
#include "common/net/bounded_answer.hpp"
#include "common/net/curl_cancel.hpp"
#include "common/util/digest.hpp"
#include "common/util/header_value.hpp"
#include "common/util/http_status.hpp"
#include "common/util/media_type.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/browser/browser_event_port.hpp"
#include "domain/fs/layout.hpp"
#include "domain/net/loopback.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>

namespace vq::browser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNotReady =
    "[BROWSER_UNAVAILABLE] Electron desktop browser bridge is not ready; open the desktop app to use browser.* tools";
constexpr std::size_t kMaxAnswer = 64u << 20;

std::string reason_phrase(long status) {
  const std::string_view phrase = http_reason_phrase(status);
  return phrase.empty() ? "<unknown status code>" : std::string(phrase);
}

struct HttpResult {
  long status = 0;
  std::string body;  // as UTF-8 text
};

// One blocking POST; throws the client or transport error text.
HttpResult post_blocking(const BridgeEndpoint& endpoint, const std::string& path, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("[BROWSER_UNAVAILABLE] electron bridge client: cannot create an HTTP client");
  const std::string url = endpoint.base_url + path;
  // libcurl sends a value as given: a line break in the token would add header lines of its own.
  if (endpoint.bearer_token && !is_sendable_header_value(*endpoint.bearer_token))
    throw Error("[BROWSER_UNAVAILABLE] electron bridge: invalid value for header Authorization");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (endpoint.bearer_token)
    headers = curl_slist_append(headers, ("Authorization: Bearer " + *endpoint.bearer_token).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  HttpResult result;
  net::BoundedAnswer answer(kMaxAnswer);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  answer.attach(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  net::stop_with_blocking_job(curl.get());  // an action given up goes no further
  if (net::is_loopback_url(url)) curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    const std::string message = answer.passed() ? answer.passed_text() : error[0] ? error : curl_easy_strerror(code);
    throw Error("[BROWSER_UNAVAILABLE] electron bridge: " + redact_url_credentials(message));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  // The answer as text in the charset its Content-Type names, UTF-8 when it names none.
  const char* content_type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type);
  result.body = body_text(answer.body(), content_type ? content_type : "");
  return result;
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void add_click_target(json& body, const ClickTarget& target) {
  switch (target.kind) {
    case ClickTarget::Kind::selector: body["selector"] = target.value; break;
    case ClickTarget::Kind::ref: body["ref"] = target.value; break;
    case ClickTarget::Kind::text:
      body["text"] = target.value;
      body["role"] = text_or_null(target.role);
      body["exact"] = target.exact;
      break;
    case ClickTarget::Kind::point:
      body["x"] = number_or_null(target.x);
      body["y"] = number_or_null(target.y);
      break;
  }
}

// True when `answered` names `asked`: the same path, or the same name in the same real folder
// (a data directory reached through a link may be answered by its real path).
bool names_same_file(const std::string& answered, const fs::path& asked) {
  const fs::path path(answered);
  if (path.lexically_normal() == asked.lexically_normal()) return true;
  if (!path.is_absolute() || path.filename() != asked.filename()) return false;
  std::error_code ec;
  const fs::path answered_dir = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path asked_dir = fs::canonical(asked.parent_path(), ec);
  return !ec && answered_dir == asked_dir;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

BridgeEndpoint find_bridge_endpoint(const fs::path& data_dir) {
  std::vector<fs::path> candidates{data_dir / "runtime" / "electron-browser.json"};
  if (data_dir.has_parent_path() && data_dir.parent_path() != data_dir)
    candidates.push_back(data_dir.parent_path() / "runtime" / "electron-browser.json");
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    constexpr std::size_t kMaxSettingsBytes = 1 << 20;  // a settings file; anything larger is not one
    const auto text = read_file(candidate, ec, kMaxSettingsBytes, Links::follow);
    if (!text) throw Error(kNotReady);
    const json doc = vq::json::parse_value_or_discarded(*text);
    const auto port = doc.is_object() && doc.contains("port") ? vq::json::unsigned_value(doc.at("port")) : std::nullopt;
    if (!port) throw Error(kNotReady);
    std::string host = "127.0.0.1";
    if (doc.contains("host") && doc.at("host").is_string() && !doc.at("host").get_ref<const std::string&>().empty())
      host = doc.at("host").get<std::string>();
    BridgeEndpoint endpoint;
    endpoint.base_url = "http://" + host + ":" + std::to_string(*port);
    if (doc.contains("bearerToken") && doc.at("bearerToken").is_string()) {
      const std::string_view token = trim(doc.at("bearerToken").get_ref<const std::string&>());
      if (!token.empty()) endpoint.bearer_token = std::string(token);
    }
    return endpoint;
  }
  throw Error(kNotReady);
}

std::string builtin_session_folder_name(const std::string& session_id) {
  std::string safe;
  std::size_t count = 0;
  for (std::size_t i = 0; i < session_id.size() && count < 48; ++count) {
    // One character (a whole UTF-8 sequence) at a time.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(session_id[i]);
    if (lead >= 0xf0)
      len = 4;
    else if (lead >= 0xe0)
      len = 3;
    else if (lead >= 0xc0)
      len = 2;
    const char c = session_id[i];
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.' || c == '_');
    safe += keep ? c : '_';
    i += len;
  }
  return safe + "-" + sha256_hex(session_id).substr(0, 8);
}

ElectronBrowserBridge::ElectronBrowserBridge(fs::path data_dir, std::uint32_t width, std::uint32_t height,
                                             std::shared_ptr<const BrowserEventPort> events)
    : data_dir_(std::move(data_dir)), width_(width), height_(height), events_(std::move(events)) {}

rt::Task<Json> ElectronBrowserBridge::post_bridge_json(std::string path, Json body) const {
  auto job = [data_dir = data_dir_, path, text = body.dump()] {
    const BridgeEndpoint endpoint = find_bridge_endpoint(data_dir);
    return post_blocking(endpoint, path, text);
  };
  const HttpResult answer = co_await rt::spawn_blocking(std::move(job));
  json value = vq::json::parse_value_or_discarded(answer.body);
  if (value.is_discarded()) {
    const std::string_view trimmed = trim(answer.body);
    value = trimmed.empty() ? json(nullptr) : json{{"error", answer.body}};
  }
  if (answer.status >= 200 && answer.status < 300) co_return value;
  if (value.is_object() && value.contains("error") && value.at("error").is_string())
    throw Error(redact_url_credentials(value.at("error").get<std::string>()));
  throw Error(redact_url_credentials("[BROWSER_ERROR] electron bridge HTTP " + std::to_string(answer.status) + " " +
                                     reason_phrase(answer.status) + ": " + value.dump()));
}

rt::Task<Snapshot> ElectronBrowserBridge::post_for_snapshot(std::string path, Json body, std::string session_id) const {
  const json answer = co_await post_bridge_json(std::move(path), std::move(body));
  Snapshot snapshot = snapshot_from_bridge_result(width_, height_, session_id, answer);
  json cursor = answer.is_object() && answer.contains("cursor") ? answer.at("cursor") : json(nullptr);
  if (events_) publish_browser_session_event(*events_, snapshot, std::move(cursor));
  co_return snapshot;
}

rt::Task<Snapshot> ElectronBrowserBridge::open(std::string session_id, std::optional<std::string> url) {
  json body{{"sessionId", session_id}, {"url", text_or_null(url)}};
  co_return co_await post_for_snapshot("/open", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::goto_url(std::string session_id, std::string url) {
  json body{{"sessionId", session_id}, {"url", url}};
  co_return co_await post_for_snapshot("/goto", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::click(std::string session_id, ClickTarget target) {
  co_return co_await click_in(std::move(session_id), std::nullopt, std::move(target));
}

rt::Task<Snapshot> ElectronBrowserBridge::type_text(std::string session_id, std::optional<std::string> selector,
                                                    std::string text) {
  json body{{"sessionId", session_id},
            {"selector", selector.value_or("")},
            {"text", text},
            {"clear", false},
            {"submit", false}};
  co_return co_await post_for_snapshot("/type", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::press(std::string session_id, BrowserKey key) {
  co_return co_await press_in(std::move(session_id), std::move(key), std::nullopt);
}

rt::Task<Snapshot> ElectronBrowserBridge::scroll(std::string session_id, double delta_y) {
  co_return co_await scroll_in(std::move(session_id), 0, delta_y, std::nullopt);
}

rt::Task<BrowserScreenshotResult> ElectronBrowserBridge::screenshot(std::string session_id, bool jpeg,
                                                                    std::optional<std::uint8_t> quality) {
  co_return co_await screenshot_in(std::move(session_id), std::nullopt, jpeg, quality);
}

rt::Task<BrowserCloseResult> ElectronBrowserBridge::close(std::string session_id) {
  co_return co_await close_in(std::move(session_id), std::nullopt);
}

rt::Task<std::vector<Snapshot>> ElectronBrowserBridge::list_tabs() {
  std::vector<Snapshot> out;
  json answer;
  try {
    json body{{"sessionId", "default"}, {"action", "list"}};
    answer = co_await post_bridge_json("/tabs", std::move(body));
  } catch (const std::exception&) {
    co_return out;
  }
  if (!answer.is_object() || !answer.contains("tabs") || !answer.at("tabs").is_array()) co_return out;
  for (const auto& tab : answer.at("tabs")) {
    Snapshot s;
    s.tab_id = json_string(tab, "tabId");
    s.session_id = s.tab_id.value_or("");
    if (auto label = json_string(tab, "proxyLabel")) s.proxy_label = redact_url_credentials(*label);
    s.url = redact_url_credentials(json_string(tab, "url").value_or(""));
    s.title = json_string(tab, "title").value_or("");
    s.viewport = {width_, height_};
    out.push_back(std::move(s));
  }
  co_return out;
}

rt::Task<std::optional<Snapshot>> ElectronBrowserBridge::status(std::optional<std::string> session_id) {
  const std::string id = session_id.value_or("default");
  json answer;
  try {
    json body{{"sessionId", id}};
    answer = co_await post_bridge_json("/status", std::move(body));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (answer.is_null()) co_return std::nullopt;
  Snapshot snapshot = snapshot_from_bridge_result(width_, height_, id, answer);
  json cursor = answer.is_object() && answer.contains("cursor") ? answer.at("cursor") : json(nullptr);
  if (events_) publish_browser_session_event(*events_, snapshot, std::move(cursor));
  co_return snapshot;
}

rt::Task<Snapshot> ElectronBrowserBridge::open_in(std::string session_id, BrowserOpenRequest r) {
  json body{{"sessionId", session_id},
            {"url", text_or_null(r.url)},
            {"waitUntil", text_or_null(r.wait_until)},
            {"waitForSelector", text_or_null(r.wait_for_selector)},
            {"tabId", text_or_null(r.tab_id)},
            {"proxy", text_or_null(r.proxy)},
            {"newTab", r.new_tab}};
  co_return co_await post_for_snapshot("/open", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::goto_in(std::string session_id, std::string url, BrowserNavigationOptions o) {
  json body{{"sessionId", session_id},
            {"url", url},
            {"tabId", text_or_null(o.tab_id)},
            {"waitUntil", text_or_null(o.wait_until)},
            {"waitForSelector", text_or_null(o.wait_for_selector)}};
  co_return co_await post_for_snapshot("/goto", std::move(body), session_id);
}

rt::Task<Json> ElectronBrowserBridge::read_in(std::string session_id, BrowserReadRequest r) {
  json body{
      {"sessionId", session_id},        {"tabId", text_or_null(r.tab_id)},       {"selector", text_or_null(r.selector)},
      {"query", text_or_null(r.query)}, {"includeElements", r.include_elements}, {"maxChars", r.max_chars}};
  co_return co_await post_bridge_json("/read", std::move(body));
}

rt::Task<Snapshot> ElectronBrowserBridge::click_in(std::string session_id, std::optional<std::string> tab_id,
                                                   ClickTarget target) {
  json body{{"sessionId", session_id}, {"tabId", text_or_null(tab_id)}};
  add_click_target(body, target);
  co_return co_await post_for_snapshot("/click", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::type_in(std::string session_id, BrowserTypeRequest r) {
  json body{{"sessionId", session_id},
            {"tabId", text_or_null(r.tab_id)},
            {"text", r.text},
            {"ref", text_or_null(r.ref)},
            {"selector", text_or_null(r.selector)},
            {"placeholder", text_or_null(r.placeholder)},
            {"label", text_or_null(r.label)},
            {"role", text_or_null(r.role)},
            {"name", text_or_null(r.name)},
            {"clear", r.clear},
            {"submit", r.submit}};
  co_return co_await post_for_snapshot("/type", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::press_in(std::string session_id, BrowserKey key,
                                                   std::optional<std::string> tab_id) {
  json body{{"sessionId", session_id},
            {"tabId", text_or_null(tab_id)},
            {"key", key.key},
            {"code", key.code},
            {"windowsVirtualKeyCode", key.windows_virtual_key_code},
            {"modifiers", key.modifiers}};
  co_return co_await post_for_snapshot("/press", std::move(body), session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::scroll_by(std::string session_id, double delta_x, double delta_y) {
  co_return co_await scroll_in(std::move(session_id), delta_x, delta_y, std::nullopt);
}

rt::Task<Snapshot> ElectronBrowserBridge::scroll_in(std::string session_id, double delta_x, double delta_y,
                                                    std::optional<std::string> tab_id) {
  json body{{"sessionId", session_id},
            {"tabId", text_or_null(tab_id)},
            {"deltaX", number_or_null(delta_x)},
            {"deltaY", number_or_null(delta_y)}};
  co_return co_await post_for_snapshot("/scroll", std::move(body), session_id);
}

rt::Task<BrowserScreenshotResult> ElectronBrowserBridge::screenshot_in(std::string session_id,
                                                                       std::optional<std::string> tab_id, bool jpeg,
                                                                       std::optional<std::uint8_t> quality) {
  const std::string format = jpeg ? "jpeg" : "png";
  const fs::path dir = layout::browser_dir(data_dir_) / "sessions" / builtin_session_folder_name(session_id) / "shots";
  auto make_dir = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("[BROWSER_ERROR] create shots dir: " + os_error_text(ec));
  };
  co_await rt::spawn_blocking(std::move(make_dir));
  const fs::path file = dir / (std::to_string(unix_ms()) + "-electron." + format);
  json body{{"sessionId", session_id},
            {"tabId", text_or_null(tab_id)},
            {"path", file.string()},
            {"format", format},
            {"quality", quality ? *quality : 92}};
  const json a = co_await post_bridge_json("/screenshot", std::move(body));
  BrowserScreenshotResult r;
  r.tab_id = non_empty(json_string(a, "tabId"));
  if (auto label = non_empty(json_string(a, "proxyLabel"))) r.proxy_label = redact_url_credentials(*label);
  // The desktop application writes the file the daemon named; an answer naming any other file
  // is not taken, since the tools copy that file where the model can read it.
  if (const auto answered = json_string(a, "path"); answered && !names_same_file(*answered, file))
    throw Error("[BROWSER_ERROR] electron bridge answered a screenshot path it was not asked for");
  r.path = file.string();
  r.width = static_cast<std::uint32_t>(json_unsigned(a, "width").value_or(0));
  r.height = static_cast<std::uint32_t>(json_unsigned(a, "height").value_or(0));
  r.bytes = json_unsigned(a, "bytes").value_or(0);
  r.format = json_string(a, "format").value_or(format);
  r.url = redact_url_credentials(json_string(a, "url").value_or(""));
  r.title = json_string(a, "title").value_or("");
  r.text_length = json_unsigned(a, "textLength");
  r.is_blank = json_bool(a, "isBlank");
  if (a.is_object() && a.contains("authState") && !a.at("authState").is_null()) r.auth_state = a.at("authState");
  co_return r;
}

rt::Task<BrowserCloseResult> ElectronBrowserBridge::close_in(std::string session_id,
                                                             std::optional<std::string> tab_id) {
  json body{{"sessionId", session_id}, {"tabId", text_or_null(tab_id)}};
  const json a = co_await post_bridge_json("/close", std::move(body));
  BrowserCloseResult r;
  const char* key = a.is_object() && a.contains("closed") ? "closed" : "ok";
  r.closed = json_bool(a, key).value_or(true);
  r.session_id = json_string(a, "sessionId").value_or(session_id);
  r.tab_id = non_empty(json_string(a, "tabId"));
  if (!r.tab_id) r.tab_id = tab_id;
  r.driver = "builtin";
  if (events_) {
    const json payload{
        {"running", false}, {"sessionId", session_id},     {"tabId", text_or_null(r.tab_id)}, {"url", ""},
        {"title", ""},      {"updatedAtUnixMs", unix_ms()}};
    events_->publish_session_change(payload);
  }
  co_return r;
}

rt::Task<Json> ElectronBrowserBridge::tabs_in(std::string session_id, TabsAction action,
                                              std::optional<std::string> tab_id) {
  json body{
      {"sessionId", session_id}, {"action", std::string(tabs_action_name(action))}, {"tabId", text_or_null(tab_id)}};
  co_return co_await post_bridge_json("/tabs", std::move(body));
}

rt::Task<Snapshot> ElectronBrowserBridge::click_with_wait_for(BrowserCallContext ctx, ClickTarget target,
                                                              ClickOptions o) {
  json body{{"sessionId", ctx.session_id}, {"tabId", text_or_null(ctx.tab_id)}};
  add_click_target(body, target);
  if (o.hover) body["hover"] = true;
  if (o.wait_for_selector) body["waitForSelector"] = *o.wait_for_selector;
  if (o.wait_ms) body["waitMs"] = *o.wait_ms;
  co_return co_await post_for_snapshot("/click", std::move(body), ctx.session_id);
}

rt::Task<Snapshot> ElectronBrowserBridge::upload(BrowserCallContext ctx, BrowserUploadRequest r) {
  const auto tab_id = r.tab_id ? r.tab_id : ctx.tab_id;
  json body{{"sessionId", ctx.session_id},
            {"tabId", text_or_null(tab_id)},
            {"ref", text_or_null(r.ref)},
            {"selector", text_or_null(r.selector)},
            {"files", r.files}};
  if (r.trigger_ref) body["triggerRef"] = *r.trigger_ref;
  if (r.trigger_selector) body["triggerSelector"] = *r.trigger_selector;
  if (r.trigger_text) body["triggerText"] = *r.trigger_text;
  if (r.intercept_file_chooser) body["interceptFileChooser"] = true;
  if (r.timeout_ms) body["timeoutMs"] = *r.timeout_ms;
  co_return co_await post_for_snapshot("/upload", std::move(body), ctx.session_id);
}

rt::Task<BrowserQueryResult> ElectronBrowserBridge::query(BrowserCallContext ctx, BrowserQueryRequest r) {
  const auto tab_id = r.tab_id ? r.tab_id : ctx.tab_id;
  json body{{"sessionId", ctx.session_id},
            {"tabId", text_or_null(tab_id)},
            {"selector", r.selector},
            {"attributes", r.attributes},
            {"limit", r.limit}};
  const json a = co_await post_bridge_json("/query", std::move(body));
  BrowserQueryResult out = query_result_from_answer(a);
  out.tab_id = non_empty(json_string(a, "tabId"));
  if (!out.tab_id) out.tab_id = tab_id;
  out.driver = "builtin";
  co_return out;
}

rt::Task<BrowserDownloadResult> ElectronBrowserBridge::download(BrowserCallContext ctx, BrowserDownloadRequest r) {
  const auto tab_id = r.tab_id ? r.tab_id : ctx.tab_id;
  json body{{"sessionId", ctx.session_id},
            {"tabId", text_or_null(tab_id)},
            {"triggerRef", text_or_null(r.trigger_ref)},
            {"triggerSelector", text_or_null(r.trigger_selector)},
            {"triggerText", text_or_null(r.trigger_text)},
            {"url", text_or_null(r.url)},
            {"targetPath", text_or_null(r.target_path)},
            {"targetDir", text_or_null(r.target_dir)},
            {"filename", text_or_null(r.filename)},
            {"timeoutMs", r.timeout_ms ? json(*r.timeout_ms) : json(nullptr)}};
  const json a = co_await post_bridge_json("/download", std::move(body));
  const char* key = a.is_object() && a.contains("finalPath") ? "finalPath" : "path";
  const auto final_path = json_string(a, key);
  if (!final_path || trim(*final_path).empty())
    throw Error("[BROWSER_ERROR] builtin browser download returned empty finalPath");
  BrowserDownloadResult out;
  out.final_path = std::string(trim(*final_path));
  out.tab_id = non_empty(json_string(a, "tabId"));
  if (!out.tab_id) out.tab_id = tab_id;
  out.driver = "builtin";
  out.download_id = json_unsigned(a, "downloadId");
  auto trimmed = [&](const char* k) -> std::optional<std::string> {
    auto v = json_string(a, k);
    if (!v) return std::nullopt;
    const std::string t(trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  out.filename = trimmed("filename");
  out.mime = trimmed("mime");
  out.file_size = json_unsigned(a, "fileSize");
  if (auto url = json_string(a, "url")) out.url = redact_url_credentials(*url);
  out.saved_in_workspace = json_bool(a, "savedInWorkspace").value_or(true);
  co_return out;
}

}  // namespace vq::browser
