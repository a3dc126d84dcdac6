#pragma once
// The one canonical id of a core tool from any form models, stored sessions and older clients
// write it in, and the tools a space cannot use with the reason why ("disabled" by the user's
// tool policy, or "unconfigured": no usable provider behind them).
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/tool/tool_definition.hpp"

namespace vq::tool {

// The canonical id of an accepted form; anything else comes back trimmed. Never fails.
std::string tool_alias_table(std::string_view name);
// "@velquine.core:tool.search" or "@velquine.core:tool.invoke" when the alias table maps the
// name to one of them exactly.
std::optional<std::string_view> resolve_meta_name(std::string_view name);

// A document shared read-only (the settings repository's copy of the model settings or of the
// provider list): readings of an unchanged document hold the same one.
using SharedJson = std::shared_ptr<const nlohmann::json>;
// Equal documents, none counting as equal to none only.
bool same_document(const SharedJson& a, const SharedJson& b);

// Where the policy reads from; a source that throws counts as missing configuration.
struct ToolPolicySources {
  std::function<SharedJson()> settings_document;
  std::function<SharedJson()> provider_instances;  // a JSON array of instances
};

using ToolExclusionMap = std::unordered_map<std::string, std::string>;

// What the policy reads from its sources, as read at one moment: equal readings exclude the
// same tools. Not `present` when either source is missing.
struct ToolPolicyReading {
  bool present = false;
  SharedJson settings;       // none when the settings document failed
  nlohmann::json instances;  // an array (without accounts); empty when the instances failed
  friend bool operator==(const ToolPolicyReading& a, const ToolPolicyReading& b) {
    return a.present == b.present && same_document(a.settings, b.settings) && a.instances == b.instances;
  }
};
// Blocking (reads the sources).
ToolPolicyReading read_tool_policy(const std::shared_ptr<const ToolPolicySources>& sources);

// Empty when either source is missing. Blocking (reads the sources).
ToolExclusionMap apply_tool_policy(const std::shared_ptr<const ToolPolicySources>& sources,
                                   const std::vector<ToolDefinition>& definitions);
// The same over tool names and a reading made before.
ToolExclusionMap apply_tool_policy(const ToolPolicyReading& reading, const std::vector<std::string_view>& names);
// The definitions the policy does not exclude, in the order given.
std::vector<ToolDefinition> filter_definitions_by_policy(const std::shared_ptr<const ToolPolicySources>& sources,
                                                         std::vector<ToolDefinition> definitions);

// "image", "video", "audio", "music" for the media generation tools.
std::optional<std::string_view> media_category_of_tool(std::string_view tool_id);
// A target with a provider instance and a model on an instance that is not switched off.
bool model_target_usable(const nlohmann::json& target, const nlohmann::json& instances);
// The entry itself, or (unless "degradeEnabled" is false) one of its "fallbacks".
bool category_entry_usable(const nlohmann::json& entry, const nlohmann::json& instances);

}  // namespace vq::tool
