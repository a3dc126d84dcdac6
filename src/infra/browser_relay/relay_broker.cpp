#include "infra/browser_relay/relay_broker.hpp"

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_publisher.hpp"
#include "infra/browser_relay/relay_broker_state.hpp"

#include <algorithm>
#include <charconv>

namespace vq::relay {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "velquined_infra::browser_relay";

constexpr std::string_view kRelayMethods[] = {"tabs.list",   "tabs.attach",   "tabs.detach", "tabs.open",
                                              "tabs.close",  "tabs.activate", "page.goto",   "page.read",
                                              "page.query",  "page.click",    "page.type",   "page.press",
                                              "page.upload", "page.download", "page.scroll", "page.screenshot"};

}  // namespace

// ---- small rules ----

bool is_relay_method(std::string_view method) {
  method = trim(method);
  return std::find(std::begin(kRelayMethods), std::end(kRelayMethods), method) != std::end(kRelayMethods);
}

std::optional<RelayVersion> relay_method_min_version(std::string_view method) {
  if (method == "page.upload") return RelayVersion{0, 1, 1};
  if (method == "tabs.activate" || method == "page.query" || method == "page.upload.filechooser" ||
      method == "page.download")
    return RelayVersion{0, 1, 3};
  return std::nullopt;
}

std::optional<RelayVersion> parse_relay_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  text = trim(text);
  unsigned parts[3] = {0, 0, 0};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || count == 3) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return RelayVersion{parts[0], parts[1], parts[2]};
}

std::string relay_outdated_error(const std::optional<std::string>& extension_version, std::string_view method) {
  std::string version = extension_version ? std::string(trim(*extension_version)) : std::string();
  if (version.empty()) version = "unknown";
  std::string suffix;
  if (auto min = relay_method_min_version(method))
    suffix = " (requires Browser Relay " + std::to_string(min->major) + "." + std::to_string(min->minor) + "." +
             std::to_string(min->patch) + "+)";
  return "[RELAY_OUTDATED] connected browser relay extension (" + version + ") does not support \"" +
         std::string(method) + "\"" + suffix +
         "; please reload the velquine Browser Relay extension in edge://extensions or chrome://extensions";
}

bool is_unsupported_method_error(std::string_view text) { return text.starts_with("[UNSUPPORTED_METHOD]"); }

std::string browser_kind(std::string_view browser_name, const std::optional<std::string>& user_agent) {
  const std::string text = ascii_lower(std::string(browser_name) + " " + user_agent.value_or(""));
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("arc")) return "arc";
  if (has("edg") || has("edge")) return "edge";
  if (has("brave")) return "brave";
  if (has("chromium")) return "chromium";
  if (has("chrome") || has("google")) return "chrome";
  return "unknown";
}

std::string relay_error_text(const json& error) {
  std::string code = "INTERNAL_ERROR";
  if (error.is_object() && error.contains("code") && error.at("code").is_string()) {
    const std::string_view c = trim(error.at("code").get_ref<const std::string&>());
    if (!c.empty()) code = std::string(c);
  }
  std::string message = "relay extension RPC failed";
  if (error.is_object() && error.contains("message") && error.at("message").is_string())
    message = error.at("message").get<std::string>();
  const std::string_view trimmed = trim(message);
  if (trimmed.size() > 2 && trimmed.front() == '[') {
    const std::size_t close = trimmed.find(']');
    if (close != std::string_view::npos && close > 1) {
      const std::string_view inner = trimmed.substr(1, close - 1);
      const bool code_like = std::all_of(inner.begin(), inner.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (code_like) return std::string(trimmed);
    }
  }
  return "[" + code + "] " + message;
}

void fail_all_pending(std::vector<PendingRequest> pending, const std::string& error) {
  for (auto& p : pending) p.done.send(RelayReply{std::nullopt, error});
}

// ---- broker ----

RelayBroker::RelayBroker(RelayBrokerOptions options, std::shared_ptr<EventPublisher> events, RelayConfigState config)
    : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->events = std::move(events);
  state_->config_path = config.path;
  state_->file_port = config.port;
  state_->ctor_port_override = state_->options.port_override;
  state_->bound_port = state_->ctor_port_override.value_or(config.port);
  state_->last_error = config.last_error;
  state_->config = std::move(config);
}

RelayBroker::~RelayBroker() = default;

std::shared_ptr<RelayBroker> RelayBroker::open(RelayBrokerOptions options, std::shared_ptr<EventPublisher> events) {
  const auto path = relay_config_path(options.data_dir);
  if (options.create_if_missing) create_relay_config_if_missing(path, options.port_override);
  RelayConfigState config = load_relay_config(path, std::nullopt);
  return std::make_shared<RelayBroker>(std::move(options), std::move(events), std::move(config));
}

const std::filesystem::path& RelayBroker::config_path() const { return state_->config_path; }

bool RelayBroker::verify_pair_token(std::string_view candidate) const {
  std::lock_guard lock(state_->mutex);
  return relay::verify_pair_token(state_->config, candidate);
}

bool RelayBroker::listening() const {
  std::lock_guard lock(state_->mutex);
  return state_->listening;
}

std::uint16_t RelayBroker::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->bound_port;
}

namespace {

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json status_locked(const RelayBroker::State& s) {
  ordered_json out;
  const bool connected = !s.connections.empty();
  out["state"] = s.listening ? (connected ? "connected" : "listening") : (s.last_error ? "error" : "offline");
  out["listening"] = s.listening;
  out["host"] = kRelayHost;
  out["port"] = s.bound_port;
  out["wsUrl"] = "ws://" + std::string(kRelayHost) + ":" + std::to_string(s.bound_port) + std::string(kRelayPath);

  std::vector<const RelayConnectionEntry*> entries;
  for (const auto& [id, e] : s.connections) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
    return std::tie(a->connected_at, a->connection_id) < std::tie(b->connected_at, b->connection_id);
  });
  ordered_json browsers = ordered_json::array();
  struct TabRow {
    std::int64_t attached_at;
    std::uint64_t tab_id;
    ordered_json value;
  };
  std::vector<TabRow> tabs;
  std::optional<std::uint64_t> active;
  std::optional<std::uint64_t> any_tab;
  for (const RelayConnectionEntry* e : entries) {
    ordered_json b;
    b["browserId"] = e->connection_id;
    b["connectionId"] = e->connection_id;
    b["browserKind"] = e->kind;
    b["browserName"] = e->browser_name;
    b["userAgent"] = opt_text(e->user_agent);
    b["extensionVersion"] = opt_text(e->extension_version);
    b["capabilities"] = e->capabilities;
    b["connectedAt"] = e->connected_at;
    b["lastSeenAt"] = e->last_seen_at;
    b["attachedTabCount"] = e->tabs.size();
    browsers.push_back(std::move(b));
    for (const auto& [tab_id, tab] : e->tabs) {
      ordered_json t;
      t["tabId"] = tab_id;
      const auto lease = s.leases.find({e->connection_id, tab_id});
      t["sessionId"] = lease != s.leases.end() ? ordered_json(lease->second.session_id) : ordered_json(nullptr);
      t["browserId"] = e->connection_id;
      t["connectionId"] = e->connection_id;
      t["browserKind"] = e->kind;
      t["browserName"] = e->browser_name;
      t["title"] = tab.title;
      t["url"] = browser::redact_url_credentials(tab.url);
      t["faviconUrl"] = nullptr;
      t["active"] = tab.active;
      t["attachedAt"] = tab.attached_at;
      t["debuggerAttached"] = true;
      tabs.push_back({tab.attached_at, tab_id, std::move(t)});
      if (tab.active && !active) active = tab_id;
      if (!any_tab) any_tab = tab_id;
    }
  }
  std::stable_sort(tabs.begin(), tabs.end(), [](const TabRow& a, const TabRow& b) {
    return std::tie(a.attached_at, a.tab_id) < std::tie(b.attached_at, b.tab_id);
  });
  ordered_json tab_list = ordered_json::array();
  for (auto& row : tabs) tab_list.push_back(std::move(row.value));
  out["connectedBrowsers"] = std::move(browsers);
  out["attachedTabs"] = std::move(tab_list);
  const auto shown = active ? active : any_tab;
  out["activeTabId"] = shown ? ordered_json(*shown) : ordered_json(nullptr);
  out["lastError"] = opt_text(s.last_error);
  out["updatedAt"] = unix_ms();
  return out;
}

}  // namespace

ordered_json RelayBroker::status() const {
  std::lock_guard lock(state_->mutex);
  return status_locked(*state_);
}

void RelayBroker::publish_status() const {
  if (!state_->events) return;
  json payload;
  try {
    payload = json(status());
  } catch (const std::exception&) {
    return;
  }
  state_->events->publish(new_daemon_event("browser.relay_updated", payload));
}

namespace {

std::string resolve_locked(const RelayBroker::State& s, const std::optional<std::string>& connection_id) {
  if (connection_id) {
    const std::string id(trim(*connection_id));
    if (!id.empty()) {
      if (s.connections.count(id)) return id;
      throw Error("[BROWSER_UNAVAILABLE] relay browser connection '" + id + "' is not connected");
    }
  }
  if (s.connections.empty())
    throw Error(
        "[BROWSER_UNAVAILABLE] no external browser connected to velquine Relay; install/connect the velquine Browser "
        "Relay extension first");
  if (s.connections.size() == 1) return s.connections.begin()->first;
  std::string ids;
  for (const auto& [id, e] : s.connections) ids += (ids.empty() ? "" : ", ") + id;
  throw Error("[AMBIGUOUS_CONNECTION] multiple relay browsers connected (" + ids + "); specify connectionId");
}

}  // namespace

std::string RelayBroker::resolve_connection(std::optional<std::string> connection_id) const {
  std::lock_guard lock(state_->mutex);
  return resolve_locked(*state_, connection_id);
}

rt::Task<json> RelayBroker::request(std::optional<std::string> connection_id, std::string method, json params,
                                    std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  State& s = *state_;
  const std::string name(trim(method));
  if (!is_relay_method(name))
    throw Error("[FORBIDDEN_CDP_METHOD] method '" + method + "' is not allowlisted on velquine Relay");
  const std::string target = resolve_connection(connection_id);
  std::string request_id;
  std::optional<std::string> version_at_send;
  rt::oneshot::Receiver<RelayReply> reply;
  rt::mpsc::UnboundedSender<RelayOutgoing> outgoing;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.connections.find(target);
    if (it == s.connections.end())
      throw Error("[BROWSER_UNAVAILABLE] relay browser connection '" + target + "' disconnected");
    const RelayConnectionEntry& entry = it->second;
    version_at_send = entry.extension_version;
    if (!entry.capabilities.empty()) {
      if (std::find(entry.capabilities.begin(), entry.capabilities.end(), name) == entry.capabilities.end())
        throw Error(relay_outdated_error(entry.extension_version, name));
    } else if (auto min = relay_method_min_version(name)) {
      if (entry.extension_version) {
        if (auto v = parse_relay_version(*entry.extension_version); v && *v < *min)
          throw Error(relay_outdated_error(entry.extension_version, name));
      }
    }
    request_id = "rpc_" + std::to_string(s.next_seq());
    auto [tx, rx] = rt::oneshot::channel<RelayReply>();
    reply = std::move(rx);
    s.pending.emplace(request_id, PendingRequest{entry.seq, std::move(tx)});
    outgoing = entry.outgoing;
  }
  std::string frame;
  try {
    frame = json{{"jsonrpc", "2.0"}, {"id", request_id}, {"method", name}, {"params", params}}.dump();
  } catch (const std::exception& e) {
    std::lock_guard lock(s.mutex);
    s.pending.erase(request_id);
    throw Error(std::string("[INTERNAL_ERROR] serialize relay request: ") + e.what());
  }
  RelayOutgoing item;
  item.text = std::move(frame);
  if (!outgoing.send(std::move(item))) {
    std::lock_guard lock(s.mutex);
    s.pending.erase(request_id);
    throw Error("[BROWSER_UNAVAILABLE] relay browser '" + target + "' transport closed");
  }
  outgoing = {};
  auto wait = reply.recv();
  std::optional<std::optional<RelayReply>> got = co_await rt::timeout(limit, std::move(wait));
  if (!got) {
    std::lock_guard lock(s.mutex);
    s.pending.erase(request_id);
    throw Error("[TIMEOUT] relay RPC '" + name + "' timed out after " + std::to_string(limit.count()) + "ms");
  }
  if (!*got) {
    std::lock_guard lock(s.mutex);
    s.pending.erase(request_id);
    throw Error("[BROWSER_UNAVAILABLE] relay browser '" + target + "' dropped RPC response");
  }
  RelayReply r = std::move(**got);
  if (r.result) co_return std::move(*r.result);
  if (is_unsupported_method_error(r.error)) {
    std::optional<std::string> version = version_at_send;
    {
      std::lock_guard lock(s.mutex);
      if (auto it = s.connections.find(target); it != s.connections.end()) version = it->second.extension_version;
    }
    throw Error(relay_outdated_error(version, name));
  }
  throw Error(r.error);
}

// ---- registry and leases ----

std::vector<std::string> RelayBroker::connection_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, e] : state_->connections) ids.push_back(id);
  return ids;
}

bool RelayBroker::is_connected(const std::string& connection_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.count(connection_id) != 0;
}

std::optional<std::string> RelayBroker::browser_name(const std::string& connection_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->connections.find(connection_id);
  if (it == state_->connections.end()) return std::nullopt;
  return it->second.browser_name;
}

std::optional<std::string> RelayBroker::connection_kind(const std::string& connection_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->connections.find(connection_id);
  if (it == state_->connections.end()) return std::nullopt;
  return it->second.kind;
}

std::optional<RelayEntryTab> RelayBroker::entry_tab(const std::string& connection_id, std::uint64_t tab_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->connections.find(connection_id);
  if (it == state_->connections.end()) return std::nullopt;
  const auto tab = it->second.tabs.find(tab_id);
  if (tab == it->second.tabs.end()) return std::nullopt;
  return tab->second;
}

void RelayBroker::require_capability(const std::string& connection_id, std::string_view capability,
                                     RelayVersion minimum) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->connections.find(connection_id);
  if (it == state_->connections.end())
    throw Error("[BROWSER_UNAVAILABLE] relay browser connection '" + connection_id + "' disconnected");
  const auto& e = it->second;
  if (!e.capabilities.empty()) {
    if (std::find(e.capabilities.begin(), e.capabilities.end(), capability) == e.capabilities.end())
      throw Error(relay_outdated_error(e.extension_version, capability));
    return;
  }
  if (e.extension_version)
    if (auto v = parse_relay_version(*e.extension_version); v && *v < minimum)
      throw Error(relay_outdated_error(e.extension_version, capability));
}

std::vector<RelayTabLease> RelayBroker::list_leases() const {
  std::vector<RelayTabLease> out;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, lease] : state_->leases) out.push_back(lease);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.last_used_at > b.last_used_at; });
  return out;
}

std::optional<RelayTabLease> RelayBroker::lease(const std::string& connection_id, std::uint64_t tab_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->leases.find({connection_id, tab_id});
  if (it == state_->leases.end()) return std::nullopt;
  return it->second;
}

void RelayBroker::upsert_connection_tab(const std::string& connection_id, std::uint64_t tab_id,
                                        std::optional<std::int64_t> window_id, std::string url, std::string title,
                                        bool activate) const {
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->connections.find(connection_id);
    if (it != state_->connections.end()) {
      if (activate)
        for (auto& [id, tab] : it->second.tabs) tab.active = false;
      it->second.tabs[tab_id] = RelayEntryTab{window_id, std::move(url), std::move(title), activate, unix_ms()};
    }
  }
  publish_status();
}

void RelayBroker::record_lease(RelayTabLease lease) const {
  bool fresh = false;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const LeaseKey key{lease.connection_id, lease.tab_id};
    if (const auto it = s.leases.find(key); it != s.leases.end()) {
      if (it->second.session_id != lease.session_id)
        throw Error("[DEBUGGER_CONFLICT] relay tab " + std::to_string(lease.tab_id) + " on browser " +
                    lease.connection_id + " is leased by another session");
      lease.attached_at = it->second.attached_at;
    } else {
      fresh = true;
    }
    const auto conn = s.connections.find(lease.connection_id);
    if (lease.browser_name.empty() && conn != s.connections.end()) lease.browser_name = conn->second.browser_name;
    if (conn != s.connections.end()) {
      auto tab = conn->second.tabs.find(lease.tab_id);
      if (tab == conn->second.tabs.end()) {
        conn->second.tabs[lease.tab_id] = RelayEntryTab{std::nullopt, lease.url, lease.title, true, lease.attached_at};
      } else {
        if (!lease.url.empty()) tab->second.url = lease.url;
        if (!lease.title.empty()) tab->second.title = lease.title;
      }
    }
    s.history.erase(key);
    s.recent.erase(key);
    s.leases[key] = std::move(lease);
  }
  if (fresh) publish_status();
}

void RelayBroker::update_lease(const std::string& connection_id, std::uint64_t tab_id, std::optional<std::string> url,
                               std::optional<std::string> title, LeaseUpdate mode) const {
  bool changed = false;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (auto it = s.leases.find({connection_id, tab_id}); it != s.leases.end()) {
      it->second.last_used_at = unix_ms();
      if (url && !url->empty() && *url != it->second.url) {
        it->second.url = *url;
        changed = true;
      }
      if (title && *title != it->second.title) {
        it->second.title = *title;
        changed = true;
      }
    }
    if (auto conn = s.connections.find(connection_id); conn != s.connections.end()) {
      if (mode == LeaseUpdate::make_only_active)
        for (auto& [id, tab] : conn->second.tabs) tab.active = id == tab_id;
      if (auto tab = conn->second.tabs.find(tab_id); tab != conn->second.tabs.end()) {
        if (url && !url->empty()) tab->second.url = *url;
        if (title) tab->second.title = *title;
        if (mode != LeaseUpdate::details) tab->second.active = true;
      }
    }
  }
  if (changed) publish_status();
}

std::optional<RelayTabLease> RelayBroker::latest_lease(const std::string& session_id,
                                                       const std::optional<std::string>& connection_id) const {
  std::lock_guard lock(state_->mutex);
  std::optional<RelayTabLease> best;
  for (const auto& [key, lease] : state_->leases) {
    if (lease.session_id != session_id) continue;
    if (connection_id && lease.connection_id != *connection_id) continue;
    if (!best || lease.last_used_at > best->last_used_at) best = lease;
  }
  return best;
}

std::optional<RelayTabLease> RelayBroker::detached_lease(const std::string& connection_id, std::uint64_t tab_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->history.find({connection_id, tab_id});
  if (it == state_->history.end()) return std::nullopt;
  return it->second;
}

void RelayBroker::clear_detached_lease(const std::string& connection_id, std::uint64_t tab_id) const {
  std::lock_guard lock(state_->mutex);
  state_->history.erase({connection_id, tab_id});
}

std::optional<RelayTabLease> RelayBroker::latest_detached_lease(const std::string& session_id,
                                                                const std::optional<std::string>& connection_id) const {
  std::lock_guard lock(state_->mutex);
  std::optional<RelayTabLease> best;
  for (const auto& [key, lease] : state_->history) {
    if (lease.session_id != session_id || !state_->connections.count(lease.connection_id)) continue;
    if (connection_id && lease.connection_id != *connection_id) continue;
    if (!best || lease.last_used_at > best->last_used_at) best = lease;
  }
  return best;
}

std::string RelayBroker::connection_for_session(const std::optional<std::string>& connection_id,
                                                const std::string& session_id, std::uint64_t tab_id) const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  if (connection_id && !trim(*connection_id).empty()) return resolve_locked(s, connection_id);
  std::vector<std::string> holders;
  for (const auto& [key, lease] : s.leases) {
    if (key.second != tab_id) continue;
    if (lease.session_id == session_id) return key.first;
    holders.push_back(key.first);
  }
  if (holders.size() == 1) return holders.front();
  std::vector<std::string> reporters;
  for (const auto& [id, e] : s.connections)
    if (e.tabs.count(tab_id)) reporters.push_back(id);
  if (reporters.size() == 1) return reporters.front();
  for (const auto& [key, lease] : s.history)
    if (key.second == tab_id && lease.session_id == session_id && s.connections.count(key.first)) return key.first;
  return resolve_locked(s, std::nullopt);
}

bool forget_tab_locked(RelayBroker::State& s, const std::string& connection_id, std::uint64_t tab_id) {
  const LeaseKey key{connection_id, tab_id};
  bool removed = s.leases.erase(key) + s.history.erase(key) + s.recent.erase(key) > 0;
  if (auto conn = s.connections.find(connection_id); conn != s.connections.end())
    removed = conn->second.tabs.erase(tab_id) > 0 || removed;
  return removed;
}

bool RelayBroker::forget_tab(const std::string& connection_id, std::uint64_t tab_id) const {
  bool removed = false;
  {
    std::lock_guard lock(state_->mutex);
    removed = forget_tab_locked(*state_, connection_id, tab_id);
  }
  if (removed) publish_status();
  return removed;
}

void RelayBroker::forget_connection_tabs(const std::string& connection_id) const {
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    auto of_connection = [&](const auto& item) { return item.first.first == connection_id; };
    std::erase_if(s.leases, of_connection);
    std::erase_if(s.history, of_connection);
    std::erase_if(s.recent, of_connection);
    if (auto conn = s.connections.find(connection_id); conn != s.connections.end()) conn->second.tabs.clear();
  }
  publish_status();
}

void RelayBroker::forget_session_detached(const std::string& session_id,
                                          const std::optional<std::string>& connection_id) const {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  std::erase_if(s.history, [&](const auto& item) {
    return item.second.session_id == session_id && (!connection_id || item.first.first == *connection_id);
  });
  std::erase_if(s.recent, [&](const auto& item) {
    return item.second.first.session_id == session_id && (!connection_id || item.first.first == *connection_id);
  });
}

// ---- tab bookkeeping of the connection tasks ----

void reconcile_handshake_tabs(RelayBroker::State& s, const std::string& connection_id, std::int64_t now) {
  std::erase_if(s.recent, [&](const auto& item) { return now - item.second.second > kRecentDetachMs; });
  const auto& entry = s.connections.at(connection_id);
  std::erase_if(s.leases, [&](const auto& item) {
    return item.first.first == connection_id && !entry.tabs.count(item.first.second);
  });
  for (auto it = s.recent.begin(); it != s.recent.end();) {
    if (it->first.first != connection_id) {
      ++it;
      continue;
    }
    if (entry.tabs.count(it->first.second) && !s.leases.count(it->first)) s.leases[it->first] = it->second.first;
    it = s.recent.erase(it);
  }
  std::erase_if(s.history, [&](const auto& item) {
    return item.first.first == connection_id && entry.tabs.count(item.first.second);
  });
}

void reconcile_repeated_hello_tabs(RelayBroker::State& s, RelayConnectionEntry& entry,
                                   const std::map<std::uint64_t, RelayEntryTab>& reported) {
  entry.tabs = reported;
  const std::string& id = entry.connection_id;
  auto unreported = [&](const LeaseKey& key) { return key.first == id && !reported.count(key.second); };
  std::erase_if(s.leases, [&](const auto& item) { return unreported(item.first); });
  std::erase_if(s.recent, [&](const auto& item) { return unreported(item.first); });
  std::erase_if(s.history,
                [&](const auto& item) { return item.first.first == id && reported.count(item.first.second); });
}

void stash_connection_leases(RelayBroker::State& s, const std::string& connection_id, std::int64_t now) {
  for (auto it = s.leases.begin(); it != s.leases.end();) {
    if (it->first.first != connection_id) {
      ++it;
      continue;
    }
    s.recent[it->first] = {it->second, now};
    it = s.leases.erase(it);
  }
}

// ---- listener life ----

namespace {

// Empties the registries and fails the pending calls (caller holds the lock); the taken
// pending requests are completed after the lock is released.
std::vector<PendingRequest> clear_all_locked(RelayBroker::State& s, bool rotation) {
  for (auto& [id, entry] : s.connections) {
    if (rotation) entry.outgoing.send(RelayOutgoing{true, {}, 4003, "relay pair token rotated"});
  }
  s.connections.clear();
  s.leases.clear();
  s.history.clear();
  s.recent.clear();
  std::vector<PendingRequest> taken;
  for (auto& [id, p] : s.pending) taken.push_back(std::move(p));
  s.pending.clear();
  return taken;
}

}  // namespace

namespace {

// The bind procedure; the caller holds the server lock.
std::optional<std::string> bind_locked(const std::shared_ptr<RelayBroker>& broker) {
  RelayBroker::State& s = broker->state();
  if (s.server) {
    s.server->shutdown.cancel();
    s.server.reset();
  }
  std::uint16_t port = 0;
  {
    std::lock_guard lock(s.mutex);
    port = s.ctor_port_override.value_or(s.config.port);
  }
  std::optional<std::string> failure;
  try {
    BoundRelayServer bound = bind_relay_server(broker, port);
    {
      std::lock_guard lock(s.mutex);
      s.listening = true;
      s.bound_port = bound.port;
      s.last_error = s.config.last_error;
    }
    s.server = std::move(bound.slot);
  } catch (const std::exception& e) {
    failure = "failed to bind velquine Relay WebSocket on " + std::string(kRelayHost) + ":" + std::to_string(port) +
              ": " + e.what();
    std::lock_guard lock(s.mutex);
    s.listening = false;
    s.last_error = failure;
  }
  broker->publish_status();
  return failure;
}

rt::Task<void> watch_settings(std::weak_ptr<RelayBroker> weak, std::chrono::milliseconds interval) {
  for (;;) {
    {
      auto broker = weak.lock();
      if (!broker) co_return;
      FileFingerprint stored;
      {
        std::lock_guard lock(broker->state().mutex);
        stored = broker->state().config.fingerprint;
      }
      if (file_fingerprint(broker->config_path()) != stored) {
        try {
          co_await broker->reload(std::nullopt);
        } catch (const std::exception& e) {
          log::debug(kLogTarget, "relay settings reload failed; retrying at the next tick", {{"error", e.what()}});
        }
      }
    }
    co_await rt::sleep(interval);
  }
}

}  // namespace

rt::Task<std::optional<std::string>> RelayBroker::start() {
  auto self = shared_from_this();
  std::optional<std::string> failure;
  {
    rt::MutexGuard guard = co_await state_->server_lock.lock();
    failure = bind_locked(self);
  }
  if (state_->options.watch_interval.count() > 0) {
    std::lock_guard lock(state_->watcher_mutex);
    if (!state_->watcher)
      state_->watcher = rt::spawn(watch_settings(std::weak_ptr<RelayBroker>(self), state_->options.watch_interval));
  }
  co_return failure;
}

rt::Task<void> RelayBroker::reload(std::optional<RelayReloadRequest> request) {
  auto self = shared_from_this();
  State& s = *state_;
  rt::MutexGuard guard = co_await s.server_lock.lock();
  const FileFingerprint now = file_fingerprint(s.config_path);
  std::optional<RelayReloadOverride> pushed;
  if (request) pushed = parse_reload_request(*request, now);  // throws on a bad digest
  bool token_changed = false;
  bool port_changed = false;
  std::vector<PendingRequest> failed;
  {
    std::lock_guard lock(s.mutex);
    const std::uint16_t old_port = s.ctor_port_override.value_or(s.config.port);
    const bool had_digest = s.config.has_digest;
    const Digest old_digest = s.config.digest;
    // A pushed token is held before the file is read: a file that cannot be read now does not
    // lose it, and the next good load applies it.
    if (pushed) s.override_ = pushed;
    RelayConfigState loaded = load_relay_config(s.config_path, std::nullopt);  // throws, changing nothing else
    if (request && !pushed &&
        (loaded.source == RelayTokenSource::file_digest || loaded.source == RelayTokenSource::file_plain_token))
      s.override_.reset();
    if (loaded.port != s.file_port || (request && request->port != 0)) s.ctor_port_override.reset();
    if (s.override_) merge_reload_override(loaded, *s.override_);
    if (s.ctor_port_override) loaded.port = *s.ctor_port_override;
    token_changed = had_digest != loaded.has_digest || (had_digest && loaded.has_digest && old_digest != loaded.digest);
    s.last_error = loaded.last_error;
    if (!s.listening && !s.server) s.bound_port = loaded.port;
    port_changed = loaded.port != old_port;
    s.config = std::move(loaded);
    if (token_changed) failed = clear_all_locked(s, true);
  }
  fail_all_pending(std::move(failed), "[BROWSER_UNAVAILABLE] relay pair token rotated");
  bool was_serving = false;
  {
    std::lock_guard lock(s.mutex);
    was_serving = s.listening;
  }
  if (port_changed && (was_serving || s.server)) {
    // The move to the new port is the outcome of this reload: its failure is the caller's.
    if (auto failure = bind_locked(self)) throw Error(*failure);
    co_return;
  }
  if (token_changed || request) publish_status();
}

rt::Task<void> RelayBroker::stop() {
  State& s = *state_;
  std::vector<PendingRequest> failed;
  {
    rt::MutexGuard guard = co_await s.server_lock.lock();
    if (s.server) {
      s.server->shutdown.cancel();
      s.server.reset();
    }
    std::lock_guard lock(s.mutex);
    s.listening = false;
    failed = clear_all_locked(s, false);
  }
  fail_all_pending(std::move(failed), "[BROWSER_UNAVAILABLE] relay broker stopped");
  publish_status();
}

}  // namespace vq::relay
