#include <gtest/gtest.h>

#include "domain/model/model_event.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

}  // namespace

void PrintTo(const ModelError& e, std::ostream* os) { *os << e.code << ": " << e.message; }

namespace {

const ModelEvent& event_of(const DecodedFrame& d) { return std::get<ModelEvent>(d); }

TEST(DecodeDriverFrame, EveryEventKindInObjectAndArrayForm) {
  ModelReplayState replay{"p1", "m1", "openai-responses", {Json{{"id", "rs_1"}}, Json(7)}};
  ModelUsage usage{10, 2, std::nullopt, 4};
  struct Case {
    const char* object_frame;
    const char* array_frame;
    ModelEvent expected;
  };
  const Case cases[] = {
      {R"({"type":"content","data":"ok"})", R"(["content","ok"])", ModelEvent::content("ok")},
      {R"({"data":"想一想","type":"thought"})", R"(["thought","想一想"])", ModelEvent::thought("想一想")},
      {R"({"type":"replay_state","data":{"providerInstanceId":"p1","modelId":"m1","wireProtocol":"openai-responses","items":[{"id":"rs_1"},7],"extra":1}})",
       R"(["replay_state",{"providerInstanceId":"p1","modelId":"m1","wireProtocol":"openai-responses","items":[{"id":"rs_1"},7]}])",
       ModelEvent{replay}},
      {R"({"type":"tool_call","data":{"id":"c1","name":"read","arguments":"{\"p\":1}"}})",
       R"(["tool_call",{"id":"c1","name":"read","arguments":"{\"p\":1}"}])", ModelEvent{ModelToolCall{"c1", "read", R"({"p":1})"}}},
      {R"({"type":"usage","data":{"prompt_tokens":10,"completion_tokens":2,"cache_read_tokens":null,"cache_creation_tokens":4}})",
       R"(["usage",{"prompt_tokens":10,"completion_tokens":2,"cache_creation_tokens":4}])", ModelEvent{usage}},
      {R"({"type":"finish","data":"stop","other":true})", R"(["finish","stop"])", ModelEvent::finish("stop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object_frame);
    auto from_object = decode_driver_frame(c.object_frame);
    ASSERT_TRUE(std::holds_alternative<ModelEvent>(from_object)) << std::get<ModelError>(from_object).message;
    EXPECT_EQ(event_of(from_object), c.expected);
    EXPECT_EQ(event_of(decode_driver_frame(c.array_frame)), c.expected);
    // The frame an event is written as reads back as the same event.
    EXPECT_EQ(event_of(decode_driver_frame(model_event_frame(c.expected))), c.expected);
  }
  EXPECT_EQ(model_event_frame(ModelEvent::content("ok")), R"({"data":"ok","type":"content"})");
  EXPECT_EQ(model_event_frame(ModelEvent{ModelUsage{1, 2, std::nullopt, std::nullopt}}),
            R"({"data":{"completion_tokens":2,"prompt_tokens":1},"type":"usage"})");
}

TEST(DecodeDriverFrame, UsageCountsMustBeUnsigned32BitIntegers) {
  auto usage = [](const char* data) {
    return decode_driver_frame(std::string(R"({"type":"usage","data":)") + data + "}");
  };
  EXPECT_EQ(std::get<ModelUsage>(event_of(usage(R"({"prompt_tokens":4294967295,"completion_tokens":0})")).value),
            (ModelUsage{4294967295u, 0, std::nullopt, std::nullopt}));
  for (const char* bad : {R"({"prompt_tokens":-1,"completion_tokens":2})", R"({"prompt_tokens":1.5,"completion_tokens":2})",
                          R"({"prompt_tokens":4294967296,"completion_tokens":2})", R"({"prompt_tokens":10})",
                          R"({"prompt_tokens":null,"completion_tokens":2})",
                          R"({"prompt_tokens":1,"completion_tokens":2,"cache_read_tokens":"3"})"}) {
    SCOPED_TRACE(bad);
    auto d = usage(bad);
    ASSERT_TRUE(std::holds_alternative<ModelError>(d));
    EXPECT_EQ(std::get<ModelError>(d).code, "DRIVER_PROTOCOL_ERROR");
  }
}

TEST(DecodeDriverFrame, MalformedFramesAreProtocolErrorsWithTheReadersText) {
  const std::string kNotEvent = "驱动帧不符合 maas::ModelEvent：";
  struct Case {
    const char* frame;
    std::string message;
  };
  const Case cases[] = {
      {"", "驱动帧不是合法 JSON：EOF while parsing a value at line 1 column 0"},
      {"   ", "驱动帧不是合法 JSON：EOF while parsing a value at line 1 column 3"},
      {R"({"type":"content","data":"x"} x)", "驱动帧不是合法 JSON：trailing characters at line 1 column 31"},
      {R"({"type":"finish"})", kNotEvent + "missing field `data`"},
      {R"({"data":"x"})", kNotEvent + "missing field `type`"},
      {R"({"type":"content","data":5})", kNotEvent + "invalid type: integer `5`, expected a string"},
      {R"({"type":"text","data":"x"})",
       kNotEvent + "unknown variant `text`, expected one of `content`, `thought`, `replay_state`, `tool_call`, `usage`, `finish`"},
      {R"({"type":"tool_call","data":{"id":"c","name":"n"}})", kNotEvent + "missing field `arguments`"},
      {R"({"type":"replay_state","data":{"providerInstanceId":"p","modelId":"m","wireProtocol":"w","items":{}}})",
       kNotEvent + "invalid type: map, expected a sequence"},
      {R"(["content"])", kNotEvent + "invalid length 1, expected adjacently tagged enum ModelEvent"},
      {R"(["content","a","b"])", kNotEvent + "invalid length 3, expected fewer elements in array"},
      {R"("content")", kNotEvent + "invalid type: string \"content\", expected adjacently tagged enum ModelEvent"},
      {"null", kNotEvent + "invalid type: null, expected adjacently tagged enum ModelEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto d = decode_driver_frame(c.frame);
    ASSERT_TRUE(std::holds_alternative<ModelError>(d));
    EXPECT_EQ(std::get<ModelError>(d), (ModelError{c.message, "DRIVER_PROTOCOL_ERROR"}));
  }
}

TEST(DecodeDriverFrame, ErrorFramesAreRejectionsWithDefaults) {
  const std::string kCode = "UPSTREAM_REJECTED";
  const std::string kMessage = "provider driver reported an error";
  struct Case {
    const char* frame;
    DriverRejection expected;
  };
  const Case cases[] = {
      {R"({"type":"error"})", {kCode, kMessage, false}},
      {R"({"type":"error","data":null})", {kCode, kMessage, false}},
      {R"({"type":"error","data":"boom"})", {kCode, kMessage, false}},
      {R"(["error",{"code":"X"}])", {}},  // the array form is no rejection (see below)
      {R"({"type":"error","data":{"code":"","message":"","definitelyNotSubmitted":"true"}})", {kCode, kMessage, false}},
      {R"({"type":"error","data":{"code":"RATE_LIMITED","message":"慢一点","definitelyNotSubmitted":true}})",
       {"RATE_LIMITED", "慢一点", true}},
      {R"({"type":"error","data":{"code":5,"message":["m"],"definitely_not_submitted":true}})", {kCode, kMessage, true}},
      {R"({"type":"error","data":{"definitelyNotSubmitted":false,"definitely_not_submitted":true}})", {kCode, kMessage, false}},
      {R"({"type":"error","data":{"definitelyNotSubmitted":null,"definitely_not_submitted":true}})", {kCode, kMessage, false}},
      {R"({"type":"error","data":{"definitelyNotSubmitted":1}})", {kCode, kMessage, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto d = decode_driver_frame(c.frame);
    if (c.frame[0] == '[') {
      // "error" is no event tag, so the array form reads as an unknown variant.
      ASSERT_TRUE(std::holds_alternative<ModelError>(d));
      EXPECT_NE(std::get<ModelError>(d).message.find("unknown variant `error`"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DriverRejection>(d));
    EXPECT_EQ(std::get<DriverRejection>(d), c.expected);
  }
}

TEST(ModelError, DriverNotIntegratedNamesTheProtocol) {
  EXPECT_EQ(driver_not_integrated_error("openai-chat"),
            (ModelError{"[DRIVER_NOT_INTEGRATED] 没有已安装驱动声明协议 'openai-chat'", "DRIVER_NOT_INTEGRATED"}));
}

}  // namespace
}  // namespace vq
