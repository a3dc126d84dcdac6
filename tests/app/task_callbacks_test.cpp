#include "app/task_callbacks.hpp"

#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "domain/fs/tombstone.hpp"
#include "support/chat_turn_fixture.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

// A chat runtime stand-in: a table of active turns and a register of session teams.
class FakeTaskTurns : public vq::app::TaskTurnRuntime {
 public:
  bool has_active_turn(const std::string& session_id) const override {
    std::lock_guard lock(mu_);
    return active_.count(session_id) != 0;
  }
  vq::rt::Task<std::optional<std::string>> session_team_id(std::string session_id) override {
    std::optional<std::string> team;
    if (auto it = teams_.find(session_id); it != teams_.end()) team = it->second;
    co_return team;
  }
  vq::rt::Task<void> prepare_turn(std::string session_id, std::string turn_id, std::string message) override {
    if (fail_prepare_) throw vq::Error("[INTERNAL] preparation failed");
    std::lock_guard lock(mu_);
    active_[session_id] = turn_id;
    started_.push_back({session_id, turn_id, message});
    co_return;
  }

  struct Started {
    std::string session_id, turn_id, message;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::string> active_;
  std::map<std::string, std::string> teams_;
  std::vector<Started> started_;
  bool fail_prepare_ = false;
};

class TaskCallbacks : public ::testing::Test {
 protected:
  std::string run(const std::string& session, const std::string& turn, const std::string& text) {
    try {
      runtime_->block_on(callbacks_.start_task_event_turn(session, turn, text));
      return "ok";
    } catch (const vq::Error& e) {
      return e.what();
    }
  }

  std::shared_ptr<vq::rt::Runtime> runtime_ = vq::rt::Runtime::create({.worker_threads = 2});
  vq::test::ScratchDir dir_;
  std::shared_ptr<FakeTaskTurns> chat_ = std::make_shared<FakeTaskTurns>();
  vq::app::TaskSessionCallbacks callbacks_ = vq::app::make_task_session_callbacks(chat_, dir_.path());
};

}  // namespace

TEST_F(TaskCallbacks, StartsATurnWithTheTaskEventMessage) {
  EXPECT_FALSE(callbacks_.session_is_busy("ses_1"));
  EXPECT_EQ(run("ses_1", "turn-task-1", "task_abc completed"), "ok");
  ASSERT_EQ(chat_->started_.size(), 1u);
  EXPECT_EQ(chat_->started_[0].turn_id, "turn-task-1");
  EXPECT_EQ(chat_->started_[0].message,
            "处理系统事件 task_abc completed。这不是用户发言。根据会话中的任务事件和产物继续原工作。");
  EXPECT_TRUE(callbacks_.session_is_busy("ses_1"));

  EXPECT_EQ(run("ses_1", "turn-task-2", "again"), "[CONFLICT] session is busy; event turn remains queued");
  EXPECT_EQ(chat_->active_["ses_1"], "turn-task-1") << "the running turn is untouched";
  EXPECT_EQ(chat_->started_.size(), 1u);
}

TEST_F(TaskCallbacks, SessionsOfDeletedTeamsStartNothing) {
  std::filesystem::create_directories(dir_ / "teams" / "team_live");
  std::filesystem::create_directories(dir_ / "teams" / "team_marked");
  vq::mark_team_deleted(dir_.path(), "team_marked");
  chat_->teams_ = {
      {"ses_gone", "team_gone"}, {"ses_marked", "team_marked"}, {"ses_live", "team_live"}, {"ses_blank", "  "}};

  EXPECT_EQ(run("ses_gone", "t1", "e"), "[PERMANENT] project group 'team_gone' has been deleted");
  EXPECT_EQ(run("ses_marked", "t2", "e"), "[PERMANENT] project group 'team_marked' has been deleted");
  EXPECT_TRUE(chat_->started_.empty());
  EXPECT_EQ(run("ses_live", "t3", "e"), "ok");
  EXPECT_EQ(run("ses_blank", "t4", "e"), "ok") << "a blank team id means no team";
  EXPECT_EQ(chat_->started_.size(), 2u);
}

TEST_F(TaskCallbacks, PreparationFailuresAreReturned) {
  chat_->fail_prepare_ = true;
  EXPECT_EQ(run("ses_1", "t1", "e"), "[INTERNAL] preparation failed");
  EXPECT_FALSE(callbacks_.session_is_busy("ses_1"));
}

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
