#include "infra/extension/plugin_tool_runtime.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "common/error.hpp"

namespace vq::extension {
namespace {

using nlohmann::json;

class ListedFrames final : public PluginFrameStream {
 public:
  explicit ListedFrames(std::deque<PluginFrame> frames) : frames_(std::move(frames)) {}
  rt::Task<std::optional<PluginFrame>> next() override {
    if (frames_.empty()) co_return std::nullopt;
    PluginFrame frame = std::move(frames_.front());
    frames_.pop_front();
    co_return frame;
  }

 private:
  std::deque<PluginFrame> frames_;
};

// Answers every call with a fixed output (or failure) and keeps the last invocation.
class FakeRuntime final : public PluginRuntime {
 public:
  std::optional<std::string> output;
  PluginInvocation last;
  rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) override {
    last = std::move(invocation);
    if (!output) throw Error("failed to instantiate plugin component: boom");
    co_return PluginInvokeOutput{"echo-plugin", *output};
  }
  rt::Task<std::unique_ptr<PluginFrameStream>> invoke_plugin_stream(PluginInvocation) override {
    co_return std::make_unique<ListedFrames>(std::deque<PluginFrame>{{"a", false}, {"bad frame", true}});
  }
};

class RecordingPublisher final : public EventPublisher {
 public:
  std::vector<DaemonEvent> events;
  void publish(DaemonEvent event) override { events.push_back(std::move(event)); }
};

ToolSpec wasm_tool(std::string module_path) {
  ToolSpec t;
  t.id = "echo";
  t.name = "Echo";
  t.kind = WasmToolKind{std::move(module_path), std::nullopt};
  return t;
}

TEST(PluginToolRuntime, OutputsFailuresAndRendererAnnouncements) {
  auto runtime = std::make_shared<FakeRuntime>();
  auto slot = std::make_shared<EventPublisherSlot>();
  auto tool = PluginToolRuntime::from_declaration("@org/name", wasm_tool("tools/echo.wasm"), "/x/ext", "/d", nullptr,
                                                  runtime, slot);
  EXPECT_EQ(tool->name(), "@org.name:echo");
  EXPECT_EQ(tool->fields().component_file, "/x/ext/tools/echo.wasm");
  EXPECT_EQ(PluginToolRuntime::from_declaration("@org/name", wasm_tool("/opt/c.wasm"), "/x/ext", "/d", nullptr, runtime,
                                                slot)
                ->fields()
                .component_file,
            "/opt/c.wasm");

  auto rt_ = rt::Runtime::create({.worker_threads = 1});
  auto run = [&](json args) { return rt_->block_on(tool->execute(std::move(args))); };

  runtime->output = R"({"n":1})";
  EXPECT_EQ(run(json{{"q", 1}, {"_velquineCredential", "k"}, {"apiKey", "k"}}), (ToolOutput{std::nullopt, json{{"n", 1}}, true}));
  EXPECT_EQ(json::parse(runtime->last.input), (json{{"q", 1}, {"hasCredential", true}}));
  EXPECT_EQ(runtime->last.credential, "k");

  runtime->output = "plain";
  EXPECT_EQ(run(json::object()).value, (json{{"output", "plain"}, {"plugin", "echo-plugin"}}));

  const json event{{"type", "plugin.renderer.updated"}, {"rendererId", "r"}};
  runtime->output = json{{"event", event}}.dump();
  EXPECT_EQ(run(json::object()).value, (json{{"event", event}}));  // no publisher yet: nothing happens
  auto publisher = std::make_shared<RecordingPublisher>();
  slot->set(publisher);
  run(json::object());
  runtime->output = json{{"event", "plugin.renderer.updated"}}.dump();
  run(json::object());
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].eventType, "plugin.renderer.updated");

  runtime->output.reset();
  const std::string error = "failed to instantiate plugin component: boom";
  EXPECT_EQ(run(json::object()), (ToolOutput{error, json{{"error", error}}, false}));

  auto stream = rt_->block_on(tool->call(json::object()));
  EXPECT_EQ(stream->next(), "a");
  EXPECT_EQ(stream->next(), "bad frame");
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(PluginToolRuntime, WithoutAComponentRuntimeEveryCallIsRefused) {
  auto tool = PluginToolRuntime::from_declaration("@org/name", wasm_tool("a.wasm"), "/x", "/d", nullptr,
                                                  std::make_shared<UnavailablePluginRuntime>(), nullptr);
  auto rt_ = rt::Runtime::create({.worker_threads = 1});
  const ToolOutput out = rt_->block_on(tool->execute(json::object()));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, std::string(kPluginRuntimeUnavailable));
}

}  // namespace
}  // namespace vq::extension
