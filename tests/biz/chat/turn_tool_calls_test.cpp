// Tool calls inside chat turns: a scripted model asks for tools, the turn runs them on its
// workspace's tools, announces them, feeds the shaped results back and stores the parts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "biz/chat/tool_calls.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "domain/event/event_bus.hpp"
#include "infra/event_ordinals/ordinal_event_publisher.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/fake_chat_model.hpp"
#include "support/scratch_dir.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using FakeFactory = test::FakeModelFactory;
using Recorder = test::EventRecorder;

std::vector<json> payloads(const std::vector<DaemonEvent>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.event == name) out.push_back(json::parse(e.payloadJson));
  }
  return out;
}

ModelStreamItem tool_call(std::string id, std::string name, std::string arguments) {
  return ModelEvent{ModelToolCall{std::move(id), std::move(name), std::move(arguments)}};
}

// Waits until `expected` calls are running at once, then finishes after `finish_after_ms`.
class RendezvousTool final : public BuiltinTool {
 public:
  explicit RendezvousTool(int expected) : expected_(expected) {}
  std::string_view name() const override { return "@test:rendezvous"; }
  ToolDefinition definition() const override {
    return ToolDefinition{"@test:rendezvous", "waits for its siblings", json{{"type", "object"}}};
  }
  rt::Task<ToolOutput> execute(json arguments) const override {
    ++arrived_;
    for (int i = 0; i < 500 && arrived_.load() < expected_; ++i) co_await rt::sleep(10ms);
    if (arrived_.load() < expected_) co_return tool_output_error("calls did not overlap", json::object());
    co_await rt::sleep(std::chrono::milliseconds(arguments.value("finish_after_ms", 0)));
    co_return ToolOutput{std::nullopt, json{{"tag", arguments.value("tag", "")}}, true};
  }

 private:
  int expected_;
  mutable std::atomic<int> arrived_{0};
};

// A tool answering with a fixed output; the media team classifier reads its name.
class NamedTool final : public BuiltinTool {
 public:
  NamedTool(std::string name, ToolOutput output) : name_(std::move(name)), output_(std::move(output)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return ToolDefinition{name_, "test tool", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return output_; }

 private:
  std::string name_;
  ToolOutput output_;
};

// Keeps the call context the registry bound it to for its last call.
class ContextProbeTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  using Seen = std::shared_ptr<std::optional<tool::ToolCallContext>>;
  explicit ContextProbeTool(Seen seen, std::optional<tool::ToolCallContext> context = std::nullopt)
      : seen_(std::move(seen)), context_(std::move(context)) {}
  std::string_view name() const override { return "@test:probe"; }
  ToolDefinition definition() const override { return ToolDefinition{"@test:probe", "probe", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override {
    *seen_ = context_;
    co_return ToolOutput{std::nullopt, json::object(), true};
  }
  tool::SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    return std::make_shared<ContextProbeTool>(seen_, context);
  }

 private:
  Seen seen_;
  std::optional<tool::ToolCallContext> context_;
};

class TurnToolCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_id_ = rt_->block_on(sessions_->create_session("t", std::nullopt)).id;
    std::filesystem::create_directories(workspace_);
    std::ofstream(workspace_ / "a.txt") << "alpha\n";
  }
  void TearDown() override { rt_->shutdown(); }

  // `adjust` changes the request before the turn starts.
  std::string run(TurnRuntimeOptions options = {}, const std::function<void(StartTurnRequest&)>& adjust = {}) {
    options.retry_delay_unit = 1ms;
    options.data_dir = dir_.path();
    auto chat = std::make_shared<TurnRuntime>(sessions_, drafts_, factory_, recorder_, options);
    StartTurnRequest request;
    request.session_id = session_id_;
    request.content = "list the files";
    request.model_id = "m";
    request.tool_workspace = workspace_.string();
    if (adjust) adjust(request);
    return rt_->block_on(chat->start_turn(std::move(request)));
  }
  json assistant_meta() {
    for (const auto& m : rt_->block_on(sessions_->list_session_messages(session_id_))) {
      if (m.role == "assistant") return json::parse(m.metadata_json.value_or("{}"));
    }
    return nullptr;
  }

  test::ScratchDir dir_;
  std::filesystem::path workspace_ = dir_.path() / "ws";
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<session::SqliteDraftStore> drafts_ = std::make_shared<session::SqliteDraftStore>(
      dir_.path().string(), session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::string session_id_;
};

TEST_F(TurnToolCallsTest, CoreToolCallIsAnnouncedRunAndFedBack) {
  factory_->model->add({tool_call("c1", "functions._at_velquine_dot_core_colon_file_dot_list", "{\"path\":\".\"}")});
  factory_->model->add({ModelEvent::content("done"), ModelEvent::finish("stop")});
  const std::string turn_id = run();
  auto events = recorder_->wait_for("chat_stream_done");

  std::vector<std::string> names;
  for (const auto& e : events) {
    if (e.turn_id == turn_id) names.push_back(e.event);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"turn_started", "chat_stream_start", "step_started", "tool_started",
                                             "tool_completed", "step_finished", "step_started", "text_delta",
                                             "step_finished", "turn_completed",
                                             "chat_stream_done"}));
  const json started = payloads(events, "tool_started").at(0);
  EXPECT_EQ(started, (json{{"sessionId", session_id_},
                           {"turnId", turn_id},
                           {"threadId", session_id_},
                           {"runId", turn_id},
                           {"stepIndex", 0},
                           {"agentId", nullptr},
                           {"toolCallId", "c1"},
                           {"toolName", "@velquine.core:file.list"},
                           {"toolCallName", "@velquine.core:file.list"},
                           {"toolDisplayName", "浏览目录文件"},
                           {"parentMessageId", "msg-" + turn_id},
                           {"path", "."},
                           {"arguments", {{"path", "."}}},
                           {"status", "started"}}));
  const json completed = payloads(events, "tool_completed").at(0);
  EXPECT_EQ(completed["status"], "success");
  EXPECT_EQ(completed["isError"], false);
  EXPECT_EQ(completed["error"], nullptr);
  EXPECT_EQ(completed["content"], completed["output"]);
  EXPECT_NE(completed["output"].dump().find("a.txt"), std::string::npos);

  auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& tools = requests[0].tools;
  EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](auto& t) { return t.name == "@velquine.core:file.list"; }));
  const auto& history = requests[1].messages;
  ASSERT_GE(history.size(), 3u);
  const auto& assistant = history[history.size() - 2];
  ASSERT_EQ(assistant.toolCalls.size(), 1u);
  EXPECT_EQ(assistant.toolCalls[0].name, "@velquine.core:file.list");
  const auto& tool = history.back();
  EXPECT_EQ(tool.role, "tool");
  EXPECT_EQ(tool.toolCallId, std::optional<std::string>("c1"));
  EXPECT_EQ(json::parse(tool.content), completed["output"]);

  const json meta = assistant_meta();
  ASSERT_TRUE(meta.is_object());
  bool has_tool_part = false;
  for (const auto& part : meta["orderedParts"]) {
    if (part.value("type", "") == "tool" && part.value("callId", "") == "c1") has_tool_part = true;
  }
  EXPECT_TRUE(has_tool_part) << meta["orderedParts"].dump();
  ASSERT_EQ(meta["toolDiagnostics"].size(), 1u);
  const json& diag = meta["toolDiagnostics"][0];
  EXPECT_EQ(diag["toolName"], "@velquine.core:file.list");
  EXPECT_EQ(diag["success"], true);
  EXPECT_EQ(diag["contextTokens"].get<std::uint64_t>(), diag["schemaTokens"].get<std::uint64_t>() +
                                                             diag["argumentTokens"].get<std::uint64_t>() +
                                                             diag["resultTokens"].get<std::uint64_t>());
}

TEST_F(TurnToolCallsTest, UnknownToolsAndMalformedArgumentsFailOnlyTheirCalls) {
  factory_->model->add({tool_call("c1", "no.such.tool", ""), tool_call("c2", "file.list", "{oops")});
  factory_->model->add({ModelEvent::content("ok"), ModelEvent::finish("stop")});
  run();
  auto events = recorder_->wait_for("chat_stream_done");
  auto completed = payloads(events, "tool_completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]["toolName"], "no.such.tool");
  EXPECT_EQ(completed[0]["status"], "fail");
  EXPECT_EQ(completed[0]["error"], "Tool execution error: unknown tool 'no.such.tool'");
  EXPECT_EQ(completed[0]["output"], json::object());
  EXPECT_EQ(completed[1]["toolName"], "@velquine.core:file.list");
  const std::string e = completed[1]["error"];
  EXPECT_EQ(e.rfind("[INVALID_ARGUMENT] malformed JSON arguments: ", 0), 0u) << e;
  EXPECT_TRUE(e.ends_with(" (check truncation or escaping)")) << e;
  EXPECT_EQ(completed[1]["durationMs"], 0);
  EXPECT_EQ(payloads(events, "tool_started").at(1)["arguments"], (json{{"malformedArguments", "{oops"}}));

  const auto requests = factory_->model->requests();
  const auto& history = requests.at(1).messages;
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2].content,
            json({{"error", "Tool execution error: unknown tool 'no.such.tool'"}}).dump());
  EXPECT_EQ(history.back().toolCallId, std::optional<std::string>("c2"));
}

TEST_F(TurnToolCallsTest, CallsOfAStepRunConcurrentlyAndAnswerInCallOrder) {
  TurnRuntimeOptions options;
  options.tool_provider_factory = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::optional<std::string>&, const std::optional<std::string>&) {
    std::vector<tool::SharedTool> tools{std::make_shared<RendezvousTool>(3)};
    return std::make_shared<tool::CoreToolRegistry>(std::move(tools), std::make_shared<ToolLimits>(),
                                                    tool::ProviderToolHandles{}, nullptr);
  };
  factory_->model->add({tool_call("c1", "_at_test_colon_rendezvous", R"({"tag":"one","finish_after_ms":60})"),
                        tool_call("c2", "_at_test_colon_rendezvous", R"({"tag":"two","finish_after_ms":30})"),
                        tool_call("c3", "_at_test_colon_rendezvous", R"({"tag":"three"})")});
  factory_->model->add({ModelEvent::content("ok"), ModelEvent::finish("stop")});
  run(options);
  auto events = recorder_->wait_for("chat_stream_done");
  // Every start is announced before any call completes.
  std::vector<std::string> tool_events;
  for (const auto& e : events) {
    if (e.event.starts_with("tool_")) tool_events.push_back(e.event + ":" + json::parse(e.payloadJson)["toolCallId"].get<std::string>());
  }
  EXPECT_EQ(tool_events, (std::vector<std::string>{"tool_started:c1", "tool_started:c2", "tool_started:c3",
                                                   "tool_completed:c1", "tool_completed:c2", "tool_completed:c3"}));
  const auto requests = factory_->model->requests();
  const auto& history = requests.at(1).messages;
  ASSERT_GE(history.size(), 3u);
  const std::vector<std::string> expected{R"({"tag":"one"})", R"({"tag":"two"})", R"({"tag":"three"})"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = history[history.size() - 3 + i];
    EXPECT_EQ(m.toolCallId, std::optional<std::string>("c" + std::to_string(i + 1)));
    EXPECT_EQ(m.content, expected[i]);
  }
}

TEST_F(TurnToolCallsTest, MediaTeamMembersAreNamedBesideTheirCallsAndInnerCalls) {
  TurnRuntimeOptions options;
  options.tool_provider_factory = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                     const std::optional<std::string>&, const std::optional<std::string>&) {
    std::vector<tool::SharedTool> tools{
        std::make_shared<NamedTool>("@test:fetch_trends",
                                    ToolOutput{std::nullopt, json{{"path", "trends.md"}, {"bytes_written", 7u}}, true}),
        std::make_shared<NamedTool>("@test:render_cards", tool_output_error("no renderer", json::object())),
        std::make_shared<NamedTool>("@test:plain", ToolOutput{std::nullopt, json::object(), true})};
    return std::make_shared<tool::CoreToolRegistry>(std::move(tools), std::make_shared<ToolLimits>(),
                                                    tool::ProviderToolHandles{}, nullptr);
  };
  const json inner = {{"tool_uses",
                       {{{"recipient_name", "_at_test_colon_render_cards"}, {"parameters", {{"path", "card.png"}}}},
                        {{"recipient_name", "_at_test_colon_plain"}, {"parameters", json::object()}}}}};
  factory_->model->add({tool_call("c1", "_at_test_colon_fetch_trends", R"({"topic":"tea"})"),
                        tool_call("c2", "multi_tool_call", inner.dump()),
                        tool_call("c3", "_at_test_colon_plain", "{}")});
  factory_->model->add({ModelEvent::content("ok"), ModelEvent::finish("stop")});
  const std::string turn_id = run(options);
  auto events = recorder_->wait_for("chat_stream_done");

  std::vector<std::string> order;
  for (const auto& e : events) {
    if (e.event != "tool_started" && e.event != "tool_completed" && e.event != "team_member_activity") continue;
    const json p = json::parse(e.payloadJson);
    order.push_back(e.event + ":" + p.value("toolCallId", p.value("memberId", "")));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "tool_started:c1", "team_member_activity:mem-media-researcher", "tool_started:c2",
                       "tool_started:c3", "tool_started:c2_0", "team_member_activity:mem-media-designer",
                       "tool_started:c2_1", "tool_completed:c2_0", "team_member_activity:mem-media-designer",
                       "tool_completed:c2_1", "tool_completed:c1", "team_member_activity:mem-media-researcher",
                       "tool_completed:c2", "tool_completed:c3"}));

  const auto activity = payloads(events, "team_member_activity");
  ASSERT_EQ(activity.size(), 4u);
  const json keys = {{"sessionId", session_id_}, {"turnId", turn_id}, {"threadId", session_id_},
                     {"runId", turn_id},        {"stepIndex", 0},    {"agentId", nullptr}};
  auto with = [&](json extra) {
    json expected = keys;
    expected.update(extra);
    return expected;
  };
  EXPECT_EQ(activity[0], with({{"memberId", "mem-media-researcher"}, {"memberName", "选题调研员"},
                               {"action", "tool_started"}, {"toolName", "@test:fetch_trends"}, {"path", ""},
                               {"status", "in_progress"}}));
  EXPECT_EQ(activity[1], with({{"memberId", "mem-media-designer"}, {"memberName", "视觉排版师"},
                               {"action", "tool_started"}, {"toolName", "@test:render_cards"}, {"path", "card.png"},
                               {"status", "in_progress"}}));
  EXPECT_EQ(activity[2], with({{"memberId", "mem-media-designer"}, {"memberName", "视觉排版师"},
                               {"action", "tool_completed"}, {"toolName", "@test:render_cards"}, {"path", "card.png"},
                               {"status", "failed"}, {"bytes", 0}}));
  EXPECT_EQ(activity[3], with({{"memberId", "mem-media-researcher"}, {"memberName", "选题调研员"},
                               {"action", "tool_completed"}, {"toolName", "@test:fetch_trends"},
                               {"path", "trends.md"}, {"status", "completed"}, {"bytes", 7}}));
}

TEST_F(TurnToolCallsTest, CallsRunInTheTurnsSpaceAndModel) {
  auto seen = std::make_shared<std::optional<tool::ToolCallContext>>();
  TurnRuntimeOptions options;
  options.tool_provider_factory = [seen](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                         const std::optional<std::string>&, const std::optional<std::string>&) {
    auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{},
                                                             std::make_shared<ToolLimits>(),
                                                             tool::ProviderToolHandles{}, nullptr);
    registry->register_dynamic_tool(std::make_shared<ContextProbeTool>(seen));
    return registry;
  };
  factory_->model->add({tool_call("c1", "_at_test_colon_probe", "{}")});
  factory_->model->add({ModelEvent::content("ok"), ModelEvent::finish("stop")});
  const std::string turn_id = run(options, [](StartTurnRequest& request) {
    request.model_id = "m-1";
    request.provider_instance_id = "prov_1";
    request.space_id = "space_x";
  });
  recorder_->wait_for("chat_stream_done");
  ASSERT_TRUE(seen->has_value()) << "the probe never ran";
  const auto& context = **seen;
  EXPECT_EQ(context.session_id, session_id_);
  EXPECT_EQ(context.turn_id, turn_id);
  EXPECT_EQ(context.call_id, "c1");
  EXPECT_EQ(context.space_id, "space_x");
  EXPECT_EQ(context.text_provider, "prov_1");
  EXPECT_EQ(context.text_model, "m-1");
}

TEST(ShapeToolMessage, ShapesResultsForTheModel) {
  ToolLimits limits;
  limits.result_preview_lines = 3;
  limits.result_inline_max_bytes = 1000;
  const ToolOutput ok{std::nullopt, json::object(), true};
  const json five = {{"stdout", "1\n2\n3\n4\n5\n"}};
  EXPECT_EQ(json::parse(shape_tool_message(ok, five, "x", limits)),
            (json{{"status", "success"}, {"preview", "3\n4\n5"}, {"truncated", true}, {"lineCount", 5}, {"byteCount", 10}}));

  const ToolOutput failed{"M", json::object(), false};
  EXPECT_EQ(shape_tool_message(failed, json{{"code", 3}}, "x", limits), R"({"code":3,"error":"M"})");
  EXPECT_EQ(shape_tool_message(failed, json("text"), "x", limits), "M");
  EXPECT_EQ(shape_tool_message(ToolOutput{std::nullopt, json::object(), false}, json(nullptr), "x", limits),
            "tool execution failed");

  // A task result passes whole even over the limits.
  const json task = {{"taskId", "t1"}, {"mode", "async"}, {"status", "running"}, {"log", std::string(2000, 'x')}};
  EXPECT_EQ(shape_tool_message(ok, task, "x", limits), task.dump());

  // The byte cut moves past a split character: 3 bytes too many land inside the 3-byte "…".
  limits.result_preview_lines = 10;
  limits.result_inline_max_bytes = 4;
  const json wide = "ab\xe2\x80\xa6" "cd";  // 7 bytes, one line
  const json envelope = json::parse(shape_tool_message(ok, wide, "x", limits));
  EXPECT_EQ(envelope["preview"], "… 前面还有 1 行 / 5 字节\ncd");
  EXPECT_EQ(envelope["byteCount"], 7);
}

}  // namespace
}  // namespace vq::chat
