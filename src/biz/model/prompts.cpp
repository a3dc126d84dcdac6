#include "biz/model/prompts.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/fs/read_file.hpp"
#include "common/util/unicode.hpp"

// One row per kind, in index order: enumerator, file name, embedded function.
#define VQ_PROMPT_KINDS(X)                                                                   \
  X(OutputAndCitation, "global/output_and_citation.md", prompt_global_output_and_citation_md) \
  X(ToolProtocol, "global/tool_protocol.md", prompt_global_tool_protocol_md)                 \
  X(ShellAndExec, "global/shell_and_exec.md", prompt_global_shell_and_exec_md)               \
  X(MediaRecall, "global/media_recall.md", prompt_global_media_recall_md)                    \
  X(TeamLedger, "work/team_ledger.md", prompt_work_team_ledger_md)                           \
  X(SessionChecklist, "work/session_checklist.md", prompt_work_session_checklist_md)         \
  X(GoalPhaseTriage, "goal/phase_triage.md", prompt_goal_phase_triage_md)                    \
  X(GoalPhasePlan, "goal/phase_plan.md", prompt_goal_phase_plan_md)                          \
  X(GoalPhaseDo, "goal/phase_do.md", prompt_goal_phase_do_md)                                \
  X(ExecutionRoot, "workspace/execution_root.md", prompt_workspace_execution_root_md)        \
  X(SharedAssetRoot, "workspace/shared_asset_root.md", prompt_workspace_shared_asset_root_md) \
  X(AgentSelfManagement, "agent/self_management.md", prompt_agent_self_management_md)        \
  X(AgentDefaultPersona, "agent/default_persona.md", prompt_agent_default_persona_md)        \
  X(AgentRecruitSystemPrompt, "agent/recruit_system_prompt.md", prompt_agent_recruit_system_prompt_md) \
  X(TeamPrincipalChannel, "team/principal_channel.md", prompt_team_principal_channel_md)     \
  X(TeamTopicWorker, "team/topic_worker.md", prompt_team_topic_worker_md)                    \
  X(TeamGroupContext, "team/group_context.md", prompt_team_group_context_md)                 \
  X(TeamLeadProcedure, "team/lead_procedure.md", prompt_team_lead_procedure_md)              \
  X(TeamMemberProcedure, "team/member_procedure.md", prompt_team_member_procedure_md)        \
  X(TeamGoalSession, "team/goal_session.md", prompt_team_goal_session_md)                    \
  X(TeamKnowledgeContext, "team/knowledge_context.md", prompt_team_knowledge_context_md)     \
  X(TeamKnowledgeDistill, "team/knowledge_distill.md", prompt_team_knowledge_distill_md)     \
  X(CompactionHandoffInstruction, "compaction/handoff_instruction.md", prompt_compaction_handoff_instruction_md) \
  X(ReflectionDailySummary, "reflection/daily_summary.md", prompt_reflection_daily_summary_md)

namespace vq::model {

namespace embedded {
#define VQ_DECLARE_EMBEDDED(kind, file, function) std::string_view function() noexcept;
VQ_PROMPT_KINDS(VQ_DECLARE_EMBEDDED)
#undef VQ_DECLARE_EMBEDDED
}  // namespace embedded

namespace {

namespace stdfs = std::filesystem;

struct PromptEntry {
  PromptKind kind;
  std::string_view file;
  std::string_view (*builtin)() noexcept;
};

#define VQ_PROMPT_ENTRY(kind, file, function) PromptEntry{PromptKind::kind, file, &embedded::function},
constexpr std::array<PromptEntry, kPromptKindCount> kEntries{{VQ_PROMPT_KINDS(VQ_PROMPT_ENTRY)}};
#undef VQ_PROMPT_ENTRY

#define VQ_PROMPT_KIND(kind, file, function) PromptKind::kind,
constexpr std::array<PromptKind, kPromptKindCount> kKinds{VQ_PROMPT_KINDS(VQ_PROMPT_KIND)};
#undef VQ_PROMPT_KIND

constexpr bool entries_in_index_order() {
  for (std::size_t i = 0; i < kEntries.size(); ++i)
    if (static_cast<std::size_t>(kEntries[i].kind) != i) return false;
  return true;
}
static_assert(entries_in_index_order(), "prompt table rows must follow the kind indices");

// The last kind that is also a system prompt section.
constexpr PromptKind kLastSection = PromptKind::AgentSelfManagement;

const PromptEntry& entry(PromptKind kind) noexcept { return kEntries[static_cast<std::size_t>(kind)]; }

// A variable's trimmed value when it is set, valid UTF-8 and not blank.
std::optional<std::string> usable_env(const PromptEnvReader& env, const char* name) {
  const auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The file's trimmed text when it is a readable, UTF-8, non-blank regular file. Anything else
// (a folder, a pipe that could block the read, a read error) counts as no override.
std::optional<std::string> read_override(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec) || ec) return std::nullopt;
  auto bytes = read_file(file, ec, kConfigReadBound, Links::follow);
  if (!bytes || ec || !is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view trimmed = trim(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::span<const PromptKind> all_prompt_kinds() noexcept { return kKinds; }

std::string_view prompt_file_name(PromptKind kind) noexcept { return entry(kind).file; }

std::optional<std::string_view> prompt_section_name(PromptKind kind) noexcept {
  if (kind > kLastSection) return std::nullopt;
  std::string_view name = entry(kind).file;
  name.remove_suffix(std::string_view(".md").size());
  return name;
}

std::string_view builtin_prompt_text(PromptKind kind) noexcept { return trim(entry(kind).builtin()); }

std::optional<stdfs::path> resolve_prompts_dir(const PromptEnvReader& env) {
  if (auto dir = usable_env(env, "VELQUINE_PROMPTS_DIR")) return stdfs::path(*dir);
  if (auto data = usable_env(env, "VELQUINE_DATA_DIR")) return stdfs::path(*data) / "prompts";
  return std::nullopt;
}

std::optional<stdfs::path> resolve_prompts_dir() {
  return resolve_prompts_dir([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

LoadedPrompt load_prompt_override(const std::optional<stdfs::path>& prompts_dir, PromptKind kind) {
  // The relative names are fixed, plain segments, so the file always lies inside the folder.
  if (prompts_dir) {
    if (auto text = read_override(*prompts_dir / stdfs::path(prompt_file_name(kind))))
      return LoadedPrompt{std::move(*text), true};
  }
  return LoadedPrompt{std::string(builtin_prompt_text(kind)), false};
}

LoadedPrompt render_prompt_template(const std::optional<stdfs::path>& prompts_dir, PromptKind kind,
                                    std::span<const PromptPair> pairs) {
  LoadedPrompt doc = load_prompt_override(prompts_dir, kind);
  for (const auto& [name, value] : pairs) {
    std::string placeholder;
    placeholder.reserve(name.size() + 4);
    placeholder.append("{{").append(name).append("}}");
    std::string out;
    out.reserve(doc.text.size());
    std::size_t from = 0;
    for (std::size_t at = doc.text.find(placeholder); at != std::string::npos;
         at = doc.text.find(placeholder, from)) {
      out.append(doc.text, from, at - from).append(value);
      from = at + placeholder.size();
    }
    out.append(doc.text, from);
    doc.text = std::move(out);
  }
  return doc;
}

}  // namespace vq::model
