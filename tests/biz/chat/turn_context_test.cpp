#include "biz/chat/turn_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biz/chat/tool_calls.hpp"
#include "client/model/tool_name_codec.hpp"
#include "common/util/base64.hpp"

namespace vq::chat {
namespace {

session::StoredSessionMessage stored(std::string role, std::string content,
                                     std::optional<std::string> meta = std::nullopt) {
  session::StoredSessionMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.metadata_json = std::move(meta);
  return m;
}

TEST(TurnContextTest, ReportedPromptTokensTakesNewestPositiveInteger) {
  const struct {
    std::vector<const char*> metas;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {{R"({"lastPromptTokens":5000})", R"({"lastPromptTokens":0})"}, 5000},
      {{R"({"lastPromptTokens":7})", R"({"lastPromptTokens":1.5})", R"({"lastPromptTokens":"9"})", "not json"}, 7},
      {{R"({"lastPromptTokens":-3})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<session::StoredSessionMessage> msgs;
    for (const char* m : c.metas) msgs.push_back(stored("assistant", "x", std::string(m)));
    EXPECT_EQ(reported_prompt_tokens(msgs), c.expected);
  }
}

TEST(TurnContextTest, ConvertsStoredHistory) {
  std::vector<session::StoredSessionMessage> msgs;
  msgs.push_back(stored("user", "hi"));
  msgs.push_back(stored("event", "task finished"));
  msgs.push_back(stored("assistant", "Done.\n---\n\n### 🔧 [Velquine 框架 Turn-End 自动自省] notes"));
  msgs.push_back(stored("assistant", "Old.\n---\n\n### 🔧 [Dremvorn 框架 Turn-End 自动自省] notes"));
  auto replayed = stored("assistant", "shown text");
  replayed.model_replay_messages = {
      nlohmann::json{{"role", "assistant"}, {"content", "call"}},
      nlohmann::json{{"role", "tool"}, {"content", "result"}, {"toolCallId", "c1"}}};
  msgs.push_back(replayed);
  const auto out = convert_stored_history(msgs, nullptr);
  ASSERT_EQ(out.messages.size(), 5u);
  EXPECT_EQ(out.messages[0].content, "hi");
  EXPECT_EQ(out.messages[1].content, "Done.");
  EXPECT_EQ(out.messages[2].content, "Old.");
  EXPECT_EQ(out.messages[3].content, "call");
  EXPECT_EQ(out.messages[4].role, "tool");
  EXPECT_EQ(out.messages[4].content, "result");
}

// Legacy spellings of core tools become their current ids, in a model's calls and in replayed
// history; MCP and extension ids, and names no tool has, stay as they were written.
TEST(TurnContextTest, ToolNamesAreCurrentInCallsAndReplayedHistory) {
  const struct {
    const char* written;
    const char* current;
  } names[] = {{"read_task", "@velquine.core:goal.read"},
               {"plan.get", "@velquine.core:goal.read"},
               {" plan.read ", "@velquine.core:goal.read"},
               {"write_task", "@velquine.core:goal.update"},
               {"team_member_list", "@velquine.core:team.member.list"},
               {"file_read", "@velquine.core:file.read"},
               {"@velquine/core/shell.run", "@velquine.core:shell.run"},
               {"mcp__fs__read", "mcp__fs__read"},
               {"@acme.tools:run", "@acme.tools:run"},
               {"no_such_tool", "no_such_tool"}};
  const auto codec = model::build_tool_name_codec({ToolDefinition{"mcp__fs__read", "", nlohmann::json::object()},
                                                   ToolDefinition{"@acme.tools:run", "", nlohmann::json::object()}});
  for (const auto& n : names) {
    SCOPED_TRACE(n.written);
    std::vector<ModelToolCall> calls{ModelToolCall{"c1", n.written, "{}"}};
    const auto prepared = prepare_tool_calls(calls, codec);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].tool_id, n.current);
    EXPECT_EQ(calls[0].name, n.current);  // what the assistant message records

    auto replayed = stored("assistant", "called");
    replayed.model_replay_messages = {
        nlohmann::json{{"role", "assistant"},
                       {"content", ""},
                       {"toolCalls", {{{"id", "c1"}, {"name", n.written}, {"arguments", "{}"}}}}},
        nlohmann::json{{"role", "tool"}, {"content", "result"}, {"toolCallId", "c1"}, {"name", n.written}}};
    const auto out = convert_stored_history({replayed}, nullptr);
    ASSERT_EQ(out.messages.size(), 2u);
    ASSERT_EQ(out.messages[0].toolCalls.size(), 1u);
    EXPECT_EQ(out.messages[0].toolCalls[0].name, n.current);
    EXPECT_EQ(out.messages[1].name, std::optional<std::string>(n.current));
  }
}

TEST(TurnContextTest, ReplayedImagesAreCheckedBeforeReplay) {
  const std::string png = "\x89PNG-bytes";
  auto m = stored("user", "look");
  m.model_replay_messages = {nlohmann::json{
      {"role", "user"},
      {"content", "look"},
      {"images", {{{"mediaType", "image/png"}, {"dataBase64", "!!!not base64"}},
                  {{"mediaType", "image/jpeg"}, {"dataBase64", " " + base64_encode(png) + " "}},
                  {{"mediaType", "image/png"}, {"dataBase64", "  "}}}}}};
  ImagePreparer prepare = [](std::string bytes, std::string) -> std::optional<PreparedImage> {
    return PreparedImage{std::move(bytes), "image/png"};
  };
  const auto out = convert_stored_history({m}, prepare);
  ASSERT_EQ(out.messages.size(), 1u);
  const auto& images = out.messages[0].images;
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].dataBase64, "");
  EXPECT_EQ(images[0].mediaType, "image/png");
  EXPECT_EQ(images[1].mediaType, "image/png");
  EXPECT_EQ(images[1].dataBase64, base64_encode(png));
  EXPECT_EQ(images[2].dataBase64, "");
}

// The user's stored input reaches the model exactly once, whether or not the read holds it.
TEST(TurnContextTest, HistoryBeforeTurnHoldsTheInputOnce) {
  auto input = stored("user", "question");
  input.id = "msg-in";
  auto answer = stored("assistant", "earlier answer", std::string(R"({"lastPromptTokens":12})"));
  answer.id = "msg-a";
  const struct {
    const char* name;
    std::vector<session::StoredSessionMessage> rows;
    std::optional<session::StoredSessionMessage> input;
    std::vector<std::string> contents;
  } cases[] = {
      {"read after the input", {answer, input}, input, {"earlier answer", "question"}},
      {"read without it", {answer}, input, {"earlier answer", "question"}},
      {"no input of its own", {answer}, std::nullopt, {"earlier answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = history_before_turn(c.rows, nullptr, c.input);
    ASSERT_FALSE(read.error);
    std::vector<std::string> contents;
    for (const auto& m : read.converted.messages) contents.push_back(m.content);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(read.converted.reported_prompt_tokens, 12u);
  }
  // A failed read is the turn's error, with no history.
  const auto failed =
      history_before_turn({answer}, std::make_exception_ptr(std::runtime_error("failed to read")), input);
  EXPECT_EQ(failed.error, "failed to read");
  EXPECT_TRUE(failed.converted.messages.empty());
}

TEST(TurnContextTest, SystemEventInputIsMarkedOnce) {
  EXPECT_EQ(system_event_input("task T finished").content, "[系统任务事件，不是用户发言]\ntask T finished");
  EXPECT_EQ(system_event_input("[系统任务事件，不是用户发言] x").content, "[系统任务事件，不是用户发言] x");
  EXPECT_EQ(system_event_input("x").role, "user");
}

}  // namespace
}  // namespace vq::chat
