#include "biz/chat/system_prompt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "biz/model/prompts.hpp"
#include "infra/agent_memory_store/memory_store.hpp"

namespace vq::chat {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(const SystemPrompt& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sections) out.push_back(t.id);
  return out;
}

std::vector<std::string> skipped(const SystemPrompt& p) {
  std::vector<std::string> out;
  for (const auto& t : p.skipped) out.push_back(t.id + ":" + t.reason);
  return out;
}

std::vector<ToolDefinition> tools(std::initializer_list<const char*> names) {
  std::vector<ToolDefinition> out;
  for (const char* n : names) {
    ToolDefinition d;
    d.name = n;
    out.push_back(d);
  }
  return out;
}

class FakeMemories final : public agent_memory::AgentMemoryStore {
 public:
  std::vector<AgentMemory> items;
  bool fail = false;
  std::vector<AgentMemory> list_memories(std::string_view) override {
    if (fail) throw std::runtime_error("[IO] broken");
    return items;
  }
  void record_recall(std::string_view, const std::vector<AgentMemory>&) override {}
  void append_episodic_memory(std::string_view, std::string_view) override {}
  void upsert_structured_memory(std::string_view, const AgentMemory&) override {}
  AgentMemory save_memory(std::string_view, std::string_view, const std::optional<std::string>&,
                          std::string_view) override {
    return {};
  }
  AgentMemory save_structured_memory(std::string_view, const AgentMemory&) override { return {}; }
};

struct PromptTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vq-prompt-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir / "global"); }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir / rel) << text; }
  SystemPromptInput input(const std::vector<ToolDefinition>& defs) {
    SystemPromptInput in;
    in.tools = &defs;
    in.tool_workspace = "/work/ws";
    in.session_id = "s1";
    in.prompts_dir = std::optional<fs::path>(dir);
    return in;
  }
};

TEST_F(PromptTest, BareTurnHasStaticAndWorkspaceSectionsAndThreeSkips) {
  const auto defs = tools({"@velquine.core:fs.read"});
  const auto p = build_system_prompt(input(defs));
  EXPECT_EQ(ids(p), (std::vector<std::string>{"global/output_and_citation", "global/tool_protocol",
                                              "workspace/execution_root"}));
  EXPECT_EQ(skipped(p), (std::vector<std::string>{"global/shell_and_exec:tool_unavailable",
                                                  "global/media_recall:tool_unavailable",
                                                  "work/session_checklist:tool_unavailable"}));
  EXPECT_NE(p.sections_text.find("/work/ws"), std::string::npos);
  EXPECT_EQ(p.sections_text, p.system_prompt);
  EXPECT_EQ(p.sections[0].layer, PromptLayer::StaticGlobal);
  EXPECT_EQ(p.sections[2].layer, PromptLayer::WorkspaceAndTeam);
}

TEST_F(PromptTest, FullTurnKeepsOrderAndUsesOverrides) {
  write("global/tool_protocol.md", std::string(200, 'b'));
  write("global/output_and_citation.md", "  " + std::string(100, 'a') + "\n");
  write("global/shell_and_exec.md", "   \n");  // blank: the built-in text stays
  const auto defs = tools({"@velquine.core:goal.create", "@velquine.core:shell.run", "@velquine.core:tool.invoke",
                           "@velquine.core:x", "@velquine.core:y"});
  AgentProfile profile;
  profile.id = "agt_a";
  profile.system_prompt = "I use read_task and write_task.";
  profile.skill_refs.push_back({"sk1", "skill", "Skill One", "", "", "", "builtin"});
  profile.tool_refs.push_back({"@velquine.core:y", "tool", "Y", "", "", "", "builtin"});
  profile.tool_refs.push_back({"@velquine.core:y", "tool", "Y", "", "", "", "builtin"});
  profile.tool_refs.push_back({"@velquine.core:missing", "tool", "M", "", "", "", "builtin"});
  auto in = input(defs);
  in.agent_profile = &profile;
  in.shared_asset_root = "/shared";
  in.team_context = "  team T  ";
  const auto p = build_system_prompt(in);
  EXPECT_EQ(ids(p), (std::vector<std::string>{"global/output_and_citation", "global/tool_protocol",
                                              "global/shell_and_exec", "global/media_recall", "work/team_ledger",
                                              "agent/persona", "agent/self_management", "agent/bindings",
                                              "workspace/execution_root", "workspace/shared_asset_root",
                                              "team/extra_context"}));
  EXPECT_TRUE(p.skipped.empty());
  EXPECT_EQ(p.static_prefix_chars, 302u);
  EXPECT_EQ(p.sections[0].source, PromptSource::Override);
  EXPECT_EQ(p.sections[1].source, PromptSource::Override);
  EXPECT_EQ(p.sections[2].source, PromptSource::Embedded);
  EXPECT_EQ(p.sections[5].source, PromptSource::Dynamic);
  EXPECT_TRUE(p.sections_text.starts_with(std::string(100, 'a') + "\n\n" + std::string(200, 'b') + "\n\n"));
  EXPECT_NE(p.sections_text.find("I use @velquine.core:goal.list and @velquine.core:goal.task.mutate."),
            std::string::npos);
  EXPECT_NE(p.sections_text.find("已绑定技能引用：`sk1`（Skill One）。需要查看技能规程"), std::string::npos);
  EXPECT_NE(p.sections_text.find("已绑定工具引用：`@velquine.core:y`。"), std::string::npos);
  EXPECT_EQ(p.sections_text.find("missing"), std::string::npos);
  EXPECT_TRUE(p.sections_text.ends_with("【当前项目组与岗位上下文】\nteam T"));
  EXPECT_TRUE(summarize_prompt_sections(p.sections)
                  .starts_with("global/output_and_citation[static_global:override]=33, global/tool_protocol["
                               "static_global:override]=66, global/shell_and_exec[capability_gated:embedded]="));
}

TEST_F(PromptTest, DefaultPersonaWithRoleModels) {
  AgentProfile profile;
  profile.id = "agt_b";
  profile.likeness = "a careful fox";
  profile.role_model_refs.push_back({"rm1", "role_model", "Ada", "", "", "precise", "builtin"});
  const std::vector<ToolDefinition> defs;
  auto in = input(defs);
  in.agent_profile = &profile;
  const auto p = build_system_prompt(in);
  EXPECT_NE(p.sections_text.find("a careful fox"), std::string::npos);
  EXPECT_NE(p.sections_text.find("\n人物刻画榜样：Ada：precise。"), std::string::npos);
  EXPECT_NE(p.sections_text.find("已绑定榜样资源引用：`rm1`（Ada）：precise。"), std::string::npos);
  EXPECT_NE(p.sections_text.find("agt_b"), std::string::npos);
}

TEST_F(PromptTest, MemoryBlockGroupsByTier) {
  FakeMemories store;
  for (auto [id, tier, content] : {std::tuple{"m2", "semantic", "likes tea"}, std::tuple{"m9", "episodic", "met Bob"},
                                   std::tuple{"m1", "episodic", "wrote report"}, std::tuple{"m3", "odd", "hidden"}}) {
    AgentMemory m;
    m.id = id;
    m.tier = tier;
    m.content = content;
    store.items.push_back(m);
  }
  const std::vector<ToolDefinition> defs;
  auto in = input(defs);
  in.memory_agent_id = "agt_a";
  in.memory_store = &store;
  const auto p = build_system_prompt(in);
  EXPECT_EQ(p.system_prompt, p.sections_text +
                                 "\n\n## 智能体独立记忆\n### 情景记忆（近期经历与关键交互）\n- wrote report\n- met "
                                 "Bob\n\n### 语义记忆（持久认知与事实归纳）\n- likes tea");
  ASSERT_EQ(p.memories.size(), 4u);
  EXPECT_EQ(p.memories[3].id, "m3");
  store.fail = true;
  const auto failed = build_system_prompt(in);
  EXPECT_EQ(failed.system_prompt, failed.sections_text);
  EXPECT_TRUE(failed.memories.empty());
}

}  // namespace
}  // namespace vq::chat
