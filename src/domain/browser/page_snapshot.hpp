#pragma once
// The state of a page after a browser operation, as both drivers report it, and its JSON form.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::browser {

class BrowserEventPort;

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

struct BrowserPageSnapshot {
  std::string session_id;
  std::string url;  // credentials removed
  std::string title;
  Viewport viewport;
  std::uint64_t frame_seq = 0;
  std::optional<std::string> tab_id;
  std::optional<std::string> proxy_label;
  std::optional<std::int64_t> updated_at_unix_ms;
  std::optional<std::string> requested_url;
  std::optional<bool> redirected;
  std::vector<std::string> redirect_chain;
  std::optional<std::string> ready_state;
  std::optional<nlohmann::json> auth_state;
  std::optional<std::string> text_preview;
  std::optional<std::uint64_t> text_length;
  std::optional<bool> is_blank;
  std::optional<nlohmann::json> scroll;
  std::vector<nlohmann::json> elements;
  std::optional<nlohmann::json> cursor;
  std::optional<std::string> driver;
  std::optional<std::string> connection_id;
  std::optional<std::string> browser_name;
  std::optional<bool> passkey_supported;
  friend bool operator==(const BrowserPageSnapshot&, const BrowserPageSnapshot&) = default;
};

// The record from a built-in browser answer: missing or ill-typed keys fall back (the session
// id to `fallback_session_id`, the viewport to the defaults, each side by itself).
BrowserPageSnapshot snapshot_from_bridge_result(std::uint32_t default_width, std::uint32_t default_height,
                                                const std::string& fallback_session_id, const nlohmann::json& result);

// The JSON form the tools show the model (keys in the record's order, empty optionals left out).
nlohmann::ordered_json snapshot_json(const BrowserPageSnapshot& snapshot);

// "browser.session" with {running, sessionId, tabId, proxyLabel, url, title, viewport, cursor,
// updatedAtUnixMs}.
void publish_browser_session_event(const BrowserEventPort& port, const BrowserPageSnapshot& snapshot,
                                   nlohmann::json cursor);
// The payload of that event.
nlohmann::ordered_json browser_session_payload(const BrowserPageSnapshot& snapshot, nlohmann::json cursor);

// JSON readers shared by the drivers: the member when it has the named type, else none.
std::optional<std::string> json_string(const nlohmann::json& object, const char* key);
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& object, const char* key);
std::optional<bool> json_bool(const nlohmann::json& object, const char* key);

}  // namespace vq::browser
