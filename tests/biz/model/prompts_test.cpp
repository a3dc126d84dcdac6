#include "biz/model/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::model {
namespace {

using test::ScratchDir;
using test::write_text;

struct KindRow {
  PromptKind kind;
  const char* file;
  std::vector<const char*> placeholders;
};

const std::vector<KindRow>& kind_table() {
  static const std::vector<KindRow> rows = {
      {PromptKind::OutputAndCitation, "global/output_and_citation.md", {}},
      {PromptKind::ToolProtocol, "global/tool_protocol.md", {}},
      {PromptKind::ShellAndExec, "global/shell_and_exec.md", {}},
      {PromptKind::MediaRecall, "global/media_recall.md", {}},
      {PromptKind::TeamLedger, "work/team_ledger.md", {}},
      {PromptKind::SessionChecklist, "work/session_checklist.md", {}},
      {PromptKind::GoalPhaseTriage, "goal/phase_triage.md", {}},
      {PromptKind::GoalPhasePlan, "goal/phase_plan.md", {}},
      {PromptKind::GoalPhaseDo, "goal/phase_do.md", {"team_id", "goal_id"}},
      {PromptKind::ExecutionRoot, "workspace/execution_root.md", {"execution_root"}},
      {PromptKind::SharedAssetRoot, "workspace/shared_asset_root.md", {"shared_asset_root"}},
      {PromptKind::AgentSelfManagement, "agent/self_management.md", {"agent_id"}},
      {PromptKind::AgentDefaultPersona, "agent/default_persona.md", {"likeness"}},
      {PromptKind::AgentRecruitSystemPrompt, "agent/recruit_system_prompt.md", {"name", "models", "desired_work"}},
      {PromptKind::TeamPrincipalChannel, "team/principal_channel.md", {}},
      {PromptKind::TeamTopicWorker, "team/topic_worker.md", {"team_id"}},
      {PromptKind::TeamGroupContext,
       "team/group_context.md",
       {"title", "role_title", "role_desc", "knowledge_context", "team_id", "members", "procedure"}},
      {PromptKind::TeamLeadProcedure, "team/lead_procedure.md", {"team_id"}},
      {PromptKind::TeamMemberProcedure, "team/member_procedure.md", {}},
      {PromptKind::TeamGoalSession,
       "team/goal_session.md",
       {"title", "role_title", "role_desc", "knowledge_context", "team_id", "goal_id", "goal_title"}},
      {PromptKind::TeamKnowledgeContext, "team/knowledge_context.md", {"always_section", "catalog_section"}},
      {PromptKind::TeamKnowledgeDistill, "team/knowledge_distill.md", {}},
      {PromptKind::CompactionHandoffInstruction, "compaction/handoff_instruction.md", {"sections"}},
      {PromptKind::ReflectionDailySummary, "reflection/daily_summary.md", {}},
  };
  return rows;
}

// Every "{{name}}" in the text, in order of first appearance.
std::vector<std::string> placeholders_in(const std::string& text) {
  std::vector<std::string> names;
  for (auto at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
    const auto end = text.find("}}", at);
    if (end == std::string::npos) break;
    std::string name = text.substr(at + 2, end - at - 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

TEST(PromptKinds, TableOfFileNamesSectionsAndBuiltinTexts) {
  ASSERT_EQ(all_prompt_kinds().size(), kind_table().size());
  for (std::size_t i = 0; i < kind_table().size(); ++i) {
    const KindRow& row = kind_table()[i];
    SCOPED_TRACE(row.file);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(all_prompt_kinds()[i], row.kind);
    EXPECT_EQ(prompt_file_name(row.kind), row.file);

    const std::string file = row.file;
    if (i <= 11) {
      EXPECT_EQ(prompt_section_name(row.kind), file.substr(0, file.size() - 3));
    } else {
      EXPECT_EQ(prompt_section_name(row.kind), std::nullopt);
    }

    const std::string text(builtin_prompt_text(row.kind));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> expected(row.placeholders.begin(), row.placeholders.end());
    EXPECT_EQ(placeholders_in(text), expected);

    const LoadedPrompt loaded = load_prompt_override(std::nullopt, row.kind);
    EXPECT_EQ(loaded.text, text);
    EXPECT_FALSE(loaded.overridden);
  }
  EXPECT_EQ(prompt_section_name(PromptKind::ToolProtocol), "global/tool_protocol");
  EXPECT_EQ(builtin_prompt_text(PromptKind::ReflectionDailySummary), "请把以下项目组工作记录总结成简洁、可执行的每日反思。");
  EXPECT_EQ(builtin_prompt_text(PromptKind::TeamTopicWorker),
            "You are an asynchronous Topic SubSession worker for project team {{team_id}}. Return a concise "
            "actionable conclusion to the principal agent.");
}

TEST(PromptsDir, ResolvedFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"neither set", {}, std::nullopt},
      {"prompts dir trimmed", {{"VELQUINE_PROMPTS_DIR", "  /p/x \n"}, {"VELQUINE_DATA_DIR", "/d"}}, "/p/x"},
      {"blank prompts dir", {{"VELQUINE_PROMPTS_DIR", "   "}, {"VELQUINE_DATA_DIR", " /d "}}, "/d/prompts"},
      {"non-UTF-8 prompts dir", {{"VELQUINE_PROMPTS_DIR", "/p\xff"}, {"VELQUINE_DATA_DIR", "/d"}}, "/d/prompts"},
      {"blank data dir", {{"VELQUINE_DATA_DIR", "\t"}}, std::nullopt},
      {"other variables ignored", {{"VELQUINE_HOME", "/h"}, {"HOME", "/home/u"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptEnvReader env = [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(resolve_prompts_dir(env), c.expected);
  }
}

TEST(PromptOverride, FileTextIsUsedTrimmedOrFallsBackToBuiltin) {
  ScratchDir dir;
  const auto kind = PromptKind::TeamTopicWorker;
  const auto file = dir / prompt_file_name(kind);
  const std::string builtin(builtin_prompt_text(kind));
  struct Case {
    const char* name;
    std::string content;
    std::string text;
    bool overridden;
  };
  const std::vector<Case> cases = {
      {"plain override", "Custom worker text", "Custom worker text", true},
      {"surrounded by blank lines", "\n\n  Line one\nLine two  \n\n", "Line one\nLine two", true},
      {"only blank lines and spaces", "\n   \n\t\n  ", builtin, false},
      {"empty file", "", builtin, false},
      {"not UTF-8", "bad \xc3\x28 text", builtin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.content);
    const LoadedPrompt loaded = load_prompt_override(dir.path(), kind);
    EXPECT_EQ(loaded.text, c.text);
    EXPECT_EQ(loaded.overridden, c.overridden);
  }

  // A missing folder, a missing file and a path that cannot be read as a file all fall back.
  EXPECT_FALSE(load_prompt_override(dir / "absent", kind).overridden);
  EXPECT_FALSE(load_prompt_override(dir.path(), PromptKind::ToolProtocol).overridden);
  std::filesystem::create_directories(dir / prompt_file_name(PromptKind::ExecutionRoot));
  const LoadedPrompt folder = load_prompt_override(dir.path(), PromptKind::ExecutionRoot);
  EXPECT_EQ(folder.text, builtin_prompt_text(PromptKind::ExecutionRoot));
  EXPECT_FALSE(folder.overridden);
}

TEST(PromptOverride, PromptsDirVariableHidesTheDataDirFolder) {
  ScratchDir prompts;
  ScratchDir data;
  const auto kind = PromptKind::ReflectionDailySummary;
  write_text(data / "prompts" / prompt_file_name(kind), "from data dir");
  const PromptEnvReader env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VELQUINE_PROMPTS_DIR") return prompts.path().string();
    if (std::string_view(name) == "VELQUINE_DATA_DIR") return data.path().string();
    return std::nullopt;
  };
  const LoadedPrompt loaded = load_prompt_override(resolve_prompts_dir(env), kind);
  EXPECT_EQ(loaded.text, builtin_prompt_text(kind));
  EXPECT_FALSE(loaded.overridden);

  const PromptEnvReader data_only = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VELQUINE_DATA_DIR") return data.path().string();
    return std::nullopt;
  };
  const LoadedPrompt from_data = load_prompt_override(resolve_prompts_dir(data_only), kind);
  EXPECT_EQ(from_data.text, "from data dir");
  EXPECT_TRUE(from_data.overridden);
}

TEST(PromptRender, FillsPlaceholdersPairAfterPair) {
  const std::vector<PromptPair> root = {{"execution_root", "/work/a b"}};
  EXPECT_EQ(render_prompt_template(std::nullopt, PromptKind::ExecutionRoot, root).text,
            "本回合默认执行目录：/work/a b。文件工具的相对路径和 shell 默认 cwd 都只使用这个目录。");
  const LoadedPrompt unfilled = render_prompt_template(std::nullopt, PromptKind::ExecutionRoot, {});
  EXPECT_EQ(unfilled.text, builtin_prompt_text(PromptKind::ExecutionRoot));
  EXPECT_NE(unfilled.text.find("{{execution_root}}"), std::string::npos);

  const std::vector<PromptPair> agent = {{"agent_id", "agt_7"}};
  const std::string self = render_prompt_template(std::nullopt, PromptKind::AgentSelfManagement, agent).text;
  EXPECT_EQ(self.find("{{agent_id}}"), std::string::npos);
  EXPECT_EQ(self.rfind("当前智能体身份：agt_7。你的智能体 ID：agt_7。", 0), 0u);

  // A value holding a later pair's placeholder is filled by it; an earlier pair's is not.
  ScratchDir dir;
  write_text(dir / prompt_file_name(PromptKind::TeamTopicWorker), "\n[{{a}}|{{b}}|{{unknown}}]\n");
  const std::vector<PromptPair> chained = {{"a", "{{b}} {{a}}"}, {"b", "B"}};
  const LoadedPrompt rendered = render_prompt_template(dir.path(), PromptKind::TeamTopicWorker, chained);
  EXPECT_EQ(rendered.text, "[B {{a}}|B|{{unknown}}]");
  EXPECT_TRUE(rendered.overridden);

  // Values are inserted as given, not trimmed.
  const std::vector<PromptPair> spaced = {{"sections", "  1. Goal\n"}};
  const std::string handoff = render_prompt_template(std::nullopt, PromptKind::CompactionHandoffInstruction, spaced).text;
  EXPECT_NE(handoff.find("sections:\n  1. Goal\n\nDo not call"), std::string::npos);
}

}  // namespace
}  // namespace vq::model
