#pragma once
// A chat runtime over the real session store, draft store, session queue and event recorder
// with a scripted in-process model, for tests of whole turns.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "biz/chat/turn_runtime.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "support/fake_chat_model.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {

class ChatTurnFixture : public ::testing::Test {
 protected:
  void SetUp() override { session_id_ = rt_->block_on(sessions_->create_session("t", std::nullopt)).id; }
  void TearDown() override { rt_->shutdown(); }

  std::shared_ptr<chat::TurnRuntime> runtime(chat::TurnRuntimeOptions options = {}) {
    options.retry_delay_unit = std::chrono::milliseconds(1);
    options.data_dir = dir_.path();
    if (!options.queue) options.queue = queue_;
    return std::make_shared<chat::TurnRuntime>(sessions_, drafts_, factory_, recorder_, options);
  }
  std::string start(const std::shared_ptr<chat::TurnRuntime>& chat, std::string text = "hi") {
    return rt_->block_on(chat->start_chat_turn(chat::ChatTurnStart{session_id_, std::move(text), {}, {}, {}}));
  }
  template <class T>
  T run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // The error text of the task, "" when it succeeds.
  template <class T>
  std::string error_of(rt::Task<T> task) {
    try {
      rt_->block_on(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::vector<session::StoredSessionMessage> messages() {
    return rt_->block_on(sessions_->list_session_messages(session_id_));
  }
  std::string status_of(const std::string& turn_id) {
    auto turn = rt_->block_on(sessions_->get_turn(session_id_, turn_id));
    return turn ? turn->status : "<none>";
  }
  session::QueueItemResult enqueue(const std::string& content, std::vector<std::string> attachments = {}) {
    session::QueueEnqueueRequest q;
    q.session_id = session_id_;
    q.project_id = "default";
    q.content = content;
    q.attachment_ids = std::move(attachments);
    return queue_->enqueue(q);
  }
  SessionQueueState queue_state() { return queue_->get_queue("default", session_id_); }
  // Waits (10 s at most) until the session has no running turn and `events` turn ends were seen.
  void wait_idle(const std::shared_ptr<chat::TurnRuntime>& chat, std::size_t ends) {
    recorder_->wait_for("turn_completed", ends);
    for (int i = 0; i < 1000 && chat->session_has_active_turn(session_id_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Polls `done` (10 s at most): the queue continuation runs after a turn's end events.
  template <class P>
  bool eventually(P done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<session::SqliteDraftStore> drafts_ = std::make_shared<session::SqliteDraftStore>(
      dir_.path().string(), session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<session::SqliteSessionQueue> queue_ =
      std::make_shared<session::SqliteSessionQueue>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<FakeModelFactory> factory_ = std::make_shared<FakeModelFactory>();
  std::string session_id_;
};

}  // namespace vq::test
