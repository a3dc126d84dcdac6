// The texts and JSON the end of a turn builds: step limits, error readings, usage members and
// ordered parts.
#include "biz/chat/turn_message.hpp"

#include <gtest/gtest.h>

#include "biz/chat/turn_runtime.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;

TEST(StepLimit, FromEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 64}, {"abc", 64}, {"0", 1}, {" 7 ", 7}, {"100000", 512}, {"-3", 64}, {"", 64},
      {"+100", 100}, {" +7 ", 7}, {"++7", 64}, {"+", 64}, {"18446744073709551616", 64}};
  for (const auto& [value, limit] : cases) EXPECT_EQ(step_limit_from_env(value), limit) << value.value_or("<unset>");
}

TEST(ModelErrorText, TransientOrNot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"status 503 Service Unavailable", true}, {"got status 500", true},   {"status=500", false},
      {"code=5030", false},                     {"upstream: timeout", true}, {"invalid api key", false},
      {"Broken pipe", true},                    {"HTTP/502", true},          {"unexpected EOF", true}};
  for (const auto& [text, transient] : cases) EXPECT_EQ(is_transient_model_error(text), transient) << text;
}

TEST(ModelErrorText, ImageErrorsAreExplained) {
  EXPECT_EQ(humanize_model_error("Error: image input is not supported"),
            "上游说明该模型不支持图片输入，请移除图片或改用支持视觉的模型（Error: image input is not supported）");
  EXPECT_EQ(humanize_model_error("image_generation is not supported here"),
            "上游说明该模型不支持图片生成，请改用图像模型（image_generation is not supported here）");
  EXPECT_EQ(humanize_model_error("plain failure"), "plain failure");
  EXPECT_EQ(model_error_text(ModelError{"boom", "UNAVAILABLE"}), "[UNAVAILABLE] boom");
  EXPECT_EQ(model_error_text(ModelError{"[UNAVAILABLE] boom", "UNAVAILABLE"}), "[UNAVAILABLE] boom");
  EXPECT_EQ(model_error_text(ModelError{"boom", ""}), "boom");
}

TEST(UsageMetadata, EstimatesAndReportedCounts) {
  UsageRecord u;
  u.prompt_chars = 30;
  u.completion_chars = 6;
  u.thinking_chars = 9;
  u.start_ms = 10;
  u.end_ms = 5;
  u.cache_creation_tokens = 4;
  json meta = json::object();
  json out = json::parse(build_usage_metadata(meta, u));
  EXPECT_EQ(out["promptTokens"], 12);
  EXPECT_EQ(out["completionTokens"], 8);
  EXPECT_EQ(out["thinkingTokens"], 3);
  EXPECT_EQ(out["durationMs"], 0);
  EXPECT_EQ(out["cacheUsage"]["cacheCreationTokens"], nullptr);  // no reported request
  EXPECT_EQ(out["lastPromptTokens"], nullptr);
  EXPECT_FALSE(out.contains("toolDiagnostics"));
  EXPECT_FALSE(out.contains("modelId"));

  u.reported_completion_tokens = 15;
  u.reported_request_count = 1;
  json again = json::object();
  out = json::parse(build_usage_metadata(again, u));
  EXPECT_EQ(out["promptTokens"], 0);
  EXPECT_EQ(out["completionTokens"], 15);
  EXPECT_EQ(out["cacheUsage"]["cacheCreationTokens"], 4);
}

SessionDraft draft_with_running_tool() {
  SessionDraft d;
  d.sessionId = "s";
  d.turnId = "t";
  d.parts.push_back(DraftPart::text_part("before"));
  DraftToolPart tool;
  tool.callId = "c1";
  tool.name = "file.read";
  tool.status = std::string(kDraftToolRunning);
  tool.output = json{{"kept", true}};
  d.parts.push_back(DraftPart::tool_part(tool));
  return d;
}

TEST(OrderedParts, DraftPathLabelsRunningToolsAndClosesWithTheStatus) {
  const std::vector<json> results = {{{"toolCallId", "c1"}, {"durationMs", 7}, {"output", "other"}}};
  for (const auto& [status, label] : std::vector<std::pair<std::string, std::string>>{{"stopped", "canceled"},
                                                                                       {"error", "fail"}}) {
    auto parts = build_ordered_parts(draft_with_running_tool(), results, status, std::nullopt, "", "");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1]["status"], label);
    EXPECT_EQ(parts[1]["output"], json({{"kept", true}}));  // an output it has stays
    EXPECT_EQ(parts[1]["durationMs"], 7);                   // a missing one comes from the result
    EXPECT_EQ(parts[2], json({{"type", "status"}, {"status", status}, {"text", nullptr}, {"errorCode", nullptr},
                              {"partIndex", 2}}));
  }
}

TEST(OrderedParts, ReplyPathInOrderWithClosingStatus) {
  const std::vector<json> results = {{{"toolCallId", "a"}, {"toolName", "x"}},
                                     {{"callId", "b"}, {"name", "y"}, {"status", "fail"}}};
  auto parts = build_ordered_parts(std::nullopt, results, " stopped ", "E", "think", "reply");
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<std::string> types = {"reasoning", "tool", "tool", "text", "status"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["type"], types[i]);
    EXPECT_EQ(parts[i]["partIndex"], i);
  }
  EXPECT_EQ(parts[1]["status"], "success");
  EXPECT_EQ(parts[2]["status"], "fail");
  EXPECT_EQ(parts[2]["callId"], "b");
  EXPECT_EQ(parts[4]["status"], "stopped");
  EXPECT_EQ(parts[4]["text"], "E");
}

TEST(ContentParts, JsonForm) {
  std::vector<ChatContentPart> parts = {{ChatContentPart::Kind::text, "hi", {}, {}, {}},
                                        {ChatContentPart::Kind::image, {}, "att-1", "a.png", "image/png"},
                                        {ChatContentPart::Kind::file, {}, "att-2", std::nullopt, std::nullopt}};
  EXPECT_EQ(content_parts_to_json(parts), json::parse(R"([{"type":"text","text":"hi"},
    {"type":"image","attachmentId":"att-1","name":"a.png","mimeType":"image/png"},
    {"type":"file","attachmentId":"att-2","name":null,"mimeType":null}])"));
}

}  // namespace
}  // namespace vq::chat
