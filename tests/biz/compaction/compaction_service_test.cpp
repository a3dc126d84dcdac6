// Compaction of stored sessions: the overflow pipeline, handoff with a model summary and its
// snap fallback, the commit's conflict and cancellation guards, a turn's recovery from a
// context overflow, and the idle job's choice of sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "biz/chat/turn_context.hpp"
#include "biz/compaction/compaction_service.hpp"
#include "biz/compaction/handoff.hpp"
#include "biz/compaction_idle/idle_compaction.hpp"
#include "common/log/capture.hpp"
#include "common/util/time.hpp"
#include "support/chat_turn_fixture.hpp"
#include "support/compaction_history.hpp"
#include "support/text_files.hpp"

namespace vq::compaction {
namespace {

using test::model_text;
using test::Script;

// A budget of 20000 tokens: hard 17000, target 6000, skip-handoff 10000, pipeline threshold 5000.
ContextStrategy small_strategy() {
  ContextStrategy s;
  s.default_context_window_tokens = 20000;
  s.reserve_output_tokens = 0;
  s.safety_buffer_tokens = 0;
  s.protected_tail_tokens = 2000;
  s.idle_compact.warm_allow_llm_handoff = false;
  return s;
}

class CompactionServiceTest : public test::ChatTurnFixture {
 protected:
  std::shared_ptr<CompactionService> service(std::function<bool(const std::string&)> turn_running = {}) {
    CompactionDeps deps;
    deps.sessions = sessions_;
    deps.load_strategy = [this] { return strategy_; };
    deps.models = factory_;
    deps.events = recorder_;
    deps.turn_running = std::move(turn_running);
    return std::make_shared<CompactionService>(std::move(deps));
  }
  // `turns` turns of a coding session, each with a tool output of about 4600 tokens.
  std::string fill(std::size_t turns) {
    std::string turn_id;
    for (std::size_t i = 0; i < turns; ++i) {
      turn_id = "turn-" + std::to_string(next_turn_);
      run(sessions_->create_turn(session::TurnRecord{turn_id, session_id_, "completed", ++clock_, clock_, std::nullopt}));
      for (const auto& group : test::coding_turn(next_turn_++))
        run(sessions_->append_message(test::stored_row(session_id_, turn_id, group, ++clock_)));
    }
    return turn_id;
  }
  // Three turns that read files, then three that patch them: soft compaction adds notes to the
  // reads and the context grows.
  void add_reads_that_later_patches_touch() {
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string turn_id = "turn-" + std::to_string(i);
      const std::string path = "src/file_" + std::to_string(i % 3) + ".txt";
      const std::string id = "call_" + std::to_string(i);
      run(sessions_->create_turn(session::TurnRecord{turn_id, session_id_, "completed", ++clock_, clock_, std::nullopt}));
      const bool read = i < 3;
      const std::vector<std::vector<ModelMessage>> groups = {
          {test::user_msg("work on " + path)},
          {test::assistant_msg("", {test::call(id, read ? "@velquine.core:file.read" : "@velquine.core:file.patch",
                                               {{"path", path}})}),
           test::tool_msg(id, read ? test::lines_of(200) : std::string("patched"))}};
      for (const auto& group : groups)
        run(sessions_->append_message(test::stored_row(session_id_, turn_id, group, ++clock_)));
    }
  }
  std::vector<ModelMessage> active_context() {
    return chat::convert_stored_history(run(sessions_->list_active_messages(session_id_)), nullptr).messages;
  }
  CompactionRequest request(TriggerKind kind) {
    CompactionRequest r;
    r.session_id = session_id_;
    r.trigger.kind = kind;
    return r;
  }
  std::size_t active_count() { return run(sessions_->count_message_states(session_id_)).first; }

  ContextStrategy strategy_ = small_strategy();
  std::size_t next_turn_ = 0;
  std::int64_t clock_ = 1000;
};

TEST_F(CompactionServiceTest, OverflowPipelineCommitsShakeAndACheckpointThatTheStoredHistoryReplays) {
  fill(10);
  const std::size_t before_rows = active_count();
  const auto out = run(service()->compact(request(TriggerKind::overflow), std::nullopt));
  ASSERT_TRUE(out.compacted);
  EXPECT_EQ(out.strategy_used, "shake+snap-compact");
  EXPECT_LT(out.after_tokens, out.before_tokens);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->id.size(), 36u);  // "cmp_" and 32 hex digits
  EXPECT_EQ(out.record->trigger_kind, "overflow");
  EXPECT_GT(out.record->evicted_count, 0u);
  EXPECT_GT(out.record->shaken_count, 0u);
  EXPECT_EQ(active_count(), before_rows - out.record->evicted_count + 1);
  ASSERT_GE(out.context.size(), 2u);
  EXPECT_EQ(out.context[0].content.rfind("<context_snapshot>\n", 0), 0u);
  EXPECT_EQ(out.context[1].content, "Understood. Continuing from checkpoint.");
  // What the next turn reads back is exactly the context the compaction returned.
  EXPECT_EQ(active_context(), out.context);
  const auto records = run(sessions_->list_compactions(session_id_));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], *out.record);
  EXPECT_LE(out.record->summary_preview.size(), 205u);
}

// The strategy's switch stops the daemon's own runs before they reach the service; a compaction
// someone asks for runs with it off.
TEST_F(CompactionServiceTest, SmallSessionsAreLeftAloneAndARequestRunsWithTheStrategySwitchedOff) {
  fill(1);
  auto out = run(service()->compact(request(TriggerKind::overflow), std::nullopt));
  EXPECT_FALSE(out.compacted);
  EXPECT_EQ(out.before_tokens, out.after_tokens);
  EXPECT_TRUE(run(sessions_->list_compactions(session_id_)).empty());
  fill(10);
  strategy_.enabled = false;
  auto req = request(TriggerKind::manual);
  req.trigger.scheme = "snap-compact";
  out = run(service()->compact(req, std::nullopt));
  EXPECT_TRUE(out.compacted);
  EXPECT_EQ(out.strategy_used, "snap-compact");
  EXPECT_EQ(run(sessions_->list_compactions(session_id_)).size(), 1u);
}

TEST_F(CompactionServiceTest, ManualHandoffAsksTheModelAndStoresItsSummary) {
  fill(10);
  factory_->model->add({model_text("1. Goal & Scope: fix bugs\n"), model_text("8. Next Concrete Action: test\n")});
  auto req = request(TriggerKind::manual);
  req.trigger.focus = "the parser";
  req.trigger.scheme = "HANDOFF";
  const auto out = run(service()->compact(req, std::nullopt));
  ASSERT_TRUE(out.compacted);
  EXPECT_EQ(out.strategy_used, "handoff");
  EXPECT_EQ(out.context[0].content.rfind("<context_checkpoint>\n1. Goal & Scope: fix bugs\n8. Next Concrete Action: test", 0), 0u);
  // The summary goes in as the model wrote it, its closing line feed included.
  EXPECT_NE(out.context[0].content.find("test\n\n\nWorking set to keep active:\n- Recent files: src/module_"),
            std::string::npos);
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& instruction = requests[0].messages.back().content;
  EXPECT_NE(instruction.find("1. Goal & Scope\n2. Confirmed Constraints & User Decisions"), std::string::npos);
  EXPECT_NE(instruction.find("\nFocus: the parser"), std::string::npos);
  EXPECT_EQ(requests[0].max_tokens, 4096u);
  EXPECT_EQ(requests[0].request_context->purpose, "compaction");
  EXPECT_EQ(active_context(), out.context);
}

// A semantic selection that pins every episode evicts nothing: its pinned count is not the run's,
// and the snap checkpoint after it records none.
TEST_F(CompactionServiceTest, ASemanticPlanThatEvictsNothingRecordsNoPinnedEpisodes) {
  fill(10);
  for (auto& e : strategy_.pipeline) {
    e.enabled = e.scheme_id == "semantic-compact" || e.scheme_id == "snap-compact";
    if (e.scheme_id != "semantic-compact") continue;
    SemanticCompactParams pin_all;
    pin_all.pin_threshold = 0;
    pin_all.pin_budget_ratio = 100;
    pin_all.max_pinned_tokens = UINT32_MAX;
    pin_all.headroom_backfill_enabled = false;
    e.params = pin_all;
  }
  const auto out = run(service()->compact(request(TriggerKind::manual), std::nullopt));
  ASSERT_TRUE(out.compacted);
  EXPECT_EQ(out.strategy_used, "snap-compact");
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->pinned_count, 0u);
  EXPECT_EQ(run(sessions_->list_compactions(session_id_)).at(0).pinned_count, 0u);
}

// Soft compaction only adds notes to reads that later patches touched: the context grows. A run
// of the turn worker or the idle job commits no such result; one asked for commits it.
TEST_F(CompactionServiceTest, BackgroundRunsThatGrowTheContextCommitNothing) {
  add_reads_that_later_patches_touch();
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id == "soft-compact";
  const auto stored = active_context();
  for (const auto kind : {TriggerKind::automatic, TriggerKind::idle_warm, TriggerKind::idle_cold}) {
    const auto out = run(service()->compact(request(kind), std::nullopt));
    EXPECT_FALSE(out.compacted);
    EXPECT_EQ(out.before_tokens, out.after_tokens);
    EXPECT_EQ(active_context(), stored);
    EXPECT_TRUE(run(sessions_->list_compactions(session_id_)).empty());
  }
  const auto manual = run(service()->compact(request(TriggerKind::manual), std::nullopt));
  ASSERT_TRUE(manual.compacted);
  EXPECT_EQ(manual.strategy_used, "soft-compact");
  EXPECT_GT(manual.after_tokens, manual.before_tokens);
  EXPECT_EQ(run(sessions_->list_compactions(session_id_)).size(), 1u);
}

// An automatic run that ends with nothing applied, or with a result no smaller than what it
// started from, gives back the history exactly as it was loaded and stores nothing: a shake
// rejected for too small a gain is never written back, and messages a scheme rewrote are put
// back.
TEST_F(CompactionServiceTest, AnAutomaticRunThatGainsNothingGivesBackTheHistoryAsLoaded) {
  add_reads_that_later_patches_touch();
  ShakeParams never_enough;
  never_enough.min_shake_net_gain_tokens = UINT32_MAX;
  never_enough.protected_tool_output_tokens = 0;  // the reads are shaken
  struct Case {
    const char* name;
    std::vector<std::string> schemes;
  } cases[] = {{"soft compaction grows the context", {"soft-compact"}},
               {"a shake that gains too little, then nothing", {"shake", "semantic-compact"}}};
  for (const auto& c : cases) {
    for (auto& e : strategy_.pipeline) {
      e.enabled = std::find(c.schemes.begin(), c.schemes.end(), e.scheme_id) != c.schemes.end();
      if (e.scheme_id == "shake") e.params = never_enough;
      if (e.scheme_id == "semantic-compact") {
        SemanticCompactParams pin_all;
        pin_all.pin_threshold = 0;
        pin_all.pin_budget_ratio = 100;
        pin_all.max_pinned_tokens = UINT32_MAX;
        e.params = pin_all;
      }
    }
    const auto loaded =
        unflatten_turn_messages(session_messages_to_model_turns(run(sessions_->list_active_messages(session_id_))));
    const auto stored = active_context();
    const auto out = run(service()->compact(request(TriggerKind::automatic), std::nullopt));
    EXPECT_FALSE(out.compacted) << c.name;
    EXPECT_EQ(out.before_tokens, out.after_tokens) << c.name;
    ASSERT_EQ(out.context.size(), loaded.size()) << c.name;
    for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(out.context[i], loaded[i]) << c.name << " " << i;
    EXPECT_EQ(active_context(), stored) << c.name;
    EXPECT_TRUE(run(sessions_->list_compactions(session_id_)).empty()) << c.name;
  }
}

TEST_F(CompactionServiceTest, AFailingOrEmptySummaryFallsBackToASnapCheckpoint) {
  fill(10);
  factory_->model->add(Script(ModelError{"upstream down", "UNAVAILABLE"}));
  auto req = request(TriggerKind::manual);
  req.trigger.scheme = "handoff";
  auto out = run(service()->compact(req, std::nullopt));
  ASSERT_TRUE(out.compacted);
  EXPECT_EQ(out.strategy_used, "snap-compact");
  EXPECT_EQ(out.context[0].content.rfind("<context_snapshot>", 0), 0u);
  EXPECT_EQ(active_context(), out.context);
}

TEST_F(CompactionServiceTest, TheDefaultPipelineRunsUntilTheTarget) {
  fill(10);
  factory_->model->add({model_text("summary of the work")});
  const auto out = run(service()->compact(request(TriggerKind::manual), std::nullopt));
  ASSERT_TRUE(out.compacted);
  EXPECT_NE(out.strategy_used->find("shake"), std::string::npos);
  EXPECT_LE(out.after_tokens, out.before_tokens);
  EXPECT_EQ(active_context(), out.context);
  // An idle-cold run never calls a model, whatever the pipeline says.
  fill(10);
  const auto requests = factory_->model->requests().size();
  const auto cold = run(service()->compact(request(TriggerKind::idle_cold), std::nullopt));
  EXPECT_TRUE(cold.compacted);
  EXPECT_EQ(factory_->model->requests().size(), requests);
}

// An idle-warm run never asks a model for a summary while `warmAllowLlmHandoff` is off, even
// when the handoff is all the pipeline has, and leaves the history as it was; switched on, the
// same run does ask.
TEST_F(CompactionServiceTest, IdleWarmRunsAskTheModelOnlyWhenTheHandoffIsAllowed) {
  fill(10);
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id == "handoff";
  factory_->model->add({model_text("1. Goal & Scope: the idle session\n")});
  ASSERT_FALSE(strategy_.idle_compact.warm_allow_llm_handoff);
  const auto before = active_context();
  const auto off = run(service()->compact(request(TriggerKind::idle_warm), std::nullopt));
  EXPECT_FALSE(off.compacted);
  EXPECT_TRUE(factory_->model->requests().empty());
  EXPECT_EQ(active_context(), before);

  strategy_.idle_compact.warm_allow_llm_handoff = true;
  const auto on = run(service()->compact(request(TriggerKind::idle_warm), std::nullopt));
  EXPECT_TRUE(on.compacted);
  EXPECT_EQ(factory_->model->requests().size(), 1u);
}

TEST_F(CompactionServiceTest, ANewerTurnOrACancellationLeavesTheHistoryUntouched) {
  const std::string last = fill(10);
  const auto before = active_context();
  auto stale = request(TriggerKind::overflow);
  stale.expected_turn_id = "turn-older";
  EXPECT_NE(error_of(service()->compact(stale, std::nullopt)).find("[CONFLICT] session advanced past expected turn"),
            std::string::npos);
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_NE(error_of(service()->compact(request(TriggerKind::manual), cancelled)).find("[CANCELLED]"),
            std::string::npos);
  EXPECT_EQ(active_context(), before);
  EXPECT_TRUE(run(sessions_->list_compactions(session_id_)).empty());
  auto current = request(TriggerKind::overflow);
  current.expected_turn_id = last;
  EXPECT_TRUE(run(service()->compact(current, std::nullopt)).compacted);

  auto busy = service([](const std::string&) { return true; });
  try {
    busy->refuse_while_turn_runs(session_id_);
    ADD_FAILURE() << "a running turn must refuse compaction";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.code()), "CONFLICT");
  }
}

// The rule before a model call: at the hard watermark every trigger compacts; below it an
// automatic check never does, and the other triggers do for old tool output past 32000 tokens
// or when forced.
TEST(CompactionTriggerRule, TheHardWatermarkForEveryTriggerOldToolOutputOrForceForTheOthers) {
  WatermarkBudget budget;
  budget.hard_tokens = 17000;
  const struct {
    const char* what;
    std::uint64_t effective;
    TriggerKind trigger;
    std::uint64_t old_tool_tokens;
    bool force;
    bool compacts;
  } rows[] = {
      {"automatic at the hard watermark", 17000, TriggerKind::automatic, 0, false, true},
      {"automatic just below it, whatever else", 16999, TriggerKind::automatic, 40000, true, false},
      {"overflow at the hard watermark", 17000, TriggerKind::overflow, 0, false, true},
      {"manual, old tool output past the limit", 10, TriggerKind::manual, 32001, false, true},
      {"manual, old tool output at the limit", 10, TriggerKind::manual, 32000, false, false},
      {"idle warm, forced", 10, TriggerKind::idle_warm, 0, true, true},
      {"idle cold, neither", 16999, TriggerKind::idle_cold, 32000, false, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(needs_compaction(row.effective, budget, row.trigger, row.old_tool_tokens, row.force), row.compacts)
        << row.what;
}

TEST(CompactionOverflow, RecognisesOverflowTextsAndRebuildsTheWorkingList) {
  struct Case {
    std::string text;
    bool overflow;
  } cases[] = {{"HTTP 413: payload too large", true},   {"status 4130 payload", false},
               {"error 413 from upstream", false},      {"This model's Maximum Context Length is 8192", true},
               {"rate limit exceeded, retry later", false}, {"context_length_exceeded", true}};
  for (const auto& c : cases) EXPECT_EQ(is_context_overflow_error(c.text), c.overflow) << c.text;

  using test::assistant_msg;
  using test::user_msg;
  std::vector<ModelMessage> working = {user_msg("old 1"), user_msg("old 2"), user_msg("now"), assistant_msg("a"),
                                       assistant_msg("b")};
  const std::vector<ModelMessage> compacted = {user_msg("<context_snapshot>x</context_snapshot>"), assistant_msg("ok"),
                                               user_msg("now"), assistant_msg("a")};
  const auto stored = rebuild_turn_messages(working, compacted, 3, 3);
  EXPECT_EQ(stored, 4u);
  EXPECT_EQ(working, (std::vector<ModelMessage>{compacted[0], compacted[1], user_msg("now"), assistant_msg("a"),
                                                assistant_msg("b")}));
}

TEST_F(CompactionServiceTest, AnOverflowInsideATurnCompactsOnceAndTheTurnGoesOn) {
  // Above the pipeline's threshold (20000) with the turn's prompt and tools, below the hard
  // watermark (68000).
  strategy_.default_context_window_tokens = 80000;
  fill(6);
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  factory_->model->add(Script(ModelError{"prompt is too long: 250000 tokens", "UPSTREAM"}));
  factory_->model->add({model_text("answer after compaction")});
  const std::string turn = start(chat, "continue please");
  wait_idle(chat, 1);
  EXPECT_EQ(status_of(turn), "completed");
  EXPECT_EQ(recorder_->count("session.compaction.started"), 1u);
  EXPECT_EQ(recorder_->count("session.compaction.completed"), 1u);
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(estimate_flat_context_tokens(requests[1].messages, "", {}),
            estimate_flat_context_tokens(requests[0].messages, "", {}) / 2);
  EXPECT_EQ(requests[1].messages.back().content, "continue please");
  const auto payload = test::event_payloads(recorder_->events(), "session.compaction.completed")[0];
  EXPECT_EQ(payload["trigger"], "overflow");
  EXPECT_EQ(payload["turnId"], turn);
  EXPECT_EQ(payload["compacted"], true);
  EXPECT_EQ(active_context().size(), requests[1].messages.size() + 1);  // and the stored answer
}

// An overflow is compacted before the transient rule is asked, and logged as such: a failed start
// is called again at once, a failure inside the stream after the retry wait. Thought streamed
// before the failure is output: that failure is left to the transient rule.
TEST_F(CompactionServiceTest, AnOverflowIsCompactedBeforeItIsRetried) {
  strategy_.default_context_window_tokens = 80000;
  const std::string overflow = "prompt is too long: 250000 tokens (server_error)";  // transient-looking too
  const std::vector<std::string> call_logs = {
      "context overflow, emergency compacting",        "generate_stream transient error, retrying",
      "generate_stream failed",                        "stream context overflow, emergency compacting",
      "stream transient error, retrying",              "stream event error"};
  const struct {
    const char* name;
    Script failing;
    const char* logged;
    std::size_t compactions;
  } rows[] = {
      {"start", Script(ModelError{overflow, ""}), "context overflow, emergency compacting", 1},
      {"stream", Script(std::nullopt, {ModelError{overflow, ""}}), "stream context overflow, emergency compacting", 1},
      {"stream after thought", Script(std::nullopt, {ModelEvent::thought("hm"), ModelError{overflow, ""}}),
       "stream transient error, retrying", 0},
  };
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  std::size_t ends = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session_id_ = run(sessions_->create_session("t", std::nullopt)).id;
    fill(6);
    const std::size_t compactions_before = recorder_->count("session.compaction.completed");
    const std::size_t requests_before = factory_->model->requests().size();
    factory_->model->add(row.failing);
    factory_->model->add({model_text("answer")});
    std::vector<std::string> logged;
    {
      log::ScopedCapture capture("warn");
      const std::string turn = start(chat, "continue please");
      wait_idle(chat, ++ends);
      EXPECT_EQ(status_of(turn), "completed");
      for (const auto& e : capture.events()) {
        if (std::find(call_logs.begin(), call_logs.end(), e.message) == call_logs.end()) continue;
        logged.push_back(e.message);
        EXPECT_EQ(e.fields.size(), 2u) << e.message;
        EXPECT_EQ(e.field("retry"), "1") << e.message;
        EXPECT_EQ(e.field("error"), overflow) << e.message;
      }
    }
    EXPECT_EQ(logged, std::vector<std::string>{row.logged});
    EXPECT_EQ(recorder_->count("session.compaction.completed") - compactions_before, row.compactions);
    EXPECT_EQ(factory_->model->requests().size() - requests_before, 2u);
    EXPECT_EQ(messages().back().content, "answer");
  }
}

TEST_F(CompactionServiceTest, ATurnAtTheHardWatermarkCompactsBeforeItsModelCall) {
  fill(10);
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id != "handoff";
  factory_->model->add({model_text("fine")});
  const std::string turn = start(chat, "next step");
  wait_idle(chat, 1);
  EXPECT_EQ(status_of(turn), "completed");
  const auto payload = test::event_payloads(recorder_->events(), "session.compaction.completed")[0];
  EXPECT_EQ(payload["trigger"], "auto");
  EXPECT_EQ(payload["compacted"], true);
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LE(estimate_flat_context_tokens(requests[0].messages, "", {}), 17000u);
  EXPECT_EQ(requests[0].messages.front().content.rfind("<context_snapshot>", 0), 0u);
  EXPECT_EQ(requests[0].messages.back().content, "next step");
}

// A history the compaction cannot bring below the hard watermark is shaken in memory before the
// call, once per turn: the request carries digests, the stored history stays as it was.
TEST_F(CompactionServiceTest, AHistoryStillAtTheHardWatermarkIsShakenInMemoryOncePerTurn) {
  fill(10);
  for (auto& e : strategy_.pipeline) e.enabled = false;  // the compaction finds nothing to do
  // Hard watermark 7650: the shaken history (about 9300 tokens) is still at it at the second
  // call's check.
  strategy_.default_context_window_tokens = 9000;
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  factory_->model->add({test::model_tool_call("c1", "no.such_tool", "{}")});
  factory_->model->add({model_text("done")});
  log::ScopedCapture capture("info");
  const std::string turn = start(chat, "next step");
  wait_idle(chat, 1);
  EXPECT_EQ(status_of(turn), "completed");
  EXPECT_EQ(recorder_->count("session.compaction.completed"), 2u);  // one check before each call
  const auto shaken = capture.find("turn history shaken in memory");
  ASSERT_EQ(shaken.size(), 1u);
  EXPECT_EQ(shaken[0].field("session_id"), session_id_);
  EXPECT_NE(shaken[0].field("shaken"), "0");

  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::size_t digests = 0;
  for (const auto& m : requests[0].messages) digests += m.content.find("[shaken ~") != std::string::npos;
  EXPECT_GT(digests, 0u);
  for (const auto& m : active_context()) EXPECT_EQ(m.content.find("[shaken ~"), std::string::npos);
}

// After the compaction before a call, the prompt size a provider reported for the old history no
// longer counts: a retry of the same step does not compact again.
TEST_F(CompactionServiceTest, ARetryAfterTheCompactionBeforeACallDoesNotCompactAgain) {
  const std::string last = fill(10);
  session::StoredSessionMessage answer;
  answer.id = "msg-reported";
  answer.session_id = session_id_;
  answer.turn_id = last;
  answer.role = "assistant";
  answer.content = "reported";
  answer.metadata_json = R"({"lastPromptTokens":19000})";  // above the hard watermark (17000)
  answer.created_at_unix_ms = ++clock_;
  run(sessions_->append_message(answer));
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id != "handoff";
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  factory_->model->add(Script(ModelError{"upstream: timeout", "UPSTREAM"}));
  factory_->model->add({model_text("fine")});
  const std::string turn = start(chat, "next step");
  wait_idle(chat, 1);
  EXPECT_EQ(status_of(turn), "completed");
  EXPECT_EQ(factory_->model->requests().size(), 2u);
  EXPECT_EQ(recorder_->count("session.compaction.started"), 1u);
  const auto completed = test::event_payloads(recorder_->events(), "session.compaction.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["compacted"], true);
}

// A compaction before a call that lost to a newer turn is no failure; one that could not read the
// session is. Either way the call goes on.
TEST_F(CompactionServiceTest, OnlyARealFailureOfTheCompactionBeforeACallIsTold) {
  fill(10);
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id != "handoff";
  // A turn row newer than any the running turn makes: the commit refuses with "[CONFLICT]".
  run(sessions_->create_turn(
      session::TurnRecord{"turn-newer", session_id_, "completed", unix_ms() + 3'600'000, std::nullopt, std::nullopt}));
  test::ScratchDir elsewhere;
  const auto not_a_folder = elsewhere.path() / "file";
  test::write_text(not_a_folder, "x");
  struct Case {
    const char* name;
    std::shared_ptr<session::SessionRepository> sessions;  // what the compaction reads
    bool told;
  } cases[] = {{"newer turn", sessions_, false},
               {"unreadable session", std::make_shared<session::SqliteSessionRepository>(
                                          session::SessionDbLocation{not_a_folder.string(), std::nullopt}),
                true}};
  std::size_t ends = 0;
  for (const auto& c : cases) {
    auto compaction = service();
    CompactionDeps deps = compaction->deps();
    deps.sessions = c.sessions;
    chat::TurnRuntimeOptions options;
    options.compaction = std::make_shared<CompactionService>(std::move(deps));
    auto chat = runtime(options);
    const std::size_t failed_before = recorder_->count("session.compaction.failed");
    factory_->model->add({model_text("answer")});
    const std::string turn = start(chat, c.name);
    wait_idle(chat, ++ends);
    EXPECT_EQ(status_of(turn), "completed") << c.name;
    EXPECT_EQ(recorder_->count("session.compaction.started"), ends) << c.name;
    const auto failed = test::event_payloads(recorder_->events(), "session.compaction.failed");
    EXPECT_EQ(failed.size() - failed_before, c.told ? 1u : 0u) << c.name;
    if (c.told && !failed.empty()) {
      EXPECT_EQ(failed.back()["turnId"], turn) << c.name;
    }
  }
}

// The settings of the check before a turn's first call are read for that turn: a strategy
// switched on between two turns applies to the second one.
TEST_F(CompactionServiceTest, AStrategySwitchedOnBetweenTurnsAppliesToTheNextTurn) {
  fill(10);
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  for (auto& e : strategy_.pipeline) e.enabled = e.scheme_id != "handoff";
  strategy_.enabled = false;
  factory_->model->add({model_text("first")});
  start(chat, "first step");
  wait_idle(chat, 1);
  EXPECT_TRUE(test::event_payloads(recorder_->events(), "session.compaction.completed").empty());
  const std::size_t active_before = active_count();

  strategy_.enabled = true;
  factory_->model->add({model_text("second")});
  start(chat, "second step");
  wait_idle(chat, 2);
  const auto completed = test::event_payloads(recorder_->events(), "session.compaction.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["compacted"], true);
  EXPECT_LT(active_count(), active_before);
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.front().content.rfind("<context_snapshot>", 0), 0u);
}

TEST_F(CompactionServiceTest, AnOverflowTheRetryBudgetDoesNotCoverFailsTheTurn) {
  strategy_.default_context_window_tokens = 80000;
  fill(6);
  strategy_.max_overflow_retries = 0;
  chat::TurnRuntimeOptions options;
  options.compaction = service();
  auto chat = runtime(options);
  factory_->model->add(Script(ModelError{"prompt is too long", "UPSTREAM"}));
  const std::string turn = start(chat);
  recorder_->wait_for("turn_failed");
  EXPECT_EQ(recorder_->count("session.compaction.started"), 0u);
  EXPECT_TRUE(eventually([&] { return status_of(turn) == "failed"; }));
}

TEST_F(CompactionServiceTest, TheIdleJobPicksIdleLargeSessionsAndAStartingTurnCancelsItsRun) {
  const std::string last = fill(10);
  auto tracker = std::make_shared<IdleTracker>();
  std::int64_t now = 10'000'000;
  IdleJobOptions options;
  options.now_ms = [&now] { return now; };
  auto job = std::make_shared<IdleCompactionJob>(service(), tracker, options);
  tracker->record(session_id_, last, 50000, std::nullopt, std::nullopt, "", now - 239'000);
  run(IdleCompactionJob::run_tick(job));
  EXPECT_EQ(recorder_->count("session.compaction.started"), 0u);

  now += 1000;  // idle for 240 s: warm
  run(IdleCompactionJob::run_tick(job));
  recorder_->wait_for("session.compaction.completed");
  EXPECT_TRUE(eventually([&] { return job->in_flight() == 0; }));
  const auto payload = test::event_payloads(recorder_->events(), "session.compaction.completed")[0];
  EXPECT_EQ(payload["trigger"], "idle-warm");
  EXPECT_EQ(payload["compacted"], true);
  EXPECT_EQ(tracker->get(session_id_)->handled_turn_id, last);

  // Not picked again until a new turn starts (and ends).
  now += 1'000'000;
  run(IdleCompactionJob::run_tick(job));
  EXPECT_EQ(recorder_->count("session.compaction.started"), 1u);
  const auto token = tracker->get(session_id_)->token;
  ASSERT_TRUE(token);
  tracker->turn_started(session_id_, "turn-next");
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_FALSE(tracker->get(session_id_)->token);
}

// The seed runs after readiness: a turn of this process may have recorded a session before the
// seed reaches it, and that newer entry must survive the stored one.
TEST_F(CompactionServiceTest, TheStartUpSeedTakesStoredSizesButKeepsWhatATurnRecordedFirst) {
  const std::string other = run(sessions_->create_session("other", std::string("agt_helper"))).id;
  std::int64_t at = 5000;
  for (const auto& id : {session_id_, other}) {
    const std::string turn = "turn-stored-" + id;
    run(sessions_->create_turn(session::TurnRecord{turn, id, "completed", at, at + 1, std::nullopt}));
    session::StoredSessionMessage answer;
    answer.id = "msg-stored-" + id;
    answer.session_id = id;
    answer.turn_id = turn;
    answer.role = "assistant";
    answer.content = "stored answer";
    answer.metadata_json = R"({"modelId":"m-stored","lastPromptTokens":30000,"providerName":"p-stored"})";
    answer.created_at_unix_ms = at + 1;
    run(sessions_->append_message(answer));
  }
  auto tracker = std::make_shared<IdleTracker>();
  tracker->record(session_id_, "turn-live", 777, std::nullopt, std::string("p-live"), "m-live", 90000);

  EXPECT_EQ(run(seed_idle_compaction(tracker, sessions_)), 1u);
  const auto live = tracker->get(session_id_);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->latest_turn_id, "turn-live");
  EXPECT_EQ(live->context_tokens, 777u);
  EXPECT_EQ(live->model_id, "m-live");
  EXPECT_EQ(live->last_activity_ms, 90000);
  const auto seeded = tracker->get(other);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->latest_turn_id, "turn-stored-" + other);
  EXPECT_EQ(seeded->context_tokens, 30000u);
  EXPECT_EQ(seeded->model_id, "m-stored");
  EXPECT_EQ(seeded->provider, std::optional<std::string>("p-stored"));
  EXPECT_EQ(seeded->agent_id, std::optional<std::string>("agt_helper"));
  EXPECT_EQ(tracker->snapshot().size(), 2u);
}

}  // namespace
}  // namespace vq::compaction
