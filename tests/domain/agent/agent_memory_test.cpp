#include "domain/agent/agent_memory.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vq {
namespace {

using nlohmann::json;

TEST(AgentMemoryJson, WritesNullTimesAndLeavesOutEmptyCategoryAndSteps) {
  AgentMemory m{"mem_1", "episodic", "text", std::nullopt, 5, 2, "", 0.5, {}};
  EXPECT_EQ(agent_memory_json_text(m),
            R"({"id":"mem_1","tier":"episodic","content":"text","firstWrittenAtMs":null,"lastRecalledAtMs":5,)"
            R"("recallCount":2,"contributionScore":0.5})");
  m.task_category = "c";
  m.key_steps = {{"s", std::nullopt, NAN, ""}, {"t", "tool", 1.0, "why"}};
  auto v = agent_memory_to_value(m);
  EXPECT_EQ(v["taskCategory"], "c");
  EXPECT_EQ(serialize_key_steps_json(m.key_steps),
            R"([{"step":"s","contribution":null},{"step":"t","toolOrSkill":"tool","contribution":1.0,"rationale":"why"}])");
}

TEST(AgentMemoryJson, ReadsWithDefaultsAndRefusesMissingId) {
  auto m = read_agent_memory_value(json::parse(R"({"id":"a","tier":"semantic","content":"x","lastRecalledAtMs":null,
      "keySteps":[{"step":"s"}],"unknown":1})"));
  EXPECT_EQ(m.recall_count, 0u);
  EXPECT_EQ(m.contribution_score, 0.5);
  ASSERT_EQ(m.key_steps.size(), 1u);
  EXPECT_EQ(m.key_steps[0].contribution, 0.5);
  try {
    read_agent_memory_value(json::parse(R"({"tier":"semantic","content":"x"})"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "missing field `id`");
  }
}

TEST(KeyStepsJson, LenientAndSortedStably) {
  EXPECT_TRUE(parse_key_steps_json("not json").empty());
  EXPECT_TRUE(parse_key_steps_json(R"({"step":"x"})").empty());
  EXPECT_TRUE(parse_key_steps_json(R"([{"nostep":1}])").empty());
  auto steps = parse_key_steps_json(
      R"([{"step":"a","contribution":0.3},{"step":"b","contribution":0.9},{"step":"c","contribution":0.3}])");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, "b");
  EXPECT_EQ(steps[1].step, "a");
  EXPECT_EQ(steps[2].step, "c");
}

TEST(CategorizeTask, FirstCategoryWithAKeywordWins) {
  struct Case {
    const char* text;
    const char* category;
  } cases[] = {{"写一个剧本", "视频与分镜制作"},
               {"Review the OKR board", "Vu通道与开放接口"},
               {"nothing here", "通用任务执行"},
               {"视频 和 代码", "视频与分镜制作"},
               {"Run the BROWSER", "网页自动化与检索调研"},
               {"RUST refactor", "代码工程与门禁治理"},
               {"派单", "任务排期与协同"}};
  for (const auto& c : cases) EXPECT_EQ(categorize_task(c.text), c.category) << c.text;
}

TEST(ExtractKeySteps, StripsBulletsAndNumbersAndKeepsLongLines) {
  EXPECT_EQ(extract_key_steps("1. 收集需求\r\n- 2) 拆分任务\n* 三个字\nab"),
            (std::vector<std::string>{"收集需求", "拆分任务"}));
  EXPECT_EQ(extract_key_steps("• step one\nstep two\nstep three\nstep four\nstep five\nstep six"),
            (std::vector<std::string>{"step one", "step two", "step three", "step four", "step five"}));
  std::string long_short(100, 'x');
  for (std::size_t i = 3; i < long_short.size(); i += 4) long_short[i] = '\n';
  auto one = extract_key_steps(long_short);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], long_short.substr(0, 80));
  EXPECT_EQ(extract_key_steps("  "), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace vq
