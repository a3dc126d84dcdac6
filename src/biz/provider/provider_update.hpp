#pragma once
// Preparing a provider save: the desktop application sends instances back with their keys
// masked and parts left out, so a request is merged with the stored instance before it is
// written. Also the small checks of the provider API: driver bindings and panel asset paths.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/extension/provider_driver_spec.hpp"

namespace vq::provider {

// Fills each camelCase/snake_case metadata pair of a model object from its other half.
void normalize_model_object(nlohmann::json& model);
// Writes `driverKey` from officialProvider / providerType when no driver key is given.
void normalize_driver_key(nlohmann::json& instance);

// The request ready to save against the stored instances: name checked (throws vq::Error
// "[INVALID_ARGUMENT] ..." / "[CONFLICT] ..."), masked or missing secrets, accounts, icon,
// model objects and routing strategy taken from the stored counterpart, the key mirrored
// between the instance and its selected account, and every account given a lasting id.
nlohmann::json merge_provider_update(nlohmann::json request, const nlohmann::json& stored_instances);

// Throws "[INVALID_ARGUMENT] driver id cannot be empty" / "[FORBIDDEN] driver '...' is not bound ...".
void check_driver_binding(const extension::ProviderDriverSpec& driver, std::string_view requested_id);
// The normalised relative path of an .html/.htm asset inside a package; throws vq::Error.
std::string validate_panel_asset_path(std::string_view path);

}  // namespace vq::provider
