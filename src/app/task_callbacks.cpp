#include "app/task_callbacks.hpp"

#include "biz/chat/turn_runtime.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "domain/session/session_team.hpp"

namespace vq::app {
namespace {

// Parameters by value: the task may run after the caller's frame is gone.
rt::Task<void> check_event_turn(std::shared_ptr<TaskTurnRuntime> chat, std::filesystem::path data_dir,
                                std::string session_id) {
  const std::optional<std::string> team = co_await chat->session_team_id(session_id);
  if (team && !trim(*team).empty()) {
    if (is_team_deleted(data_dir, *team) || !layout::team_dir_if_exists(data_dir, *team)) {
      throw Error("[PERMANENT] project group '" + *team + "' has been deleted");
    }
  }
  if (chat->has_active_turn(session_id)) {
    throw Error("[CONFLICT] session is busy; event turn remains queued");
  }
}

rt::Task<void> start_task_turn(std::shared_ptr<TaskTurnRuntime> chat, std::filesystem::path data_dir,
                               tasks::TaskTurnStart start) {
  co_await check_event_turn(chat, data_dir, start.session_id);
  std::string message = task_event_message(start.event_id);
  co_await chat->prepare_task_turn(std::move(start), std::move(message));
}

// The event a task turn id ("turn-task-" + event id) was made for.
std::string event_id_of_turn(std::string_view turn_id) {
  constexpr std::string_view kPrefix = "turn-task-";
  if (turn_id.starts_with(kPrefix)) turn_id.remove_prefix(kPrefix.size());
  return std::string(turn_id);
}

class ChatTaskTurns final : public TaskTurnRuntime {
 public:
  ChatTaskTurns(std::shared_ptr<chat::TurnRuntime> chat, std::shared_ptr<session::SessionRepository> sessions)
      : chat_(std::move(chat)), sessions_(std::move(sessions)) {}
  bool has_active_turn(const std::string& session_id) const override { return chat_->session_has_active_turn(session_id); }
  rt::Task<std::optional<std::string>> session_team_id(std::string session_id) override {
    co_return co_await session::read_session_team(sessions_, std::move(session_id));
  }
  // An event turn: the task's event runs at most once to completion, a failed run is final, and
  // the event text reaches the model without being stored as the user's message.
  rt::Task<void> prepare_task_turn(tasks::TaskTurnStart start, std::string message) override {
    chat::TurnRuntime::EventTurnRequest req;
    req.session_id = std::move(start.session_id);
    req.event_id = start.event_id.empty() ? event_id_of_turn(start.turn_id) : std::move(start.event_id);
    req.content = std::move(message);
    req.model_id = start.text_model.value_or(std::string());
    req.provider_instance_id = std::move(start.text_provider);
    req.space_id = std::move(start.space_id);
    req.team_id = std::move(start.team_id);
    if (!start.workspace_root.empty()) req.tool_workspace = std::move(start.workspace_root);
    req.shared_asset_dir = std::move(start.shared_root);
    auto starting = chat_->start_event_turn(std::move(req));
    co_await std::move(starting);
  }

 private:
  std::shared_ptr<chat::TurnRuntime> chat_;
  std::shared_ptr<session::SessionRepository> sessions_;
};

}  // namespace

std::shared_ptr<TaskTurnRuntime> chat_task_turn_runtime(std::shared_ptr<chat::TurnRuntime> chat,
                                                        std::shared_ptr<session::SessionRepository> sessions) {
  return std::make_shared<ChatTaskTurns>(std::move(chat), std::move(sessions));
}

std::function<rt::Task<void>(tasks::TaskTurnStart)> make_task_turn_starter(std::shared_ptr<TaskTurnRuntime> chat,
                                                                         std::filesystem::path data_dir) {
  return [chat, data_dir = std::move(data_dir)](tasks::TaskTurnStart start) {
    return start_task_turn(chat, data_dir, std::move(start));
  };
}

std::string task_event_message(std::string_view event_text) {
  std::string out = "处理系统事件 ";
  out += event_text;
  out += "。这不是用户发言。根据会话中的任务事件和产物继续原工作。";
  return out;
}

}  // namespace vq::app
