#include "biz/daily_reflection/reflection_text.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "biz/daily_reflection/reflection_distill.hpp"

namespace vq::reflection {
namespace {

using nlohmann::json;
using session::StoredSessionMessage;

StoredSessionMessage message(std::string id, std::string role, std::string content, std::optional<std::string> metadata,
                             std::int64_t created) {
  StoredSessionMessage m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = std::move(role);
  m.content = std::move(content);
  m.metadata_json = std::move(metadata);
  m.created_at_unix_ms = created;
  return m;
}

TEST(ReflectionBudget, SafeWindowAndChunkSizes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t window;
    std::uint64_t safe;
  } cases[] = {{200'000, 160'000}, {1000, 800}, {1, 1}, {0, 1}, {2, 1}, {kMax, kMax / 100}, {kMax / 80 + 1, kMax / 100}};
  for (const auto& c : cases) EXPECT_EQ(safe_window_tokens(c.window), c.safe) << c.window;

  // 3 × W scalars per chunk, counted in characters, nothing lost or repeated.
  EXPECT_EQ(chunk_text("", 1), std::vector<std::string>{""});
  EXPECT_EQ(chunk_text("abcdef", 2), std::vector<std::string>{"abcdef"});
  EXPECT_EQ(chunk_text("abcdefg", 2), (std::vector<std::string>{"abcdef", "g"}));
  EXPECT_EQ(chunk_text("反思一二三四", 1), (std::vector<std::string>{"反思一", "二三四"}));
  const auto big = chunk_text(std::string(5000, 'x'), 800);
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].size(), 2400u);
  EXPECT_EQ(big[2].size(), 200u);
  EXPECT_EQ(chunk_text("abc", kMax / 100).size(), 1u);
}

TEST(ReflectionPrompts, ChunkAndMergePromptsCarryTheFixedLines) {
  const std::string p = chunk_prompt(2, 3, 800, "原文");
  EXPECT_TRUE(p.starts_with("你正在执行每日全量原文反思。第 2/3 个无损分片，安全窗口 800 tokens。\n"));
  EXPECT_NE(p.find("\n<jitrl_trajectory>{\"taskCategory\":\"...\",\"contributionScore\":0.9,\"keySteps\":[{\"step\":\"...\","
                   "\"toolOrSkill\":\"...\",\"contribution\":0.92,\"rationale\":\"...\"}]}</jitrl_trajectory>\n\n完整原文分片：\n原文"),
            std::string::npos);
  const std::string m = merge_prompt({"a", "b"});
  EXPECT_TRUE(m.starts_with("你正在执行每日全量反思的最终合流。"));
  EXPECT_TRUE(m.ends_with("</jitrl_trajectory>\n\na\n\n--- 分片归纳 ---\n\nb"));
}

TEST(ReflectionPrompts, TrajectorySplitAndHeading) {
  auto s = split_trajectory("abc\n\n<jitrl_trajectory>{\"taskCategory\":\"x\"}</jitrl_trajectory>\n\ndef");
  EXPECT_EQ(s.text, "abc\n\ndef");
  ASSERT_TRUE(s.trajectory);
  EXPECT_EQ((*s.trajectory)["taskCategory"], "x");

  s = split_trajectory("abc </jitrl_trajectory> ");  // only the closing tag: no block
  EXPECT_EQ(s.text, "abc </jitrl_trajectory>");
  EXPECT_FALSE(s.trajectory);

  s = split_trajectory("text<jitrl_trajectory>not json</jitrl_trajectory>");
  EXPECT_EQ(s.text, "text");
  EXPECT_FALSE(s.trajectory);

  EXPECT_EQ(with_reflection_heading("body", "2026-12-13"), "### 每日反思 · 2026-12-13\n\nbody");
  EXPECT_EQ(with_reflection_heading("### 每日反思 · 2026-12-13\nbody", "2026-12-13"), "### 每日反思 · 2026-12-13\nbody");
}

TEST(ReflectionTranscript, OrderedMessagesWithMetadataAndReplay) {
  StoredSessionMessage late = message("b", "assistant", "answer", R"({"k":1})", 20);
  late.model_replay_messages.push_back(json{{"role", "assistant"}, {"content", "x"}});
  const auto early = message("z", "user", "question", "not json", 10);
  const auto tie = message("a", "user", "first by id", std::nullopt, 20);
  EXPECT_EQ(render_transcript({late, early, tie}),
            "[user @ 10]\nquestion\n"
            "[user @ 20]\nfirst by id\n"
            "[assistant @ 20]\nanswer\n[metadata]\n{\"k\":1}\n[modelReplayMessages]\n[{\"content\":\"x\",\"role\":\"assistant\"}]");
  EXPECT_EQ(render_transcript({}), "");
}

StoredSessionMessage with_diagnostics(const json& diagnostics) {
  return message("m", "assistant", "", json{{"toolDiagnostics", diagnostics}}.dump(), 0);
}

TEST(ReflectionDistill, StepsFromToolCalls) {
  // A failed call later repaired: the repair step first, then its class step.
  const auto msg = with_diagnostics(json::array({
      {{"toolName", "file.write"}, {"isError", true}},
      {{"name", "file.write"}, {"success", true}},
      {{"toolName", "agent.request"}},
      {{"toolName", "file.read_write"}},
      {{"toolName", " "}},
  }));
  const auto records = tool_call_records({msg});
  EXPECT_EQ(records, (std::vector<ToolCallRecord>{{"file.write", false}, {"file.write", true}, {"agent.request", true},
                                                  {"file.read_write", true}}));
  const auto steps = steps_from_tool_calls(records);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].step, "修正 file.write 执行参数并成功闭环");
  EXPECT_EQ(steps[0].contribution, 0.95);
  EXPECT_EQ(steps[1].step, "调用 file.read_write 进行前置状态与规范校验");  // read-like is tested first
  EXPECT_EQ(steps[2].step, "调用 file.write 完成核心任务交付落盘");
  EXPECT_EQ(steps[3].step, "执行协作步骤 agent.request");
  EXPECT_EQ(steps[3].contribution, 0.82);
  EXPECT_EQ(steps_score(steps), 0.92);  // mean of 0.95, 0.92, 0.89

  std::vector<ToolCallRecord> reads(10, ToolCallRecord{"skill.read", true});
  EXPECT_EQ(steps_from_tool_calls(reads).size(), 1u);

  // Replayed tool calls count as successful calls.
  StoredSessionMessage replayed = message("r", "assistant", "", std::nullopt, 0);
  replayed.model_replay_messages.push_back(json{{"role", "assistant"}, {"content", ""},
                                                {"toolCalls", json::array({{{"id", "c"}, {"name", "shell.run"}, {"arguments", "{}"}}})}});
  EXPECT_EQ(tool_call_records({replayed}), (std::vector<ToolCallRecord>{{"shell.run", true}}));
}

TEST(ReflectionDistill, TrajectoryOrDerivation) {
  const json good = {{"taskCategory", " 研发 "},
                     {"keySteps", json::array({{{"step", "a"}, {"contribution", 0.5}, {"rationale", "r"}},
                                               {{"step", "b"}, {"contribution", 0.9}, {"rationale", "r"}},
                                               "not a step"})}};
  auto d = distill_reflection("answer", good, {});
  EXPECT_EQ(d.category, "研发");
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].step, "b");
  EXPECT_EQ(d.score, 0.5);  // no contributionScore in the block

  // A blank category throws the whole block away: derived from the answer's lines.
  const json blank = {{"taskCategory", ""}, {"contribution_score", 0.1}, {"key_steps", good["keySteps"]}};
  const std::string answer = "# heading\n1. A\n- B\n\n<jitrl_trajectory>{}</jitrl_trajectory>\n";
  d = distill_reflection(answer, blank, {});
  EXPECT_EQ(d.category, "通用任务执行");
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].step, "A");
  EXPECT_EQ(d.steps[0].contribution, 0.9);
  EXPECT_FALSE(d.steps[0].tool_or_skill);
  EXPECT_EQ(d.steps[1].step, "B");
  EXPECT_EQ(d.steps[1].contribution, 0.84);

  // Only failed calls: no steps at all, score 0.5; the category comes from the haystack.
  d = distill_reflection("用了 shell.run", std::nullopt,
                         {with_diagnostics(json::array({{{"toolName", "browser.open"}, {"isError", true}}}))});
  EXPECT_TRUE(d.steps.empty());
  EXPECT_EQ(d.score, 0.5);
  EXPECT_EQ(d.category, "网页自动化与检索调研");  // "browser." is tested before "shell.run"

  EXPECT_EQ(steps_from_answer_lines("* • 3、 x\n2\n\ny\nz\nw\nv").size(), 4u);
}

TEST(ReflectionDistill, ProceduralContent) {
  Distilled d{"研发", {{"a", "file.write", 0.9, "r1"}, {"b", std::nullopt, 0.846, "r2"}}, 0.87};
  EXPECT_EQ(procedural_memory_content(d), "【研发 · 高贡献关键步骤策略】\n1. a [file.write] (贡献度: 0.90) - r1\n2. b (贡献度: 0.85) - r2");
}

}  // namespace
}  // namespace vq::reflection
