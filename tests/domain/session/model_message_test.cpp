#include <gtest/gtest.h>

#include "domain/session/model_message.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

std::string value_error(const Json& v) {
  try {
    read_model_message(v);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string list_error(std::string_view text) {
  try {
    read_model_messages(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ModelMessage, MinimalMessageReadsAndWritesBackTwoKeys) {
  ModelMessage m = read_model_message(Json{{"role", "user"}, {"content", "hi"}});
  EXPECT_EQ(m, new_model_message_with_text("hi"));
  EXPECT_TRUE(m.images.empty());
  EXPECT_FALSE(m.toolCallId || m.name || m.replayState);
  EXPECT_EQ(json::to_text(m), R"({"role":"user","content":"hi"})");
}

TEST(ModelMessage, OptionalMembersAndSkippedKeys) {
  ModelMessage m = read_model_message(Json::parse(
      R"({"role":"tool","content":"","images":[],"toolCallId":null,"name":null,"replayState":null,
          "tool_calls":[{"id":1}],"extra":{"deep":[1,2]}})"));
  EXPECT_EQ(m.role, "tool");
  EXPECT_TRUE(m.images.empty());
  EXPECT_FALSE(m.toolCallId || m.name || m.replayState);
  EXPECT_EQ(json::to_text(m), R"({"role":"tool","content":""})");
}

TEST(ModelMessage, RefusalsNameTheKeyOrType) {
  struct Case {
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {{{"role", "user"}}, "missing field `content`"},
      {{{"role", "user"}, {"content", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"role", "user"}, {"content", "c"}, {"images", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"role", "user"}, {"content", "c"}, {"toolCalls", {{{"id", "1"}, {"name", "n"}, {"arguments", {{"a", 1}}}}}}},
       "invalid type: map, expected a string"},
      {{{"role", "user"}, {"content", "c"}, {"replayState", {{"providerInstanceId", "p"}, {"modelId", "m"}, {"wireProtocol", "w"}}}},
       "missing field `items`"},
      {{{"role", "user"}, {"content", "c"}, {"images", {{{"mediaType", "image/png"}}}}}, "missing field `dataBase64`"},
      {Json::array({"assistant", "hi", Json::array(), Json::array(), nullptr, nullptr, nullptr, 1}),
       "invalid length 8, expected fewer elements in array"},
      {{{"role", "a"}, {"content", "c"}, {"toolCalls", Json::array({Json::array({"id", "name"})})}},
       "invalid length 2, expected struct ModelToolCall with 3 elements"},
      {"text", R"(invalid type: string "text", expected struct ModelMessage)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.value), c.error) << c.value.dump();
}

TEST(ModelMessage, FullMessageRoundTripsInFieldOrder) {
  ModelMessage m;
  m.role = "assistant";
  m.content = "done";
  m.images = {{"image/png", "AAAA"}};
  m.toolCalls = {{"call_1", "shell", R"({"cmd":"ls"})"}};
  m.toolCallId = "c0";
  m.name = "bot";
  m.replayState = ModelReplayState{"p1", "m1", "responses", {Json{{"b", 1}, {"a", 2}}, "s", 3.5, nullptr}};
  const std::string text = json::to_text(m);
  EXPECT_EQ(text,
            R"({"role":"assistant","content":"done","images":[{"mediaType":"image/png","dataBase64":"AAAA"}],)"
            R"("toolCalls":[{"id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}"}],"toolCallId":"c0",)"
            R"("name":"bot","replayState":{"providerInstanceId":"p1","modelId":"m1","wireProtocol":"responses",)"
            R"("items":[{"a":2,"b":1},"s",3.5,null]}})");
  EXPECT_EQ(read_model_messages("[" + text + "]"), std::vector<ModelMessage>{m});
  EXPECT_EQ(read_model_message(json::to_value(m)), m);
  EXPECT_EQ(json::dump(json::to_value(m)).substr(0, 30), R"({"content":"done","images":[{")");
}

TEST(ModelMessage, PositionalFormAndListsFromText) {
  EXPECT_EQ(read_model_messages(R"([["assistant","hi"]])")[0], (ModelMessage{"assistant", "hi", {}, {}, {}, {}, {}}));
  EXPECT_TRUE(read_model_messages(" [ ] ").empty());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"role":"user","content":"x"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"role":"user","content":5}])", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"([{"role":"user","role":"user","content":""}])", "duplicate field `role` at line 1 column 22"},
      {R"([["assistant","hi",[],[],null,null,null,1]])", "trailing characters at line 1 column 41"},
      {R"([] [])", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(list_error(text), error) << text;
}

}  // namespace
}  // namespace vq
