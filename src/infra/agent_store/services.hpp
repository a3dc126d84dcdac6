#pragma once
// What the agent store needs from its neighbours: the tool definitions a tool provider
// offers, the installed-skill listing of the extensions, and the core tool registry that
// the daemon builds for an agent's workspace. Start-up hands them over once the real services
// exist. Until then each refuses ("[UNAVAILABLE] … not configured"): an agent resolved against
// an empty listing or an empty registry would silently lose its skills and tools and refuse
// every one it is bound to.
#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::agent_store {

// The session a tool call runs in.
struct ToolCallContext {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  // The workspace folder of the call when it is trusted for file access; none otherwise.
  std::optional<std::filesystem::path> tool_workspace;
};

// A source of tool definitions that can also run its tools. Failures throw vq::Error.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  virtual std::vector<ToolDefinition> definitions() = 0;
  virtual nlohmann::json execute(std::string_view tool_name, const nlohmann::json& arguments,
                                 const ToolCallContext& context) = 0;
  // A streaming call: by default execute, its value as one compact JSON text.
  virtual std::unique_ptr<ToolTextStream> call(std::string_view tool_name, const nlohmann::json& arguments,
                                               const ToolCallContext& context);
};

// A provider that offers nothing and refuses every call ("[NOT_FOUND] tool '<name>' not found").
class EmptyToolProvider final : public ToolProvider {
 public:
  std::vector<ToolDefinition> definitions() override { return {}; }
  nlohmann::json execute(std::string_view tool_name, const nlohmann::json&, const ToolCallContext&) override;
};

struct InstalledSkill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // The skill's folder (its SKILL.md's); none for a skill without a document.
  std::optional<std::filesystem::path> root_path;
};

struct InstalledSkillPackage {
  std::string extension_id;
  std::vector<InstalledSkill> skills;
};

// The installed extensions and the skills each declares, in a stable order. None selects
// the listing's default skills root. Failures throw vq::Error with the listing's text.
using InstalledSkillListing =
    std::function<std::vector<InstalledSkillPackage>(const std::optional<std::filesystem::path>& skills_root)>;

// Builds the core tool registry for an agent's workspace folder.
using CoreToolRegistryFactory = std::function<std::shared_ptr<ToolProvider>(const std::filesystem::path& workspace)>;

struct AgentStoreServices {
  InstalledSkillListing installed_skills;
  CoreToolRegistryFactory core_tools;
};

// Replaces the services (start-up, tests) and returns those configured before, so a test can
// put them back. An empty member refuses every use as not configured.
AgentStoreServices configure_agent_store_services(AgentStoreServices services);
AgentStoreServices agent_store_services();

}  // namespace vq::agent_store
