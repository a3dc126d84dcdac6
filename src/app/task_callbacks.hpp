#pragma once
// The callback through which the task runtime starts a turn in a session to handle a task
// event without knowing the chat runtime (whether a session is busy it asks the turn table
// directly, see run_daemon). Built once at wiring; it may be called from any task at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "biz/tasks/task_runtime.hpp"
#include "common/runtime/runtime.hpp"

namespace vq::chat {
class TurnRuntime;
}
namespace vq::session {
class SessionRepository;
}

namespace vq::app {

// What the callbacks need of the chat runtime.
class TaskTurnRuntime {
 public:
  virtual ~TaskTurnRuntime() = default;
  // Whether the table of active turns holds a turn for the session (a look-up under
  // the table's mutex, nothing more).
  virtual bool has_active_turn(const std::string& session_id) const = 0;
  // The team the session belongs to, if any.
  virtual rt::Task<std::optional<std::string>> session_team_id(std::string session_id) = 0;
  // Prepares the turn with the message in the origin's workspace, model and scope, records it
  // in the table of active turns and starts the turn task "turn-task-<turn id>"; on a failure
  // the record is removed and the failure thrown.
  virtual rt::Task<void> prepare_task_turn(tasks::TaskTurnStart start, std::string message) = 0;
};

// The chat runtime as the task callbacks see it: its turn table, the session's team (its
// project when that is a team scope) and a turn started in the origin's workspace.
std::shared_ptr<TaskTurnRuntime> chat_task_turn_runtime(std::shared_ptr<chat::TurnRuntime> chat,
                                                        std::shared_ptr<session::SessionRepository> sessions);

// "处理系统事件 <event>。这不是用户发言。根据会话中的任务事件和产物继续原工作。"
std::string task_event_message(std::string_view event_text);

// The task runtime's turn starter. Throws vq::Error: "[PERMANENT] project group '<team>' has
// been deleted" for a session of a deleted team, "[CONFLICT] session is busy; event turn
// remains queued" while a turn runs, or the turn preparation's own failure; no turn starts on a
// failure. Otherwise a turn in the origin's workspace whose message names the event.
std::function<rt::Task<void>(tasks::TaskTurnStart)> make_task_turn_starter(std::shared_ptr<TaskTurnRuntime> chat,
                                                                         std::filesystem::path data_dir);

}  // namespace vq::app
