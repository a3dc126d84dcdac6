#pragma once
// Turning a model request for a category (text, image, ..., decision) into the ordered list
// of targets to try: a named model group (its primary, then its fallbacks), a direct
// provider/model target checked against the provider instances, or the category's defaults.
// Resolution reads the model settings document and the instance list and changes nothing.
// Failures are thrown as vq::Error with the codes INVALID_ARGUMENT, MODEL_NOT_CONFIGURED or
// MODEL_TARGET_UNAVAILABLE; callers pass the text on.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider/model_target.hpp"
#include "domain/session/model_selection.hpp"

namespace vq::provider {

// The ordered targets for `category` of the model settings `document`, against the provider
// instances (a JSON array of instance objects). A blank `group_id` counts as none; a direct
// target counts as given when its instance id, model id or wire protocol is not blank.
std::vector<ResolvedTarget> resolve_category_targets(const nlohmann::json& document, const nlohmann::json& instances,
                                                     std::string_view category,
                                                     const std::optional<std::string>& group_id,
                                                     const std::optional<ModelTarget>& direct);

// The same for a request's model selection: its group (or "group:<id>" model selector) as
// the group, its instance, model and protocol as the direct target.
std::vector<ResolvedTarget> resolve_selection_targets(const nlohmann::json& document, const nlohmann::json& instances,
                                                      std::string_view category, const ModelSelection& selection);

// A group of the category configuration `config`: its primary, then (unless degradeEnabled
// is false) its enabled, complete and distinct fallbacks. Members are not checked against
// the instances; a missing or disabled instance fails when it is called.
std::vector<ResolvedTarget> resolve_group_targets(const nlohmann::json& config, std::string_view group_id);

// Checks a direct target against the instances and fills in its wire protocol.
ResolvedTarget validate_model_target(const nlohmann::json& instances, const ModelTarget& target);

// A "provider/model" reference: the instance may itself contain "/", so every slash is
// tried from the last; the instance must be enabled and declare exactly one protocol
// (ignoring ASCII case). Nothing for a blank or "group:" reference or when no split works.
std::optional<ResolvedTarget> resolve_model_reference(std::string_view reference, const nlohmann::json& instances);

// What the settings API shows of the categories: {"categories", "updatedAtUnixMs"}.
nlohmann::json category_settings_view(const nlohmann::json& document);

}  // namespace vq::provider
