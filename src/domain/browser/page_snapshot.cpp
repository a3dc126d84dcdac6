#include "domain/browser/page_snapshot.hpp"

#include "common/json/read.hpp"
#include "common/util/time.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/browser/browser_event_port.hpp"

namespace vq::browser {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> json_string(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> json_unsigned(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> json_bool(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

std::optional<json> non_null(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::uint32_t dimension(const json& viewport, const char* key, std::uint32_t fallback) {
  const auto value = json_unsigned(viewport, key);
  if (!value || *value > 0xffffffffu) return fallback;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> redacted(std::optional<std::string> text) {
  if (text) *text = redact_url_credentials(*text);
  return text;
}

}  // namespace

BrowserPageSnapshot snapshot_from_bridge_result(std::uint32_t default_width, std::uint32_t default_height,
                                                const std::string& fallback_session_id, const json& result) {
  BrowserPageSnapshot s;
  s.session_id = json_string(result, "sessionId").value_or(fallback_session_id);
  s.tab_id = json_string(result, "tabId");
  s.proxy_label = redacted(json_string(result, "proxyLabel"));
  s.url = redact_url_credentials(json_string(result, "url").value_or(""));
  s.title = json_string(result, "title").value_or("");
  const json viewport = result.is_object() && result.contains("viewport") ? result.at("viewport") : json();
  s.viewport = {dimension(viewport, "width", default_width), dimension(viewport, "height", default_height)};
  s.updated_at_unix_ms = unix_ms();
  s.requested_url = redacted(json_string(result, "requestedUrl"));
  s.redirected = json_bool(result, "redirected");
  if (result.is_object() && result.contains("redirectChain"))
    s.redirect_chain = redacted_text_list(result.at("redirectChain"));
  s.ready_state = json_string(result, "readyState");
  s.auth_state = non_null(result, "authState");
  s.text_preview = json_string(result, "textPreview");
  s.text_length = json_unsigned(result, "textLength");
  s.is_blank = json_bool(result, "isBlank");
  s.scroll = non_null(result, "scroll");
  if (result.is_object() && result.contains("elements") && result.at("elements").is_array())
    for (const auto& e : result.at("elements")) s.elements.push_back(e);
  s.cursor = non_null(result, "cursor");
  s.driver = "builtin";
  s.browser_name = "velquine Built-in";
  s.passkey_supported = false;
  return s;
}

ordered_json snapshot_json(const BrowserPageSnapshot& s) {
  ordered_json out;
  out["sessionId"] = s.session_id;
  out["url"] = redact_url_credentials(s.url);
  out["title"] = s.title;
  out["viewport"] = ordered_json{{"width", s.viewport.width}, {"height", s.viewport.height}};
  out["frameSeq"] = s.frame_seq;
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) out[key] = *v;
  };
  text("tabId", s.tab_id);
  if (s.proxy_label && !s.proxy_label->empty()) out["proxyLabel"] = redact_url_credentials(*s.proxy_label);
  if (s.updated_at_unix_ms) out["updatedAtUnixMs"] = *s.updated_at_unix_ms;
  if (s.requested_url) out["requestedUrl"] = redact_url_credentials(*s.requested_url);
  if (s.redirected) out["redirected"] = *s.redirected;
  if (!s.redirect_chain.empty()) out["redirectChain"] = s.redirect_chain;
  if (s.ready_state) out["readyState"] = *s.ready_state;
  if (s.auth_state) out["authState"] = *s.auth_state;
  if (s.text_preview) out["textPreview"] = *s.text_preview;
  if (s.text_length) out["textLength"] = *s.text_length;
  if (s.is_blank) out["isBlank"] = *s.is_blank;
  if (s.scroll) out["scroll"] = *s.scroll;
  if (!s.elements.empty()) out["elements"] = s.elements;
  if (s.cursor) out["cursor"] = *s.cursor;
  text("driver", s.driver);
  text("connectionId", s.connection_id);
  text("browserName", s.browser_name);
  if (s.passkey_supported) out["passkeySupported"] = *s.passkey_supported;
  return out;
}

ordered_json browser_session_payload(const BrowserPageSnapshot& s, json cursor) {
  ordered_json out;
  out["running"] = true;
  out["sessionId"] = s.session_id;
  out["tabId"] = s.tab_id ? ordered_json(*s.tab_id) : ordered_json(nullptr);
  out["proxyLabel"] = s.proxy_label ? ordered_json(*s.proxy_label) : ordered_json(nullptr);
  out["url"] = s.url;
  out["title"] = s.title;
  out["viewport"] = ordered_json{{"width", s.viewport.width}, {"height", s.viewport.height}};
  out["cursor"] = std::move(cursor);
  out["updatedAtUnixMs"] = unix_ms();
  return out;
}

void publish_browser_session_event(const BrowserEventPort& port, const BrowserPageSnapshot& snapshot, json cursor) {
  port.publish_session_change(json(browser_session_payload(snapshot, std::move(cursor))));
}

}  // namespace vq::browser
