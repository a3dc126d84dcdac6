// The approval gate inside a turn: a guarded tool asks for consent while it executes, the turn
// waits, the decision resumes or refuses the call, a stop withdraws the waiting approval; the
// user's disabled tools are neither offered nor run.
#include <gtest/gtest.h>

#include <atomic>

#include "domain/tool/approval_gate.hpp"
#include "support/chat_turn_fixture.hpp"
#include "support/error_of.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::event_payloads;
using test::model_text;
using test::model_tool_call;

constexpr const char* kGuarded = "@velquine.core:shell.exec";

class CountingTool final : public BuiltinTool {
 public:
  std::string_view name() const override { return kGuarded; }
  ToolDefinition definition() const override { return ToolDefinition{kGuarded, "runs a command", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override {
    ++runs;
    co_return ToolOutput{std::nullopt, json{{"ran", true}}, true};
  }
  mutable std::atomic<int> runs{0};
};

class FixedSettings final : public SettingsSource {
 public:
  explicit FixedSettings(const json* doc) : doc_(doc) {}
  std::optional<json> current_settings() override { return *doc_; }

 private:
  const json* doc_;
};

class TurnApprovalTest : public test::ChatTurnFixture {
 protected:
  std::shared_ptr<TurnRuntime> runtime_with_policy() {
    approvals_->set_event_publisher(recorder_);
    approvals_->set_settings_source(std::make_shared<FixedSettings>(&settings_));
    auto policy = std::make_shared<tool::ToolCallPolicy>();
    policy->settings = [this] { return std::make_shared<const json>(settings_); };
    policy->approvals = std::make_shared<ToolApprovalGate>(approvals_);
    TurnRuntimeOptions options;
    options.tool_policy = policy;
    options.tool_provider_factory = [tool = tool_](const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::optional<std::string>&, const std::optional<std::string>&) {
      return std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{tool}, nullptr,
                                                      tool::ProviderToolHandles{}, nullptr);
    };
    return runtime(options);
  }
  // Runs a turn whose model calls the guarded tool once and then answers; the approval waits.
  std::string start_guarded_call(const std::shared_ptr<TurnRuntime>& chat) {
    factory_->model->add({model_tool_call("c1", kGuarded, "{\"cmd\":\"ls\"}")});
    factory_->model->add({model_text("done")});
    return start(chat);
  }
  // What the model was told about the call.
  std::string tool_message() {
    const auto requests = factory_->model->requests();
    if (requests.size() < 2) return "<no second call>";
    return requests[1].messages.back().content;
  }

  json settings_ = json::object();
  std::shared_ptr<ApprovalRegistry> approvals_ = std::make_shared<ApprovalRegistry>();
  std::shared_ptr<CountingTool> tool_ = std::make_shared<CountingTool>();
};

TEST_F(TurnApprovalTest, ApprovedCallRunsAndASecondAnswerIsRefused) {
  auto chat = runtime_with_policy();
  const std::string turn_id = start_guarded_call(chat);
  auto events = recorder_->wait_for("turn_suspended_for_approval");
  const json suspended = event_payloads(events, "turn_suspended_for_approval").at(0);
  const std::string approval_id = suspended["approvalId"];
  EXPECT_EQ(approval_id.rfind("appr_", 0), 0u);
  EXPECT_EQ(approval_id.size(), 37u);
  EXPECT_EQ(suspended["turnId"], turn_id);
  EXPECT_EQ(suspended["callId"], "c1");
  EXPECT_EQ(suspended["toolCallId"], "c1");
  EXPECT_EQ(suspended["toolName"], kGuarded);
  EXPECT_EQ(suspended["argumentsJson"], "{\"cmd\":\"ls\"}");
  EXPECT_EQ(suspended["toolResult"].get<std::string>().size(), 64u);
  EXPECT_EQ(suspended["reason"], nullptr);
  EXPECT_EQ(tool_->runs.load(), 0);  // waiting
  EXPECT_EQ(approvals_->list_pending_approvals(session_id_).size(), 1u);

  const auto first = approvals_->resolve_pending_approval(approval_id, false, std::nullopt);
  EXPECT_TRUE(first.found);
  recorder_->wait_for("chat_stream_done");
  EXPECT_EQ(tool_->runs.load(), 1);
  EXPECT_NE(tool_message().find("ran"), std::string::npos) << tool_message();
  EXPECT_EQ(recorder_->count("tool_executing"), 1u);
  // The approval was answered: answering it again finds nothing.
  EXPECT_FALSE(approvals_->resolve_pending_approval(approval_id, false, std::nullopt).found);
  EXPECT_EQ(status_of(turn_id), "completed");
}

TEST_F(TurnApprovalTest, RejectedCallGivesTheModelTheRefusal) {
  auto chat = runtime_with_policy();
  start_guarded_call(chat);
  auto events = recorder_->wait_for("turn_suspended_for_approval");
  const std::string approval_id = event_payloads(events, "turn_suspended_for_approval").at(0)["approvalId"];
  approvals_->resolve_pending_approval(approval_id, true, std::string("no"));
  recorder_->wait_for("chat_stream_done");
  EXPECT_EQ(tool_->runs.load(), 0);
  EXPECT_NE(tool_message().find(std::string("[APPROVAL_DENIED] user denied the tool call '") + kGuarded + "'"),
            std::string::npos)
      << tool_message();
}

TEST_F(TurnApprovalTest, StopWhileWaitingEndsTheTurnAndWithdrawsTheApproval) {
  auto chat = runtime_with_policy();
  const std::string turn_id = start_guarded_call(chat);
  recorder_->wait_for("turn_suspended_for_approval");
  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  recorder_->wait_for("chat_stream_stopped");
  EXPECT_TRUE(eventually([&] { return approvals_->list_pending_approvals().empty(); }));
  EXPECT_EQ(tool_->runs.load(), 0);
  EXPECT_EQ(status_of(turn_id), "stopped");
}

TEST_F(TurnApprovalTest, YoloSwitchApprovesGuardedToolsAtOnce) {
  settings_ = json{{"toolPolicy", {{"yoloModeEnabled", true}}}};
  auto chat = runtime_with_policy();
  start_guarded_call(chat);
  recorder_->wait_for("chat_stream_done");
  EXPECT_EQ(recorder_->count("turn_suspended_for_approval"), 0u);
  EXPECT_EQ(tool_->runs.load(), 1);
}

TEST_F(TurnApprovalTest, DisabledToolIsNeitherOfferedNorRun) {
  settings_ = json{{"toolPolicy", {{"disabledTools", {" shell.exec ", 7}}}}};
  auto chat = runtime_with_policy();
  start_guarded_call(chat);
  recorder_->wait_for("chat_stream_done");
  // Only the two meta tools, which every turn is offered, remain.
  const auto requests = factory_->model->requests();
  std::vector<std::string> offered;
  for (const auto& t : requests.at(0).tools) offered.push_back(t.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"@velquine.core:tool.invoke", "@velquine.core:tool.search"}));
  EXPECT_EQ(tool_->runs.load(), 0);
  EXPECT_EQ(recorder_->count("turn_suspended_for_approval"), 0u);
  EXPECT_NE(tool_message().find(std::string("[INVALID_CONFIG] tool '") + kGuarded +
                                "' is unavailable in this space (disabled or no configured provider)"),
            std::string::npos)
      << tool_message();
}

// The switch holds for a direct call of the tool as well, not only for the turn's execution.
TEST_F(TurnApprovalTest, DisabledToolIsRefusedThroughCallToo) {
  settings_ = json{{"toolPolicy", {{"disabledTools", {kGuarded}}}}};
  auto policy = std::make_shared<tool::ToolCallPolicy>();
  policy->settings = [this] { return std::make_shared<const json>(settings_); };
  auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{tool_}, nullptr,
                                                           tool::ProviderToolHandles{}, nullptr);
  registry->attach_call_policy(policy);
  const std::string refusal = test::error_of([&] { rt_->block_on(registry->call(kGuarded, json::object())); });
  EXPECT_NE(refusal.find("[INVALID_CONFIG] tool '"), std::string::npos) << refusal;
  EXPECT_EQ(tool_->runs.load(), 0);
}

TEST(ToolPolicy, DisabledToolsAndGuardedTools) {
  const json settings = {{"toolPolicy", {{"disabledTools", {"@velquine/core/file.read", " shell.run ", 3}}}}};
  struct Case {
    const char* id;
    bool disabled;
    bool guarded;
  };
  for (const Case& c : {Case{"@velquine.core:file.read", true, false}, Case{"@velquine.core:shell.run", true, true},
                        Case{"@VELQUINE/CORE:Shell.Exec", false, true}, Case{"browser_click", false, true},
                        Case{"skill.delete", false, true}, Case{"@velquine.core:file.write", false, false},
                        // Browser tools only in the spellings of the browser alias rule.
                        Case{"@velquine/core:browser.text", false, true}, Case{"BROWSER_CLICK", false, false},
                        Case{"browser.open-tab", false, false}, Case{"browser.", false, false},
                        Case{"velquine.core:browser.click", false, false}}) {
    EXPECT_EQ(tool::is_tool_disabled_by_policy(settings, c.id), c.disabled) << c.id;
    EXPECT_EQ(is_guarded_tool(c.id), c.guarded) << c.id;
  }
  EXPECT_FALSE(tool::is_tool_disabled_by_policy(json{{"toolPolicy", {{"disabledTools", "file.read"}}}}, "file.read"));
}

}  // namespace
}  // namespace vq::chat
