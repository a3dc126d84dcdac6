// The token estimate, its calibration, the watermark budget and the episode split with the
// protected tail that every compaction scheme relies on.
#include <gtest/gtest.h>

#include <limits>

#include "biz/compaction/context_model.hpp"
#include "support/compaction_history.hpp"

namespace vq::compaction {
namespace {

using test::assistant_msg;
using test::call;
using test::tool_msg;
using test::user_msg;

TEST(CompactionEstimate, CountsCharactersNotBytesWithAFloorOfEight) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  } cases[] = {{"", 0},
               {"a", 8},
               {std::string(24, 'a'), 8},
               {std::string(27, 'a'), 9},
               {[] {
                  std::string s;
                  for (int i = 0; i < 30; ++i) s += "é";
                  return s;
                }(),
                10}};
  for (const auto& c : cases) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
}

TEST(CompactionEstimate, ImagesWithDataAndToolCallsCount) {
  ModelMessage m = user_msg(std::string(30, 'a'));
  m.images.push_back(ModelImage{"image/png", "  \n"});
  EXPECT_EQ(estimate_message_tokens(m), 10u);
  m.images.push_back(ModelImage{"image/png", "AAAA"});
  EXPECT_EQ(estimate_message_tokens(m), 1610u);
  const auto a = assistant_msg("", {call("c1", "tool.name", {{"q", std::string(60, 'b')}})});
  EXPECT_EQ(estimate_message_tokens(a), 8u + estimate_text_tokens(a.toolCalls[0].arguments));
}

// A turn sizes its prompt and tools once and adds its history at every step: the same count as
// sizing the whole context at once.
TEST(CompactionEstimate, PromptAndToolsSizedOnceAddUpToTheWholeContext) {
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"@x:read", std::string(90, 'd'), {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
      ToolDefinition{"@x:write", "writes", {{"type", "object"}}}};
  const std::vector<ModelMessage> history = {user_msg(std::string(40, 'q')), assistant_msg(std::string(70, 'a'), {})};
  const std::string prompt(300, 'p');
  const std::uint64_t once = estimate_prompt_and_tools_tokens(prompt, tools);
  EXPECT_GT(once, estimate_text_tokens(prompt));
  EXPECT_EQ(estimate_flat_context_tokens(history, once), estimate_flat_context_tokens(history, prompt, tools));
  EXPECT_EQ(estimate_flat_context_tokens({}, once), once);
  EXPECT_EQ(estimate_prompt_and_tools_tokens("", {}), 0u);
}

TEST(CompactionEstimate, CalibrationFollowsTheReportedPromptSize) {
  auto s = calibrated_size(1000, 5000);
  EXPECT_DOUBLE_EQ(s.factor, 3.0);
  EXPECT_EQ(scale_token_count(1000, s.factor), 3000u);
  EXPECT_EQ(s.effective, 5000u);
  s = calibrated_size(1000, 800);
  EXPECT_DOUBLE_EQ(s.factor, 1.0);
  EXPECT_EQ(s.effective, 1000u);
  EXPECT_DOUBLE_EQ(calibrated_size(1000, std::nullopt).factor, 1.0);
  EXPECT_EQ(scale_token_count(10, 1.25), 13u);
  EXPECT_EQ(scale_token_count(std::numeric_limits<std::uint64_t>::max(), 1.0),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CompactionBudget, WatermarksByModeWindowAndTrigger) {
  ContextStrategy percent;
  EXPECT_EQ(compute_watermark_budget(percent, std::nullopt), (WatermarkBudget{187712, 159555, 56313, 93856}));
  EXPECT_EQ(compute_watermark_budget(percent, 32000), (WatermarkBudget{19712, 16755, 5913, 9856}));
  ContextStrategy tokens;
  tokens.watermark_mode = WatermarkMode::absolute_tokens;
  EXPECT_EQ(compute_watermark_budget(tokens, 200000), (WatermarkBudget{187712, 160000, 48000, 80000}));
  EXPECT_EQ(compute_watermark_budget(tokens, 50000), (WatermarkBudget{37712, 35826, 28660, 35826}));

  const auto big = compute_watermark_budget(percent, 1000000);
  struct Case {
    TriggerKind trigger;
    bool tokens_mode;
    std::uint32_t target;
  } cases[] = {{TriggerKind::automatic, false, 160000}, {TriggerKind::idle_warm, false, 160000},
               {TriggerKind::idle_cold, false, 120000}, {TriggerKind::manual, false, 296313},
               {TriggerKind::overflow, false, 296313},  {TriggerKind::idle_cold, true, 296313}};
  for (const auto& c : cases) {
    auto b = big;
    cap_target_by_trigger(b, c.trigger, c.tokens_mode);
    EXPECT_EQ(b.target_tokens, c.target) << trigger_name(c.trigger);
  }
}

TEST(CompactionEpisodes, ACallAndItsResultShareAnEpisodeAndAnOpenCallHoldsLaterMessages) {
  const auto episodes = split_episodes(test::flat({user_msg("one"), assistant_msg("", {call("c1", "x", {})}),
                                                   tool_msg("c1", "r"), assistant_msg("done"), user_msg("two"),
                                                   assistant_msg("", {call("c2", "x", {})}), user_msg("three"),
                                                   assistant_msg("still waiting")}));
  ASSERT_EQ(episodes.size(), 4u);
  EXPECT_EQ(episodes[0].start, 0u);
  EXPECT_EQ(episodes[1].start, 1u);
  EXPECT_EQ(episodes[1].end, 4u);  // the answer without calls stays with its round
  EXPECT_EQ(episodes[2].start, 4u);
  EXPECT_EQ(episodes[3].start, 5u);
  EXPECT_EQ(episodes[3].end, 8u);  // c2 never got its result
  EXPECT_EQ(episodes[1].digest, "x null\nr\ndone\n");
}

TEST(CompactionEpisodes, ProtectedTailStopsAtTwiceTheTailTokens) {
  // Episodes of 3000 tokens each: one user message of 9000 characters.
  std::vector<ModelMessage> messages;
  for (int i = 0; i < 6; ++i) messages.push_back(user_msg(std::string(9000, 'a' + i)));
  const auto f = test::flat(messages);
  EXPECT_EQ(protected_tail_start(f, 0, 0), 6u);
  EXPECT_EQ(protected_tail_start(f, 0, 4), 5u);     // only the last episode
  EXPECT_EQ(protected_tail_start(f, 5000, 4), 3u);  // three episodes although four are asked for
  EXPECT_EQ(protected_tail_start(f, 100000, 4), 0u);
}

TEST(CompactionEpisodes, WalkingMessagesNeverStartsTheTailOnAToolResult) {
  // One episode (the open call) larger than the tail: the message walk decides.
  const auto f = test::flat({assistant_msg("", {call("c1", "x", {})}), tool_msg("c1", std::string(3000, 'r')),
                             assistant_msg("note"), tool_msg("c9", std::string(3000, 's'))});
  EXPECT_EQ(protected_tail_start(f, 900, 0), 2u);
}

TEST(CompactionHistory, StoredRowsBecomeEntriesAndChangedEntriesAreWrittenBack) {
  session::StoredSessionMessage event;
  event.role = "event";
  event.content = "x";
  const auto row = test::stored_row("s", "t", {assistant_msg("", {call("c1", "x", {})}), tool_msg("c1", "out")}, 1);
  session::StoredSessionMessage user;
  user.role = "user";
  user.content = "hello";
  auto history = session_messages_to_model_turns({event, user, row});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(history[0].synthesized);
  EXPECT_EQ(history[1].messages.size(), 2u);
  EXPECT_EQ(estimate_context_tokens(history, "", {}), 8u + (8u + 8u) + 8u);

  auto flat = flatten_turn_messages(history);
  flat[2].message.content = "short";
  write_back_flat(history, flat, {ImageNote{0, "[image removed to save context]"}});
  EXPECT_TRUE(history[1].changed);
  EXPECT_EQ(rewritten_stored_message(history[1]).model_replay_messages.size(), 2u);
  const auto user_row = rewritten_stored_message(history[0]);
  EXPECT_EQ(user_row.content, "hello");
  EXPECT_TRUE(user_row.model_replay_messages.empty());
}

}  // namespace
}  // namespace vq::compaction
