#pragma once
// The provider service over the settings repository: merges and saves instances, drops the
// quota results of a changed instance and announces "model.catalog_invalidated", builds the
// masked summaries, runs the quota tool of a provider's driver per account, and probes an
// endpoint for its models (through the driver's discovery tool, else over HTTP).
#include <chrono>
#include <memory>

#include "biz/provider/provider_service.hpp"

namespace vq {
class EventPublisher;
class ProviderSettingsRepository;
}  // namespace vq

namespace vq::provider {

class SettingsProviderService final : public ProviderService {
 public:
  SettingsProviderService(std::shared_ptr<ProviderSettingsRepository> repository,
                          std::shared_ptr<ProviderDriverExecutor> executor, std::shared_ptr<EventPublisher> events);

  rt::Task<nlohmann::json> lookup_provider_quota(std::string instance_name,
                                                 std::optional<std::string> account_id) override;
  std::shared_ptr<ProviderDriverExecutor> driver_executor() override { return executor_; }

  nlohmann::json list_provider_summaries() override;
  std::string upsert_provider(nlohmann::json request) override;
  bool delete_provider(const std::string& name) override;
  bool toggle_provider(const std::string& name, bool enabled) override;
  bool update_provider_proxy(const std::string& name, std::optional<std::string> proxy) override;
  nlohmann::json get_provider(const std::string& name) override;
  rt::Task<nlohmann::json> test_provider_connection(ProviderConnection connection) override;

 private:
  void changed(const std::vector<std::string>& names, const std::string& reason);

  std::shared_ptr<ProviderSettingsRepository> repository_;
  std::shared_ptr<ProviderDriverExecutor> executor_;
  std::shared_ptr<EventPublisher> events_;
};

// How long a connection test may take, on either path: the user waits for its answer, and a
// driver's discovery tool may allow itself far longer than that.
inline constexpr std::chrono::milliseconds kConnectionTestLimit{5000};

// GET "<base>/models" within kConnectionTestLimit, no redirects followed; the probe result of the
// connection test's HTTP path. Blocking.
nlohmann::json probe_models_over_http(const std::string& base_url, const std::string& key,
                                      const std::optional<std::string>& proxy);

}  // namespace vq::provider
