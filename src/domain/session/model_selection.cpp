#include "common/util/ascii.hpp"
#include "domain/session/model_selection.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq {

namespace {

constexpr std::string_view kGroupPrefix = "group:";

std::optional<std::string> present(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first key whose value is a string that is not blank after trimming.
std::optional<std::string_view> first_text(const nlohmann::json& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const std::string* s = json::string_member(args, key);
    if (s && !trim(*s).empty()) return std::string_view(*s);
  }
  return std::nullopt;
}

}  // namespace

ModelSelection new_model_selection(std::optional<std::string_view> group_in, std::optional<std::string_view> provider_in,
                                   std::optional<std::string_view> model_in, std::optional<std::string_view> wire_in) {
  auto group = present(group_in);
  auto provider = present(provider_in);
  auto model = present(model_in);
  auto wire = present(wire_in);

  std::optional<std::string> selector;
  if (model && model->starts_with(kGroupPrefix)) {
    std::string_view rest = trim(std::string_view(*model).substr(kGroupPrefix.size()));
    if (!rest.empty()) selector = std::string(rest);
  }

  std::optional<std::string> resolved_group;
  if (group && selector && !ascii_iequals(*group, *selector)) {
    fail("INVALID_ARGUMENT", "groupId '" + *group + "' conflicts with model selector 'group:" + *selector + "'");
  }
  if (group) resolved_group = group;
  else if (selector) resolved_group = selector;

  if (resolved_group) {
    if (provider) fail("INVALID_ARGUMENT", "groupId and a direct provider instance are mutually exclusive");
    if (model && !selector) fail("INVALID_ARGUMENT", "groupId and a direct modelId are mutually exclusive");
  }
  if (wire) {
    if (!model) fail("INVALID_ARGUMENT", "wireProtocol requires modelId");
    if (resolved_group)
      fail("INVALID_ARGUMENT", "wireProtocol belongs to a direct target; model groups carry their own");
  }
  return ModelSelection{std::move(resolved_group), std::move(provider), std::move(model), std::move(wire)};
}

ModelSelection parse_model_target_ref(const nlohmann::json& args) {
  if (!args.is_object()) return {};
  return new_model_selection(
      first_text(args, {"groupId", "group_id"}),
      first_text(args, {"providerInstanceId", "provider_instance_id", "providerName", "provider_name", "provider"}),
      first_text(args, {"modelId", "model_id", "model"}), first_text(args, {"wireProtocol", "wire_protocol"}));
}

void resolve_provider_wire_protocol(const ModelSelection& target, const nlohmann::json& provider_instances) {
  if (!target.providerInstanceId || !target.wireProtocol || !provider_instances.is_array()) return;
  const std::string_view wanted = trim(*target.providerInstanceId);
  const nlohmann::json* instance = nullptr;
  for (const auto& candidate : provider_instances) {
    for (const char* key : {"name", "id"}) {
      const std::string* text = json::string_member(candidate, key);
      if (text && trim(*text) == wanted) {
        instance = &candidate;
        break;
      }
    }
    if (instance) break;
  }
  if (!instance) return;
  auto protocols = instance->find("protocols");
  if (protocols == instance->end() || !protocols->is_array()) return;
  bool declares_any = false;
  for (const auto& p : *protocols) {
    if (!p.is_string()) continue;
    const std::string_view name = trim(p.get_ref<const std::string&>());
    if (name.empty()) continue;
    declares_any = true;
    if (ascii_iequals(name, *target.wireProtocol)) return;
  }
  if (!declares_any) return;
  fail("INVALID_ARGUMENT", "provider instance '" + *target.providerInstanceId + "' does not support protocol '" +
                               *target.wireProtocol + "'");
}

std::string target_model_key(const ModelSelection& target) {
  if (target.groupId) return std::string(kGroupPrefix) + *target.groupId;
  return target.modelId.value_or("");
}

std::optional<std::string> target_provider_instance(const ModelSelection& target) {
  if (target.groupId) return std::nullopt;
  return target.providerInstanceId;
}

ModelSelection read_model_selection(std::string_view text) { return json::from_text<ModelSelection>(text); }

std::optional<ModelSelection> read_stored_model_target(const std::optional<std::string>& column) {
  if (!column || trim(*column).empty()) return std::nullopt;
  try {
    return read_model_selection(*column);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

}  // namespace vq
