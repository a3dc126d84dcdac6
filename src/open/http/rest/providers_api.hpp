#pragma once
// The provider REST routes: custom providers (list, connection test, save, delete, enable,
// proxy; older answer style, short 401 refusal) and the installed provider drivers. The
// three-segment RPC reaches the custom-provider handlers through ProviderCustomHandlers.
#include "open/http/rest/provider_custom.hpp"
#include "open/http/server/router.hpp"

#include <memory>

namespace vq::provider {
class ProviderService;
class ProviderModelDiscovery;
}  // namespace vq::provider

namespace vq::http {

RouteSet provider_api_routes();

// The handlers over the state's provider service.
std::shared_ptr<ProviderCustomHandlers> make_provider_custom_handlers();
// The Connect connection test's view of the provider service.
std::shared_ptr<provider::ProviderModelDiscovery> make_provider_model_discovery(
    std::shared_ptr<provider::ProviderService> service);

}  // namespace vq::http
