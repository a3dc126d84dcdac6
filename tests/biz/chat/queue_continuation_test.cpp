// The queue continuation at the end of a turn: the items the turn ran are consumed, a turn that
// did not end normally freezes the queue, and the next pending input becomes its own turn when
// the queue's mode allows it; queued attachments are loaded for the launched turn.
#include <gtest/gtest.h>

#include "infra/attachment_store/attachment_store.hpp"
#include "support/chat_turn_fixture.hpp"

namespace vq::chat {
namespace {

using nlohmann::json;
using test::model_text;

class QueueContinuationTest : public test::ChatTurnFixture {
 protected:
  // Starts a turn held open until the returned release, with `queued` enqueued while it runs.
  std::shared_ptr<test::Release> start_held(const std::shared_ptr<TurnRuntime>& chat,
                                            const std::vector<std::string>& queued) {
    auto release = std::make_shared<test::Release>();
    factory_->model->add(test::Script{std::nullopt, {model_text("first")}, false, release, {}});
    start(chat);
    recorder_->wait_for("text_delta");
    for (const auto& content : queued) enqueue(content);
    return release;
  }
  // The user messages of the session, in order.
  std::vector<std::string> user_texts() {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.role == "user") out.push_back(m.content);
    return out;
  }
};

TEST_F(QueueContinuationTest, OneByOneLaunchesOneQueuedTurnAfterAUserTurn) {
  auto chat = runtime();
  auto release = start_held(chat, {"a", "b"});
  factory_->model->add({model_text("for a")});
  release->release();
  wait_idle(chat, 2);
  // A queued turn does not chain in this mode: "b" waits.
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"hi", "a"}));
  EXPECT_TRUE(eventually([&] { return queue_state().items.size() == 1; }));
  const auto state = queue_state();
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].content, "b");
  EXPECT_EQ(state.items[0].status, "pending");
  EXPECT_FALSE(state.frozen);
  EXPECT_EQ(factory_->model->requests().size(), 2u);
}

TEST_F(QueueContinuationTest, ContinuousModeRunsEveryItemInOrderAsItsOwnTurn) {
  queue_->set_consumption_mode("default", session_id_, "continuous");
  auto chat = runtime();
  auto release = start_held(chat, {"a", "b", "c"});
  for (const char* answer : {"for a", "for b", "for c"}) factory_->model->add({model_text(answer)});
  release->release();
  wait_idle(chat, 4);
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"hi", "a", "b", "c"}));
  EXPECT_TRUE(eventually([&] { return queue_state().items.empty(); }));  // every item consumed
  // Each queued turn's model call saw its own item last.
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].messages.back().content, "c");
  std::size_t ends = 0;
  for (const auto& e : recorder_->events()) ends += e.event == "chat_stream_done" ? 1 : 0;
  EXPECT_EQ(ends, 4u);
}

TEST_F(QueueContinuationTest, FailedTurnFreezesTheQueueAndLaunchesNothing) {
  auto chat = runtime();
  auto release = std::make_shared<test::Release>();
  factory_->model->add(test::Script{std::nullopt, {model_text("x")}, false, release,
                                    {ModelError{"invalid api key", "UPSTREAM_REJECTED"}}});
  start(chat);
  recorder_->wait_for("text_delta");
  enqueue("later");
  release->release();
  recorder_->wait_for("turn_failed");
  EXPECT_TRUE(eventually([&] { return queue_state().frozen; }));
  const auto state = queue_state();
  EXPECT_TRUE(state.frozen);
  EXPECT_EQ(state.frozenReason, "turn_failed");
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].status, "pending");
  EXPECT_EQ(factory_->model->requests().size(), 1u);
}

TEST_F(QueueContinuationTest, QueuedAttachmentsAreLoadedOrTheLaunchFails) {
  const auto stored = attachments::save_attachment(dir_.path(), "notes.txt", "text/plain", "remember this");
  {
    // Without an attachment loader the item cannot start: it fails and the queue is held.
    TurnRuntimeOptions options;
    auto chat = runtime(options);
    auto release = start_held(chat, {});
    enqueue("with file", {stored.id});
    release->release();
    wait_idle(chat, 1);
    EXPECT_TRUE(eventually([&] { return queue_state().frozen; }));
    const auto state = queue_state();
    EXPECT_TRUE(state.frozen);
    EXPECT_EQ(state.frozenReason, "turn_failed");
    // The store holds the item back as pending with the launch failure until the queue resumes.
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items[0].status, "pending");
    EXPECT_EQ(state.items[0].holdReason, "turn_failed");
    EXPECT_EQ(state.items[0].failReason, "[INTERNAL] attachment loader is not configured");
    EXPECT_EQ(state.items[0].attachmentIds, std::vector<std::string>{stored.id});
  }
  queue_->unfreeze("default", session_id_);
  TurnRuntimeOptions options;
  options.attachments = std::make_shared<attachments::FileAttachmentStore>(dir_.path());
  auto chat = runtime(options);
  auto release = start_held(chat, {});
  factory_->model->add({model_text("read it")});
  release->release();
  wait_idle(chat, 3);
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string seen = requests[2].messages.back().content;
  EXPECT_NE(seen.find("with file"), std::string::npos) << seen;
  EXPECT_NE(seen.find("remember this"), std::string::npos) << seen;
  EXPECT_TRUE(eventually([&] { return queue_state().items.empty(); }));
}

TEST_F(QueueContinuationTest, QueueItemsStartedByTheCallerAreConsumedAtTurnEnd) {
  enqueue("queued by the client");
  auto reservation = queue_->reserve_next("default", session_id_, "qreq-client");
  ASSERT_TRUE(reservation.has_value());
  factory_->model->add({model_text("ok")});
  auto chat = runtime();
  ChatStartRequest request;
  request.session_id = session_id_;
  request.prompt = "queued by the client";
  request.queue_item_ids = {reservation->first.queueItemId};
  run(chat->chat_start(std::move(request)));
  wait_idle(chat, 1);
  EXPECT_TRUE(eventually([&] { return queue_state().items.empty(); }));
  EXPECT_FALSE(queue_state().frozen);
}

TEST_F(QueueContinuationTest, ExecutionContextOfTheLastTurnAndModelSelections) {
  auto chat = runtime();
  EXPECT_FALSE(run(chat->lookup_execution_context("", session_id_)).has_value());
  factory_->model->add({model_text("ok")});
  ChatStartRequest request;
  request.session_id = session_id_;
  request.prompt = "hi";
  request.model = "m1";
  request.provider_instance = "p1";
  request.wire_protocol = "openai";
  request.space_id = "space-1";
  run(chat->chat_start(std::move(request)));
  wait_idle(chat, 1);
  const auto context = run(chat->lookup_execution_context("", session_id_));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->space_id, "space-1");
  ASSERT_TRUE(context->model_target.has_value());
  EXPECT_EQ(context->model_target->modelId, "m1");
  EXPECT_EQ(context->model_target->providerInstanceId, "p1");
  EXPECT_EQ(context->model_target->wireProtocol, "openai");
  EXPECT_TRUE(context->workspace_root.has_value());

  struct Case {
    std::string model;
    std::optional<std::string> provider;
    std::optional<ModelSelection> expected;
  };
  const std::vector<Case> cases = {
      {"group:writers", std::nullopt, ModelSelection{"writers", std::nullopt, std::nullopt, std::nullopt}},
      {"  ", std::nullopt, std::nullopt},
      {" m ", "p", ModelSelection{std::nullopt, "p", "m", "w"}},
      {" ", "p", ModelSelection{}},  // a provider without a model: the default route
  };
  for (const auto& c : cases) EXPECT_EQ(context_model_selection(c.model, c.provider, "w"), c.expected) << c.model;
}

}  // namespace
}  // namespace vq::chat
