#include "biz/provider/account_routing.hpp"

#include <algorithm>
#include <vector>

#include "common/util/unicode.hpp"

namespace vq::provider {

using nlohmann::json;

namespace {

// The least-used account of `pool`; the earlier one among equal counts.
const ProviderAccount* least_used(const json& instance, const std::vector<const ProviderAccount*>& pool) {
  const ProviderAccount* best = nullptr;
  std::uint64_t best_count = 0;
  for (const ProviderAccount* account : pool) {
    const std::uint64_t count = account_usage_count(instance, *account);
    if (!best || count < best_count) {
      best = account;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

std::string provider_routing_strategy(const json& instance) {
  const char* key = instance.is_object() && instance.contains("routingStrategy") ? "routingStrategy"
                                                                                 : "routing_strategy";
  return alias_text(instance, {key}).value_or(std::string(kRoutingPreferredFirst));
}

std::uint64_t account_usage_count(const json& instance, const ProviderAccount& account) {
  if (!instance.is_object()) return 0;
  auto accounts = instance.find("accounts");
  if (accounts == instance.end() || !accounts->is_array()) return 0;
  for (std::size_t index = 0; index < accounts->size(); ++index) {
    const json& element = (*accounts)[index];
    if (!element.is_object() || derived_account_id(element, index) != account.id) continue;
    for (const char* field : {"useCount", "usage", "requestCount"})
      if (auto it = element.find(field); it != element.end())
        if (auto count = count_value(*it)) return *count;
    return 0;
  }
  return 0;
}

bool routes_by_use_count(const json& instance) {
  const std::string strategy = provider_routing_strategy(instance);
  if (strategy != kRoutingLeastUsed && strategy != kRoutingSmart) return false;
  const std::vector<ProviderAccount> accounts = provider_accounts(instance);
  return std::count_if(accounts.begin(), accounts.end(), [](const ProviderAccount& a) { return a.enabled; }) > 1;
}

std::optional<ProviderAccount> order_provider_accounts(const json& instance, std::uint64_t counter,
                                                       std::span<const std::string> avoid) {
  std::vector<ProviderAccount> enabled = provider_accounts(instance);
  std::erase_if(enabled, [](const ProviderAccount& account) { return !account.enabled; });
  if (enabled.empty()) {
    if (instance.is_object() && instance.contains("accounts")) return std::nullopt;
    // The older single-credential form routes to the instance's own account even when the
    // instance is switched off; targets check the instance's switch before this.
    return implicit_account(instance);
  }

  std::vector<const ProviderAccount*> candidates;
  for (const auto& account : enabled)
    if (std::find(avoid.begin(), avoid.end(), account.id) == avoid.end()) candidates.push_back(&account);
  if (candidates.empty()) return enabled.front();

  const std::string strategy = provider_routing_strategy(instance);
  if (strategy == kRoutingOrder) return *candidates.front();
  if (strategy == kRoutingRoundRobin) return *candidates[counter % candidates.size()];
  if (strategy == kRoutingLeastUsed) return *least_used(instance, candidates);

  std::vector<const ProviderAccount*> preferred;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(preferred),
               [](const ProviderAccount* account) { return account->preferred; });
  if (strategy == kRoutingSmart) return *least_used(instance, preferred.empty() ? candidates : preferred);
  return preferred.empty() ? *candidates.front() : *preferred.front();
}

std::optional<ProviderAccount> provider_accounts_default_order(const json& instance) {
  return order_provider_accounts(instance, 0, {});
}

std::uint64_t RoundRobinCursors::next(std::string_view instance_id, std::string_view scope) {
  std::pair<std::string, std::string> key{std::string(trim(instance_id)), std::string(trim(scope))};
  std::lock_guard lock(mutex_);
  std::uint64_t& counter = counters_[std::move(key)];
  return counter++;  // unsigned: wraps at 2^64
}

RoundRobinCursors& round_robin_cursors() {
  static RoundRobinCursors cursors;
  return cursors;
}

std::optional<ProviderAccount> select_round_robin_account(RoundRobinCursors& cursors, const json& instance,
                                                          std::string_view scope, std::span<const std::string> avoid) {
  if (provider_routing_strategy(instance) != kRoutingRoundRobin) return order_provider_accounts(instance, 0, avoid);
  const std::string instance_id = alias_text(instance, {"name", "id", "accountId"}).value_or("");
  return order_provider_accounts(instance, cursors.next(instance_id, scope), avoid);
}

std::optional<ProviderAccount> select_round_robin_account(const json& instance, std::string_view scope,
                                                          std::span<const std::string> avoid) {
  return select_round_robin_account(round_robin_cursors(), instance, scope, avoid);
}

}  // namespace vq::provider
