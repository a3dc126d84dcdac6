#include "app/task_callbacks.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"

namespace vq::app {
namespace {

// Parameters by value: the task may run after the caller's frame is gone.
Task<void> start_task_event_turn(std::shared_ptr<TaskTurnRuntime> chat, std::filesystem::path data_dir,
                                     std::string session_id, std::string turn_id, std::string event_text) {
  const std::optional<std::string> team = co_await chat->session_team_id(session_id);
  if (team && !trim(*team).empty()) {
    if (is_team_deleted(data_dir, *team) || !layout::team_dir_if_exists(data_dir, *team)) {
      throw Error("[PERMANENT] project group '" + *team + "' has been deleted");
    }
  }
  if (chat->has_active_turn(session_id)) {
    throw Error("[CONFLICT] session is busy; event turn remains queued");
  }
  co_await chat->prepare_turn(std::move(session_id), std::move(turn_id), task_event_message(event_text));
}

}  // namespace

std::string task_event_message(std::string_view event_text) {
  std::string out = "处理系统事件 ";
  out += event_text;
  out += "。这不是用户发言。根据会话中的任务事件和产物继续原工作。";
  return out;
}

TaskSessionCallbacks make_task_session_callbacks(std::shared_ptr<TaskTurnRuntime> chat,
                                                 std::filesystem::path data_dir) {
  TaskSessionCallbacks out;
  out.session_is_busy = [chat](const std::string& session_id) { return chat->has_active_turn(session_id); };
  out.start_task_event_turn = [chat, data_dir = std::move(data_dir)](std::string session_id, std::string turn_id,
                                                                     std::string event_text) {
    return start_task_event_turn(chat, data_dir, std::move(session_id), std::move(turn_id), std::move(event_text));
  };
  return out;
}

}  // namespace vq::app
