#include "open/http/rest/provider_wiring.hpp"

#include "biz/model/model_services.hpp"
#include "biz/provider/provider_model_discovery.hpp"
#include "biz/provider/settings_provider_service.hpp"
#include "domain/event/event_publisher.hpp"
#include "open/http/app_state.hpp"
#include "open/http/rest/providers_api.hpp"

namespace vq::http {

void wire_provider_services(AppState& state, std::shared_ptr<ProviderSettingsRepository> settings,
                            std::shared_ptr<provider::ExtensionDriverExecutor> executor,
                            std::shared_ptr<EventPublisher> events) {
  auto service = std::make_shared<provider::SettingsProviderService>(std::move(settings), executor, std::move(events));
  state.providers = service;
  state.provider_custom = make_provider_custom_handlers();
  state.provider_models = make_provider_model_discovery(service);
  auto drivers = [executor] {
    std::vector<extension::ProviderDriverSpec> out;
    if (executor)
      for (auto& installed : executor->installed_drivers()) out.push_back(std::move(installed.spec));
    return out;
  };
  state.model_catalog = std::make_shared<model::SettingsModelCatalogService>(state.data_dir, service, std::move(drivers));
}

}  // namespace vq::http
