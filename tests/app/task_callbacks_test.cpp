#include "app/task_callbacks.hpp"

#include "biz/chat/turn_runtime.hpp"
#include "support/chat_turn_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using TaskEventTurns = vq::test::ChatTurnFixture;

// The task runtime's turn starter over the real chat runtime: a task's event is an event turn.
TEST_F(TaskEventTurns, TaskResultsWakeTheSessionWithAnEventTurnThatRunsOnce) {
  auto chat = runtime();
  auto starter = vq::app::make_task_turn_starter(vq::app::chat_task_turn_runtime(chat, sessions_), dir_.path());
  auto wake = [&](const std::string& event_id) {
    vq::tasks::TaskTurnStart start;
    start.session_id = session_id_;
    start.workspace_root = dir_.path().string();
    start.event_id = event_id;
    start.turn_id = "turn-task-" + event_id;
    return error_of(starter(std::move(start)));
  };
  factory_->model->add({vq::test::model_text("continued")});
  EXPECT_EQ(wake("task-event-1"), "");
  wait_idle(chat, 1);
  EXPECT_EQ(status_of("turn-task-task-event-1"), "completed");
  // The event reaches the model but is not stored as the user's message.
  const auto requests = factory_->model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].messages.back().content.find("处理系统事件 task-event-1。这不是用户发言。"), std::string::npos);
  for (const auto& m : messages()) EXPECT_NE(m.role, "user") << m.content;

  // The same event again starts nothing.
  EXPECT_EQ(wake("task-event-1"), "");
  EXPECT_EQ(factory_->model->requests().size(), 1u);

  // An event whose turn failed is refused for good, and nothing runs.
  factory_->model->add(vq::test::Script{vq::ModelError{"invalid api key", "UPSTREAM_REJECTED"}, {}});
  EXPECT_EQ(wake("task-event-2"), "");
  recorder_->wait_for("turn_failed");
  EXPECT_TRUE(eventually([&] { return !chat->session_has_active_turn(session_id_); }));
  const std::size_t before = factory_->model->requests().size();
  EXPECT_EQ(wake("task-event-2"), "[PERMANENT] event turn turn-task-task-event-2 failed");
  EXPECT_EQ(factory_->model->requests().size(), before);
  EXPECT_FALSE(chat->session_has_active_turn(session_id_));
  EXPECT_EQ(status_of("turn-task-task-event-2"), "failed");
}

}  // namespace
