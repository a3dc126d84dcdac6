#pragma once
// The model services the desktop application asks through Connect: capability profiles, the
// context usage meter, the category model catalogue and the usage figures, over the model
// catalogue and the settings files of one data directory.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "biz/provider/model_catalog_service.hpp"
#include "domain/extension/provider_driver_spec.hpp"

namespace vq::provider {
class ProviderService;
}

namespace vq::model {

// The stored usage figures of a session's latest assistant message, when an analytics store
// can tell them.
using SessionUsageLookup = std::function<std::optional<nlohmann::json>(const std::string& session_id)>;

nlohmann::json model_capability_profile(const std::filesystem::path& base_dir, const std::string& provider,
                                        const std::string& model, const std::optional<std::string>& category);
std::vector<std::string> reasoning_levels(const nlohmann::json& entry);

struct ContextPreviewRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::string mode = "solo";
  std::optional<std::string> user_prompt;
  std::string model_reference;
  std::optional<std::string> provider_instance_id;
  std::optional<std::string> wire_protocol;
  std::optional<std::string> group_id;
  std::uint64_t draft_revision = 0;
};
nlohmann::json preview_context_stats(const std::filesystem::path& base_dir, const ContextPreviewRequest& request,
                                     const std::optional<nlohmann::json>& stored_usage);

nlohmann::json category_model_catalogue(const std::filesystem::path& base_dir, const nlohmann::json& settings_providers,
                                        const std::vector<extension::ProviderDriverSpec>& drivers,
                                        const std::optional<std::string>& category);

class SettingsModelCatalogService final : public provider::ModelCatalogService {
 public:
  SettingsModelCatalogService(std::filesystem::path data_dir, std::shared_ptr<provider::ProviderService> providers,
                              std::function<std::vector<extension::ProviderDriverSpec>()> installed_drivers,
                              SessionUsageLookup session_usage = {});

  std::string resolve_provider_key(const std::optional<std::string>& project_id,
                                   const std::optional<ModelSelection>& target) override;
  std::shared_ptr<const nlohmann::json> load_extended_model_settings() override;
  rt::Task<nlohmann::json> discover_provider_models(nlohmann::json provider) override;
  std::optional<std::chrono::steady_clock::time_point> models_discovered_at(const std::string& provider_key) override;
  void keep_discovered_models(const std::string& provider_key, const std::shared_ptr<const nlohmann::json>& settings,
                              nlohmann::json models) override;
  nlohmann::json active_model_capabilities(const nlohmann::json& request,
                                           const std::optional<ModelSelection>& target) override;
  nlohmann::json model_capabilities(const nlohmann::json& request, const std::optional<ModelSelection>& target) override;
  nlohmann::json preview_context_stats(const nlohmann::json& request, const std::optional<ModelSelection>& target) override;
  nlohmann::json usage_overview(const provider::UsageQuery& query) override;
  nlohmann::json usage_time_series(const provider::UsageQuery& query) override;
  nlohmann::json usage_breakdown(const provider::UsageQuery& query) override;
  nlohmann::json category_model_catalog(const nlohmann::json& request) override;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<provider::ProviderService> providers_;
  std::function<std::vector<extension::ProviderDriverSpec>()> installed_drivers_;
  SessionUsageLookup session_usage_;
  std::mutex settings_mutex_;
  std::shared_ptr<const nlohmann::json> settings_;
  std::shared_ptr<const nlohmann::json> settings_source_;
};

}  // namespace vq::model
