#pragma once
// Prompt-cache figures of a group of calls or grouped rows, the nine cache-metric members of
// every dashboard object, the recent-call object and the context composition.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/usage_analytics/catalog.hpp"
#include "infra/analytics_store/analytics_store.hpp"

namespace vq::analytics {

struct CacheUsageTotals {
  bool all_input_reported = true;
  std::uint64_t input_tokens = 0;
  bool has_cache_reports = false;
  std::uint64_t read_tokens = 0;
  bool all_creation_reported = true;
  std::uint64_t creation_tokens = 0;
  std::uint64_t reported_requests = 0;
  std::uint64_t runtime_requests = 0;
};

std::optional<CacheUsageTotals> aggregate_cache_usage(const std::vector<const AnalyticsCallRecord*>& calls,
                                                      const CacheUsageCounts& runtime_counts);
std::optional<CacheUsageTotals> aggregate_row_cache_usage(const std::vector<const UsageRollupRow*>& rows);
std::optional<CacheUsageTotals> statistics_cache_usage(const std::optional<CacheStatistics>& stats);
std::optional<double> cache_rate(const std::optional<CacheUsageTotals>& totals);
// Adds the nine members to an object; other values come back unchanged.
void add_cache_metrics(nlohmann::json& object, const std::optional<CacheUsageTotals>& totals);

nlohmann::json render_call_json(const AnalyticsCallRecord& call, const UsageAnalyticsCatalog& catalog,
                                const CacheUsageCounts& runtime_counts);

nlohmann::json build_context_composition(const std::vector<const UsageRollupRow*>& rows);
nlohmann::json build_context_composition_from_calls(const std::vector<const AnalyticsCallRecord*>& calls,
                                                   const CacheUsageCounts& runtime_counts);
nlohmann::json build_empty_context_composition();

}  // namespace vq::analytics
