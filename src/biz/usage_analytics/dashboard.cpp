// Overview, breakdown and time series of the usage dashboard, served from the analytics
// database behind a result cache.
#include "biz/usage_analytics/dashboard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "biz/usage_analytics/cache_metrics.hpp"
#include "biz/usage_analytics/call_records.hpp"
#include "biz/usage_analytics/compaction_stats.hpp"
#include "biz/usage_analytics/feedback.hpp"
#include "biz/usage_analytics/skills.hpp"
#include "biz/usage_analytics/snapshot.hpp"
#include "biz/usage_analytics/task_tool_records.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/analytics_store/session_scan.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using provider::UsageQuery;

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::dashboard";
constexpr auto kAnswerLifetime = std::chrono::seconds(299);
constexpr std::size_t kEntriesPerKind = 16;
constexpr std::size_t kSampleLimit = 2000;
constexpr std::size_t kRecentCallLimit = 50;
constexpr std::int64_t kMinTolerantWindowMs = 3'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::int64_t sat_i(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? INT64_MAX : out;
}
std::int64_t sat_diff(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_sub_overflow(a, b, &out) ? (a > b ? INT64_MAX : INT64_MIN) : out;
}

// A time bound is a signed 64-bit number: an integer past that range reads as no bound (0), as
// an absent one does, not as the largest time.
std::int64_t bound(const std::optional<std::uint64_t>& v) {
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

AnalyticsQueryFilter filter_of(const UsageQuery& q) {
  AnalyticsQueryFilter f;
  f.provider_name = q.provider;
  f.model_id = q.model;
  f.category = q.category;
  f.agent_id = q.agent;
  f.outcome = q.outcome;
  f.purpose = q.purpose;
  f.from_ms = bound(q.from_unix_ms);
  f.to_ms = bound(q.to_unix_ms);
  return f;
}

bool has_dimension_filter(const UsageQuery& q) {
  for (const auto* v : {&q.provider, &q.model, &q.outcome, &q.category, &q.purpose})
    if (trimmed(*v)) return true;
  return false;
}

json null_if_zero_denominator(double numerator, std::uint64_t denominator) {
  if (denominator == 0) return nullptr;
  return numerator / static_cast<double>(denominator);
}

constexpr std::array<const char*, 3> kObservabilityKeys = {"memoryObservability", "executionObservability",
                                                            "collaborationObservability"};

// The overview's totals taken from the panels, by the panel that holds each.
struct PanelTotal {
  const char* key;
  nlohmann::json ObservabilityObjects::*panel;
};
constexpr std::array<PanelTotal, 5> kPanelTotals = {{{"totalMemories", &ObservabilityObjects::memory},
                                                     {"totalExecutions", &ObservabilityObjects::execution},
                                                     {"totalTeams", &ObservabilityObjects::collaboration},
                                                     {"totalChannels", &ObservabilityObjects::collaboration},
                                                     {"channelMessageTotal", &ObservabilityObjects::collaboration}}};

json panel_member(const json& panel, const char* key) {
  if (panel.is_object())
    if (auto it = panel.find(key); it != panel.end()) return *it;
  return nullptr;
}

// Writes the three panels into an answer; the overview's totals too when `with_totals`, or
// when the answer already holds them (a cached answer being refreshed).
void put_observability(json& o, const ObservabilityObjects& panels, bool with_totals) {
  for (const auto& t : kPanelTotals)
    if (with_totals || o.contains(t.key)) {
      json v = panel_member(panels.*(t.panel), t.key);
      o[t.key] = with_totals && v.is_null() ? json(0) : std::move(v);
    }
  o[kObservabilityKeys[0]] = panels.memory;
  o[kObservabilityKeys[1]] = panels.execution;
  o[kObservabilityKeys[2]] = panels.collaboration;
}

// Sums of a group of grouped usage rows.
struct RowSums {
  std::uint64_t requests = 0, successes = 0, errors = 0, cancelled = 0;
  std::uint64_t input = 0, output = 0, thinking = 0, with_tokens = 0;
  std::int64_t duration = 0;
  void add(const UsageRollupRow& r) {
    requests = sat(requests, r.request_count);
    if (r.outcome == "success") successes = sat(successes, r.request_count);
    if (r.outcome == "error") errors = sat(errors, r.request_count);
    if (r.outcome == "cancelled") cancelled = sat(cancelled, r.request_count);
    input = sat(input, r.input_tokens);
    output = sat(output, r.output_tokens);
    thinking = sat(thinking, r.thinking_tokens);
    with_tokens = sat(with_tokens, r.requests_with_tokens);
    duration = sat_i(duration, std::max<std::int64_t>(r.duration_ms_sum, 0));
  }
  void add(const AnalyticsCallRecord& c) {
    requests = sat(requests, 1);
    if (c.outcome == "success") ++successes;
    if (c.outcome == "error") ++errors;
    if (c.outcome == "cancelled") ++cancelled;
    input = sat(input, c.input_tokens);
    output = sat(output, c.output_tokens);
    thinking = sat(thinking, c.thinking_tokens);
    if (c.input_tokens != 0 || c.output_tokens != 0 || c.thinking_tokens != 0) ++with_tokens;
    duration = sat_i(duration, std::max<std::int64_t>(c.duration_ms, 0));
  }
  template <class Item>
  static RowSums of(const std::vector<const Item*>& group) {
    RowSums s;
    for (const Item* item : group) s.add(*item);
    return s;
  }
  // One hour of the analytics store's series.
  static RowSums of(const HourlyUsagePoint& r) {
    RowSums s;
    s.requests = r.request_count;
    s.successes = r.success_count;
    s.errors = r.error_count;
    s.input = r.input_tokens;
    s.output = r.output_tokens;
    s.thinking = r.thinking_tokens;
    s.duration = std::max<std::int64_t>(r.duration_ms_sum, 0);
    return s;
  }
  std::uint64_t tokens() const { return sat(sat(input, output), thinking); }
  std::int64_t avg_duration() const { return requests == 0 ? 0 : duration / static_cast<std::int64_t>(requests); }
  double tps() const { return duration / 1000.0 > 0 ? static_cast<double>(output) / (duration / 1000.0) : 0.0; }
};

json catalog_field(const UsageAnalyticsCatalog& c, const std::string& provider, const std::string& model,
                   std::optional<std::string> CatalogModelEntry::*field) {
  const CatalogModelEntry* e = c.model_entry(provider, model);
  if (!e || !(e->*field)) return nullptr;
  return *(e->*field);
}

// Token counts of one priced item (a call, or a grouped row).
struct CostTokens {
  std::uint64_t input = 0, output = 0, thinking = 0, read = 0, write = 0;
};
double call_cost(const ModelPrice& p, const CostTokens& t) {
  std::uint64_t uncached = t.input > t.read ? t.input - t.read : 0;
  uncached = uncached > t.write ? uncached - t.write : 0;
  return p.input * static_cast<double>(uncached) + p.cache_read * static_cast<double>(t.read) +
         p.cache_write * static_cast<double>(t.write) + p.output * static_cast<double>(sat(t.output, t.thinking));
}

// The estimated cost of priced requests and the count of requests without a price.
struct Pricing {
  double cost = 0;
  std::uint64_t priced = 0, unpriced = 0;
  void add(const UsageAnalyticsCatalog& catalog, const std::string& provider, const std::string& model,
           std::uint64_t requests, const CostTokens& tokens) {
    const auto price = model_price_lookup(catalog, provider, model);
    if (!price) {
      unpriced = sat(unpriced, requests);
      return;
    }
    cost += call_cost(*price, tokens);
    priced = sat(priced, requests);
  }
  void add(const UsageAnalyticsCatalog& catalog, const AnalyticsCallRecord& c) {
    add(catalog, c.provider_name, c.model_id, 1,
        CostTokens{c.input_tokens, c.output_tokens, c.thinking_tokens, c.cache ? c.cache->read_tokens : 0,
                   c.cache ? c.cache->creation_tokens.value_or(0) : 0});
  }
  void put(json& o, std::uint64_t requests) const {
    o["estimatedCostUsd"] = cost;
    o["totalCost"] = cost;
    o["priceCoverage"] = requests > 0 ? static_cast<double>(priced) / static_cast<double>(requests) : 1.0;
    o["unpricedRequestCount"] = unpriced;
  }
};

struct ToolStats {
  std::uint64_t total = 0, successes = 0, async_total = 0, async_errors = 0;
  std::int64_t duration = 0;
};

ToolStats tool_stats(const std::vector<AnalyticsToolCallRecord>& records, const std::set<std::string>& async_ids) {
  ToolStats s;
  for (const auto& r : records) {
    ++s.total;
    if (r.success) ++s.successes;
    s.duration = sat_i(s.duration, std::max<std::int64_t>(r.duration_ms, 0));
    if (async_ids.contains(r.id)) {
      ++s.async_total;
      if (!r.success) ++s.async_errors;
    }
  }
  return s;
}

// The tool records of the window: those of the sampled calls, then the task tool records.
std::vector<AnalyticsToolCallRecord> window_tool_records(const RecentActivity& a, std::set<std::string>& async_ids) {
  for (const auto& t : a.task_tools) async_ids.insert(t.id);
  return collect_window_tool_calls(a.calls, a.task_tools);
}

}  // namespace

json compute_tool_breakdown(const std::vector<AnalyticsToolCallRecord>& records, const std::set<std::string>& async_ids) {
  struct Acc {
    std::uint64_t calls = 0, successes = 0, async_calls = 0, async_errors = 0;
    std::int64_t duration = 0;
    std::array<std::uint64_t, 4> tokens{};
    std::array<bool, 4> all{true, true, true, true};
  };
  std::map<std::string, Acc> by;
  for (const auto& r : records) {
    Acc& a = by[canonical_analytics_tool_name(r.tool_name)];
    ++a.calls;
    if (r.success) ++a.successes;
    a.duration = sat_i(a.duration, std::max<std::int64_t>(r.duration_ms, 0));
    if (async_ids.contains(r.id)) {
      ++a.async_calls;
      if (!r.success) ++a.async_errors;
    }
    const std::array<std::optional<std::uint64_t>, 4> t = {r.schema_tokens, r.argument_tokens, r.result_tokens,
                                                            r.context_tokens};
    for (std::size_t i = 0; i < 4; ++i) {
      if (t[i]) {
        a.tokens[i] = sat(a.tokens[i], *t[i]);
      } else {
        a.all[i] = false;
      }
    }
  }
  json rows = json::array();
  for (const auto& [name, a] : by) {
    const std::uint64_t errors = a.calls - a.successes;
    json row = json::object();
    row["toolName"] = name;
    row["callCount"] = a.calls;
    row["successCount"] = a.successes;
    row["errorCount"] = errors;
    row["errorRate"] = static_cast<double>(errors) / static_cast<double>(a.calls);
    row["avgDurationMs"] = a.duration / static_cast<std::int64_t>(a.calls);
    row["source"] = a.async_calls == 0 ? "tool_call" : a.async_calls == a.calls ? "async_task" : "mixed";
    row["asyncTaskCallCount"] = a.async_calls;
    row["asyncTaskErrorCount"] = a.async_errors;
    row["syncErrorCount"] = errors > a.async_errors ? errors - a.async_errors : 0;
    const std::array<const char*, 4> keys = {"schemaTokens", "argumentTokens", "resultTokens", "contextTokens"};
    for (std::size_t i = 0; i < 4; ++i) row[keys[i]] = a.all[i] ? json(a.tokens[i]) : json(nullptr);
    row["avgContextTokens"] = a.all[3] ? json(a.tokens[3] / a.calls) : json(nullptr);
    rows.push_back(std::move(row));
  }
  // Heaviest context first (a tool with an unknown figure counts 0), then the most used.
  auto context_of = [](const json& row) {
    return row["contextTokens"].is_number() ? row["contextTokens"].get<std::uint64_t>() : 0;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const json& x, const json& y) {
    if (context_of(x) != context_of(y)) return context_of(x) > context_of(y);
    return x["callCount"].get<std::uint64_t>() > y["callCount"].get<std::uint64_t>();
  });
  std::uint64_t all_context = 0;
  for (const json& row : rows) all_context = sat(all_context, context_of(row));
  for (json& row : rows) {
    const json share = row["contextTokens"].is_number() && all_context > 0
                           ? json(static_cast<double>(context_of(row)) / static_cast<double>(all_context))
                           : json(nullptr);
    row["highContext"] = share.is_number() && share.get<double>() >= 0.1;
    row["contextShareRate"] = share;
  }
  return rows;
}

void merge_store_tool_totals(json& rows, const std::vector<ToolTotalRow>& totals) {
  struct Sum {
    std::uint64_t successes = 0, failures = 0;
    std::int64_t duration = 0;
  };
  std::map<std::string, Sum> sums;
  for (const auto& t : totals) {
    // Older spellings of a tool add up under the name its "byTool" row carries.
    Sum& s = sums[canonical_analytics_tool_name(t.tool_name)];
    s.successes = sat(s.successes, t.successes);
    s.failures = sat(s.failures, t.failures);
    s.duration = sat_i(s.duration, std::max<std::int64_t>(t.duration_ms_sum, 0));
  }
  auto apply = [](json& row, const Sum& s, std::uint64_t total) {
    row["callCount"] = total;
    row["successCount"] = s.successes;
    row["errorCount"] = s.failures;
    row["errorRate"] = static_cast<double>(s.failures) / static_cast<double>(total);
    row["avgDurationMs"] = s.duration / static_cast<std::int64_t>(total);
  };
  std::set<std::string> seen;
  for (json& row : rows) {
    const std::string name = row.value("toolName", "");
    auto it = sums.find(name);
    if (it == sums.end()) continue;
    seen.insert(name);
    const std::uint64_t total = sat(it->second.successes, it->second.failures);
    const std::uint64_t count = row["callCount"].is_number_unsigned() ? row["callCount"].get<std::uint64_t>() : 0;
    if (total <= count) continue;
    apply(row, it->second, total);
    const std::uint64_t async_errors =
        row["asyncTaskErrorCount"].is_number_unsigned() ? row["asyncTaskErrorCount"].get<std::uint64_t>() : 0;
    row["syncErrorCount"] = it->second.failures > async_errors ? it->second.failures - async_errors : 0;
  }
  for (const auto& [name, s] : sums) {
    const std::uint64_t total = sat(s.successes, s.failures);
    if (seen.contains(name) || total == 0) continue;
    json row = json::object();
    row["toolName"] = name;
    apply(row, s, total);
    row["source"] = "tool_call";
    row["asyncTaskCallCount"] = 0;
    row["asyncTaskErrorCount"] = 0;
    row["syncErrorCount"] = s.failures;
    for (const char* k : {"schemaTokens", "argumentTokens", "resultTokens", "contextTokens", "avgContextTokens",
                          "contextShareRate"})
      row[k] = nullptr;
    row["highContext"] = false;
    rows.push_back(std::move(row));
  }
}

json select_recent_tool_calls(const std::vector<AnalyticsToolCallRecord>& records,
                              const std::set<std::string>& async_ids) {
  constexpr std::size_t kLimit = 150, kNewest = 50, kFailures = 60, kPerTool = 2;
  std::vector<const AnalyticsToolCallRecord*> order;
  order.reserve(records.size());
  for (const auto& r : records) order.push_back(&r);
  const auto newest_first = [](const AnalyticsToolCallRecord* a, const AnalyticsToolCallRecord* b) {
    return a->timestamp_unix_ms != b->timestamp_unix_ms ? a->timestamp_unix_ms > b->timestamp_unix_ms : a->id > b->id;
  };
  std::stable_sort(order.begin(), order.end(), newest_first);
  std::vector<const AnalyticsToolCallRecord*> selected;
  std::set<std::string_view> ids;
  const auto take = [&](const AnalyticsToolCallRecord* r) {
    if (selected.size() >= kLimit || !ids.insert(r->id).second) return false;
    selected.push_back(r);
    return true;
  };
  for (std::size_t i = 0; i < order.size() && i < kNewest; ++i) take(order[i]);
  std::size_t failures = 0;
  for (std::size_t i = kNewest; i < order.size() && failures < kFailures; ++i)
    if (!order[i]->success && take(order[i])) ++failures;
  std::map<std::string, std::vector<const AnalyticsToolCallRecord*>> by_tool;
  for (const auto* r : order) by_tool[canonical_analytics_tool_name(r->tool_name)].push_back(r);
  for (const auto& [name, calls] : by_tool) {
    std::size_t count = 0;
    for (const auto* r : selected)
      if (canonical_analytics_tool_name(r->tool_name) == name) ++count;
    for (std::size_t i = 0; i < calls.size() && count < kPerTool && selected.size() < kLimit; ++i)
      if (take(calls[i])) ++count;
  }
  std::stable_sort(selected.begin(), selected.end(), newest_first);
  json out = json::array();
  for (const auto* r : selected)
    out.push_back({{"id", r->id},
                   {"timestampUnixMs", r->timestamp_unix_ms},
                   {"toolName", canonical_analytics_tool_name(r->tool_name)},
                   {"source", async_ids.contains(r->id) ? "async_task" : "tool_call"},
                   {"agentName", r->agent_name},
                   {"sessionId", r->session_id},
                   {"status", r->success ? "success" : "error"},
                   {"durationMs", std::max<std::int64_t>(r->duration_ms, 0)},
                   {"error", r->error}});
  return out;
}

namespace {

// The overview's request members, the same whether summed over grouped rows or over calls.
void put_request_sums(json& o, const RowSums& sums) {
  o["requestCount"] = sums.requests;
  o["successCount"] = sums.successes;
  o["errorCount"] = sums.errors;
  o["cancelledCount"] = sums.cancelled;
  o["inputTokens"] = sums.input;
  o["outputTokens"] = sums.output;
  o["thinkingTokens"] = sums.thinking;
  o["tokenTotal"] = sums.tokens();
  o["totalTokens"] = sums.tokens();
  o["tokenReportedRequestCount"] = sums.with_tokens;
  o["successRate"] = null_if_zero_denominator(static_cast<double>(sums.successes), sums.requests);
  o["avgDurationMs"] = sums.requests == 0 ? json(nullptr) : json(sums.avg_duration());
  o["tps"] = sums.duration / 1000.0 > 0 ? json(sums.tps()) : json(nullptr);
}

void put_tool_statistics(json& o, std::uint64_t total, std::uint64_t successes, std::int64_t duration,
                         const ToolStats& sample) {
  const std::uint64_t errors = total - successes;
  o["toolCallTotal"] = total;
  o["toolSuccessCount"] = successes;
  o["toolErrorCount"] = errors;
  o["toolErrorRate"] = null_if_zero_denominator(static_cast<double>(errors), total);
  o["toolAvgDurationMs"] = total == 0 ? json(nullptr) : json(duration / static_cast<std::int64_t>(total));
  o["toolAsyncTaskTotal"] = sample.async_total;
  o["toolAsyncTaskErrorCount"] = sample.async_errors;
}

// Tokens per (provider, model), with the catalogue's group and wire protocol.
json by_model_objects(const std::map<std::pair<std::string, std::string>, std::uint64_t>& model_tokens,
                      const UsageAnalyticsCatalog& catalog) {
  json out = json::array();
  for (const auto& [key, tokens] : model_tokens)
    out.push_back({{"providerName", key.first},
                   {"modelId", key.second},
                   {"groupId", catalog_field(catalog, key.first, key.second, &CatalogModelEntry::group_id)},
                   {"wireProtocol", catalog_field(catalog, key.first, key.second, &CatalogModelEntry::wire_protocol)},
                   {"tokenTotal", tokens}});
  return out;
}

void put_group_sums(json& row, const RowSums& s) {
  row["requestCount"] = s.requests;
  row["successCount"] = s.successes;
  row["errorCount"] = s.errors;
  row["tokenTotal"] = s.tokens();
  row["avgDurationMs"] = s.avg_duration();
}

json model_row(const std::tuple<std::string, std::string, std::string>& key, const RowSums& s,
               const std::optional<CacheUsageTotals>& cache, const UsageAnalyticsCatalog& catalog) {
  const auto& [provider, model, category] = key;
  json row = json::object();
  row["providerName"] = provider;
  row["modelId"] = model;
  row["groupId"] = catalog_field(catalog, provider, model, &CatalogModelEntry::group_id);
  row["wireProtocol"] = catalog_field(catalog, provider, model, &CatalogModelEntry::wire_protocol);
  row["category"] = category;
  put_group_sums(row, s);
  row["inputTokens"] = s.input;
  row["outputTokens"] = s.output;
  row["thinkingTokens"] = s.thinking;
  row["tps"] = s.tps();
  add_cache_metrics(row, cache);
  return row;
}

json agent_row(const std::pair<std::string, std::string>& key, const RowSums& s,
               const std::optional<CacheUsageTotals>& cache) {
  json row = json::object();
  row["agentId"] = key.first;
  row["agentName"] = key.second;
  put_group_sums(row, s);
  add_cache_metrics(row, cache);
  return row;
}

json category_row(const std::string& category, const RowSums& s) {
  json row = json::object();
  row["category"] = category;
  put_group_sums(row, s);
  return row;
}

json composition_json(const RowSums& total, const std::optional<CacheUsageTotals>& u) {
  return {{"inputTokens", total.input},
          {"outputTokens", total.output},
          {"thinkingTokens", total.thinking},
          {"cacheReadTokens", u && u->has_cache_reports ? json(u->read_tokens) : json(nullptr)},
          {"cacheWriteTokens", u && u->all_creation_reported ? json(u->creation_tokens) : json(nullptr)}};
}

// The breakdown's grouping of rows or calls: by model, by agent, by category, all.
template <class Item>
struct Groups {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const Item*>> by_model;
  std::map<std::pair<std::string, std::string>, std::vector<const Item*>> by_agent;
  std::map<std::string, std::vector<const Item*>> by_category;
  std::vector<const Item*> all;
  void add(const Item& item) {
    by_model[{item.provider_name, item.model_id, item.category}].push_back(&item);
    by_agent[{item.agent_id, item.agent_name}].push_back(&item);
    by_category[item.category].push_back(&item);
    all.push_back(&item);
  }
};

// "breakdown"/"byModel", "byAgent", "byCategory" and "composition" of a grouping; `cache` gives
// the cache totals of a group.
template <class Item, class CacheOf>
void put_grouped_rows(json& o, const Groups<Item>& g, CacheOf cache, const UsageAnalyticsCatalog& catalog) {
  json models = json::array(), agents = json::array(), categories = json::array();
  for (const auto& [key, group] : g.by_model) models.push_back(model_row(key, RowSums::of(group), cache(group), catalog));
  for (const auto& [key, group] : g.by_agent) agents.push_back(agent_row(key, RowSums::of(group), cache(group)));
  for (const auto& [key, group] : g.by_category) categories.push_back(category_row(key, RowSums::of(group)));
  o["breakdown"] = models;
  o["byModel"] = std::move(models);
  o["byAgent"] = std::move(agents);
  o["byCategory"] = std::move(categories);
  o["composition"] = composition_json(RowSums::of(g.all), cache(g.all));
}

json empty_overview() {
  json o = json::object();
  for (const char* k : {"requestCount", "successCount", "errorCount", "cancelledCount", "inputTokens", "outputTokens",
                        "thinkingTokens", "tokenTotal", "totalTokens", "tokenReportedRequestCount",
                        "unpricedRequestCount", "activeModelCount", "activeAgentCount", "toolCallTotal",
                        "toolSuccessCount", "toolErrorCount", "toolAsyncTaskTotal", "toolAsyncTaskErrorCount",
                        "feedbackTotal", "totalMemories", "totalExecutions", "totalTeams", "totalChannels",
                        "channelMessageTotal"})
    o[k] = 0;
  o["successRate"] = nullptr;
  o["tps"] = nullptr;
  o["avgDurationMs"] = nullptr;
  o["estimatedCostUsd"] = 0.0;
  o["totalCost"] = 0.0;
  o["priceCoverage"] = 1.0;
  o["storeStatus"] = "ok";
  o["byModel"] = json::array();
  o["contextComposition"] = build_empty_context_composition();
  o["toolErrorRate"] = nullptr;
  o["toolAvgDurationMs"] = nullptr;
  put_skill_statistics(o, {}, UsageAnalyticsCatalog{});
  add_cache_metrics(o, std::nullopt);
  return o;
}

// One point of the hourly series, from the store's row or from the scanned calls of the hour.
json hourly_point(std::int64_t hour_ms, const RowSums& sums, const std::optional<CacheUsageTotals>& cache) {
  json p = json::object();
  p["hourUnixMs"] = hour_ms;
  p["requestCount"] = sums.requests;
  p["successCount"] = sums.successes;
  p["errorCount"] = sums.errors;
  p["inputTokens"] = sums.input;
  p["outputTokens"] = sums.output;
  p["tokenTotal"] = sums.tokens();
  p["avgDurationMs"] = sums.avg_duration();
  add_cache_metrics(p, cache);
  return p;
}

// Hourly points from call records: hours start at multiples of an hour (rounded down, also
// before the epoch) and come out in ascending order.
json scan_hourly_points(const AnalyticsSnapshot& s) {
  std::map<std::int64_t, std::vector<const AnalyticsCallRecord*>> hours;
  for (const auto& c : s.calls) {
    std::int64_t hour = c.timestamp_unix_ms / kHourMs;
    if (c.timestamp_unix_ms % kHourMs < 0) --hour;
    hours[hour * kHourMs].push_back(&c);
  }
  json points = json::array();
  for (const auto& [hour, calls] : hours)
    points.push_back(hourly_point(hour, RowSums::of(calls), aggregate_cache_usage(calls, *s.source->coverage)));
  return points;
}

json empty_breakdown(const UsageQuery& q) {
  json o = json::object();
  for (const char* k : {"breakdown", "byModel", "byAgent", "byCategory", "byTool", "bySkill", "recentCalls",
                        "recentToolCalls", "recentSkillCalls", "availableProviders", "availableModels",
                        "availableAgents", "feedbacks"})
    o[k] = json::array();
  o["composition"] = {{"inputTokens", 0}, {"outputTokens", 0}, {"thinkingTokens", 0},
                      {"cacheReadTokens", nullptr}, {"cacheWriteTokens", nullptr}};
  o["contextComposition"] = build_empty_context_composition();
  o["storeStatus"] = "ok";
  // Without a window the statistics cover every compaction.
  o["compactionStats"] = compute_compaction_stats_for_window(q);
  return o;
}

}  // namespace

struct UsageDashboard::Signature {
  std::array<std::array<std::int64_t, 4>, 9> stamps{};  // present, seconds, nanoseconds, size
  bool operator==(const Signature&) const = default;
  std::uint64_t hash() const;
};

struct UsageDashboard::SnapshotEntry {
  Signature signature;
  UsageQuery query;
  std::chrono::steady_clock::time_point built;
  AnalyticsSnapshot cut;
};

struct UsageDashboard::Entry {
  Signature signature;
  UsageQuery query;
  json answer;
  std::chrono::steady_clock::time_point stored;
};

namespace {
std::mutex& dashboard_slot_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<UsageDashboard>& dashboard_slot() {
  static auto* slot = new std::shared_ptr<UsageDashboard>();
  return *slot;
}
}  // namespace

std::shared_ptr<UsageDashboard> usage_dashboard_handle() {
  std::lock_guard lock(dashboard_slot_mutex());
  return dashboard_slot();
}

std::shared_ptr<UsageDashboard> install_usage_dashboard(std::shared_ptr<UsageDashboard> dashboard) {
  std::lock_guard lock(dashboard_slot_mutex());
  std::swap(dashboard_slot(), dashboard);
  return dashboard;
}

bool query_matches_cached(const UsageQuery& cached, const UsageQuery& wanted) {
  const bool same_filters = cached.provider == wanted.provider && cached.model == wanted.model &&
                            cached.outcome == wanted.outcome && cached.category == wanted.category &&
                            cached.agent == wanted.agent && cached.purpose == wanted.purpose;
  const std::int64_t a = bound(cached.from_unix_ms), b = bound(wanted.from_unix_ms);
  const std::int64_t c = bound(cached.to_unix_ms), d = bound(wanted.to_unix_ms);
  if (same_filters && a == b && c == d) return true;
  if (!same_filters) return false;
  const bool c_set = c > 0, d_set = d > 0;
  if (c_set != d_set) return false;
  if (c_set && (sat_diff(c, a) < kMinTolerantWindowMs || d < c)) return false;
  if (a <= 0 && b <= 0) return !c_set || sat_diff(d, c) < 35'001;
  const bool start_ok = b < a ? sat_diff(a, b) < 5'001 : sat_diff(b, a) < 35'001;
  if (!c_set) return start_ok;
  return start_ok && sat_diff(d, c) < 35'001;
}

UsageDashboard::UsageDashboard(fs::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(clock), observability_(data_dir_, clock_), entries_(3) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

UsageDashboard::Signature UsageDashboard::data_signature() const {
  const std::array<fs::path, 9> paths = {data_dir_ / "core" / "models.json",
                                         data_dir_ / "plugin" / "datas" / "@velquine.core" / "config.json",
                                         data_dir_ / "agents",
                                         data_dir_ / "agents" / "space_default",
                                         data_dir_ / "teams",
                                         data_dir_ / "plugin" / "files",
                                         data_dir_ / "tasks",
                                         data_dir_ / "cache" / "analytics.db",
                                         data_dir_ / "cache" / "analytics.db-wal"};
  Signature s;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0) continue;
    s.stamps[i] = {1, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  }
  return s;
}

std::optional<json> UsageDashboard::lookup(Kind kind, const UsageQuery& query) {
  const Signature sig = data_signature();
  const auto now = clock_();
  std::optional<json> answer;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& e : entries_[static_cast<std::size_t>(kind)]) {
      if (now - e->stored > kAnswerLifetime + std::chrono::seconds(1) - std::chrono::nanoseconds(1)) continue;
      if (e->signature == sig && query_matches_cached(e->query, query)) {
        answer = e->answer;
        break;
      }
    }
  }
  if (!answer) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  if (answer->is_object() && std::any_of(kObservabilityKeys.begin(), kObservabilityKeys.end(),
                                         [&](const char* k) { return answer->contains(k); }))
    put_observability(*answer, observability_.get(), false);
  if (answer->is_object() && answer->contains("generatedAtUnixMs")) (*answer)["generatedAtUnixMs"] = unix_ms();
  return answer;
}

void UsageDashboard::store(Kind kind, const UsageQuery& query, const json& answer) {
  auto entry = std::make_shared<Entry>(Entry{data_signature(), query, answer, clock_()});
  std::lock_guard lock(state_mutex_);
  auto& list = entries_[static_cast<std::size_t>(kind)];
  for (auto& e : list) {
    if (query_matches_cached(e->query, query)) {
      e = std::move(entry);
      return;
    }
  }
  if (list.size() >= kEntriesPerKind) list.erase(list.begin());
  list.push_back(std::move(entry));
}

std::uint64_t UsageDashboard::Signature::hash() const {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the stamps
  for (const auto& stamp : stamps)
    for (std::int64_t v : stamp)
      for (int i = 0; i < 8; ++i) h = (h ^ ((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff)) * 1099511628211ull;
  return h;
}

void UsageDashboard::drop_answers_locked() {
  for (auto& list : entries_) list.clear();
  snapshot_.reset();
  ++invalidations_;
}

void UsageDashboard::invalidate() {
  {
    std::lock_guard lock(state_mutex_);
    drop_answers_locked();
  }
  observability_.mark_stale();
  mark_compaction_cache_invalidated();
}

void UsageDashboard::requests_recorded(const std::vector<RecordedCacheCount>& counts) {
  {
    std::lock_guard lock(state_mutex_);
    // Stamped under the lock, so a snapshot build that read the files before this write
    // cannot tag its map with the new state.
    const std::uint64_t hash = data_signature().hash();
    drop_answers_locked();
    if (held_coverage_ && held_coverage_->map) {
      bool changed = false;
      for (const auto& c : counts)
        changed = changed || (c.request_count ? !held_coverage_->map->contains(c.message_id) ||
                                                    held_coverage_->map->at(c.message_id) != *c.request_count
                                              : held_coverage_->map->contains(c.message_id));
      if (changed) {
        // Copied: a reader keeps the map it took.
        auto map = std::make_shared<CacheUsageCounts>(*held_coverage_->map);
        for (const auto& c : counts) {
          if (c.request_count) {
            (*map)[c.message_id] = *c.request_count;
          } else {
            map->erase(c.message_id);
          }
        }
        held_coverage_->map = std::move(map);
      }
      held_coverage_->signature_hash = hash;
    }
  }
  observability_.mark_stale();
  mark_compaction_cache_invalidated();
}

void UsageDashboard::invalidate_caches() {
  {
    std::lock_guard lock(state_mutex_);
    held_coverage_.reset();
  }
  drop_cached_proposals();
  drop_cached_analytics_catalogs();
  invalidate();
}

std::shared_ptr<const UsageAnalyticsCatalog> UsageDashboard::catalog() { return analytics_catalog_cached(data_dir_); }

void UsageDashboard::ensure_analytics_bootstrap() {
  auto store = analytics_store_handle();
  if (!store) return;
  const std::string key(kDashboardBootstrapKey);
  if (store->has_analytics_marker(data_dir_, key)) return;
  std::lock_guard writing(write_mutex_);
  if (store->has_analytics_marker(data_dir_, key)) return;
  try {
    store->upgrade_analytics_schema(data_dir_);
    const UsageAnalyticsCatalog catalog = load_usage_analytics_catalog(data_dir_);
    const auto calls = collect_session_call_records(scan_session_databases(data_dir_), catalog);
    store->bootstrap_analytics(data_dir_, key, calls, collect_task_media_call_records(data_dir_, catalog),
                               collect_task_tool_records(data_dir_, catalog));
    mark_task_tools_synced(data_dir_);
  } catch (const std::exception& e) {
    log::warn(kTarget, "analytics bootstrap failed", {{"error", e.what()}});
    return;
  }
  invalidate_caches();
}

std::optional<json> UsageDashboard::compute_store_overview(const UsageQuery& q) {
  auto store = analytics_store_handle();
  if (!store) return std::nullopt;
  ensure_analytics_bootstrap();
  const AnalyticsQueryFilter f = filter_of(q);
  auto rows = store->usage_totals(data_dir_, f);
  if (!rows) return std::nullopt;
  auto sample = store->cached_recent_activity(data_dir_, f, kSampleLimit, kSampleLimit);
  if (!sample) return std::nullopt;
  const auto catalog = this->catalog();
  sample->task_tools = task_tool_records_for(data_dir_, *catalog, std::move(sample->task_tools));

  std::set<std::string> async_ids;
  const auto tools = window_tool_records(*sample, async_ids);
  const ToolStats ts = tool_stats(tools, async_ids);
  std::uint64_t tool_total = ts.total, tool_successes = ts.successes;
  std::int64_t tool_duration = ts.duration;

  RowSums sums;
  std::map<std::pair<std::string, std::string>, std::uint64_t> model_tokens;
  std::set<std::string> agents;
  std::vector<const UsageRollupRow*> refs;
  for (const auto& r : *rows) {
    sums.add(r);
    auto& t = model_tokens[{r.provider_name, r.model_id}];
    t = sat(t, sat(sat(r.input_tokens, r.output_tokens), r.thinking_tokens));
    if (!r.agent_id.empty()) agents.insert(r.agent_id);
    refs.push_back(&r);
  }
  const std::uint64_t sample_size = sample->calls.size();

  if (!has_dimension_filter(q) && sums.requests > sample_size) {
    if (auto totals = store->tool_totals(data_dir_, f.from_ms, f.to_ms, q.agent); totals && !totals->empty()) {
      std::uint64_t s = 0, e = 0;
      std::int64_t d = 0;
      for (const auto& t : *totals) {
        s = sat(s, t.successes);
        e = sat(e, t.failures);
        d = sat_i(d, std::max<std::int64_t>(t.duration_ms_sum, 0));
      }
      if (sat(s, e) > tool_total) {
        tool_total = sat(s, e);
        tool_successes = s;
        tool_duration = d;
      }
    }
  }

  Pricing pricing;
  if (sums.requests > sample_size) {
    for (const auto& r : *rows) {
      const bool reported = r.cache && r.cache->reported_requests > 0;
      // A creation sum is unknown once one of the row's calls lacked it; it is then priced as 0.
      const bool creation_known = reported && !r.cache->creation_missing;
      pricing.add(*catalog, r.provider_name, r.model_id, r.request_count,
                  CostTokens{r.input_tokens, r.output_tokens, r.thinking_tokens, reported ? r.cache->read_tokens : 0,
                             creation_known ? r.cache->creation_tokens : 0});
    }
  } else {
    for (const auto& c : sample->calls) pricing.add(*catalog, c);
  }

  json o = json::object();
  put_request_sums(o, sums);
  pricing.put(o, sums.requests);
  o["storeStatus"] = "ok";
  o["generatedAtUnixMs"] = unix_ms();
  o["byModel"] = by_model_objects(model_tokens, *catalog);
  o["activeModelCount"] = model_tokens.size();
  o["activeAgentCount"] = agents.size();
  o["contextComposition"] = build_context_composition(refs);
  put_tool_statistics(o, tool_total, tool_successes, tool_duration, ts);
  put_skill_statistics(o, collect_skill_usages(sample->calls, *catalog), *catalog);
  add_cache_metrics(o, aggregate_row_cache_usage(refs));
  o["feedbackTotal"] = build_feedback_list(*load_feedback_entries(data_dir_), sample->calls).size();
  return o;
}

json UsageDashboard::usage_overview(const UsageQuery& q) {
  if (auto hit = lookup(Kind::overview, q)) return *hit;
  json o;
  std::optional<json> computed;
  if (bound(q.to_unix_ms) > 0) {
    computed = compute_store_overview(q);
    if (!computed) computed = compute_snapshot_overview(q);
  }
  if (computed) {
    o = std::move(*computed);
  } else {
    o = empty_overview();
    o["feedbackTotal"] = build_feedback_list(*load_feedback_entries(data_dir_), {}).size();
  }
  o["generatedAtUnixMs"] = unix_ms();
  put_observability(o, observability_.get(), true);
  store(Kind::overview, q, o);
  return o;
}

std::optional<json> UsageDashboard::compute_store_breakdown(const UsageQuery& q, std::int64_t now) {
  auto store = analytics_store_handle();
  if (!store) return std::nullopt;
  ensure_analytics_bootstrap();
  const AnalyticsQueryFilter f = filter_of(q);
  auto rows = store->usage_totals(data_dir_, f);
  if (!rows) return std::nullopt;
  auto dims = store->usage_dimensions(data_dir_);
  if (!dims) return std::nullopt;
  auto recent = store->list_recent_calls_only(data_dir_, f, kRecentCallLimit);
  if (!recent) return std::nullopt;
  auto sample = store->cached_recent_activity(data_dir_, f, kSampleLimit, kSampleLimit);
  if (!sample) return std::nullopt;
  const CacheUsageCounts runtime_counts = store->scan_cache_usage_counts(data_dir_);
  const auto catalog = this->catalog();
  sample->task_tools = task_tool_records_for(data_dir_, *catalog, std::move(sample->task_tools));

  Groups<UsageRollupRow> groups;
  for (const auto& r : *rows) groups.add(r);
  const RowSums total = RowSums::of(groups.all);
  json o = json::object();
  put_grouped_rows(o, groups, [](const auto& group) { return aggregate_row_cache_usage(group); }, *catalog);
  o["contextComposition"] = build_context_composition(groups.all);
  json recent_calls = json::array();
  for (const auto& c : *recent) recent_calls.push_back(render_call_json(c, *catalog, runtime_counts));
  o["recentCalls"] = std::move(recent_calls);

  std::set<std::string> async_ids;
  const auto tools = window_tool_records(*sample, async_ids);
  json by_tool = compute_tool_breakdown(tools, async_ids);
  if (!has_dimension_filter(q) && total.requests > sample->calls.size())
    if (auto totals = store->tool_totals(data_dir_, f.from_ms, f.to_ms, q.agent); totals && !totals->empty())
      merge_store_tool_totals(by_tool, *totals);
  o["byTool"] = std::move(by_tool);
  o["recentToolCalls"] = select_recent_tool_calls(tools, async_ids);
  const auto skills = collect_skill_usages(sample->calls, *catalog);
  o["bySkill"] = compute_skill_breakdown(skills, *catalog);
  o["recentSkillCalls"] = select_recent_skill_calls(skills);

  o["availableProviders"] = dims->providers;
  std::set<std::string> model_ids;
  for (const auto& m : dims->models) model_ids.insert(m.model_id);
  o["availableModels"] = model_ids;
  json available_agents = json::array();
  for (const auto& [id, name] : dims->agents) available_agents.push_back({{"id", id}, {"name", name}});
  o["availableAgents"] = std::move(available_agents);
  o["feedbacks"] = build_feedback_list(*load_feedback_entries(data_dir_), sample->calls);
  o["compactionStats"] = compute_compaction_stats_for_window(q);
  o["storeStatus"] = "ok";
  o["generatedAtUnixMs"] = now;
  return o;
}

json UsageDashboard::usage_breakdown(const UsageQuery& q) {
  const std::int64_t now = unix_ms();
  if (auto hit = lookup(Kind::breakdown, q)) return *hit;
  std::optional<json> computed;
  if (bound(q.to_unix_ms) > 0) {
    computed = compute_store_breakdown(q, now);
    if (!computed) computed = compute_snapshot_breakdown(q, now);
  }
  json o = computed ? std::move(*computed) : empty_breakdown(q);
  if (!computed) o["feedbacks"] = build_feedback_list(*load_feedback_entries(data_dir_), {});
  o["generatedAtUnixMs"] = now;
  put_observability(o, observability_.get(), false);
  store(Kind::breakdown, q, o);
  return o;
}

json UsageDashboard::usage_time_series(const UsageQuery& q) {
  const std::int64_t now = unix_ms();
  if (auto hit = lookup(Kind::time_series, q)) return *hit;
  json points = json::array();
  if (bound(q.to_unix_ms) > 0) {
    std::optional<std::vector<HourlyUsagePoint>> rows;
    if (auto store = analytics_store_handle()) {
      ensure_analytics_bootstrap();
      rows = store->hourly_usage_series(data_dir_, filter_of(q));
    }
    if (rows) {
      for (const auto& r : *rows)
        points.push_back(hourly_point(r.hour_ms, RowSums::of(r), statistics_cache_usage(r.cache)));
    } else {
      // The database cannot answer (missing, unreadable, or its query failed): the same hours
      // from the scanned call records, so the chart never goes blank beside scanned totals.
      points = scan_hourly_points(snapshot(q));
    }
  }
  json answer = {{"generatedAtUnixMs", now}, {"points", std::move(points)}, {"storeStatus", "ok"}};
  store(Kind::time_series, q, answer);
  return answer;
}

AnalyticsSnapshot UsageDashboard::snapshot(const UsageQuery& q) {
  ensure_analytics_bootstrap();
  const Signature sig = data_signature();
  const auto serves = [&](const SnapshotEntry& e) {
    return e.signature == sig && clock_() - e.built <= kAnswerLifetime + std::chrono::seconds(1) - std::chrono::nanoseconds(1);
  };
  std::unique_lock lock(state_mutex_);
  for (;;) {
    if (auto held = snapshot_; held && serves(*held)) {
      lock.unlock();
      return query_matches_cached(held->query, q) ? held->cut : cut_snapshot(held->cut.source, q);
    }
    if (!snapshot_building_) break;
    snapshot_built_.wait(lock);
  }
  snapshot_building_ = true;
  const std::uint64_t noted = invalidations_;
  const std::optional<HeldCoverage> held = held_coverage_;
  lock.unlock();
  struct BuildingFlag {
    UsageDashboard* self;
    ~BuildingFlag() {
      {
        std::lock_guard relock(self->state_mutex_);
        self->snapshot_building_ = false;
      }
      self->snapshot_built_.notify_all();
    }
  } flag{this};
  std::optional<HeldCoverage> obtained;
  AnalyticsSnapshot built = cut_snapshot(load_snapshot_source(data_dir_, catalog(), held, sig.hash(), &obtained), q);
  auto entry = std::make_shared<const SnapshotEntry>(SnapshotEntry{sig, q, clock_(), built});
  {
    std::lock_guard relock(state_mutex_);
    if (invalidations_ == noted) {
      snapshot_ = std::move(entry);
      if (obtained) held_coverage_ = std::move(obtained);
    }
  }
  return built;
}

json UsageDashboard::compute_snapshot_overview(const UsageQuery& q) {
  const AnalyticsSnapshot s = snapshot(q);
  const SnapshotSource& src = *s.source;
  RowSums sums;
  Pricing pricing;
  std::map<std::pair<std::string, std::string>, std::uint64_t> model_tokens;
  std::set<std::string> agents;
  std::vector<const AnalyticsCallRecord*> refs;
  for (const auto& c : s.calls) {
    sums.add(c);
    pricing.add(*src.catalog, c);
    auto& t = model_tokens[{c.provider_name, c.model_id}];
    t = sat(t, sat(sat(c.input_tokens, c.output_tokens), c.thinking_tokens));
    if (!c.agent_id.empty()) agents.insert(c.agent_id);
    refs.push_back(&c);
  }
  const ToolStats ts = tool_stats(s.tool_calls, src.async_ids);
  json o = json::object();
  put_request_sums(o, sums);
  pricing.put(o, sums.requests);
  o["storeStatus"] = "ok";
  o["generatedAtUnixMs"] = unix_ms();
  o["byModel"] = by_model_objects(model_tokens, *src.catalog);
  o["activeModelCount"] = model_tokens.size();
  o["activeAgentCount"] = agents.size();
  o["contextComposition"] = build_context_composition_from_calls(refs, *src.coverage);
  put_tool_statistics(o, ts.total, ts.successes, ts.duration, ts);
  put_skill_statistics(o, s.skills, *src.catalog);
  add_cache_metrics(o, aggregate_cache_usage(refs, *src.coverage));
  o["feedbackTotal"] = s.feedback.size();
  return o;
}

json UsageDashboard::compute_snapshot_breakdown(const UsageQuery& q, std::int64_t now) {
  const AnalyticsSnapshot s = snapshot(q);
  const SnapshotSource& src = *s.source;
  Groups<AnalyticsCallRecord> groups;
  for (const auto& c : s.calls) groups.add(c);
  json o = json::object();
  put_grouped_rows(o, groups, [&](const auto& group) { return aggregate_cache_usage(group, *src.coverage); },
                   *src.catalog);
  o["contextComposition"] = build_context_composition_from_calls(groups.all, *src.coverage);
  std::vector<const AnalyticsCallRecord*> newest = groups.all;
  std::stable_sort(newest.begin(), newest.end(), [](const auto* a, const auto* b) {
    return a->timestamp_unix_ms != b->timestamp_unix_ms ? a->timestamp_unix_ms > b->timestamp_unix_ms : a->id > b->id;
  });
  if (newest.size() > kRecentCallLimit) newest.resize(kRecentCallLimit);
  json recent_calls = json::array();
  for (const auto* c : newest) recent_calls.push_back(render_call_json(*c, *src.catalog, *src.coverage));
  o["recentCalls"] = std::move(recent_calls);
  o["byTool"] = compute_tool_breakdown(s.tool_calls, src.async_ids);
  o["recentToolCalls"] = select_recent_tool_calls(s.tool_calls, src.async_ids);
  o["bySkill"] = compute_skill_breakdown(s.skills, *src.catalog);
  o["recentSkillCalls"] = select_recent_skill_calls(s.skills);
  o["feedbacks"] = s.feedback;
  o["availableProviders"] = src.providers;
  o["availableModels"] = src.models;
  o["availableAgents"] = src.agents;
  o["compactionStats"] = compute_compaction_stats_for_window(q);
  o["storeStatus"] = "ok";
  o["generatedAtUnixMs"] = now;
  return o;
}

}  // namespace vq::analytics
