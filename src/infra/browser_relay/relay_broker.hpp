#pragma once
// The relay broker: the loopback WebSocket endpoint "/relay/ws" to which the paired browser
// extension connects, the registry of connected browsers and their tabs, the tab leases of
// agent sessions, the requests waiting for the extension's answer, and the relay status.
//
//   auto broker = RelayBroker::open(options, events);       // throws vq::Error
//   if (auto err = co_await broker->start()) log(*err);      // binds 127.0.0.1:<port>
//   json r = co_await broker->request({}, "tabs.list", json::object(), 15s);
//   co_await broker->stop();                                  // pending calls fail
#include "common/runtime/runtime.hpp"
#include "infra/browser_relay/relay_config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
class EventPublisher;
}

namespace vq::relay {

constexpr std::string_view kRelayHost = "127.0.0.1";
constexpr std::string_view kRelayPath = "/relay/ws";

struct RelayBrokerOptions {
  std::filesystem::path data_dir;               // the settings live in <data_dir>/core/browser_relay.json
  std::chrono::milliseconds watch_interval{0};  // 0: no settings watcher
  std::optional<std::uint16_t> port_override;
  bool create_if_missing = false;
  // Unix milliseconds for connection times and the reconnect window; the system clock when unset.
  std::function<std::int64_t()> clock;
};

struct RelayTabLease {
  std::string session_id;
  std::string context_id;  // the session's second identifier, kept unchanged
  std::string connection_id;
  std::uint64_t tab_id = 0;
  std::string url;
  std::string title;
  std::string browser_name;
  std::int64_t attached_at = 0;
  std::int64_t last_used_at = 0;
};

// The tab as the connection entry lists it.
struct RelayEntryTab {
  std::optional<std::int64_t> window_id;
  std::string url;
  std::string title;
  bool active = false;
  std::int64_t attached_at = 0;
};

enum class LeaseUpdate { activate = 0, make_only_active = 1, details = 2 };

// Minimum extension version of a method that has one.
struct RelayVersion {
  unsigned major = 0, minor = 0, patch = 0;
  auto operator<=>(const RelayVersion&) const = default;
};
bool is_relay_method(std::string_view method);
std::optional<RelayVersion> relay_method_min_version(std::string_view method);
std::optional<RelayVersion> parse_relay_version(std::string_view text);
std::string relay_outdated_error(const std::optional<std::string>& extension_version, std::string_view method);
bool is_unsupported_method_error(std::string_view text);
// "arc", "edge", "brave", "chromium", "chrome" or "unknown" from the name and user agent.
std::string browser_kind(std::string_view browser_name, const std::optional<std::string>& user_agent);
// The failure text of an extension's "error" object.
std::string relay_error_text(const nlohmann::json& error);

class RelayBroker : public std::enable_shared_from_this<RelayBroker> {
 public:
  struct State;  // relay_broker_state.hpp
  RelayBroker(RelayBrokerOptions options, std::shared_ptr<EventPublisher> events, RelayConfigState config);
  ~RelayBroker();

  // Creates the settings file when asked and missing, loads it; throws vq::Error.
  static std::shared_ptr<RelayBroker> open(RelayBrokerOptions options, std::shared_ptr<EventPublisher> events);

  // Binds and serves, then starts the settings watcher (when an interval is set). The bind
  // error, or none.
  rt::Task<std::optional<std::string>> start();
  // Re-reads the settings (with a reload request's override); rebinds on a port change,
  // rotates the token on a digest change. Throws the load error, the request's error or the
  // error of binding the new port (the reload itself stays applied).
  rt::Task<void> reload(std::optional<RelayReloadRequest> request);
  // Stops the listener; every connection, lease and pending call ends ("relay broker stopped").
  rt::Task<void> stop();

  nlohmann::ordered_json status() const;
  void publish_status() const;
  bool listening() const;
  std::uint16_t port() const;
  bool verify_pair_token(std::string_view candidate) const;
  const std::filesystem::path& config_path() const;

  // The selection rule; throws the unavailable / ambiguous errors.
  std::string resolve_connection(std::optional<std::string> connection_id) const;
  // One request to a browser, at most `limit`; the extension's result or a thrown error.
  rt::Task<nlohmann::json> request(std::optional<std::string> connection_id, std::string method, nlohmann::json params,
                                   std::chrono::milliseconds limit);

  // Registry and leases.
  std::vector<std::string> connection_ids() const;  // registry order
  bool is_connected(const std::string& connection_id) const;
  std::optional<std::string> browser_name(const std::string& connection_id) const;
  std::optional<std::string> connection_kind(const std::string& connection_id) const;
  std::optional<RelayEntryTab> entry_tab(const std::string& connection_id, std::uint64_t tab_id) const;
  // Throws "[BROWSER_UNAVAILABLE] relay browser connection '<id>' disconnected" or the
  // outdated-extension error for `capability`.
  void require_capability(const std::string& connection_id, std::string_view capability, RelayVersion minimum) const;

  std::vector<RelayTabLease> list_leases() const;  // most recently used first
  std::optional<RelayTabLease> lease(const std::string& connection_id, std::uint64_t tab_id) const;
  void upsert_connection_tab(const std::string& connection_id, std::uint64_t tab_id,
                             std::optional<std::int64_t> window_id, std::string url, std::string title,
                             bool activate) const;
  // Throws "[DEBUGGER_CONFLICT] ..." when another session holds the tab.
  void record_lease(RelayTabLease lease) const;
  void update_lease(const std::string& connection_id, std::uint64_t tab_id, std::optional<std::string> url,
                    std::optional<std::string> title, LeaseUpdate mode) const;
  std::optional<RelayTabLease> latest_lease(const std::string& session_id,
                                            const std::optional<std::string>& connection_id) const;
  std::optional<RelayTabLease> detached_lease(const std::string& connection_id, std::uint64_t tab_id) const;
  void clear_detached_lease(const std::string& connection_id, std::uint64_t tab_id) const;
  std::optional<RelayTabLease> latest_detached_lease(const std::string& session_id,
                                                     const std::optional<std::string>& connection_id) const;
  std::string connection_for_session(const std::optional<std::string>& connection_id, const std::string& session_id,
                                     std::uint64_t tab_id) const;
  bool forget_tab(const std::string& connection_id, std::uint64_t tab_id) const;
  // Every lease, detached lease and recent detach of the connection, and its tab list.
  void forget_connection_tabs(const std::string& connection_id) const;
  // The session's detached leases and recent detaches (on the connection when given).
  void forget_session_detached(const std::string& session_id, const std::optional<std::string>& connection_id) const;

  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vq::relay
