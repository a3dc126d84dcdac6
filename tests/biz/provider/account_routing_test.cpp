#include "biz/provider/account_routing.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vq::provider {
namespace {

using nlohmann::json;

json account(std::string id, json extra = json::object()) {
  extra["id"] = std::move(id);
  return extra;
}

json instance(std::string strategy, json accounts, std::string name = "acme") {
  json out = {{"name", std::move(name)}, {"accounts", std::move(accounts)}};
  if (!strategy.empty()) out["routingStrategy"] = std::move(strategy);
  return out;
}

ProviderAccount with_id(std::string id) {
  ProviderAccount out;
  out.id = std::move(id);
  return out;
}

std::string chosen(const std::optional<ProviderAccount>& account) { return account ? account->id : "(none)"; }

TEST(RoutingStrategy, KeysAndDefault) {
  struct Case {
    json instance;
    std::string expected;
  };
  const Case cases[] = {
      {{{"routingStrategy", " smart "}}, "smart"},
      {{{"routing_strategy", "order"}}, "order"},
      // A present `routingStrategy` that is blank or not text gives the default, not the other key.
      {{{"routingStrategy", " "}, {"routing_strategy", "order"}}, "preferred_first"},
      {{{"routingStrategy", 3}, {"routing_strategy", "order"}}, "preferred_first"},
      {json::object(), "preferred_first"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_routing_strategy(c.instance), c.expected) << c.instance;
}

TEST(AccountUsageCount, FirstNonNegativeIntegerField) {
  struct Case {
    json element;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{{"useCount", 5}, {"usage", 9}}, 5},
      {{{"useCount", -1}, {"usage", 9}}, 9},
      {{{"useCount", 1.5}, {"usage", "7"}, {"requestCount", 4}}, 4},
      {{{"useCount", nullptr}}, 0},
  };
  for (const auto& c : cases) {
    json element = c.element;
    element["id"] = "a";
    const json inst = {{"accounts", {element}}};
    EXPECT_EQ(account_usage_count(inst, with_id("a")), c.expected) << c.element;
  }
  // Matched by the derived id, including the positional default.
  const json positional = {{"accounts", json::array({json::object(), {{"useCount", 3}}})}};
  EXPECT_EQ(account_usage_count(positional, with_id("account-1")), 3u);
  EXPECT_EQ(account_usage_count(positional, with_id("missing")), 0u);
  EXPECT_EQ(account_usage_count({{"key", "k"}}, with_id("default")), 0u);
}

TEST(OrderProviderAccounts, Strategies) {
  const json pair_5_5 = json::array({account("A", {{"useCount", 5}}), account("B", {{"useCount", 5}})});
  const json pair_5_4 = json::array({account("A", {{"useCount", 5}}), account("B", {{"useCount", 4}})});
  const json smart = json::array({account("B", {{"useCount", 0}}), account("A", {{"useCount", 9}, {"preferred", true}}),
                                  account("C", {{"useCount", 2}, {"preferred", true}})});
  const json preferred = json::array({account("A"), account("B", {{"preferred", true}}), account("C")});
  const json plain = json::array({account("A", {{"useCount", 9}}), account("B", {{"useCount", 0}})});
  struct Case {
    std::string label;
    json instance;
    std::uint64_t counter;
    std::string expected;
  };
  const Case cases[] = {
      {"least_used tie keeps the earlier", instance("least_used", pair_5_5), 0, "A"},
      {"least_used lower count", instance("least_used", pair_5_4), 0, "B"},
      {"smart among preferred", instance("smart", smart), 0, "C"},
      {"smart without preferred", instance("smart", plain), 0, "B"},
      {"order", instance("order", preferred), 7, "A"},
      {"default preferred first", instance("", preferred), 0, "B"},
      {"unknown strategy", instance("Order", preferred), 0, "B"},
      {"default without preferred", instance("", plain), 0, "A"},
      {"round robin position", instance("round_robin", preferred), 4, "B"},
      {"counter ignored elsewhere", instance("least_used", plain), 1, "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(order_provider_accounts(c.instance, c.counter, {})), c.expected) << c.label;
}

TEST(OrderProviderAccounts, SmartPrefersPreferredOverUsage) {
  const json inst = instance("smart", json::array({account("A", {{"useCount", 9}, {"preferred", true}}),
                                                   account("B", {{"useCount", 0}})}));
  EXPECT_EQ(chosen(order_provider_accounts(inst, 0, {})), "A");
}

TEST(OrderProviderAccounts, AvoidListAndDisabledAccounts) {
  const json inst = instance("order", json::array({account("A", {{"enabled", false}}), account("B"), account("C")}));
  const std::vector<std::string> avoid_b{"B"};
  const std::vector<std::string> avoid_all{"B", "C"};
  const std::vector<std::string> avoid_case{"b"};
  EXPECT_EQ(chosen(order_provider_accounts(inst, 0, {})), "B");
  EXPECT_EQ(chosen(order_provider_accounts(inst, 0, avoid_b)), "C");
  // Avoiding every enabled account falls back to the first enabled one.
  EXPECT_EQ(chosen(order_provider_accounts(inst, 0, avoid_all)), "B");
  EXPECT_EQ(chosen(order_provider_accounts(inst, 0, avoid_case)), "B");
}

TEST(OrderProviderAccounts, NoEnabledAccount) {
  struct Case {
    std::string label;
    json instance;
    std::string expected;
  };
  const Case cases[] = {
      {"only account disabled", instance("", json::array({account("A", {{"enabled", false}})})), "(none)"},
      {"empty accounts with a key", {{"name", "x"}, {"key", "k"}, {"accounts", json::array()}}, "(none)"},
      {"accounts not an array, instance disabled", {{"key", "k"}, {"accounts", 1}, {"enabled", false}}, "(none)"},
      {"implicit account of a disabled instance", {{"name", "x"}, {"key", "k"}, {"enabled", false}}, "default"},
      {"no credential at all", {{"name", "x"}}, "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(provider_accounts_default_order(c.instance)), c.expected) << c.label;
  const auto implicit = provider_accounts_default_order({{"name", "x"}, {"key", "k"}, {"enabled", false}});
  ASSERT_TRUE(implicit);
  EXPECT_FALSE(implicit->enabled);
  EXPECT_EQ(implicit->key, "k");
}

TEST(SelectRoundRobinAccount, RotatesPerInstanceAndScope) {
  RoundRobinCursors cursors;
  json inst = instance("round_robin", json::array({account("A"), account("B")}));
  auto next = [&](const json& i, std::string_view scope) { return chosen(select_round_robin_account(cursors, i, scope, {})); };

  EXPECT_EQ(next(inst, "openai"), "A");
  EXPECT_EQ(next(inst, " openai "), "B");
  EXPECT_EQ(next(inst, "openai"), "A");
  // Another protocol has its own rotation.
  EXPECT_EQ(next(inst, "anthropic"), "A");
  EXPECT_EQ(next(inst, "anthropic"), "B");
  // A third account joins at the next call; the counter carries on (3 % 3).
  inst["accounts"].push_back(account("C"));
  EXPECT_EQ(next(inst, "openai"), "A");
  EXPECT_EQ(next(inst, "openai"), "B");
  EXPECT_EQ(next(inst, "openai"), "C");
  // Another instance has its own rotation too.
  EXPECT_EQ(next(instance("round_robin", json::array({account("A"), account("B")}), "other"), "openai"), "A");
}

TEST(SelectRoundRobinAccount, OtherStrategiesLeaveTheCursorsAlone) {
  RoundRobinCursors cursors;
  const json accounts = json::array({account("A"), account("B", {{"preferred", true}})});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(chosen(select_round_robin_account(cursors, instance("", accounts), "p", {})), "B");
  // The cursor of the same instance was never drawn: rotation starts at the first account.
  EXPECT_EQ(chosen(select_round_robin_account(cursors, instance("round_robin", accounts), "p", {})), "A");
}

TEST(SelectRoundRobinAccount, RotationSkipsAvoidedAccounts) {
  RoundRobinCursors cursors;
  const json inst = instance("round_robin", json::array({account("A"), account("B"), account("C")}));
  const std::vector<std::string> avoid{"A"};
  EXPECT_EQ(chosen(select_round_robin_account(cursors, inst, "p", avoid)), "B");  // counter 0 of {B, C}
  EXPECT_EQ(chosen(select_round_robin_account(cursors, inst, "p", avoid)), "C");
}

TEST(RoundRobinCursors, ConcurrentCallersGetConsecutiveValues) {
  RoundRobinCursors cursors;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[static_cast<std::size_t>(t)].push_back(cursors.next("acme", "p"));
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& values : seen) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
}

TEST(RoundRobinCursors, ProcessWideMapIsShared) {
  const json inst = instance("round_robin", json::array({account("A"), account("B")}), "process-wide-test");
  EXPECT_EQ(chosen(select_round_robin_account(inst, "p", {})), "A");
  EXPECT_EQ(chosen(select_round_robin_account(inst, "p", {})), "B");
  EXPECT_EQ(&round_robin_cursors(), &round_robin_cursors());
}

}  // namespace
}  // namespace vq::provider
