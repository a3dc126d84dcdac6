#pragma once
// The model a piece of work should run on: a model group, or a direct target (provider
// instance, model and optionally wire protocol). All four parts absent means "no explicit
// choice": the consumer uses its default model.
#include <optional>
#include <string>
#include <string_view>

#include "common/json/strict.hpp"

namespace vq {

struct ModelSelection {
  std::optional<std::string> groupId;
  std::optional<std::string> providerInstanceId;
  std::optional<std::string> modelId;  // may be a group selector "group:<id>"
  std::optional<std::string> wireProtocol;

  bool empty() const noexcept { return !groupId && !providerInstanceId && !modelId && !wireProtocol; }
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

// Builds a selection from request values (each trimmed; blank means absent) and checks
// that a group and a direct target are not mixed. Throws vq::Error "[INVALID_ARGUMENT] ...".
ModelSelection new_model_selection(std::optional<std::string_view> group, std::optional<std::string_view> provider,
                                   std::optional<std::string_view> model, std::optional<std::string_view> wire);

// The selection named by a request's arguments, accepting the camelCase keys and their
// snake_case and short forms; a non-object gives the empty selection. Throws vq::Error.
ModelSelection parse_model_target_ref(const nlohmann::json& args);

// Checks a direct target's wire protocol against the configured provider instances (JSON
// objects read through "name", "id" and "protocols"); changes nothing. An unknown instance,
// or one that declares no protocols, passes: the model call decides later. Throws vq::Error
// "[INVALID_ARGUMENT] provider instance '<id>' does not support protocol '<protocol>'".
void resolve_provider_wire_protocol(const ModelSelection& target, const nlohmann::json& provider_instances);

// The model name a turn records: "group:<id>" for a group, else the model id, else "".
std::string target_model_key(const ModelSelection& target);
// The provider instance of a direct target; none for a group.
std::optional<std::string> target_provider_instance(const ModelSelection& target);

// The stored form (JSON text; exact camelCase keys only). Throws json::Error.
ModelSelection read_model_selection(std::string_view text);

// A stored model-target column: none for a null or blank column or unreadable text.
std::optional<ModelSelection> read_stored_model_target(const std::optional<std::string>& column);

template <>
struct json::Record<ModelSelection> {
  using T = ModelSelection;
  static constexpr std::string_view name = "ModelSelection";
  static constexpr auto fields = std::tuple{json::opt("groupId", &T::groupId),
                                            json::opt("providerInstanceId", &T::providerInstanceId),
                                            json::opt("modelId", &T::modelId),
                                            json::opt("wireProtocol", &T::wireProtocol)};
};

}  // namespace vq
