#pragma once
// What the agents of a space can use, gathered on request from the running services (nothing
// is cached or stored): configured providers and their models, provider drivers, installed
// extensions and what each contributes, skills, tools by coarse category, MCP servers,
// renderers, stateful services and the space's memory counts; and its JSON form.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/services/space_capability_service.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::extension {
class DynamicLoader;
struct ProviderDriverSpec;
}  // namespace vq::extension
namespace vq::mcp {
class McpServerRegistry;
}

namespace vq::services {

// One skill entry of the snapshot.
struct SkillCapability {
  std::string id;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> prompt_template;
  std::optional<std::string> extension_id;
  bool enabled = true;
};
SkillCapability new_skill_capability(std::string id, std::string name);
SkillCapability with_version(SkillCapability skill, std::string version);
SkillCapability with_description(SkillCapability skill, std::string description);
SkillCapability with_extension_id(SkillCapability skill, std::string extension_id);
nlohmann::json skill_capability_json(const SkillCapability& skill);

// The JSON strings of a provider's "protocols" list, in order, repeats kept; nothing unless a list.
std::vector<std::string> provider_protocols(const nlohmann::json& list);
// The model ids of a provider's "models" list: a string as is; of an object the first present
// of "id", "modelId", "name" when it is a string; other elements give none.
std::vector<std::string> provider_model_ids(const nlohmann::json& list);

// The provider record of one provider summary; none when its trimmed "name" is empty.
std::optional<nlohmann::json> provider_capability(const nlohmann::json& summary);
// "mcp", "filesystem", "process", "ast" or "system", tested in that order.
std::string tool_category(std::string_view name);

// The memories of a space by kind ("semantic", "episodic", anything else counts as
// procedural) with their update times.
struct SpaceMemoryEntry {
  std::string kind;
  std::int64_t updated_at_unix_ms = 0;
};

// Where the snapshot reads from; an absent source contributes nothing. Each function throws
// vq::Error with its failure text.
struct SpaceCapabilitySources {
  std::shared_ptr<extension::DynamicLoader> extensions;  // loaded extensions and renderers
  std::filesystem::path extensions_dir;                  // installed extension folders
  std::function<std::vector<extension::ProviderDriverSpec>()> provider_drivers;
  std::function<nlohmann::json()> provider_summaries;  // a JSON array
  std::shared_ptr<mcp::McpServerRegistry> mcp_servers;
  std::function<std::vector<ToolDefinition>(const std::string& space_id)> tool_definitions;
  std::function<std::vector<SpaceMemoryEntry>(const std::string& space_id)> space_memories;
};

// Blocking; throws vq::Error with the first failure (no partial snapshot).
nlohmann::json build_space_capability_snapshot(const SpaceCapabilitySources& sources, const std::string& space_id);

class SnapshotSpaceCapabilityService final : public SpaceCapabilityService {
 public:
  explicit SnapshotSpaceCapabilityService(SpaceCapabilitySources sources) : sources_(std::move(sources)) {}
  nlohmann::json snapshot_json(const std::string& space_id) override;
  SpaceCapabilityDetail capability_detail(const std::string& space_id) override;

 private:
  SpaceCapabilitySources sources_;
};

}  // namespace vq::services
