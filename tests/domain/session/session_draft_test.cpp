#include <gtest/gtest.h>

#include "domain/session/session_draft.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

std::string draft_error(std::string_view text) {
  try {
    read_session_draft(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SessionDraft, MinimalDraftTakesDefaultsAndGainsMembersWhenWritten) {
  SessionDraft d = read_session_draft(R"({"sessionId":"ses_1","turnId":"turn_1"})");
  EXPECT_FALSE(d.agentId);
  EXPECT_TRUE(d.parts.empty() && d.steers.empty());
  EXPECT_EQ(d.updatedAtUnixMs, 0);
  EXPECT_EQ(d.flushedSegments, 0u);
  EXPECT_FALSE(d.modelReplayMessages);
  EXPECT_EQ(serialize_session_draft(d),
            R"({"sessionId":"ses_1","turnId":"turn_1","parts":[],"updatedAtUnixMs":0,"startedAtUnixMs":0,)"
            R"("flushedSegments":0,"steers":[]})");
}

TEST(SessionDraft, PartsAreTaggedByKindWithDataInEitherOrder) {
  const auto a = read_session_draft(R"({"sessionId":"s","turnId":"t","parts":[{"kind":"text","data":"x"}]})");
  const auto b = read_session_draft(R"({"sessionId":"s","turnId":"t","parts":[{"data":"x","kind":"text"}]})");
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.parts.size(), 1u);
  EXPECT_EQ(a.parts[0], DraftPart::text_part("x"));

  const auto tool = read_session_draft(
      R"({"sessionId":"s","turnId":"t","parts":[{"kind":"tool","data":{"callId":"c","name":"n","status":"running","output":null}}]})");
  ASSERT_EQ(tool.parts.size(), 1u);
  EXPECT_TRUE(tool.parts[0].tool.arguments.is_null());
  EXPECT_FALSE(tool.parts[0].tool.output);
  EXPECT_EQ(json::to_text(tool.parts[0]),
            R"({"kind":"tool","data":{"callId":"c","name":"n","arguments":null,"status":"running"}})");
}

TEST(SessionDraft, RefusalsRefuseTheWholeDraft) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sessionId":"s"})", "missing field `turnId` at line 1 column 17"},
      {R"({"turnId":"t"})", "missing field `sessionId` at line 1 column 14"},
      {R"({"sessionId":"s","turnId":"t","parts":[{"kind":"Text","data":"x"}]})",
       "unknown variant `Text`, expected one of `reasoning`, `text`, `tool` at line 1 column 53"},
      {R"({"sessionId":"s","turnId":"t","parts":[{"kind":"text"}]})", "missing field `data` at line 1 column 54"},
      {R"({"sessionId":"s","turnId":"t","parts":[{"data":1,"kind":"text"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 63"},
      {R"({"sessionId":"s","turnId":"t","parts":[{"kind":"text","kind":"text","data":""}]})",
       "duplicate field `kind` at line 1 column 60"},
      {R"({"sessionId":"s","turnId":"t","flushedSegments":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"({"sessionId":"s","turnId":"t","parts":[{"kind":"tool","data":{"callId":"c","name":"n","status":"fail","durationMs":-3}}]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 117"},
      {R"({"sessionId":"s","turnId":"t","startedAtUnixMs":-3})", "<no error>"},
      {R"({"sessionId":"s","turnId":"t","parts":null})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"sessionId":"s","turnId":"t","agentId":null,"steers":[{"role":"user"}]})",
       "missing field `content` at line 1 column 70"},
      {R"({"sessionId":"s","turnId":"t","turnId":"t"})", "duplicate field `turnId` at line 1 column 38"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(draft_error(text), error) << text;
}

TEST(SessionDraft, ReplayMessagesNullAbsentOrEmpty) {
  EXPECT_FALSE(read_session_draft(R"({"sessionId":"s","turnId":"t","modelReplayMessages":null})").modelReplayMessages);
  auto empty = read_session_draft(R"({"sessionId":"s","turnId":"t","modelReplayMessages":[]})");
  ASSERT_TRUE(empty.modelReplayMessages);
  EXPECT_TRUE(empty.modelReplayMessages->empty());
  EXPECT_NE(serialize_session_draft(empty).find(R"("steers":[],"modelReplayMessages":[]})"), std::string::npos);
}

TEST(SessionDraft, FullDraftRoundTrips) {
  SessionDraft d;
  d.sessionId = "ses_1";
  d.turnId = "turn_1";
  d.agentId = "agt_x";
  d.parts = {DraftPart::reasoning("think"), DraftPart::text_part("答"),
             DraftPart::tool_part(DraftToolPart{"c1", "@velquine.core:fs.read", Json{{"path", "a"}}, "success",
                                                std::nullopt, Json{{"ok", true}}, 12})};
  d.updatedAtUnixMs = 20;
  d.startedAtUnixMs = 10;
  d.flushedSegments = 2;
  d.steers = {new_model_message_with_text("steer")};
  d.modelReplayMessages = std::vector<ModelMessage>{new_model_message_with_text("q")};
  const std::string text = serialize_session_draft(d);
  EXPECT_EQ(text,
            "{\"sessionId\":\"ses_1\",\"turnId\":\"turn_1\",\"agentId\":\"agt_x\",\"parts\":["
            "{\"kind\":\"reasoning\",\"data\":\"think\"},{\"kind\":\"text\",\"data\":\"\xE7\xAD\x94\"},"
            "{\"kind\":\"tool\",\"data\":{\"callId\":\"c1\",\"name\":\"@velquine.core:fs.read\",\"arguments\":{\"path\":\"a\"},"
            "\"status\":\"success\",\"output\":{\"ok\":true},\"durationMs\":12}}],"
            "\"updatedAtUnixMs\":20,\"startedAtUnixMs\":10,\"flushedSegments\":2,"
            "\"steers\":[{\"role\":\"user\",\"content\":\"steer\"}],"
            "\"modelReplayMessages\":[{\"role\":\"user\",\"content\":\"q\"}]}");
  EXPECT_EQ(read_session_draft(text), d);
  EXPECT_EQ(json::from_value<SessionDraft>(json::to_value(d)), d);
}

}  // namespace
}  // namespace vq
