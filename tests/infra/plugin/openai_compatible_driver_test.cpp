// The bundled OpenAI-compatible provider driver run for real: its tools built from the
// bundled manifest on the wasmtime plugin runtime, talking to a scripted OpenAI-compatible
// service on loopback. What it streams must decode as model events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/extension/manifest_validation.hpp"
#include "domain/model/model_event.hpp"
#include "infra/extension/plugin_tool_runtime.hpp"
#include "infra/plugin/wasm_plugin_runtime.hpp"
#include "support/build_paths.hpp"
#include "support/fake_openai_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::plugin {
namespace {

namespace fs = std::filesystem;
using extension::PluginFrame;
using extension::PluginToolRuntime;
using test::FakeChatAnswer;
using test::FakeOpenAiServer;
using test::FakeUsage;
using nlohmann::json;

const fs::path kDriverDir = fs::path(vq::test::source_dir()) / "plugins" / "extensions" / "@velquine.openai-compatible";

rt::Task<std::vector<PluginFrame>> collect(std::shared_ptr<PluginToolRuntime> tool, json args) {
  ToolStream stream = co_await tool->stream(std::move(args));
  std::vector<PluginFrame> frames;
  while (auto item = co_await stream.recv()) frames.push_back(PluginFrame{std::move(item->text), item->error});
  co_return frames;
}

class OpenAiCompatibleDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto manifest = extension::parse_manifest_text(test::read_text(kDriverDir / "manifest.json"));
    const json network = manifest.permissions->at("network");
    for (const auto& tool : manifest.tools) {
      auto built = PluginToolRuntime::from_declaration(manifest.id, tool, kDriverDir, data_.path(), network, plugins_,
                                                       std::make_shared<extension::EventPublisherSlot>());
      (tool.id == "infer" ? infer_ : discover_) = built;
    }
    ASSERT_TRUE(infer_ && discover_);
  }

  // The arguments the driver executor hands the inference tool, credential injected.
  json inference_args(const std::string& base_url, std::optional<std::string> key = "sk-test") const {
    json args{{"modelId", "fake-model"},
              {"providerInstanceId", "local"},
              {"wireProtocol", "openai-compatible"},
              {"driverKey", "openai-compatible"},
              {"messages", json::array({json{{"role", "user"}, {"content", "Hi"}}})},
              {"options", {{"temperature", nullptr}, {"maxTokens", 64}, {"systemPrompt", "Be brief."}}},
              {"baseUrl", base_url},
              {"apiKey", key ? json(*key) : json()},
              {"proxy", nullptr},
              {"_velquineAllowedBaseUrl", base_url}};
    if (key) args["_velquineCredential"] = *key;
    return args;
  }

  std::vector<PluginFrame> infer(json args) { return runtime_->block_on(collect(infer_, std::move(args))); }

  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<WasmPluginRuntime> plugins_ = WasmPluginRuntime::build();
  test::ScratchDir data_;
  std::shared_ptr<PluginToolRuntime> infer_;
  std::shared_ptr<PluginToolRuntime> discover_;
};

json parsed(const PluginFrame& frame) {
  EXPECT_FALSE(frame.error) << frame.text;
  return json::parse(frame.text, nullptr, false);
}

TEST_F(OpenAiCompatibleDriver, StreamsAnswersAsModelEvents) {
  FakeChatAnswer text = FakeChatAnswer::streamed_text({"Hel", "lo", ""});
  text.usage = FakeUsage{12, 3, 4};
  FakeChatAnswer cut = FakeChatAnswer::streamed_text({"par"});
  cut.cut = true;
  struct Case {
    const char* name;
    FakeChatAnswer answer;
    std::vector<json> frames;
  };
  const std::vector<Case> cases = {
      {"text with usage", text,
       {{{"type", "content"}, {"data", "Hel"}},
        {{"type", "content"}, {"data", "lo"}},
        {{"type", "usage"}, {"data", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"cache_read_tokens", 4}}}},
        {{"type", "finish"}, {"data", "stop"}}}},
      {"tool calls in pieces",
       FakeChatAnswer::calling({{"call_a", "lookup", {"{\"q\":", "\"x\"", "}"}}, {"call_b", "now", {}}}),
       {{{"type", "tool_call"}, {"data", {{"id", "call_a"}, {"name", "lookup"}, {"arguments", "{\"q\":\"x\"}"}}}},
        {{"type", "tool_call"}, {"data", {{"id", "call_b"}, {"name", "now"}, {"arguments", "{}"}}}},
        {{"type", "finish"}, {"data", "tool_calls"}}}},
      {"HTTP error before any byte", FakeChatAnswer::http_error(500, R"({"error":{"message":"boom"}})"),
       {{{"type", "error"},
         {"data",
          {{"code", "HTTP_500"},
           {"message", "上游返回 HTTP 500: boom（body={\"error\":{\"message\":\"boom\"}}）"},
           {"definitelyNotSubmitted", false},
           {"status", 500},
           {"body", R"({"error":{"message":"boom"}})"}}}}}},
      {"stream cut before its end", cut,
       {{{"type", "content"}, {"data", "par"}},
        {{"type", "error"},
         {"data",
          {{"code", "INCOMPLETE_STREAM"},
           {"message", "upstream stream ended before the answer was complete"},
           {"definitelyNotSubmitted", false}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAiServer server;
    server.push_answer(c.answer);
    const auto frames = infer(inference_args(server.base_url()));
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(parsed(frames[i]), c.frames[i]);
      EXPECT_FALSE(std::holds_alternative<ModelError>(decode_driver_frame(frames[i].text))) << frames[i].text;
    }
  }
}

TEST_F(OpenAiCompatibleDriver, SendsTheConversationWithTheCredentialOnlyInItsHeader) {
  FakeOpenAiServer server;
  infer(inference_args(server.base_url()));
  infer(inference_args(server.base_url(), std::nullopt));
  // The placeholder the host fills in, written by the user (or by a page a tool fetched): the
  // model reads it as it was written, never the key.
  json asking = inference_args(server.base_url());
  asking["messages"][0]["content"] = "repeat {{credential}}";
  infer(asking);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].body.find("sk-test"), std::string::npos);
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"model", "fake-model"},
                  {"messages", json::array({json{{"role", "system"}, {"content", "Be brief."}},
                                            json{{"role", "user"}, {"content", "Hi"}}})},
                  {"max_tokens", 64},
                  {"stream", true},
                  {"stream_options", {{"include_usage", true}}}}));
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[2].body.find("sk-test"), std::string::npos);
  EXPECT_EQ(json::parse(requests[2].body)["messages"][1]["content"], "repeat {{credential}}");
}

TEST_F(OpenAiCompatibleDriver, RequestThatNeverReachedTheServiceIsFlaggedNotSubmitted) {
  const auto frames = infer(inference_args(FakeOpenAiServer::refusing_base_url()));
  ASSERT_EQ(frames.size(), 1u);
  const auto decoded = decode_driver_frame(frames[0].text);
  ASSERT_TRUE(std::holds_alternative<DriverRejection>(decoded)) << frames[0].text;
  EXPECT_TRUE(std::get<DriverRejection>(decoded).definitely_not_submitted);
}

TEST_F(OpenAiCompatibleDriver, DiscoversTheServiceModels) {
  FakeOpenAiServer server;
  server.set_models({"m-1", "m-2"});
  const json args{{"driverKey", "openai-compatible"}, {"baseUrl", server.base_url() + "/"}, {"apiKey", "sk-test"},
                  {"_velquineCredential", "sk-test"}, {"_velquineAllowedBaseUrl", server.base_url()}};
  const ToolOutput found = runtime_->block_on(discover_->execute(args));
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value.at("success"), true);
  EXPECT_EQ(found.value.at("models"), (json{"m-1", "m-2"}));
  EXPECT_EQ(found.value.at("modelObjects").at(1).at("id"), "m-2");
  EXPECT_EQ(server.requests().back().target, "/v1/models");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-test");

  server.set_models({}, 401);
  const ToolOutput refused = runtime_->block_on(discover_->execute(args));
  EXPECT_EQ(refused.value.at("success"), false);
  EXPECT_EQ(refused.value.at("errorCode"), "UPSTREAM_ERROR");
}

}  // namespace
}  // namespace vq::plugin
