#pragma once
// Asking a provider which models it serves: the connection test of the provider settings.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "biz/provider/provider_service.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::provider {

struct DiscoveredModels {
  std::uint64_t latency_ms = 0;
  std::vector<std::string> models;
  std::vector<nlohmann::json> model_objects;
};

class ProviderModelDiscovery {
 public:
  virtual ~ProviderModelDiscovery() = default;
  // Requests "<base URL>/models". Throws vq::Error: "Base URL is empty",
  // "[CONNECTION_FAILED] Provider model discovery request failed", ...
  virtual rt::Task<DiscoveredModels> discover_provider_models(ProviderConnection connection) = 0;
};

}  // namespace vq::provider
