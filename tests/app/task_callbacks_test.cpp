#include "app/task_callbacks.hpp"

#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "domain/fs/tombstone.hpp"
#include "support/chat_turn_fixture.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// A chat runtime stand-in for the starter's refusals: a table of active turns and the sessions' teams.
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
  vq::rt::Task<void> prepare_task_turn(vq::tasks::TaskTurnStart start, std::string message) override {
    if (fail_prepare_) throw vq::Error("[INTERNAL] preparation failed");
    std::lock_guard lock(mu_);
    active_[start.session_id] = start.turn_id;
    started_.push_back({start.session_id, start.turn_id, std::move(message)});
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

class TaskTurnStarter : public ::testing::Test {
 protected:
  std::string run(const std::string& session, const std::string& event) {
    vq::tasks::TaskTurnStart start;
    start.session_id = session;
    start.event_id = event;
    start.turn_id = "turn-task-" + event;
    try {
      runtime_->block_on(starter_(std::move(start)));
      return "ok";
    } catch (const vq::Error& e) {
      return e.what();
    }
  }

  std::shared_ptr<vq::rt::Runtime> runtime_ = vq::rt::Runtime::create({.worker_threads = 2});
  vq::test::ScratchDir dir_;
  std::shared_ptr<FakeTaskTurns> chat_ = std::make_shared<FakeTaskTurns>();
  std::function<vq::rt::Task<void>(vq::tasks::TaskTurnStart)> starter_ =
      vq::app::make_task_turn_starter(chat_, dir_.path());
};

TEST_F(TaskTurnStarter, ABusySessionKeepsItsTurnAndAFailedPreparationStartsNothing) {
  EXPECT_EQ(run("ses_1", "task_abc completed"), "ok");
  ASSERT_EQ(chat_->started_.size(), 1u);
  EXPECT_EQ(chat_->started_[0].message,
            "处理系统事件 task_abc completed。这不是用户发言。根据会话中的任务事件和产物继续原工作。");
  EXPECT_EQ(run("ses_1", "again"), "[CONFLICT] session is busy; event turn remains queued");
  EXPECT_EQ(chat_->active_["ses_1"], "turn-task-task_abc completed") << "the running turn is untouched";
  EXPECT_EQ(chat_->started_.size(), 1u);

  chat_->fail_prepare_ = true;
  EXPECT_EQ(run("ses_2", "e"), "[INTERNAL] preparation failed");
  EXPECT_EQ(chat_->active_.count("ses_2"), 0u);
}

TEST_F(TaskTurnStarter, SessionsOfDeletedTeamsStartNothing) {
  std::filesystem::create_directories(dir_ / "teams" / "team_live");
  std::filesystem::create_directories(dir_ / "teams" / "team_marked");
  vq::mark_team_deleted(dir_.path(), "team_marked");
  chat_->teams_ = {
      {"ses_gone", "team_gone"}, {"ses_marked", "team_marked"}, {"ses_live", "team_live"}, {"ses_blank", "  "}};

  EXPECT_EQ(run("ses_gone", "e1"), "[PERMANENT] project group 'team_gone' has been deleted");
  EXPECT_EQ(run("ses_marked", "e2"), "[PERMANENT] project group 'team_marked' has been deleted");
  EXPECT_TRUE(chat_->started_.empty());
  EXPECT_EQ(run("ses_live", "e3"), "ok");
  EXPECT_EQ(run("ses_blank", "e4"), "ok") << "a blank team id means no team";
  EXPECT_EQ(chat_->started_.size(), 2u);
}

}  // namespace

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
