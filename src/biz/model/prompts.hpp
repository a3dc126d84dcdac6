#pragma once
// Prompt documents: the instruction texts given to models. Each has a fixed relative file name
// and a built-in text; a file of the same name in the prompts folder replaces the built-in text.
// Nothing is cached: every load reads the environment and the file system anew.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vq::model {

enum class PromptKind : std::uint8_t {
  OutputAndCitation = 0,
  ToolProtocol,
  ShellAndExec,
  MediaRecall,
  TeamLedger,
  SessionChecklist,
  GoalPhaseTriage,
  GoalPhasePlan,
  GoalPhaseDo,
  ExecutionRoot,
  SharedAssetRoot,
  AgentSelfManagement,
  AgentDefaultPersona,
  AgentRecruitSystemPrompt,
  TeamPrincipalChannel,
  TeamTopicWorker,
  TeamGroupContext,
  TeamLeadProcedure,
  TeamMemberProcedure,
  TeamGoalSession,
  TeamKnowledgeContext,
  TeamKnowledgeDistill,
  CompactionHandoffInstruction,
  ReflectionDailySummary,
};

inline constexpr std::size_t kPromptKindCount = 24;

// Every kind, in index order.
std::span<const PromptKind> all_prompt_kinds() noexcept;
// The relative file name under the prompts folder, e.g. "global/tool_protocol.md".
std::string_view prompt_file_name(PromptKind kind) noexcept;
// Kinds 0 to 11 are system prompt sections named by their file name without ".md".
std::optional<std::string_view> prompt_section_name(PromptKind kind) noexcept;
// The built-in text, trimmed of white space at both ends.
std::string_view builtin_prompt_text(PromptKind kind) noexcept;

struct LoadedPrompt {
  std::string text;
  bool overridden = false;  // true when the text came from a file in the prompts folder
};

// Returns the value of an environment variable, nullopt when unset.
using PromptEnvReader = std::function<std::optional<std::string>(const char* name)>;

// VELQUINE_PROMPTS_DIR, else VELQUINE_DATA_DIR/prompts, each trimmed and used only when valid
// UTF-8 and not blank; nullopt when neither applies.
std::optional<std::filesystem::path> resolve_prompts_dir(const PromptEnvReader& env);
// The same over the process environment.
std::optional<std::filesystem::path> resolve_prompts_dir();

// The trimmed file text when the folder holds a readable, UTF-8, non-blank file for the kind;
// otherwise the built-in text. Never fails.
LoadedPrompt load_prompt_override(const std::optional<std::filesystem::path>& prompts_dir, PromptKind kind);

using PromptPair = std::pair<std::string_view, std::string_view>;

// Loads the document, then replaces every "{{name}}" with its value, pair after pair in the
// given order. Placeholders that no pair names stay as they are.
LoadedPrompt render_prompt_template(const std::optional<std::filesystem::path>& prompts_dir, PromptKind kind,
                                    std::span<const PromptPair> pairs);

}  // namespace vq::model
