#pragma once
// The broker's state, shared by the registry (relay_broker.cpp) and the listener with its
// connection tasks (relay_server.cpp). Only those two files include it.
#include "common/runtime/channel.hpp"
#include "common/runtime/sync.hpp"
#include "common/util/time.hpp"
#include "infra/browser_relay/relay_broker.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace vq::relay {

// An item of a connection's outgoing queue: a text frame, or a close frame after which the
// connection task ends.
struct RelayOutgoing {
  bool close = false;
  std::string text;
  std::uint16_t code = 1000;
  std::string reason;
};

struct RelayConnectionEntry {
  std::string connection_id;
  std::string browser_name;
  std::vector<std::string> capabilities;
  std::optional<std::string> user_agent;
  std::optional<std::string> extension_version;
  rt::mpsc::UnboundedSender<RelayOutgoing> outgoing;
  std::map<std::uint64_t, RelayEntryTab> tabs;
  std::uint64_t seq = 0;
  std::int64_t connected_at = 0;
  std::int64_t last_seen_at = 0;
  std::string kind;
};

struct RelayReply {
  std::optional<nlohmann::json> result;
  std::string error;
};

struct PendingRequest {
  std::uint64_t seq = 0;
  rt::oneshot::Sender<RelayReply> done;
};

using LeaseKey = std::pair<std::string, std::uint64_t>;

struct ServerSlot {
  rt::CancellationToken shutdown;
  rt::JoinHandle<void> task;
};

struct RelayBroker::State {
  RelayBrokerOptions options;
  std::shared_ptr<EventPublisher> events;
  std::filesystem::path config_path;

  mutable std::mutex mutex;  // everything below up to the slots
  RelayConfigState config;
  std::optional<RelayReloadOverride> override_;
  std::map<std::string, RelayConnectionEntry> connections;
  std::map<LeaseKey, RelayTabLease> leases;
  std::map<LeaseKey, RelayTabLease> history;
  std::map<LeaseKey, std::pair<RelayTabLease, std::int64_t>> recent;
  std::map<std::string, PendingRequest> pending;
  bool listening = false;
  std::uint16_t bound_port = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint16_t> ctor_port_override;
  std::uint16_t file_port = 0;

  rt::Mutex server_lock;  // held across start, reload and stop
  std::optional<ServerSlot> server;
  std::mutex watcher_mutex;
  std::optional<rt::JoinHandle<void>> watcher;

  std::int64_t now() const { return options.clock ? options.clock() : unix_ms(); }

  std::atomic<std::uint64_t> sequence{1};
  std::uint64_t next_seq() { return sequence.fetch_add(1); }
};

// Recent detaches are restorable this long after a disconnect.
constexpr std::int64_t kRecentDetachMs = 120'000;

// Tab bookkeeping of the connection tasks, all under the state lock.
void reconcile_handshake_tabs(RelayBroker::State& s, const std::string& connection_id, std::int64_t now);
void reconcile_repeated_hello_tabs(RelayBroker::State& s, RelayConnectionEntry& entry,
                                   const std::map<std::uint64_t, RelayEntryTab>& reported);
// Moves the connection's leases to the recent detaches.
void stash_connection_leases(RelayBroker::State& s, const std::string& connection_id, std::int64_t now);
// Forgets a tab everywhere (caller holds the lock); true when something was removed.
bool forget_tab_locked(RelayBroker::State& s, const std::string& connection_id, std::uint64_t tab_id);
// Fails every pending request with `error` (taken out under the lock, completed after it).
void fail_all_pending(std::vector<PendingRequest> pending, const std::string& error);

// The server task of a bound listener (relay_server.cpp); returns the bound port, throws the
// bind error text.
struct BoundRelayServer {
  std::uint16_t port = 0;
  ServerSlot slot;
};
BoundRelayServer bind_relay_server(std::shared_ptr<RelayBroker> broker, std::uint16_t port);

}  // namespace vq::relay
