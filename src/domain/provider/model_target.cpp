#include "domain/provider/model_target.hpp"

#include <algorithm>

#include "domain/provider/provider_instance.hpp"

namespace vq::provider {

bool is_model_category(std::string_view name) {
  return std::find(kModelCategories.begin(), kModelCategories.end(), name) != kModelCategories.end();
}

std::optional<ModelTarget> read_model_target(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto provider = alias_text(value, {"providerInstanceId", "provider"});
  auto model = alias_text(value, {"modelId", "model", "id"});
  if (!provider || !model) return std::nullopt;
  return ModelTarget{std::move(*provider), std::move(*model),
                     alias_text(value, {"wireProtocol", "protocol"}).value_or(""),
                     alias_text(value, {"reasoningEffort", "reasoning_effort"}),
                     alias_text(value, {"serviceTier", "service_tier"})};
}

}  // namespace vq::provider
