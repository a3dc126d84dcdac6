#pragma once
// The analytics name catalogue of a data directory: model groups and targets, agents and
// their names, model entries (group and wire protocol) and declared model prices; plus the
// price lookup that falls back to a built-in table. Built once, then shared read-only.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq::analytics {

struct ModelPrice {  // US dollars per single token
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
  bool operator==(const ModelPrice&) const = default;
};

struct CatalogTarget {
  std::string provider, model;
};

struct CatalogAgent {
  std::string name;
  std::optional<std::string> model;
};

struct CatalogModelEntry {
  std::optional<std::string> group_id, wire_protocol;
};

struct UsageAnalyticsCatalog {
  CatalogTarget default_text{"cpa", "gemini-3.8-flash-high"};
  std::map<std::string, CatalogTarget> group_targets;
  std::map<std::string, CatalogAgent> agents;
  std::map<std::pair<std::string, std::string>, CatalogModelEntry> models;
  std::unordered_map<std::string, ModelPrice> prices_by_provider_model;  // "<provider>\x1f<model>"
  std::unordered_map<std::string, ModelPrice> prices_by_model;

  const CatalogModelEntry* model_entry(const std::string& provider, const std::string& model) const;
};

// Never fails: unreadable inputs leave their part empty.
UsageAnalyticsCatalog load_usage_analytics_catalog(const std::filesystem::path& data_dir);

std::vector<std::string> model_id_candidates(std::string_view model_id);
std::optional<ModelPrice> model_price_lookup(const UsageAnalyticsCatalog& catalog, std::string_view provider,
                                             std::string_view model);

}  // namespace vq::analytics
