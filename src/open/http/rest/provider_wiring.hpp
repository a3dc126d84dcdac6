#pragma once
// Puts the provider service, its HTTP handlers, the connection test and the model catalogue
// into the application state.
#include <memory>

namespace vq {
class EventPublisher;
class ProviderSettingsRepository;
}  // namespace vq
namespace vq::provider {
class ExtensionDriverExecutor;
}

namespace vq::http {

struct AppState;

void wire_provider_services(AppState& state, std::shared_ptr<ProviderSettingsRepository> settings,
                            std::shared_ptr<provider::ExtensionDriverExecutor> executor,
                            std::shared_ptr<EventPublisher> events);

}  // namespace vq::http
