#pragma once
// The analytics name catalogue of a data directory: model groups and targets, agents with their
// names and bound skills, team session bindings, skill display names, model entries (group and
// wire protocol) and declared model prices; plus the price lookup that falls back to a built-in
// table. Built once, then shared read-only.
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
  std::vector<std::string> skills;  // bound skill keys, distinct, in order of first appearance
};

struct CatalogModelEntry {
  std::optional<std::string> group_id, wire_protocol;
};

// The text model used when a turn names none, and the text model groups by id and by name.
struct TextModelTargets {
  CatalogTarget default_text{"cpa", "gemini-3.8-flash-high"};
  std::map<std::string, CatalogTarget> group_targets;
};

struct UsageAnalyticsCatalog : TextModelTargets {
  std::map<std::string, CatalogAgent> agents;
  std::map<std::string, std::string> session_bindings;  // team session id -> agent id
  std::map<std::string, std::string> skill_names;       // skill id or key -> display name
  std::map<std::pair<std::string, std::string>, CatalogModelEntry> models;
  std::unordered_map<std::string, ModelPrice> prices_by_provider_model;  // "<provider>\x1f<model>"
  std::unordered_map<std::string, ModelPrice> prices_by_model;

  const CatalogModelEntry* model_entry(const std::string& provider, const std::string& model) const;
  // The agent bound to a team session; none when the session is no team's.
  const std::string* session_agent(const std::string& session_id) const;
};

// Never fails: unreadable inputs leave their part empty.
UsageAnalyticsCatalog load_usage_analytics_catalog(const std::filesystem::path& data_dir);

// The text model targets of the data directory's model settings alone, read again only when that
// file changed: every turn needs them, and the whole catalogue's inputs cost a scan to check.
std::shared_ptr<const TextModelTargets> text_model_targets(const std::filesystem::path& data_dir);

// Metadata of the catalogue's input files (models and core settings, agent files, team
// databases, extension manifests and skill folders, installed skills), sorted by key.
struct CatalogFingerprintEntry {
  std::string key;
  std::int64_t mtime_ns = 0, size = 0;
  bool operator==(const CatalogFingerprintEntry&) const = default;
};
std::vector<CatalogFingerprintEntry> compute_analytics_data_fingerprint(const std::filesystem::path& data_dir);
// The shared catalogue of a data directory, rebuilt when its fingerprint moved. At most 64
// directories are kept; a 65th clears them.
std::shared_ptr<const UsageAnalyticsCatalog> analytics_catalog_cached(const std::filesystem::path& data_dir);
// Forgets every cached catalogue (after the analytics database was filled anew).
void drop_cached_analytics_catalogs();

std::vector<std::string> model_id_candidates(std::string_view model_id);
std::optional<ModelPrice> model_price_lookup(const UsageAnalyticsCatalog& catalog, std::string_view provider,
                                             std::string_view model);

}  // namespace vq::analytics
