#include "domain/settings/settings_repository.hpp"

#include <nlohmann/json.hpp>

namespace vq {

std::shared_ptr<const nlohmann::json> ProviderSettingsRepository::shared_providers() {
  return std::make_shared<const nlohmann::json>(list_providers());
}

std::shared_ptr<const nlohmann::json> ModelSettingsRepository::shared_model_settings() {
  return std::make_shared<const nlohmann::json>(get_model_settings());
}

}  // namespace vq
