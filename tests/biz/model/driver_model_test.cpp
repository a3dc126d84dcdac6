#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "biz/model/driver_model.hpp"
#include "common/json/writer.hpp"
#include "support/provider/fakes.hpp"
#include "support/scripted_driver_tools.hpp"

namespace vq::model {
namespace {

using Json = nlohmann::json;
using test::frames;
using test::ToolScript;

// A stream item or a start failure as one comparable line: an event as its frame text, an
// error as "CODE|message".
std::string line(const ModelStreamItem& item) {
  if (const auto* event = std::get_if<ModelEvent>(&item)) return model_event_frame(*event);
  const auto& error = std::get<ModelError>(item);
  return error.code + "|" + error.message;
}

struct Outcome {
  std::optional<std::string> start_error;
  std::vector<std::string> items;
};

class DriverModelTest : public ::testing::Test {
 protected:
  DriverModelTest() {
    instance_ = {{"name", "acme"},
                 {"baseUrl", "https://api.acme"},
                 {"accounts", Json::array({{{"id", "a1"}, {"apiKey", "sk-one-11111"}},
                                           {{"id", "a2"}, {"apiKey", "sk-two-22222"}, {"proxy", "socks5://p"}}})}};
    extension::ProviderDriverSpec spec;
    spec.id = "acme-driver";
    spec.driver_key = "acme";
    spec.default_protocols = {"openai-chat"};
    spec.infer_tool = "acme_infer";
    spec_ = spec;
    executor_ = std::make_shared<provider::ExtensionDriverExecutor>(
        tools_, std::vector<provider::InstalledDriver>{{"@acme.drivers", spec}});
  }

  std::shared_ptr<DriverModel> model(Json instance) {
    DriverModelSetup setup{"acme", std::move(instance), target_, spec_, executor_, settings_};
    setup.limits = limits_;
    return std::make_shared<DriverModel>(std::move(setup));
  }

  Outcome run(ModelRequest request = {}, Json instance = nullptr) {
    auto chat = model(instance.is_null() ? instance_ : std::move(instance));
    auto go = [](std::shared_ptr<DriverModel> m, ModelRequest r) -> rt::Task<Outcome> {
      ModelResult<ModelStream> started = co_await m->start(std::move(r));
      Outcome out;
      if (!started.ok()) {
        out.start_error = line(started.error());
        co_return out;
      }
      for (const auto& item : co_await collect_model_stream(std::move(started.value()))) out.items.push_back(line(item));
      co_return out;
    };
    return rt_->block_on(go(std::move(chat), std::move(request)));
  }

  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<test::ScriptedTools> tools_ = std::make_shared<test::ScriptedTools>();
  std::shared_ptr<test::MemoryProviderSettings> settings_ = std::make_shared<test::MemoryProviderSettings>();
  std::shared_ptr<provider::ExtensionDriverExecutor> executor_;
  extension::ProviderDriverSpec spec_;
  provider::ResolvedTarget target_{"acme", "m-1", "openai-chat", "high", std::nullopt};
  Json instance_;
  ModelAnswerLimits limits_;
};

const std::string kContent = R"({"type":"content","data":"ok"})";
const std::string kFinish = R"({"type":"finish","data":"stop"})";
const std::string kUsage = R"({"type":"usage","data":{"prompt_tokens":10,"completion_tokens":2}})";

TEST_F(DriverModelTest, EveryEventKindPassesThroughAndTheToolGetsTheDocument) {
  const std::vector<std::string> sent = {
      R"({"data":"ok","type":"content"})",
      R"({"data":"hmm","type":"thought"})",
      R"({"data":{"items":[{"k":1}],"modelId":"m-1","providerInstanceId":"acme","wireProtocol":"openai-chat"},"type":"replay_state"})",
      R"({"data":{"arguments":"{\"q\":1}","id":"c1","name":"search"},"type":"tool_call"})",
      R"({"data":{"cache_read_tokens":3,"completion_tokens":2,"prompt_tokens":10},"type":"usage"})",
      R"({"data":"stop","type":"finish"})"};
  tools_->add(frames(sent));
  ModelRequest request;
  request.messages = {new_model_message_with_text("hi")};
  const Outcome out = run(std::move(request));
  EXPECT_FALSE(out.start_error);
  EXPECT_EQ(out.items, sent);

  const auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "@acme.drivers:acme_infer");  // the declaring extension's own tool
  Json args = calls[0].arguments;
  EXPECT_EQ(args["options"]["reasoningEffort"], "high");
  args.erase("options");
  const Json expected = {{"modelId", "m-1"},
                         {"providerInstanceId", "acme"},
                         {"wireProtocol", "openai-chat"},
                         {"driverKey", "acme"},
                         {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                         {"baseUrl", "https://api.acme"},
                         {"apiKey", "sk-one-11111"},
                         {"proxy", nullptr},
                         {"_velquineCredential", "sk-one-11111"},
                         {"_velquineAllowedBaseUrl", "https://api.acme"}};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(settings_->wait_uses(1), std::vector<std::string>{"acme:a1"});
}

TEST_F(DriverModelTest, StreamsEndAsTheDriverStreamDictates) {
  const std::string interrupted_before_finish = "DRIVER_STREAM_INTERRUPTED|驱动流在 finish 帧前结束";
  const std::string content = R"({"data":"ok","type":"content"})";
  const std::string finish = R"({"data":"stop","type":"finish"})";
  struct Case {
    const char* what;
    ToolScript script;
    std::vector<std::string> items;
  };
  ToolScript failing = frames({kContent});
  failing.items.push_back(ToolStreamItem::failure("tool crashed"));
  const Case cases[] = {
      {"no finish", frames({kContent, kContent, kUsage}),
       {content, content, R"({"data":{"completion_tokens":2,"prompt_tokens":10},"type":"usage"})",
        interrupted_before_finish}},
      {"finish ends the stream", frames({kContent, kFinish, kContent}), {content, finish}},
      {"a first finish does not", frames({kFinish, kContent}), {finish, content}},
      {"rejection after events, flag unused",
       frames({kContent, R"({"type":"error","data":{"code":"RATE","message":"slow","definitelyNotSubmitted":true}})",
               kContent}),
       {content, "RATE|slow"}},
      {"malformed later frame", frames({kContent, "{\"type\":\"text\",\"data\":\"x\"}", kContent}),
       {content, "DRIVER_PROTOCOL_ERROR|驱动帧不符合 maas::ModelEvent：unknown variant `text`, expected one of "
                 "`content`, `thought`, `replay_state`, `tool_call`, `usage`, `finish`"}},
      {"tool failure while streaming", failing, {content, "DRIVER_STREAM_INTERRUPTED|tool crashed"}},
  };
  for (const auto& c : cases) {
    tools_->add(c.script);
    const Outcome out = run();
    EXPECT_FALSE(out.start_error) << c.what;
    EXPECT_EQ(out.items, c.items) << c.what;
  }
}

TEST_F(DriverModelTest, StartFailuresNeverMoveToAnotherAccount) {
  ToolScript refused;
  refused.refusal = "[UNAVAILABLE] extension tool runtime is not running";
  ToolScript fails_first;
  fails_first.items.push_back(ToolStreamItem::failure("spawn died"));
  struct Case {
    const char* what;
    ToolScript script;
    std::string error;
  };
  const Case cases[] = {
      {"no frame at all", frames({}), "DRIVER_PROTOCOL_ERROR|驱动流在产出任何帧前结束"},
      {"tool refused", refused, "DRIVER_STREAM_INTERRUPTED|[UNAVAILABLE] extension tool runtime is not running"},
      {"tool failed before a frame", fails_first, "DRIVER_STREAM_INTERRUPTED|spawn died"},
      {"unflagged rejection", frames({R"({"type":"error","data":{"code":"QUOTA","message":"no credit"}})"}),
       "QUOTA|no credit"},
      {"default rejection", frames({R"({"type":"error"})"}), "UPSTREAM_REJECTED|provider driver reported an error"},
  };
  for (const auto& c : cases) {
    const std::size_t before = tools_->calls().size();
    tools_->add(c.script);
    tools_->add(frames({kContent, kFinish}));  // would answer a second attempt
    const Outcome out = run();
    EXPECT_EQ(out.start_error, c.error) << c.what;
    EXPECT_EQ(tools_->calls().size(), before + 1) << c.what;
    tools_ = std::make_shared<test::ScriptedTools>();
    executor_ = std::make_shared<provider::ExtensionDriverExecutor>(
        tools_, std::vector<provider::InstalledDriver>{{"@acme.drivers", spec_}});
  }

  tools_->add(frames({"   "}));
  const Outcome blank = run();
  ASSERT_TRUE(blank.start_error);
  EXPECT_TRUE(blank.start_error->starts_with("DRIVER_PROTOCOL_ERROR|驱动帧不是合法 JSON：")) << *blank.start_error;
}

TEST_F(DriverModelTest, UnsubmittedRejectionMovesToTheNextAccount) {
  tools_->add(frames({R"({"type":"error","data":{"code":"AUTH","message":"bad key","definitelyNotSubmitted":true}})"}));
  tools_->add(frames({kContent, kFinish}));
  const Outcome out = run();
  EXPECT_FALSE(out.start_error);
  EXPECT_EQ(out.items,
            (std::vector<std::string>{R"({"data":"ok","type":"content"})", R"({"data":"stop","type":"finish"})"}));
  const auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments["apiKey"], "sk-one-11111");
  EXPECT_EQ(calls[1].arguments["apiKey"], "sk-two-22222");
  EXPECT_EQ(calls[1].arguments["proxy"], "socks5://p");
  EXPECT_EQ(settings_->wait_uses(2), (std::vector<std::string>{"acme:a1", "acme:a2"}));
}

// The model is resolved without use counts; least-used routing reads them when it is called,
// and keeps to the resolved instance when its provider is no longer listed.
TEST_F(DriverModelTest, LeastUsedRoutingChoosesByTheCountsOfTheCallsMoment) {
  Json resolved = instance_;
  resolved["routingStrategy"] = "least_used";
  struct Case {
    const char* name;
    Json listed;
    std::string key;
  };
  Json counted = resolved;
  counted["accounts"][0]["useCount"] = 5;
  counted["accounts"][1]["useCount"] = 1;
  Json renamed = counted;
  renamed["name"] = "other";
  const std::vector<Case> cases = {
      {"counts listed", Json::array({counted}), "sk-two-22222"},
      {"provider not listed", Json::array({renamed}), "sk-one-11111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = std::make_shared<test::MemoryProviderSettings>(c.listed);
    tools_->add(frames({kContent, kFinish}));
    const Outcome out = run({}, resolved);
    EXPECT_FALSE(out.start_error);
    ASSERT_FALSE(tools_->calls().empty());
    EXPECT_EQ(tools_->calls().back().arguments["apiKey"], c.key);
  }
}

// The tool definitions move into the driver's document, and every attempt still gets them.
TEST_F(DriverModelTest, EveryAttemptGetsTheToolDefinitions) {
  tools_->add(frames({R"({"type":"error","data":{"code":"AUTH","message":"bad key","definitelyNotSubmitted":true}})"}));
  tools_->add(frames({kContent, kFinish}));
  ModelRequest request;
  request.messages = {new_model_message_with_text("hi")};
  request.tools = {ToolDefinition{"search", "find things", {{"type", "object"}, {"required", Json::array({"q"})}}},
                   ToolDefinition{"read", "", Json::object()}};
  EXPECT_FALSE(run(std::move(request)).start_error);
  const Json expected = Json::array(
      {{{"name", "search"}, {"description", "find things"}, {"parametersSchema", {{"type", "object"}, {"required", {"q"}}}}},
       {{"name", "read"}, {"description", ""}, {"parametersSchema", Json::object()}}});
  const auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.arguments["options"]["tools"], expected);
}

TEST_F(DriverModelTest, EveryAccountRejectedUnsubmitted) {
  tools_->add(frames({R"({"type":"error","data":{"code":"AUTH","message":"bad key","definitelyNotSubmitted":true}})"}));
  tools_->add(frames({R"({"type":"error","data":{"message":"busy","definitely_not_submitted":true}})"}));
  EXPECT_EQ(run().start_error,
            "DEFINITELY_NOT_SUBMITTED|确认未提交后已尝试全部账号：AUTH: bad key；UPSTREAM_REJECTED: busy");
  EXPECT_EQ(tools_->calls().size(), 2u);
}

// One usable account (the other switched off, or the older single-credential form) is tried
// once; its arguments still carry the whole request.
TEST_F(DriverModelTest, OneUsableAccountIsTriedOnceWithTheWholeRequest) {
  Json one_enabled = instance_;
  one_enabled["accounts"][1]["enabled"] = false;
  Json implicit = {{"name", "acme"}, {"baseUrl", "https://api.acme"}, {"apiKey", "sk-only-33333"}};
  for (const Json& instance : {one_enabled, implicit}) {
    const std::size_t before = tools_->calls().size();
    tools_->add(frames({R"({"type":"error","data":{"code":"AUTH","message":"bad key","definitelyNotSubmitted":true}})"}));
    ModelRequest request;
    request.messages = {new_model_message_with_text("hi")};
    request.system_prompt = "be brief";
    EXPECT_EQ(run(std::move(request), instance).start_error, "DEFINITELY_NOT_SUBMITTED|确认未提交后已尝试全部账号：AUTH: bad key")
        << instance.dump();
    const auto calls = tools_->calls();
    ASSERT_EQ(calls.size(), before + 1) << instance.dump();
    EXPECT_EQ(calls.back().arguments["messages"], Json::array({{{"role", "user"}, {"content", "hi"}}}));
    EXPECT_EQ(calls.back().arguments["options"]["systemPrompt"], "be brief");
  }
}

TEST_F(DriverModelTest, NoAccountNoCall) {
  Json instance = instance_;
  instance["accounts"] = Json::array({{{"id", "a1"}, {"apiKey", "k"}, {"enabled", false}}});
  EXPECT_EQ(run({}, instance).start_error, "MODEL_TARGET_UNAVAILABLE|供应商没有可用账号");
  EXPECT_TRUE(tools_->calls().empty());
}

// Text that is not UTF-8, wherever it sits in the request, is refused before any account is
// used; the same request with well-formed text goes through.
TEST_F(DriverModelTest, UnwritableRequestNoCall) {
  struct Case {
    const char* what;
    std::function<void(ModelRequest&, std::string)> place;
  };
  const Case cases[] = {
      {"message text", [](ModelRequest& r, std::string t) { r.messages = {new_model_message_with_text(t)}; }},
      {"system prompt", [](ModelRequest& r, std::string t) { r.system_prompt = t; }},
      {"tool description",
       [](ModelRequest& r, std::string t) { r.tools = {ToolDefinition{"t", t, Json{{"type", "object"}}}}; }},
      {"tool schema key",
       [](ModelRequest& r, std::string t) {
         r.tools = {ToolDefinition{"t", "d", Json{{"type", "object"}, {"properties", {{t, {{"type", "string"}}}}}}}};
       }},
      {"tool schema value deep in an array",
       [](ModelRequest& r, std::string t) {
         r.tools = {ToolDefinition{"t", "d", Json{{"type", "object"}, {"enum", Json::array({"a", Json::array({t})})}}}};
       }},
  };
  for (const auto& c : cases) {
    ModelRequest bad;
    c.place(bad, "bad \xff byte");
    const Outcome out = run(std::move(bad));
    ASSERT_TRUE(out.start_error) << c.what;
    EXPECT_TRUE(out.start_error->starts_with("INVALID_ARGUMENT|")) << c.what << ": " << *out.start_error;
    EXPECT_TRUE(tools_->calls().empty()) << c.what;
    EXPECT_TRUE(settings_->uses().empty()) << c.what;
  }
  for (const auto& c : cases) {
    tools_->add(frames({kContent, kFinish}));
    ModelRequest good;
    c.place(good, "good \xc3\xa9 text");
    const Outcome out = run(std::move(good));
    EXPECT_FALSE(out.start_error) << c.what << ": " << out.start_error.value_or("");
  }
  EXPECT_EQ(tools_->calls().size(), std::size(cases));
}

TEST_F(DriverModelTest, DroppingTheStreamStopsTheTool) {
  tools_->add(frames({kContent}, /*keep_open=*/true));
  auto chat = model(instance_);
  auto go = [](std::shared_ptr<DriverModel> m) -> rt::Task<std::string> {
    ModelResult<ModelStream> started = co_await m->start(ModelRequest{});
    if (!started.ok()) co_return started.error().message;
    ModelStream stream = std::move(started.value());
    auto first = co_await stream.next();
    co_return first ? line(*first) : "<end>";
  };
  EXPECT_EQ(rt_->block_on(go(chat)), R"({"data":"ok","type":"content"})");
  const auto sender = tools_->open_sender();
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->is_closed());
}

// Text, thought and tool calls count together against the answer's bound; the event that would
// pass it is replaced by the size error and the driver is let go.
TEST_F(DriverModelTest, AnAnswerPastItsBoundEndsWithTheSizeError) {
  limits_.max_bytes = 1000;
  const std::string text = R"({"type":"content","data":")" + std::string(400, 'a') + R"("})";
  const std::string thought = R"({"type":"thought","data":")" + std::string(400, 'b') + R"("})";
  const auto call = [](std::size_t argument_bytes) {
    // id "c1" and name "t" count too: 3 bytes.
    return R"({"type":"tool_call","data":{"id":"c1","name":"t","arguments":")" + std::string(argument_bytes, 'x') +
           R"("}})";
  };
  const std::string too_large =
      "MODEL_ANSWER_TOO_LARGE|[MODEL_ANSWER_TOO_LARGE] the model's answer passed 1000 bytes (text, reasoning and tool "
      "calls together)";
  struct Case {
    std::string name;
    std::vector<std::string> sent;
    std::size_t passed;  // how many of `sent` come through
    bool refused;
  };
  const Case cases[] = {
      {"at the bound", {text, thought, call(197), kFinish}, 4, false},
      {"one byte past", {text, thought, call(198), kFinish}, 2, true},
      {"the first event past it", {call(1000)}, 0, true},
  };
  for (const Case& c : cases) {
    tools_->add(frames(c.sent, /*keep_open=*/true));
    const Outcome out = run();
    ASSERT_FALSE(out.start_error) << c.name;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.passed; ++i) expected.push_back(model_event_frame(std::get<ModelEvent>(decode_driver_frame(c.sent[i]))));
    if (c.refused) expected.push_back(too_large);
    EXPECT_EQ(out.items, expected) << c.name;
    if (c.refused) {
      EXPECT_TRUE(tools_->open_sender()->is_closed()) << c.name;
    }
  }
}

// A driver that stops sending, before its first frame or after some, ends the call at the
// answer's time limit counted from the start.
TEST_F(DriverModelTest, AnAnswerThatStallsEndsAtItsTimeLimit) {
  limits_.time_limit = std::chrono::milliseconds(300);
  const std::string too_slow =
      "MODEL_ANSWER_TOO_SLOW|[MODEL_ANSWER_TOO_SLOW] the model's answer did not end within 300 ms of its request";
  tools_->add(frames({}, /*keep_open=*/true));
  Outcome out = run();
  EXPECT_EQ(out.start_error, too_slow);
  EXPECT_TRUE(out.items.empty());
  EXPECT_TRUE(tools_->open_sender()->is_closed());

  tools_->add(frames({kContent}, /*keep_open=*/true));
  out = run();
  EXPECT_FALSE(out.start_error);
  EXPECT_EQ(out.items, (std::vector<std::string>{R"({"data":"ok","type":"content"})", too_slow}));
  EXPECT_TRUE(tools_->open_sender()->is_closed());
}

TEST(DriverDocument, OptionsAndMessagesCarryOnlyWhatIsSet) {
  const provider::ResolvedTarget target{"acme", "m", "p", " high ", "  "};
  ModelRequest request;
  request.max_tokens = 1024;
  EXPECT_EQ(driver_options(request, target),
            Json({{"temperature", nullptr}, {"maxTokens", 1024}, {"systemPrompt", nullptr}, {"reasoningEffort", "high"}}));

  request.temperature = 0.5F;
  request.max_tokens.reset();
  request.system_prompt = "be brief";
  request.reasoning_effort = "low";
  request.service_tier = "flex";
  request.tools = {ToolDefinition{"search", "find things", {{"type", "object"}}}};
  request.request_context = ModelRequestContext{"ses-1", std::nullopt, "chat"};
  EXPECT_EQ(driver_options(request, target),
            Json({{"temperature", 0.5},
                  {"maxTokens", nullptr},
                  {"systemPrompt", "be brief"},
                  {"reasoningEffort", "low"},
                  {"serviceTier", "flex"},
                  {"tools", Json::array({{{"name", "search"},
                                          {"description", "find things"},
                                          {"parametersSchema", {{"type", "object"}}}}})},
                  {"requestContext", {{"sessionId", "ses-1"}, {"agentId", nullptr}, {"purpose", "chat"}}}}));

  request.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(driver_options(request, target)["temperature"].is_null());

  ModelMessage tool_reply{"tool", "42", {}, {}, std::string("c1"), std::nullopt, std::nullopt};
  ModelMessage with_call{"assistant", "", {}, {ModelToolCall{"c1", "calc", "{}"}}, std::nullopt, std::nullopt,
                         std::nullopt};
  EXPECT_EQ(driver_messages({tool_reply, with_call}),
            Json::array({{{"role", "tool"}, {"content", "42"}, {"toolCallId", "c1"}},
                         {{"role", "assistant"},
                          {"content", ""},
                          {"toolCalls", Json::array({{{"id", "c1"}, {"name", "calc"}, {"arguments", "{}"}}})}}}));
}

// The tool list a turn writes once stands in for the list each call would write: the driver
// document's text is the same, byte for byte, for awkward definitions.
TEST(DriverDocument, WrittenToolListGivesTheSameDocument) {
  const provider::ResolvedTarget target{"acme", "m", "p", std::nullopt, std::nullopt};
  const std::vector<std::vector<ToolDefinition>> lists = {
      {ToolDefinition{"搜索", "找东西 😀 \u2028 é", {{"type", "object"}, {"properties", {{"键", {{"type", "string"}}}}}}}},
      {ToolDefinition{"esc\"ape", "quote \" backslash \\ tab \t nl \n ctl \x01 </script>", {{"pattern", "^\\d+$"}}}},
      {ToolDefinition{"empty", "", Json::object()}, ToolDefinition{"null", "", nullptr},
       ToolDefinition{"list", "", Json::array()}},
      {ToolDefinition{"numbers", "",
                      {{"max", 18446744073709551615ULL},
                       {"min", std::numeric_limits<std::int64_t>::min()},
                       {"big", 1e308},
                       {"tiny", 5e-324},
                       {"tenth", 0.1},
                       {"negzero", -0.0},
                       {"deep", {{"a", {{"b", Json::array({1, {{"c", true}}})}}}}}}}},
  };
  for (const auto& list : lists) {
    ModelRequest plain;
    plain.max_tokens = 8;
    plain.tools = list;
    ModelRequest written = plain;
    written.tools_text = std::make_shared<const std::string>(driver_tools_text(list));
    const Json expected = driver_options(plain, target);
    const Json options = driver_options(written, target);
    EXPECT_EQ(vq::json::dump_compact(options), expected.dump()) << list.front().name;
    Json expanded = options;
    vq::json::expand_prewritten(expanded);
    EXPECT_EQ(expanded, expected) << list.front().name;
  }
  // A list that cannot be written is left to each call, which refuses it.
  EXPECT_THROW((void)driver_tools_text({ToolDefinition{"bad", std::string("\xff"), Json::object()}}), std::exception);
}

// Every attempt of a call whose request carries its tool list written gets that list.
TEST_F(DriverModelTest, EveryAttemptGetsTheWrittenToolList) {
  tools_->add(frames({R"({"type":"error","data":{"code":"AUTH","message":"bad key","definitelyNotSubmitted":true}})"}));
  tools_->add(frames({kContent, kFinish}));
  ModelRequest request;
  request.messages = {new_model_message_with_text("hi")};
  request.tools = {ToolDefinition{"search", "find things", {{"type", "object"}}}};
  request.tools_text = std::make_shared<const std::string>(driver_tools_text(request.tools));
  EXPECT_FALSE(run(std::move(request)).start_error);
  const Json expected =
      Json::array({{{"name", "search"}, {"description", "find things"}, {"parametersSchema", {{"type", "object"}}}}});
  const auto calls = tools_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.arguments["options"]["tools"], expected);
}

}  // namespace
}  // namespace vq::model
