// Cache metrics, recent-call objects and the context composition of the usage dashboard.
#include "biz/usage_analytics/cache_metrics.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace vq::analytics {
namespace {

using nlohmann::json;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json optional_json(const CatalogModelEntry* e, std::optional<std::string> CatalogModelEntry::*field) {
  if (!e || !(e->*field)) return nullptr;
  return *(e->*field);
}

}  // namespace

std::optional<CacheUsageTotals> aggregate_cache_usage(const std::vector<const AnalyticsCallRecord*>& calls,
                                                      const CacheUsageCounts& runtime_counts) {
  CacheUsageTotals t;
  bool contributed = false;
  for (const AnalyticsCallRecord* c : calls) {
    std::optional<std::uint64_t> runtime;
    if (!runtime_counts.empty())
      if (auto it = runtime_counts.find(c->id); it != runtime_counts.end()) runtime = it->second;
    if (c->cache) {
      t.input_tokens = sat(t.input_tokens, c->cache->input_tokens.value_or(0));
      t.read_tokens = sat(t.read_tokens, c->cache->read_tokens);
      t.creation_tokens = sat(t.creation_tokens, c->cache->creation_tokens.value_or(0));
      t.reported_requests = sat(t.reported_requests, c->cache->reported_requests);
      t.all_input_reported &= c->cache->input_tokens.has_value();
      t.all_creation_reported &= c->cache->creation_tokens.has_value();
      t.has_cache_reports = true;
      if (!runtime_counts.empty()) t.runtime_requests = sat(t.runtime_requests, runtime.value_or(c->cache->reported_requests));
      contributed = true;
    } else if (runtime) {
      t.runtime_requests = sat(t.runtime_requests, *runtime);
      contributed = true;
    }
  }
  if (!contributed || (t.reported_requests == 0 && t.runtime_requests == 0)) return std::nullopt;
  return t;
}

std::optional<CacheUsageTotals> aggregate_row_cache_usage(const std::vector<const UsageRollupRow*>& rows) {
  CacheUsageTotals t;
  bool contributed = false;
  for (const UsageRollupRow* r : rows) {
    if (!r->cache || !r->cache->any()) continue;
    const CacheStatistics& s = *r->cache;
    contributed = true;
    t.reported_requests = sat(t.reported_requests, s.reported_requests);
    t.runtime_requests = sat(t.runtime_requests, s.corrected_reported_requests);
    if (s.reported_requests > 0) {
      t.has_cache_reports = true;
      t.read_tokens = sat(t.read_tokens, s.read_tokens);
      t.input_tokens = sat(t.input_tokens, s.input_tokens);
      t.creation_tokens = sat(t.creation_tokens, s.creation_tokens);
      t.all_input_reported &= !s.input_missing;
      t.all_creation_reported &= !s.creation_missing;
    }
  }
  if (!contributed) return std::nullopt;
  return t;
}

std::optional<CacheUsageTotals> statistics_cache_usage(const std::optional<CacheStatistics>& stats) {
  if (!stats) return std::nullopt;
  UsageRollupRow row;
  row.cache = stats;
  return aggregate_row_cache_usage({&row});
}

std::optional<double> cache_rate(const std::optional<CacheUsageTotals>& t) {
  if (!t || !t->all_input_reported || t->input_tokens == 0 || !t->has_cache_reports) return std::nullopt;
  return static_cast<double>(t->read_tokens) / static_cast<double>(t->input_tokens);
}

void add_cache_metrics(json& o, const std::optional<CacheUsageTotals>& t) {
  if (!o.is_object()) return;
  const json rate = number_or_null(cache_rate(t));
  o["cacheRate"] = rate;
  o["cacheHitRate"] = rate;
  o["cacheRateAnomaly"] =
      t && t->all_input_reported && t->has_cache_reports && t->input_tokens > 0 && t->read_tokens > t->input_tokens;
  o["cacheReadTokens"] = t && t->has_cache_reports ? json(t->read_tokens) : json(nullptr);
  o["cacheCreationTokens"] = t && t->all_creation_reported ? json(t->creation_tokens) : json(nullptr);
  o["cacheReportedRequestCount"] = t ? t->reported_requests : 0;
  o["runtimeRequestCount"] = t ? t->runtime_requests : 0;
  o["cacheCoverage"] = t && t->runtime_requests > 0
                           ? number_or_null(static_cast<double>(std::min(t->reported_requests, t->runtime_requests)) /
                                            static_cast<double>(t->runtime_requests))
                           : json(nullptr);
  if (t && t->all_input_reported) {
    o["uncachedInputTokens"] = t->has_cache_reports ? (t->input_tokens > t->read_tokens ? t->input_tokens - t->read_tokens : 0)
                                                    : t->input_tokens;
  } else {
    o["uncachedInputTokens"] = nullptr;
  }
}

json render_call_json(const AnalyticsCallRecord& c, const UsageAnalyticsCatalog& catalog,
                      const CacheUsageCounts& runtime_counts) {
  const CatalogModelEntry* entry = catalog.model_entry(c.provider_name, c.model_id);
  json o = json::object();
  o["id"] = c.id;
  o["timestampUnixMs"] = c.timestamp_unix_ms;
  o["providerName"] = c.provider_name;
  o["modelId"] = c.model_id;
  o["groupId"] = optional_json(entry, &CatalogModelEntry::group_id);
  o["wireProtocol"] = optional_json(entry, &CatalogModelEntry::wire_protocol);
  o["category"] = c.category;
  o["agentId"] = c.agent_id;
  o["agentName"] = c.agent_name;
  o["sessionId"] = c.session_id;
  o["outcome"] = c.outcome;
  o["inputTokens"] = c.input_tokens;
  o["outputTokens"] = c.output_tokens;
  o["thinkingTokens"] = c.thinking_tokens;
  o["tokenTotal"] = sat(sat(c.input_tokens, c.output_tokens), c.thinking_tokens);
  o["durationMs"] = std::max<std::int64_t>(c.duration_ms, 0);
  o["toolCallCount"] = c.tool_call_count;
  add_cache_metrics(o, aggregate_cache_usage({&c}, runtime_counts));
  return o;
}

namespace {

struct CompositionItem {
  const char* key;
  const char* label;
};
constexpr std::array<CompositionItem, 5> kItems = {{{"system", "系统提示词与技能"},
                                                     {"history", "历史对话消息"},
                                                     {"tools", "工具定义与结果"},
                                                     {"reference", "记忆与引用资产"},
                                                     {"currentUser", "当前用户输入"}}};

json composition_object(const std::array<std::uint64_t, 5>& sums) {
  std::uint64_t total = 0;
  for (auto s : sums) total = sat(total, s);
  json o = json::object();
  o["systemTokens"] = sums[0];
  o["historyTokens"] = sums[1];
  o["toolTokens"] = sums[2];
  o["referenceTokens"] = sums[3];
  o["currentUserTokens"] = sums[4];
  o["totalContextTokens"] = total;
  o["estimated"] = true;
  json items = json::array();
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    const double share =
        total > 0 ? std::min(static_cast<double>(sums[i]) / static_cast<double>(total), 1.0) : 0.0;
    items.push_back({{"key", kItems[i].key}, {"label", kItems[i].label}, {"tokens", sums[i]}, {"shareRate", share}});
  }
  o["items"] = std::move(items);
  return o;
}

}  // namespace

namespace {

// The composition of the "text" and "decision" rows or calls among `items`.
template <class Item, class CacheOf>
json composition_of(const std::vector<const Item*>& items, CacheOf cache_of) {
  std::array<std::uint64_t, 5> sums{};
  std::vector<const Item*> selected;
  for (const Item* r : items) {
    if (r->category != "text" && r->category != "decision") continue;
    selected.push_back(r);
    const std::array<std::uint64_t, 5> parts = {r->system_tokens, r->history_tokens, r->tool_tokens,
                                                r->reference_tokens, r->current_user_tokens};
    for (std::size_t i = 0; i < 5; ++i) sums[i] = sat(sums[i], parts[i]);
  }
  json o = composition_object(sums);
  add_cache_metrics(o, cache_of(selected));
  return o;
}

}  // namespace

json build_context_composition(const std::vector<const UsageRollupRow*>& rows) {
  return composition_of(rows, [](const auto& selected) { return aggregate_row_cache_usage(selected); });
}

json build_context_composition_from_calls(const std::vector<const AnalyticsCallRecord*>& calls,
                                         const CacheUsageCounts& runtime_counts) {
  return composition_of(calls, [&](const auto& selected) { return aggregate_cache_usage(selected, runtime_counts); });
}

json build_empty_context_composition() {
  json o = composition_object({});
  add_cache_metrics(o, std::nullopt);
  return o;
}

}  // namespace vq::analytics
