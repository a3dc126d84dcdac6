// The team orchestrator hook of turns: every stored steer is mirrored once, a turn's report is
// handed over only for completed, paused and stopped turns whose prompt size is known, and a
// hook that fails changes nothing of the turn.
#include <gtest/gtest.h>

#include "biz/chat/team_orchestrator_hook.hpp"
#include "support/chat_turn_fixture.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::event_payloads;
using test::model_text;
using test::model_tool_call;

class RecordingHook final : public TeamOrchestratorHook {
 public:
  explicit RecordingHook(bool fail = false) : fail_(fail) {}
  rt::Task<void> mirror_steer(MirroredSteer steer) override {
    {
      std::lock_guard lock(mu_);
      steers_.push_back(std::move(steer));
    }
    if (fail_) throw Error("[UNAVAILABLE] orchestrator is gone");
    co_return;
  }
  rt::Task<void> take_team_report(TeamTurnReport report) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(std::move(report));
    }
    if (fail_) throw Error("[UNAVAILABLE] orchestrator is gone");
    co_return;
  }
  std::vector<MirroredSteer> steers() {
    std::lock_guard lock(mu_);
    return steers_;
  }
  std::vector<TeamTurnReport> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  bool fail_;
  std::mutex mu_;
  std::vector<MirroredSteer> steers_;
  std::vector<TeamTurnReport> reports_;
};

class AskTool final : public BuiltinTool {
 public:
  std::string_view name() const override { return "@velquine.core:ask"; }
  ToolDefinition definition() const override { return ToolDefinition{"@velquine.core:ask", "asks", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override {
    co_return ToolOutput{std::nullopt, json{{"status", "awaiting_user_choice"}}, true};
  }
};

ModelStreamItem model_usage(std::uint32_t prompt) { return ModelEvent{ModelUsage{prompt, 3, std::nullopt, std::nullopt}}; }

class TurnTeamHookTest : public test::ChatTurnFixture {
 protected:
  std::shared_ptr<TurnRuntime> hooked(const std::shared_ptr<TeamOrchestratorHook>& hook) {
    TurnRuntimeOptions options;
    options.tool_provider_factory = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                       const std::optional<std::string>&, const std::optional<std::string>&) {
      return std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{std::make_shared<AskTool>()},
                                                      nullptr, tool::ProviderToolHandles{}, nullptr);
    };
    auto chat = runtime(options);
    chat->set_team_orchestrator_hook(hook);
    return chat;
  }
  SteerOutcome steer(const std::shared_ptr<TurnRuntime>& chat, std::string text) {
    SteerRequest request;
    request.session_id = session_id_;
    request.text = std::move(text);
    request.source = " team ";
    return run(chat->steer_active_turn(std::move(request)));
  }
};

TEST_F(TurnTeamHookTest, EachStoredSteerIsMirroredOnceWithItsStoredMessage) {
  auto hook = std::make_shared<RecordingHook>();
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("part")}, false, release, {model_usage(40)}});
  factory_->model->add({model_text("final"), model_usage(55)});
  auto chat = hooked(hook);
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  const SteerOutcome one = steer(chat, "steer one");
  const SteerOutcome two = steer(chat, "steer two");
  release->release();
  wait_idle(chat, 1);

  const auto steers = hook->steers();
  ASSERT_EQ(steers.size(), 2u);
  const auto stored = messages();
  for (std::size_t i = 0; i < 2; ++i) {
    const MirroredSteer& m = steers[i];
    EXPECT_EQ(m.steer_id, i == 0 ? one.steer_id : two.steer_id);
    EXPECT_EQ(m.content, i == 0 ? "steer one" : "steer two");
    EXPECT_EQ(m.turn_id, turn_id);
    EXPECT_EQ(m.session_id, session_id_);
    EXPECT_EQ(m.source, "team");
    const bool found = std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
      return s.id == m.message_id && s.content == m.content && s.role == "user";
    });
    EXPECT_TRUE(found) << m.message_id;
  }
  ASSERT_TRUE(eventually([&] { return hook->reports().size() == 1; }));
  const TeamTurnReport report = hook->reports()[0];
  EXPECT_EQ(report.status, "completed");
  EXPECT_EQ(report.turn_id, turn_id);
  EXPECT_EQ(report.last_prompt_tokens, 55u);  // the last call's count, not a sum
  // The definitions the model was offered: the turn's tool and the catalogue's two.
  std::vector<std::string> offered;
  ASSERT_TRUE(report.tool_definitions);
  for (const auto& d : *report.tool_definitions) offered.push_back(d.name);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "@velquine.core:ask"), offered.end());
  EXPECT_EQ(offered.size(), factory_->model->requests().back().tools.size());
}

TEST_F(TurnTeamHookTest, AFailingHookLeavesTheTurnAsItWas) {
  auto hook = std::make_shared<RecordingHook>(true);
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("part")}, false, release, {model_usage(40)}});
  factory_->model->add({model_text("final"), model_usage(50)});
  factory_->model->add({model_text("next turn")});
  auto chat = hooked(hook);
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  steer(chat, "steer one");
  release->release();
  wait_idle(chat, 1);
  EXPECT_EQ(status_of(turn_id), "completed");
  EXPECT_EQ(hook->steers().size(), 1u);
  ASSERT_TRUE(eventually([&] { return hook->reports().size() == 1; }));
  EXPECT_EQ(event_payloads(recorder_->events(), "turn_steered").size(), 1u);
  // The session takes its next turn as usual.
  const std::string next = start(chat, "again");
  wait_idle(chat, 2);
  EXPECT_EQ(status_of(next), "completed");
}

struct ReportCase {
  const char* name;
  std::vector<ModelStreamItem> items;
  bool stop_after_usage;
  bool fails;
  std::optional<std::string> reported;  // the report's status; none: no report
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class TurnTeamReportTest : public TurnTeamHookTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(TurnTeamReportTest, ReportsOnlyEndsWithAKnownPromptSize) {
  const ReportCase& c = GetParam();
  auto hook = std::make_shared<RecordingHook>();
  factory_->model->add(test::Script{std::nullopt, c.items, c.stop_after_usage});
  auto chat = hooked(hook);
  const std::string turn_id = start(chat);
  if (c.stop_after_usage) {
    recorder_->wait_for("usage");
    chat->request_chat_stop(session_id_);
  }
  recorder_->wait_for(c.fails ? "turn_failed" : "turn_completed");
  EXPECT_TRUE(eventually([&] { return !chat->session_has_active_turn(session_id_); }));
  if (!c.reported) {
    // A report would be handed right after the end: a later turn's report comes after it.
    factory_->model->add({model_text("later"), model_usage(9)});
    start(chat, "later");
    ASSERT_TRUE(eventually([&] { return !hook->reports().empty(); }));
    const auto reports = hook->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].last_prompt_tokens, 9u);
    return;
  }
  ASSERT_TRUE(eventually([&] { return !hook->reports().empty(); }));
  const auto reports = hook->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, *c.reported);
  EXPECT_EQ(reports[0].turn_id, turn_id);
  EXPECT_EQ(reports[0].last_prompt_tokens, 70u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TurnTeamReportTest,
    ::testing::Values(
        ReportCase{"completed", {model_text("done"), model_usage(70)}, false, false, "completed"},
        ReportCase{"paused", {model_usage(70), model_tool_call("c1", "@velquine.core:ask", R"({"question":"q"})")},
                   false, false, "paused_for_user_ask"},
        ReportCase{"stopped", {model_text("half"), model_usage(70)}, true, false, "stopped"},
        ReportCase{"no_usage", {model_text("done")}, false, false, std::nullopt},
        ReportCase{"failed", {model_usage(70), ModelError{"bad request", "INVALID_ARGUMENT"}}, false, true,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq::chat
