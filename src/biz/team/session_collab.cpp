// What agents see of each other's sessions: listing a team's or an agent's sessions, reading a
// session's page of messages, and a collaboration message into another session.
#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::team {
namespace {

using nlohmann::json;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json session_summary_json(const session::SessionRecord& s) {
  return json{{"id", s.id},
              {"title", s.title},
              {"projectId", opt(s.project_id)},
              {"createdAtUnixMs", s.created_at_unix_ms},
              {"updatedAtUnixMs", s.updated_at_unix_ms},
              {"archived", s.archived}};
}

json stored_message_json(const session::StoredSessionMessage& m) {
  return json{{"id", m.id},
              {"sessionId", m.session_id},
              {"turnId", opt(m.turn_id)},
              {"role", m.role},
              {"content", m.content},
              {"metadataJson", opt(m.metadata_json)},
              {"createdAtUnixMs", m.created_at_unix_ms},
              {"seq", m.seq ? json(*m.seq) : json(nullptr)},
              {"modelMessages", m.model_replay_messages}};
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || trim(*v).empty()) return std::nullopt;
  return std::string(trim(*v));
}

bool team_folder_exists(const std::filesystem::path& data_dir, const std::optional<std::string>& team_id) {
  return team_id && layout::team_dir_if_exists(data_dir, *team_id).has_value();
}

}  // namespace

rt::Task<json> TeamChannelOrchestrator::session_list(SessionListRequest request) {
  if (team_folder_exists(deps_.data_dir, request.team_id)) {
    json sessions = json::array();
    for (const auto& s : co_await list_team_sessions(*request.team_id, request.agent_id))
      sessions.push_back(team_session_json(s));
    co_return json{{"teamId", *request.team_id}, {"agentId", opt(request.agent_id)}, {"sessions", sessions}};
  }
  if (request.agent_id) {
    json sessions = json::array();
    for (const auto& s : co_await deps_.sessions->list_sessions(*request.agent_id))
      sessions.push_back(session_summary_json(s));
    co_return json{{"teamId", nullptr}, {"agentId", *request.agent_id}, {"sessions", sessions}};
  }
  throw Error("[INVALID_ARGUMENT] teamId or agentId is required");
}

rt::Task<json> TeamChannelOrchestrator::session_read(SessionReadRequest request) {
  session::HistoryPageRequest page_request;
  page_request.session_id = request.session_id;
  page_request.limit = request.limit;
  const auto page = co_await deps_.sessions->history_page(page_request);
  const bool active = deps_.turns->has_active_turn(request.session_id);
  std::optional<std::string> status;
  for (auto it = page.messages.rbegin(); it != page.messages.rend() && !status; ++it) {
    if (!it->turn_id) continue;
    if (auto t = page.turn_statuses.find(*it->turn_id); t != page.turn_statuses.end()) {
      status = t->second.value_or(active ? "in_progress" : "idle");
    }
  }
  json turns = json::object();
  for (const auto& [id, s] : page.turn_statuses) turns[id] = opt(s);
  json messages = json::array();
  for (const auto& m : page.messages) messages.push_back(stored_message_json(m));
  co_return json{{"teamId", opt(request.team_id)},
                 {"sessionId", request.session_id},
                 {"active", active},
                 {"status", status.value_or(active ? "in_progress" : "idle")},
                 {"turns", turns},
                 {"messages", messages},
                 {"hasMore", page.has_more}};
}

rt::Task<json> TeamChannelOrchestrator::session_message_send(SessionMessageRequest request) {
  std::string target;
  std::optional<std::string> target_agent;
  const bool in_team = team_folder_exists(deps_.data_dir, request.team_id);
  if (auto id = non_blank(request.session_id)) {
    target = *id;
    target_agent = request.agent_id;
    if (request.team_id) {
      try {
        if (auto s = co_await find_team_session(*request.team_id, target)) target_agent = s->agent_id;
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
    }
  } else {
    const auto agent = non_blank(request.agent_id);
    if (!agent) throw Error("[INVALID_ARGUMENT] sessionId or agentId is required");
    target_agent = agent;
    if (in_team) {
      auto main = co_await ensure_main_session(*request.team_id, *agent, std::nullopt, agent_title(deps_.data_dir, *agent));
      target = main.session_id;
    } else {
      target = co_await agent_collab_session(deps_.sessions, *agent);
    }
  }
  if (request.sender_session_id && *request.sender_session_id == target) {
    throw Error("[INVALID_ARGUMENT] cannot send session collaboration message to self");
  }
  const auto sender = non_blank(request.sender_session_id);
  const std::string text =
      sender ? "[智能体协作消息 from " + *request.sender_session_id + "] " + request.content : request.content;

  if (deps_.turns->has_active_turn(target)) {
    co_await deps_.turns->steer(target, text);
    co_return json{{"sessionId", target}, {"agentId", opt(target_agent)}, {"delivery", "steered"}};
  }
  TeamTurnStart start;
  start.session_id = target;
  start.message = text;
  start.request_id = system_request_id("collab_");
  if (target_agent) start.workspace_root = turn_workspace_root(*this, in_team ? request.team_id : std::nullopt, *target_agent);
  if (in_team) start.team_id = request.team_id;
  const std::string turn_id = co_await deps_.turns->start_turn(std::move(start));
  co_return json{{"sessionId", target}, {"agentId", opt(target_agent)}, {"turnId", turn_id}, {"delivery", "started"}};
}

}  // namespace vq::team
