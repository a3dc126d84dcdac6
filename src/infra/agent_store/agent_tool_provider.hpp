#pragma once
// The agent's self-service tools: reading and updating its own profile and reading,
// writing and recalling its own memories. The provider wraps another tool provider, adds
// its definitions after the wrapped ones, runs the tools it recognises and passes every
// other call on.
#include "domain/agent/agent_profile.hpp"
#include "infra/agent_store/services.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::agent_store {

struct AgentToolProviderOptions {
  // Agents folder (normally D/agents) of the profiles and memory databases.
  std::filesystem::path agents_root;
  std::optional<std::filesystem::path> skills_root;
  // Searched, in order, for an avatar path that the tool workspace does not hold.
  std::vector<std::filesystem::path> shared_asset_dirs;
};

// Merges the patch (the profile update tool's fields: "agentId", "reason", "name", "signature",
// "description", "personality", "tone", "systemPrompt", "desiredWork", "skills", "tools",
// "avatar") into the agent's stored profile, checks skills and tools against the known ids and
// the profile as a whole, and stores it. An avatar path is looked up in `tool_workspace`, the
// shared asset folders and the agent's own workspace. Throws vq::Error.
AgentProfile update_agent_profile(const AgentToolProviderOptions& options, const std::string& agent_id,
                                  const nlohmann::json& patch, const std::vector<ToolDefinition>& tool_definitions,
                                  const std::optional<std::filesystem::path>& tool_workspace);

class AgentStoreToolProvider final : public ToolProvider {
 public:
  AgentStoreToolProvider(std::shared_ptr<ToolProvider> inner, AgentToolProviderOptions options,
                         std::optional<std::string> agent_id = std::nullopt);

  // A new provider bound to the session's agent (none: not agent-bound).
  std::shared_ptr<AgentStoreToolProvider> bind_agent(std::optional<std::string> agent_id) const;

  const std::optional<std::string>& agent_id() const { return agent_id_; }

  // The wrapped provider's definitions followed by the five self-service tools.
  std::vector<ToolDefinition> definitions() override;
  nlohmann::json execute(std::string_view tool_name, const nlohmann::json& arguments,
                         const ToolCallContext& context) override;
  // The agent profile and memory tools (either id form) through this provider's execute, as one
  // text; every other tool is the wrapped provider's call (agent_store_call).
  std::unique_ptr<ToolTextStream> call(std::string_view tool_name, const nlohmann::json& arguments,
                                       const ToolCallContext& context) override;

 private:
  nlohmann::json run_memory_tool(int action, const nlohmann::json& arguments);
  nlohmann::json run_profile_tool(bool update, const nlohmann::json& arguments, const ToolCallContext& context);

  std::shared_ptr<ToolProvider> inner_;
  AgentToolProviderOptions options_;
  std::optional<std::string> agent_id_;
};

}  // namespace vq::agent_store
