#pragma once
// Which account of a provider instance a call goes through. The instance's routing
// strategy orders its enabled accounts; callers retrying a failed call name the accounts
// already tried so the next attempt goes elsewhere. Rotation keeps one process-wide counter
// per (instance, scope), where the scope is what the caller rotates over (the wire protocol
// of the target being called).
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "domain/provider/provider_instance.hpp"

namespace vq::provider {

inline constexpr std::string_view kRoutingOrder = "order";
inline constexpr std::string_view kRoutingRoundRobin = "round_robin";
inline constexpr std::string_view kRoutingLeastUsed = "least_used";
inline constexpr std::string_view kRoutingSmart = "smart";
inline constexpr std::string_view kRoutingPreferredFirst = "preferred_first";

// `routingStrategy` when that key is present (a non-string or blank value gives the
// default), else `routing_strategy` read the same way; trimmed; default "preferred_first".
std::string provider_routing_strategy(const nlohmann::json& instance);

// The use count of the element of `accounts` whose derived id equals the account's id: the
// first of useCount, usage, requestCount holding a non-negative integer; 0 when none.
std::uint64_t account_usage_count(const nlohmann::json& instance, const ProviderAccount& account);

// Whether the instance's strategy reads the accounts' use counts to choose among them: "least_used"
// and "smart", with more than one enabled account.
bool routes_by_use_count(const nlohmann::json& instance);

// The first usable account in the order of the instance's strategy, avoiding the listed
// ids unless that would leave none. `counter` only matters for "round_robin".
std::optional<ProviderAccount> order_provider_accounts(const nlohmann::json& instance, std::uint64_t counter,
                                                       std::span<const std::string> avoid);

// The choice where no rotation or failover applies.
std::optional<ProviderAccount> provider_accounts_default_order(const nlohmann::json& instance);

// The rotation counters: (instance id, scope) -> next counter value. Entries live as long
// as the map; counters start at 0, wrap at 2^64 and are not persisted.
class RoundRobinCursors {
 public:
  // The stored value for the key (0 when new); the stored value becomes that plus one.
  std::uint64_t next(std::string_view instance_id, std::string_view scope);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> counters_;
};

// The process-wide cursors shared by every caller of select_round_robin_account.
RoundRobinCursors& round_robin_cursors();

// The entry point of live calls: with strategy "round_robin" it draws the next counter of
// the (instance, scope) cursor; any other strategy orders with counter 0 and leaves the
// cursors alone.
std::optional<ProviderAccount> select_round_robin_account(const nlohmann::json& instance, std::string_view scope,
                                                          std::span<const std::string> avoid);
std::optional<ProviderAccount> select_round_robin_account(RoundRobinCursors& cursors, const nlohmann::json& instance,
                                                          std::string_view scope, std::span<const std::string> avoid);

}  // namespace vq::provider
