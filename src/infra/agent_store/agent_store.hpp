#pragma once
// The agent store: every agent is a folder named by its id under the agents folder, with
// its profile in `agent.json`. Reading rewrites legacy ids, resolves the bound skills and
// tools, and caches the results by the folder's file stamp; listing reads every agent of
// a folder; saving validates a whole profile and writes it.
//
// All calls block (file system); run them on the blocking pool. Failures throw vq::Error.
#include "domain/agent/agent_profile.hpp"
#include "infra/agent_store/services.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vq::agent_store {

using SkillsRoot = std::optional<std::filesystem::path>;

// A fixed HTTPS address of a robot picture, given to agents without an avatar.
inline constexpr std::string_view kDefaultAvatar = "https://assets.velquine.app/avatars/agents/default-robot-00001.png";

// data directory / "agents".
std::filesystem::path default_agents_dir(const std::filesystem::path& data_dir);

// Whether the folder holds an agent of that id: a valid id whose `agent.json` is a file.
bool agent_exists(const std::filesystem::path& agents_dir, std::string_view agent_id);

// The installed skills as capability references (kind "skill").
std::vector<AgentCapabilityRef> build_skill_catalogue(const SkillsRoot& skills_root);

// One agent, resolved against the given tool definitions and the installed skills.
AgentProfile read_agent_profile(const std::filesystem::path& agents_dir, std::string_view agent_id,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root);
// What profiles resolved against these definitions are kept under (a digest of their text).
std::string tool_definitions_fingerprint(const std::vector<ToolDefinition>& tool_definitions);
// read_agent_profile for a caller that keeps the definitions with their fingerprint, made once.
AgentProfile read_agent_profile(const std::filesystem::path& agents_dir, std::string_view agent_id,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root,
                                const std::string& fingerprint);
// The tool definitions the daemon registers for an agent: the agent tool provider around the
// core tool registry of the agent's workspace (of a neutral folder when the agent has none or
// `agent_id` is empty).
std::vector<ToolDefinition> registered_tool_definitions(const std::filesystem::path& agents_dir,
                                                        std::string_view agent_id, const SkillsRoot& skills_root);
// As read_agent_profile, with the tool definitions the daemon registers for the agent: the
// agent tool provider around the core tool registry of the agent's workspace.
AgentProfile load_agent_profile(const std::filesystem::path& agents_dir, std::string_view agent_id,
                                const SkillsRoot& skills_root);
// Every agent of the folder, ordered by id.
std::vector<AgentProfile> list_agent_profiles(const std::filesystem::path& agents_dir,
                                              const std::vector<ToolDefinition>& tool_definitions,
                                              const SkillsRoot& skills_root);
// Validates and stores a whole profile under its id; returns it as read back.
AgentProfile save_agent_profile(const std::filesystem::path& agents_dir, const AgentProfile& profile,
                                const std::vector<ToolDefinition>& tool_definitions, const SkillsRoot& skills_root);

// Drops the cached profile of the agent and every cached listing of the folder.
void invalidate_agent(const std::filesystem::path& agents_dir, std::string_view agent_id);

// Counters of the profile cache (tests and diagnostics): how often `agent.json` was read.
struct AgentCacheStats {
  std::uint64_t file_reads = 0;
};
AgentCacheStats agent_cache_stats();

}  // namespace vq::agent_store
