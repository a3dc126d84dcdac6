#include <gtest/gtest.h>

#include "domain/session/draft_message.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

SessionDraft draft_with(std::vector<DraftPart> parts, std::uint64_t segments = 0) {
  SessionDraft d;
  d.sessionId = "ses_1";
  d.turnId = "turn_1";
  d.parts = std::move(parts);
  d.flushedSegments = segments;
  return d;
}

DraftToolPart tool(std::string status, Json args = nullptr, std::optional<std::string> error = std::nullopt,
                   std::optional<Json> output = std::nullopt, std::optional<std::uint64_t> duration = std::nullopt) {
  return DraftToolPart{"call_1", "shell", std::move(args), std::move(status), std::move(error), std::move(output), duration};
}

TEST(DraftMessage, IdCarriesFlushedSegments) {
  EXPECT_EQ(draft_assistant_message(draft_with({}, 0)).id, "draft-turn_1");
  EXPECT_EQ(draft_assistant_message(draft_with({}, 2)).id, "draft-turn_1-seg-2");
}

TEST(DraftMessage, TextThoughtAndOrderedPartsFollowOutputOrder) {
  SessionDraft d = draft_with({DraftPart::text_part("He"), DraftPart::reasoning("x"), DraftPart::text_part("llo")});
  d.updatedAtUnixMs = 5;
  d.startedAtUnixMs = 9;
  session::StoredSessionMessage m = draft_assistant_message(d);
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.session_id, "ses_1");
  EXPECT_EQ(m.turn_id, "turn_1");
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.created_at_unix_ms, 9);
  EXPECT_TRUE(m.model_replay_messages.empty());
  EXPECT_EQ(*m.metadata_json,
            R"({"orderedParts":[{"partIndex":0,"text":"He","type":"text"},{"partIndex":1,"text":"x","type":"reasoning"},)"
            R"({"partIndex":2,"text":"llo","type":"text"}],"streaming":true,"thought":"x","toolDiagnostics":[]})");
}

TEST(DraftMessage, EmptyPartsAddNothingButKeepTheirIndex) {
  EXPECT_EQ(*draft_assistant_message(draft_with({DraftPart::text_part("")})).metadata_json,
            R"({"orderedParts":[],"streaming":true,"thought":"","toolDiagnostics":[]})");
  auto parts = draft_ordered_parts(draft_with({DraftPart::reasoning(""), DraftPart::text_part("a")}));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].partIndex, 1u);
}

TEST(DraftMessage, ToolDiagnosticsByStatus) {
  struct Case {
    DraftToolPart part;
    std::string diagnostics;
  };
  const Case cases[] = {
      {tool("running", Json{{"cmd", "ls"}}, std::nullopt, Json("early")),
       R"({"arguments":{"cmd":"ls"},"completed":false,"status":"running","toolCallId":"call_1","toolName":"shell"})"},
      {tool("failed", nullptr, "boom"),
       R"({"arguments":null,"completed":true,"error":"boom","status":"failed","success":false,"toolCallId":"call_1","toolName":"shell"})"},
      {tool("success", R"({"file":"a.txt"})", std::nullopt, Json{{"n", 1}}, 7),
       R"({"arguments":"{\"file\":\"a.txt\"}","completed":true,"durationMs":7,"error":null,"output":{"n":1},"path":"a.txt",)"
       R"("status":"success","success":true,"toolCallId":"call_1","toolName":"shell"})"},
      {tool("success", Json{{"path", nullptr}, {"file", "b"}}),
       R"({"arguments":{"file":"b","path":null},"completed":true,"error":null,"status":"success","success":true,)"
       R"("toolCallId":"call_1","toolName":"shell"})"},
  };
  for (const auto& c : cases) {
    auto diags = draft_tool_diagnostics(draft_with({DraftPart::tool_part(c.part)}));
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(json::dump(diags[0]), c.diagnostics);
  }
}

TEST(DraftMessage, ToolArgumentPath) {
  const std::pair<Json, std::optional<Json>> cases[] = {
      {Json{{"path", "p"}, {"file", "f"}}, Json("p")},
      {Json{{"file", 3}}, Json(3)},
      {Json{{"path", nullptr}, {"file", "f"}}, Json(nullptr)},
      {Json(R"({"path":"x"})"), Json("x")},
      {Json("not json"), std::nullopt},
      {Json("[1]"), std::nullopt},
      {Json::array({"path"}), std::nullopt},
      {Json{{"other", 1}}, std::nullopt},
  };
  for (const auto& [args, path] : cases) EXPECT_EQ(tool_argument_path(args), path) << args.dump();
}

TEST(DraftMessage, OrderedToolPartAndReplayMessages) {
  SessionDraft d = draft_with({DraftPart::tool_part(tool("fail", Json{{"path", "a"}}, "e", std::nullopt, 3))});
  d.modelReplayMessages = std::vector<ModelMessage>{new_model_message_with_text("q")};
  session::StoredSessionMessage m = draft_assistant_message(d);
  EXPECT_EQ(m.model_replay_messages, std::vector<Json>{json::to_value(new_model_message_with_text("q"))});
  Json meta = Json::parse(*m.metadata_json);
  EXPECT_EQ(meta["orderedParts"][0],
            (Json{{"type", "tool"}, {"callId", "call_1"}, {"name", "shell"}, {"arguments", {{"path", "a"}}}, {"status", "fail"},
                  {"error", "e"}, {"durationMs", 3}, {"path", "a"}, {"partIndex", 0}}));
  EXPECT_FALSE(draft_is_empty(d));
  EXPECT_TRUE(draft_is_empty(draft_with({})));
  SessionDraft only_replay = draft_with({});
  only_replay.modelReplayMessages = std::vector<ModelMessage>{};
  EXPECT_TRUE(draft_is_empty(only_replay));
}

TEST(OrderedMessagePart, ReadsBackWhatIsWritten) {
  OrderedMessagePart status;
  status.type = OrderedMessagePart::Type::Status;
  status.status = "stopped";
  status.errorCode = "CANCELLED";
  OrderedMessagePart image;
  image.type = OrderedMessagePart::Type::Image;
  image.attachmentId = "att_1";
  image.partIndex = 4;
  for (const auto& p : draft_ordered_parts(draft_with({DraftPart::text_part("t"), DraftPart::tool_part(tool("running"))}))) {
    EXPECT_EQ(json::from_value<OrderedMessagePart>(ordered_part_value(p)), p);
  }
  EXPECT_EQ(json::from_value<OrderedMessagePart>(ordered_part_value(status)), status);
  EXPECT_EQ(json::from_value<OrderedMessagePart>(ordered_part_value(image)), image);
  const std::pair<std::string, std::string> errors[] = {
      {R"({"type":"video"})", "unknown variant `video`, expected one of `reasoning`, `text`, `image`, `tool`, `status` at line 1 column 15"},
      {R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"tool","callId":"c","name":"n","arguments":{},"status":"s","durationMs":"1"})",
       R"(invalid type: string "1", expected u64)"},
  };
  for (const auto& [text, error] : errors) {
    try {
      json::from_text<OrderedMessagePart>(text);
      ADD_FAILURE() << text;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
}

}  // namespace
}  // namespace vq
