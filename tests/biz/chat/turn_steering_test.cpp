// Steering a running turn: steers wait in the turn's entry, are stored after the answer so far
// and reach the model at the next step boundary; without a steerable turn they queue behind
// earlier input or start a new turn; steers a turn never took are recycled into the queue.
#include <gtest/gtest.h>

#include "support/chat_turn_fixture.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::event_names;
using test::event_payloads;
using test::model_text;

class TurnSteeringTest : public test::ChatTurnFixture {
 protected:
  SteerOutcome steer(const std::shared_ptr<TurnRuntime>& chat, std::string text,
                     std::optional<std::string> source = std::nullopt) {
    SteerRequest request;
    request.session_id = session_id_;
    request.text = std::move(text);
    request.source = std::move(source);
    return run(chat->steer_active_turn(std::move(request)));
  }
  std::string steer_error(const std::shared_ptr<TurnRuntime>& chat, std::string text) {
    SteerRequest request;
    request.session_id = session_id_;
    request.text = std::move(text);
    return error_of(chat->steer_active_turn(std::move(request)));
  }
};

TEST_F(TurnSteeringTest, SteersReachTheModelAtTheNextBoundaryAfterTheAnswerSoFar) {
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("part")}, false, release, {model_text(" more")}});
  factory_->model->add({model_text("final")});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");

  const SteerOutcome first = steer(chat, "steer one", " ui ");
  EXPECT_EQ(first.status, SteerOutcome::Status::steered);
  EXPECT_EQ(first.turn_id, turn_id);
  EXPECT_EQ(first.steer_id.rfind("steer-", 0), 0u);
  EXPECT_EQ(first.steer_id.size(), 22u);
  const SteerOutcome second = steer(chat, "steer two", "  ");
  EXPECT_EQ(recorder_->count("steer_pending"), 2u);
  const json pending = event_payloads(recorder_->events(), "steer_pending").at(0);
  EXPECT_EQ(pending["steerId"], first.steer_id);
  EXPECT_EQ(pending["steerContent"], "steer one");
  EXPECT_EQ(pending["inputMode"], "steer");
  EXPECT_EQ(pending["runId"], turn_id);
  // The request's source as given; only the stored steer and "turn_steered" trim it.
  EXPECT_EQ(pending["source"], " ui ");
  EXPECT_EQ(event_payloads(recorder_->events(), "steer_pending").at(1)["source"], "  ");

  release->release();
  auto events = recorder_->wait_for("chat_stream_done");
  auto names = event_names(events, turn_id);
  // The answer without tool calls found pending steers: a second step takes them first.
  auto at = std::find(names.begin(), names.end(), "turn_steered");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at - 1), "step_started");
  EXPECT_EQ(*(at + 1), "turn_steered");
  EXPECT_EQ(std::count(names.begin(), names.end(), "steer_pending_cleared"), 0);

  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& seen = requests[1].messages;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2].content, "steer one");
  EXPECT_EQ(seen[seen.size() - 1].content, "steer two");

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "part more");
  EXPECT_EQ(stored[2].content, "steer one");
  EXPECT_EQ(stored[3].content, "steer two");
  EXPECT_EQ(stored[4].content, "final");  // only what came after the boundary
  const json one = json::parse(stored[2].metadata_json.value_or("{}"));
  EXPECT_EQ(one["steer"], true);
  EXPECT_EQ(one["inputMode"], "steer");
  EXPECT_EQ(one["steerId"], first.steer_id);
  EXPECT_EQ(one["source"], "ui");
  EXPECT_FALSE(one.contains("contentParts"));
  EXPECT_FALSE(json::parse(stored[3].metadata_json.value_or("{}")).contains("source"));

  const auto steered = event_payloads(events, "turn_steered");
  ASSERT_EQ(steered.size(), 2u);
  EXPECT_EQ(steered[0]["messageId"], stored[2].id);
  EXPECT_EQ(steered[0]["seq"], *stored[2].seq);
  EXPECT_EQ(steered[0]["source"], "ui");
  EXPECT_EQ(steered[1]["steerId"], second.steer_id);
  EXPECT_EQ(steered[1]["source"], nullptr);
  EXPECT_EQ(status_of(turn_id), "completed");
}

TEST_F(TurnSteeringTest, RefusedAndDegradedSteers) {
  auto chat = runtime();
  EXPECT_EQ(steer_error(chat, " \n "), "[INVALID_ARGUMENT] steer message must not be empty");
  // No turn, nothing queued, no turn ever ran here: nowhere to go.
  EXPECT_EQ(steer_error(chat, "hello"), "[CONFLICT] session has no active model turn");

  // Earlier input waits in the queue: the steer goes before it, even past the item limit.
  for (int i = 0; i < 20; ++i) enqueue("queued " + std::to_string(i));
  const SteerOutcome queued = steer(chat, "urgent");
  ASSERT_EQ(queued.status, SteerOutcome::Status::degraded_queued);
  ASSERT_TRUE(queued.queue_item.has_value());
  EXPECT_TRUE(queued.queue_item->degradedFromSteer);
  EXPECT_EQ(queued.queue_item->sourceSteerId, queued.steer_id);
  const auto state = queue_state();
  ASSERT_EQ(state.items.size(), 21u);
  EXPECT_EQ(state.items[0].content, "urgent");
  EXPECT_EQ(steer_outcome_json(queued)["status"], "degraded_queued");
}

TEST_F(TurnSteeringTest, SteerOfAnIdleSessionStartsATurnWhereTheLastOneRan) {
  factory_->model->add({model_text("one")});
  factory_->model->add({model_text("two")});
  auto chat = runtime();
  start(chat);
  wait_idle(chat, 1);
  const SteerOutcome outcome = steer(chat, "again");
  ASSERT_EQ(outcome.status, SteerOutcome::Status::degraded_new_turn);
  EXPECT_EQ(outcome.turn_id.rfind("turn-", 0), 0u);
  wait_idle(chat, 2);
  EXPECT_EQ(status_of(outcome.turn_id), "completed");
  EXPECT_EQ(messages()[2].content, "again");
}

TEST_F(TurnSteeringTest, SteersAStoppedTurnNeverTookAreRecycledIntoTheQueue) {
  factory_->model->add(test::Script{std::nullopt, {model_text("partial")}, true});
  auto chat = runtime();
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  const SteerOutcome a = steer(chat, "first");
  const SteerOutcome b = steer(chat, "second");
  EXPECT_TRUE(chat->request_chat_stop(session_id_));
  // A stopped turn takes no steers: the next one degrades to the queue, before the others.
  auto events = recorder_->wait_for("chat_stream_stopped");
  recorder_->wait_for("queue_updated", 2);

  const auto cleared = event_payloads(recorder_->events(), "steer_pending_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0], (json{{"sessionId", session_id_},
                              {"threadId", session_id_},
                              {"turnId", turn_id},
                              {"steerIds", {a.steer_id, b.steer_id}},
                              {"recycledToQueue", true}}));
  const auto state = queue_state();
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[0].content, "first");
  EXPECT_EQ(state.items[1].content, "second");
  EXPECT_EQ(state.items[1].sourceSteerId, b.steer_id);
  EXPECT_TRUE(state.items[0].degradedFromSteer);
  // The stopped turn held the queue back so the recycled input does not run on its own.
  EXPECT_TRUE(state.frozen);
  EXPECT_EQ(state.frozenReason, "turn_stopped");
  EXPECT_EQ(factory_->model->requests().size(), 1u);
}

TEST_F(TurnSteeringTest, TeamSteerOfARunningTurnNeverDegrades) {
  auto chat = runtime();
  std::string error;
  try {
    chat->steer_running_turn(session_id_, "mail");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "[CONFLICT] session has no active model turn");
  factory_->model->add(test::Script{std::nullopt, {model_text("x")}, true});
  const std::string turn_id = start(chat);
  recorder_->wait_for("text_delta");
  const std::string id = chat->steer_running_turn(session_id_, "mail");
  const json pending = event_payloads(recorder_->events(), "steer_pending").at(0);
  EXPECT_EQ(pending["steerId"], id);
  EXPECT_EQ(pending["source"], nullptr);
  EXPECT_EQ(pending["turnId"], turn_id);
  chat->request_chat_stop(session_id_);
  recorder_->wait_for("chat_stream_stopped");
}

TEST_F(TurnSteeringTest, TextQueuedBehindARunningTurnRunsAsTheNextTurn) {
  auto chat = runtime();
  EXPECT_EQ(run(chat->queue_behind_running_turn(session_id_, "later")), std::nullopt);  // idle: nothing queued
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("busy")}, false, release, {}});
  factory_->model->add({model_text("done later")});
  const std::string first = start(chat);
  recorder_->wait_for("text_delta");
  const auto item = run(chat->queue_behind_running_turn(session_id_, "later"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->content, "later");
  EXPECT_EQ(error_of(chat->queue_behind_running_turn(session_id_, "  ")),
            "[INVALID_ARGUMENT] queued message must not be empty");
  EXPECT_EQ(recorder_->count("steer_pending"), 0u);
  release->release();
  wait_idle(chat, 2);
  ASSERT_TRUE(eventually([&] {
    const auto state = queue_state();  // one snapshot: the continuation may empty the queue between reads
    return state.items.empty() || state.items[0].status == "consumed";
  }));
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].content, "later");  // its own turn, after the first one's answer
  EXPECT_NE(stored[2].turn_id, first);
  EXPECT_EQ(stored[3].content, "done later");
  EXPECT_EQ(factory_->model->requests().size(), 2u);
}

}  // namespace
}  // namespace vq::chat
