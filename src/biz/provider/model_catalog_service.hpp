#pragma once
// What the Connect faces need of the model providers beyond quotas: capability documents, the
// context preview, the usage dashboards, the category catalogue, and the pieces of the
// provider model refresh (which provider a target resolves to, the configured providers,
// model discovery and the discovered lists). Blocking operations are marked; async callers run them on the blocking
// pool. Failures are vq::Error texts with a bracketed code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"
#include "domain/session/model_selection.hpp"

namespace vq::provider {

// The filter of the usage dashboards; absent members do not filter.
struct UsageQuery {
  std::optional<std::uint64_t> from_unix_ms;
  std::optional<std::uint64_t> to_unix_ms;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> outcome;
  std::optional<std::string> category;
  std::optional<std::string> agent;
  std::optional<std::string> purpose;
  friend bool operator==(const UsageQuery&, const UsageQuery&) = default;
};

class ModelCatalogService {
 public:
  virtual ~ModelCatalogService() = default;

  // The provider instance id the target resolves to for the project ("" for none). Blocking.
  virtual std::string resolve_provider_key(const std::optional<std::string>& project_id,
                                           const std::optional<ModelSelection>& target) = 0;
  // The extended model settings of the data directory (its `providers` array of objects with
  // `name` and `id`); none when there are none. The same pointer comes back until the settings
  // change. Blocking.
  virtual std::shared_ptr<const nlohmann::json> load_extended_model_settings() = 0;
  // The provider's model list, requested from the provider itself.
  virtual rt::Task<nlohmann::json> discover_provider_models(nlohmann::json provider) = 0;
  // When the provider's models were last discovered (the key in ASCII lower case); none when
  // they never were since the settings last changed.
  virtual std::optional<std::chrono::steady_clock::time_point> models_discovered_at(const std::string& provider_key) = 0;
  // Keeps a discovery's models for the capability documents, only while the settings are still
  // `settings` (what load_extended_model_settings gave before the discovery).
  virtual void keep_discovered_models(const std::string& provider_key, const std::shared_ptr<const nlohmann::json>& settings,
                                      nlohmann::json models) = 0;

  // Blocking documents.
  virtual nlohmann::json active_model_capabilities(const nlohmann::json& request,
                                                   const std::optional<ModelSelection>& target) = 0;
  virtual nlohmann::json model_capabilities(const nlohmann::json& request,
                                            const std::optional<ModelSelection>& target) = 0;
  virtual nlohmann::json preview_context_stats(const nlohmann::json& request,
                                               const std::optional<ModelSelection>& target) = 0;
  virtual nlohmann::json usage_overview(const UsageQuery& query) = 0;
  virtual nlohmann::json usage_time_series(const UsageQuery& query) = 0;
  virtual nlohmann::json usage_breakdown(const UsageQuery& query) = 0;
  virtual nlohmann::json category_model_catalog(const nlohmann::json& request) = 0;
};

}  // namespace vq::provider
