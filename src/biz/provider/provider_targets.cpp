#include "biz/provider/provider_targets.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/provider/provider_instance.hpp"
#include "common/util/unique_list.hpp"

namespace vq::provider {

using nlohmann::json;

namespace {

struct TargetHash {
  std::size_t operator()(const ResolvedTarget& t) const noexcept {
    const std::hash<std::string_view> h;
    std::size_t seed = h(t.provider_instance_id);
    for (std::string_view part : {std::string_view(t.model_id), std::string_view(t.wire_protocol),
                                  std::string_view(t.reasoning_effort ? *t.reasoning_effort : "\x01"),
                                  std::string_view(t.service_tier ? *t.service_tier : "\x01")})
      seed = seed * 31 + h(part);
    return seed;
  }
};

constexpr std::string_view kGroupSelector = "group:";

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::optional<std::string> trimmed_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed(*text);
}

ResolvedTarget resolved_from(const ModelTarget& target) {
  return ResolvedTarget{target.provider_instance_id, target.model_id, target.wire_protocol, target.reasoning_effort,
                        target.service_tier};
}

// The category configuration: under `categories` when that is an object, else directly in
// the document; a value that is not an object counts as missing.
const json* category_config(const json& document, const std::string& category) {
  if (!document.is_object()) return nullptr;
  const json* scope = &document;
  if (auto it = document.find("categories"); it != document.end() && it->is_object()) scope = &*it;
  auto it = scope->find(category);
  return it != scope->end() && it->is_object() ? &*it : nullptr;
}

const json* find_group(const json& config, std::string_view group_id) {
  auto primaries = config.find("primaries");
  if (primaries == config.end() || !primaries->is_array()) return nullptr;
  auto text_of = [](const json& group, const char* key) -> std::optional<std::string_view> {
    const std::string* text = vq::json::string_member(group, key);
    if (!text) return std::nullopt;
    return trim(*text);
  };
  for (const auto& group : *primaries)
    if (text_of(group, "id") == group_id) return &group;
  for (const auto& group : *primaries)
    if (auto name = text_of(group, "name"); name && ascii_iequals(*name, group_id)) return &group;
  return nullptr;
}

bool literal_false(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool direct_target_given(const std::optional<ModelTarget>& direct) {
  return direct && !(trim(direct->provider_instance_id).empty() && trim(direct->model_id).empty() &&
                     trim(direct->wire_protocol).empty());
}

}  // namespace

std::vector<ResolvedTarget> resolve_category_targets(const json& document, const json& instances,
                                                     std::string_view category_in,
                                                     const std::optional<std::string>& group_in,
                                                     const std::optional<ModelTarget>& direct) {
  const std::string category = trimmed(category_in);
  if (!is_model_category(category)) fail("INVALID_ARGUMENT", "unknown model category " + in_quotes(category));
  const json* config = category_config(document, category);
  const std::string group_id = group_in ? trimmed(*group_in) : std::string();
  const bool has_direct = direct_target_given(direct);

  if (!group_id.empty()) {
    if (has_direct)
      fail("INVALID_ARGUMENT", "groupId and a direct provider/model target are mutually exclusive");
    if (!config) fail("MODEL_NOT_CONFIGURED", "category " + in_quotes(category) + " has no model groups");
    return resolve_group_targets(*config, group_id);
  }
  if (has_direct) return {validate_model_target(instances, *direct)};

  if (config) {
    if (const std::string* default_group = vq::json::string_member(*config, "defaultGroupId");
        default_group && !trim(*default_group).empty())
      return resolve_group_targets(*config, trim(*default_group));
    if (auto primary = config->find("defaultPrimary"); primary != config->end()) {
      if (primary->is_object()) {
        if (auto target = read_model_target(*primary)) return {validate_model_target(instances, *target)};
      } else if (primary->is_string()) {
        // A "provider/model" reference: left to the reference rule of the validation.
        return {validate_model_target(instances, ModelTarget{"", primary->get<std::string>(), "", {}, {}})};
      }
    }
  }
  fail("MODEL_NOT_CONFIGURED", "category " + in_quotes(category) + " has no default model group or primary");
}

std::vector<ResolvedTarget> resolve_selection_targets(const json& document, const json& instances,
                                                      std::string_view category, const ModelSelection& selection) {
  std::optional<std::string> group = selection.groupId;
  std::optional<std::string> model = selection.modelId;
  if (model && trim(*model).starts_with(kGroupSelector)) {
    if (!group) group = trimmed(trim(*model).substr(kGroupSelector.size()));
    model.reset();
  }
  std::optional<ModelTarget> direct;
  if (selection.providerInstanceId || model || selection.wireProtocol)
    direct = ModelTarget{selection.providerInstanceId.value_or(""), model.value_or(""),
                         selection.wireProtocol.value_or(""), {}, {}};
  return resolve_category_targets(document, instances, category, group, direct);
}

std::vector<ResolvedTarget> resolve_group_targets(const json& config, std::string_view group_id) {
  const json* group = config.is_object() ? find_group(config, group_id) : nullptr;
  if (!group) fail("MODEL_NOT_CONFIGURED", "model group " + in_quotes(group_id) + " does not exist");
  auto primary = read_model_target(*group);
  if (!primary) fail("MODEL_NOT_CONFIGURED", "model group " + in_quotes(group_id) + " has no usable primary target");
  if (primary->wire_protocol.empty())
    fail("MODEL_NOT_CONFIGURED", "model group " + in_quotes(group_id) + " primary is missing wireProtocol");

  UniqueList<ResolvedTarget, TargetHash> out;
  out.add(resolved_from(*primary));
  if (literal_false(*group, "degradeEnabled")) return out.take();
  auto fallbacks = group->find("fallbacks");
  if (fallbacks == group->end() || !fallbacks->is_array()) return out.take();
  for (const auto& element : *fallbacks) {
    if (!element.is_object() || literal_false(element, "enabled")) continue;
    auto fallback = read_model_target(element);
    if (!fallback || fallback->wire_protocol.empty()) continue;
    out.add(resolved_from(*fallback));
  }
  return out.take();
}

ResolvedTarget validate_model_target(const json& instances, const ModelTarget& requested) {
  ModelTarget target{trimmed(requested.provider_instance_id), trimmed(requested.model_id),
                     trimmed(requested.wire_protocol), trimmed_opt(requested.reasoning_effort),
                     trimmed_opt(requested.service_tier)};
  // Whatever fills in the instance and protocol, the caller's effort and tier stay.
  auto with_options = [&](ResolvedTarget resolved) {
    resolved.reasoning_effort = target.reasoning_effort;
    resolved.service_tier = target.service_tier;
    return resolved;
  };

  if (target.provider_instance_id.empty()) {
    auto referenced = resolve_model_reference(target.model_id, instances);
    if (!referenced)
      fail("INVALID_ARGUMENT",
           "model target " + in_quotes(target.model_id) + " needs an explicit provider instance and wire protocol");
    return with_options(std::move(*referenced));
  }
  if (target.model_id.empty()) fail("INVALID_ARGUMENT", "model target requires a modelId");
  if (!instances.is_array() || instances.empty()) return resolved_from(target);

  const std::string& id = target.provider_instance_id;
  const json* instance = find_provider_instance(instances, id);
  if (!instance) {
    if (target.wire_protocol.empty())
      if (auto referenced = resolve_model_reference(id + "/" + target.model_id, instances))
        return with_options(std::move(*referenced));
    fail("MODEL_TARGET_UNAVAILABLE", "provider instance " + in_quotes(id) + " is not configured");
  }
  if (!not_false(*instance, "enabled"))
    fail("MODEL_TARGET_UNAVAILABLE", "provider instance " + in_quotes(id) + " is disabled");

  const std::vector<std::string> protocols = provider_protocols(*instance);
  if (!target.wire_protocol.empty()) {
    const bool offered = protocols.empty() || std::any_of(protocols.begin(), protocols.end(), [&](const auto& p) {
                           return ascii_iequals(p, target.wire_protocol);
                         });
    if (!offered)
      fail("INVALID_ARGUMENT",
           "provider instance " + in_quotes(id) + " does not support protocol " + in_quotes(target.wire_protocol));
    return resolved_from(target);
  }
  if (protocols.empty())
    fail("INVALID_ARGUMENT", "provider instance " + in_quotes(id) + " declares no wire protocol; specify wireProtocol");
  if (protocols.size() > 1)
    fail("INVALID_ARGUMENT", "provider instance " + in_quotes(id) + " declares multiple protocols; specify wireProtocol");
  target.wire_protocol = protocols.front();
  return resolved_from(target);
}

std::optional<ResolvedTarget> resolve_model_reference(std::string_view reference_in, const json& instances) {
  const std::string_view reference = trim(reference_in);
  if (reference.empty() || reference.starts_with(kGroupSelector)) return std::nullopt;
  for (std::size_t end = reference.size(); end > 0;) {
    const std::size_t slash = reference.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    end = slash;
    const std::string_view instance_id = trim(reference.substr(0, slash));
    const std::string_view model_id = trim(reference.substr(slash + 1));
    if (instance_id.empty() || model_id.empty()) continue;
    const json* instance = find_provider_instance(instances, instance_id);
    if (!instance || !not_false(*instance, "enabled")) continue;
    std::vector<std::string> distinct;
    for (auto& protocol : provider_protocols(*instance))
      if (std::none_of(distinct.begin(), distinct.end(), [&](const auto& p) { return ascii_iequals(p, protocol); }))
        distinct.push_back(std::move(protocol));
    if (distinct.size() != 1) continue;
    return ResolvedTarget{std::string(instance_id), std::string(model_id), std::move(distinct.front()), {}, {}};
  }
  return std::nullopt;
}

json category_settings_view(const json& document) {
  json categories = json::object();
  std::uint64_t updated = 0;
  if (document.is_object()) {
    if (auto it = document.find("categories"); it != document.end() && it->is_object()) categories = *it;
    if (auto it = document.find("updatedAtUnixMs"); it != document.end()) updated = count_value(*it).value_or(0);
  }
  return json{{"categories", std::move(categories)}, {"updatedAtUnixMs", updated}};
}

}  // namespace vq::provider
