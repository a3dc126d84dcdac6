#pragma once
// The system prompt of a turn: prompt documents and runtime-written sections in a fixed order,
// with a trace of every section added and every conditional section left out, then the
// agent's own memories. Nothing is cached; every call reads the prompt files and memories anew.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_memory.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::agent_memory {
class AgentMemoryStore;
}

namespace vq::chat {

enum class PromptLayer : std::uint8_t { StaticGlobal = 0, CapabilityGated, AgentIdentity, WorkspaceAndTeam, TurnPhase };
enum class PromptSource : std::uint8_t { Embedded = 0, Override, Dynamic };

std::string_view prompt_layer_display_name(PromptLayer layer) noexcept;
std::string_view prompt_layer_short_name(PromptLayer layer) noexcept;
std::string_view prompt_source_display_name(PromptSource source) noexcept;
std::string_view prompt_source_short_name(PromptSource source) noexcept;

struct PromptSectionTrace {
  std::string id;
  PromptLayer layer = PromptLayer::StaticGlobal;
  PromptSource source = PromptSource::Embedded;
  std::uint64_t chars = 0;
  std::uint64_t estimated_tokens = 0;
};

struct PromptSkipTrace {
  std::string id;
  std::string reason;
};

struct SystemPromptInput {
  const std::vector<ToolDefinition>* tools = nullptr;  // only the names are read
  const AgentProfile* agent_profile = nullptr;
  std::filesystem::path tool_workspace;
  std::optional<std::string> shared_asset_root;
  std::optional<std::string> team_context;
  std::optional<std::string> memory_agent_id;
  agent_memory::AgentMemoryStore* memory_store = nullptr;
  std::string session_id;
  // Where override files are looked up; unset: resolved from the environment.
  std::optional<std::optional<std::filesystem::path>> prompts_dir;
};

struct SystemPrompt {
  std::string sections_text;
  std::string system_prompt;  // sections text + memory block
  std::vector<AgentMemory> memories;
  std::vector<PromptSectionTrace> sections;
  std::vector<PromptSkipTrace> skipped;
  std::uint64_t static_prefix_chars = 0;
};

// Assembles the prompt and logs its summary and detail lines. Never fails.
SystemPrompt build_system_prompt(const SystemPromptInput& input);

// "id[layer:source]=tokens" for every trace, joined by ", ".
std::string summarize_prompt_sections(const std::vector<PromptSectionTrace>& traces);

}  // namespace vq::chat
