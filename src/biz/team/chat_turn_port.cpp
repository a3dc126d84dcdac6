#include "biz/team/chat_turn_port.hpp"

#include "biz/team_knowledge/knowledge_section.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"

#include "biz/chat/turn_runtime.hpp"
#include "biz/model/prompts.hpp"
#include "biz/team/orchestrator.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

class ChatTurnPort final : public TeamTurnPort {
 public:
  explicit ChatTurnPort(std::shared_ptr<chat::TurnRuntime> runtime) : runtime_(std::move(runtime)) {}

  rt::Task<std::string> start_turn(TeamTurnStart start) override {
    chat::StartTurnRequest request;
    request.session_id = start.session_id;
    request.content = start.message;
    request.model_id = start.model.value_or("");
    request.space_id = start.space_id;
    request.team_id = start.team_id;
    request.team_context = start.extra_system_prompt;
    request.tool_workspace = start.workspace_root;
    request.turn_id = start.request_id;
    request.metadata = start.origin;
    co_return co_await runtime_->start_turn(std::move(request));
  }

  rt::Task<void> steer(std::string session_id, std::string text) override {
    if (trim(text).empty()) throw Error("[INVALID_ARGUMENT] steer message must not be empty");
    runtime_->steer_running_turn(session_id, text);
    co_return;
  }

  rt::Task<std::optional<std::string>> queue_behind_running_turn(std::string session_id, std::string text) override {
    auto queueing = runtime_->queue_behind_running_turn(std::move(session_id), std::move(text));
    auto item = co_await std::move(queueing);
    if (!item) co_return std::nullopt;
    co_return item->queueItemId;
  }

  bool has_active_turn(const std::string& session_id) override { return runtime_->session_has_active_turn(session_id); }
  bool remove_active_turn(const std::string& session_id) override { return runtime_->release_active_turn(session_id); }
  std::vector<std::string> active_turn_sessions_of_team(const std::string& team_id) override {
    return runtime_->active_turn_sessions_of_team(team_id);
  }
  std::shared_ptr<rt::Notify> turn_end_notifier(const std::string& session_id) override {
    return runtime_->turn_end_notifier(session_id);
  }

 private:
  std::shared_ptr<chat::TurnRuntime> runtime_;
};

}  // namespace

std::shared_ptr<TeamTurnPort> chat_turn_port(std::shared_ptr<chat::TurnRuntime> runtime) {
  return std::make_shared<ChatTurnPort>(std::move(runtime));
}

std::shared_ptr<TeamChannelOrchestrator> new_daemon_orchestrator(std::filesystem::path data_dir,
                                                                 std::shared_ptr<session::SessionRepository> sessions,
                                                                 std::shared_ptr<chat::TurnRuntime> runtime,
                                                                 std::shared_ptr<EventPublisher> events) {
  OrchestratorDeps deps;
  deps.data_dir = data_dir;
  deps.store = std::make_shared<team_db::TeamAutomationStore>(data_dir);
  deps.sessions = std::move(sessions);
  deps.turns = chat_turn_port(std::move(runtime));
  deps.events = std::move(events);
  deps.principal_channel_prompt = [] {
    return model::load_prompt_override(model::resolve_prompts_dir(), model::PromptKind::TeamPrincipalChannel).text;
  };
  deps.topic_worker_prompt = [](const std::string& team_id) {
    const model::PromptPair pairs[] = {{"team_id", team_id}};
    return model::render_prompt_template(model::resolve_prompts_dir(), model::PromptKind::TeamTopicWorker, pairs).text;
  };
  // The lead's prompt carries the team's standing knowledge and its on-demand catalogue.
  auto knowledge = std::make_shared<team_knowledge::TeamKnowledgeStore>(data_dir);
  deps.knowledge_section = [knowledge](const std::string& team_id) {
    return team_knowledge::build_team_knowledge_section(*knowledge, team_id, std::nullopt);
  };
  return std::make_shared<TeamChannelOrchestrator>(std::move(deps));
}

}  // namespace vq::team
