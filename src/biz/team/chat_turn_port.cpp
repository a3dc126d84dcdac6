#include "biz/team/chat_turn_port.hpp"

#include "biz/team_knowledge/knowledge_section.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"

#include "biz/chat/attachment_store.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "biz/model/prompts.hpp"
#include "biz/team/orchestrator.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

bool is_event_request(std::string_view request_id) {
  return request_id.starts_with("remind_") || request_id.starts_with("collab_");
}

class ChatTurnPort final : public TeamTurnPort {
 public:
  ChatTurnPort(std::shared_ptr<chat::TurnRuntime> runtime, std::shared_ptr<chat::AttachmentStore> attachments)
      : runtime_(std::move(runtime)), attachments_(std::move(attachments)) {}

  rt::Task<std::string> start_turn(TeamTurnStart start) override {
    // A reminder, a collaboration message or a topic's completion notice is an event turn: its
    // request id makes it run at most once, and its text is not stored as the user's message.
    // Mail stays the user's input.
    if (start.request_id && is_event_request(*start.request_id) && start.attachments.empty() &&
        !start.extra_system_prompt) {
      chat::TurnRuntime::EventTurnRequest event;
      event.session_id = start.session_id;
      event.event_id = *start.request_id;
      event.content = start.message;
      event.model_id = start.model.value_or("");
      event.space_id = start.space_id;
      event.team_id = start.team_id;
      event.tool_workspace = start.workspace_root;
      co_return co_await runtime_->start_event_turn(std::move(event));
    }
    chat::StartTurnRequest request;
    if (!start.attachments.empty()) request.files = co_await load_files(start.attachments);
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
  bool stop_active_turn(const std::string& session_id) override { return runtime_->stop_active_turn(session_id); }
  std::vector<std::string> active_turn_sessions_of_team(const std::string& team_id) override {
    return runtime_->active_turn_sessions_of_team(team_id);
  }
  std::shared_ptr<rt::Notify> turn_end_notifier(const std::string& session_id) override {
    return runtime_->turn_end_notifier(session_id);
  }

 private:
  // The stored attachments by their ids, with the names and types recorded beside them.
  rt::Task<std::vector<chat::FileDescriptor>> load_files(std::vector<nlohmann::json> descriptors) {
    if (!attachments_) throw Error("[INTERNAL] attachment loader is not configured");
    auto loading = [store = attachments_, descriptors] {
      std::vector<chat::FileDescriptor> files;
      for (const auto& d : descriptors) {
        const std::string id = d.value("attachmentId", "");
        std::optional<std::string> name, mime;
        if (d.contains("name") && d["name"].is_string()) name = d["name"].get<std::string>();
        if (d.contains("mimeType") && d["mimeType"].is_string()) mime = d["mimeType"].get<std::string>();
        files.push_back(chat::make_file_descriptor_default_mime(id, store->read_stored_attachment(id), name, mime));
      }
      return files;
    };
    co_return co_await rt::spawn_blocking(std::move(loading));
  }

  std::shared_ptr<chat::TurnRuntime> runtime_;
  std::shared_ptr<chat::AttachmentStore> attachments_;
};

}  // namespace

std::shared_ptr<TeamTurnPort> chat_turn_port(std::shared_ptr<chat::TurnRuntime> runtime,
                                             std::shared_ptr<chat::AttachmentStore> attachments) {
  return std::make_shared<ChatTurnPort>(std::move(runtime), std::move(attachments));
}

std::shared_ptr<TeamChannelOrchestrator> new_daemon_orchestrator(std::filesystem::path data_dir,
                                                                 std::shared_ptr<session::SessionRepository> sessions,
                                                                 std::shared_ptr<chat::TurnRuntime> runtime,
                                                                 std::shared_ptr<EventPublisher> events,
                                                                 ManifestLister manifests) {
  OrchestratorDeps deps;
  deps.data_dir = data_dir;
  deps.store = std::make_shared<team_db::TeamAutomationStore>(data_dir);
  deps.sessions = std::move(sessions);
  deps.turns = chat_turn_port(std::move(runtime), std::make_shared<attachments::FileAttachmentStore>(data_dir));
  deps.events = std::move(events);
  deps.manifests = std::move(manifests);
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
