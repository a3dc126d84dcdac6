#pragma once
// A chat runtime for the HTTP handlers' tests: it records what it is asked to start or steer
// and answers as the test sets it up. By default a start succeeds with "turn-1", only
// "ses-running" has a turn to stop, and steering is refused for want of an active turn.
#include "biz/chat/chat_runtime.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/event/event_bus.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

class FakeChat : public chat::ChatRuntime {
 public:
  rt::Task<std::string> start_chat_turn(chat::ChatTurnStart start) override {
    {
      std::lock_guard lk(mu);
      starts.push_back(start);
    }
    if (start_failure) throw Error(*start_failure);
    co_return turn_id;
  }

  rt::Task<std::string> chat_start(chat::ChatStartRequest request) override {
    {
      std::lock_guard lk(mu);
      chat_starts.push_back(request);
    }
    if (start_failure) throw Error(*start_failure);
    // The runtime publishes while starting; a stream must see it.
    if (bus) bus->publish(new_daemon_event("turn_started", {{"sessionId", request.session_id}, {"turnId", turn_id}}));
    co_return turn_id;
  }

  bool request_chat_stop(const std::string& session_id) override { return session_id == running_session; }

  rt::Task<chat::SteerOutcome> steer_active_turn(chat::SteerRequest request) override {
    last_steer = request;
    if (steer_failure) throw Error(*steer_failure);
    co_return chat::SteerOutcome{chat::SteerOutcome::Status::steered, "steer-1", request.session_id, "turn-9",
                                 std::nullopt};
  }

  rt::Task<std::optional<chat::ExecutionContext>> lookup_execution_context(std::string project,
                                                                           std::string session) override {
    if (!known_context) co_return std::nullopt;
    co_return chat::ExecutionContext{project,      session,      std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }

  bool take_session_mark(const std::string& session) override { return session == marked; }

  rt::Task<std::string> start_queued_turn(chat::ExecutionContext, std::vector<ChatQueueItem> items) override {
    queued_started += static_cast<int>(items.size());
    if (queued_failure) throw Error(*queued_failure);
    co_return "turn-q";
  }

  std::size_t start_count() {
    std::lock_guard lk(mu);
    return starts.size();
  }

  std::mutex mu;
  // start_chat_turn and chat_start: what was asked, the failure thrown, the turn answered.
  std::vector<chat::ChatTurnStart> starts;
  std::vector<chat::ChatStartRequest> chat_starts;
  std::optional<std::string> start_failure;
  std::string turn_id = "turn-1";
  std::shared_ptr<EventBus> bus;  // chat_start announces "turn_started" here when set
  std::string running_session = "ses-running";
  // steer_active_turn: the last request, and the failure thrown instead of steering.
  std::optional<chat::SteerRequest> last_steer;
  std::optional<std::string> steer_failure = "[CONFLICT] session has no active model turn";
  // The queued-turn hooks.
  bool known_context = false;
  std::string marked;  // the session whose mark take_session_mark takes
  int queued_started = 0;
  std::optional<std::string> queued_failure;
};

}  // namespace vq::test
