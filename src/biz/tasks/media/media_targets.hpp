#pragma once
// Which media targets (a model of a provider instance with its wire protocol) a media task may
// try, in order: a "group:<id>" selector, the category's default route, a "provider/model"
// pair, or a model id, alias or name matched across the instances; each target checked for an
// enabled, credential-ready instance and a way to serve it (the built-in client or a driver).
#include "domain/extension/provider_driver_spec.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq::provider {
class ProviderDriverExecutor;
}

namespace vq::media {

struct MediaTarget {
  std::string model_id;
  std::string protocol;
  nlohmann::json instance;  // a copy; its "name" is the provider instance id
};

// The ordered targets, or the failure text (its own bracketed code inside).
std::variant<std::vector<MediaTarget>, std::string> resolve_media_targets(std::string_view category,
                                                                          const std::optional<std::string>& selector,
                                                                          const nlohmann::json& root,
                                                                          const nlohmann::json& providers,
                                                                          provider::ProviderDriverExecutor* drivers);

// The first model object with that id (else modelId) whose category, when present, matches.
const nlohmann::json* find_model_object(const nlohmann::json& instance, std::string_view model_id,
                                        std::string_view category);
// "provider/model" texts of the category's candidates, sorted, at most 20 (then
// "；另有 N 个未列出"), or "（无）".
std::string list_available_media_models(const nlohmann::json& providers, std::string_view category);

// Both media tools declared (non-blank).
bool driver_supports_media_tasks(const extension::ProviderDriverSpec& driver);
// The serving driver of a (category, protocol): none for a protocol of the built-in client,
// the instance's bound driver otherwise; the failure text when neither serves it.
std::variant<std::optional<extension::ProviderDriverSpec>, std::string> resolve_media_driver(
    provider::ProviderDriverExecutor* drivers, const nlohmann::json& instance, std::string_view category,
    std::string_view protocol);

}  // namespace vq::media
