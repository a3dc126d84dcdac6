// Talking to one team member as to an ordinary chat: its main session (conversation), a message
// that starts a turn there or steers the running one, and the listing of the team's sessions.
#include <algorithm>

#include "biz/chat/turn_runtime.hpp"
#include "biz/team/orchestrator.hpp"
#include "biz/team_knowledge/knowledge_section.hpp"
#include "common/json/read.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"
#include "biz/model/prompts.hpp"
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/fs/reach.hpp"
#include "common/log/log.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::team::sessions";
constexpr std::string_view kNoOrchestrator = "[UNAVAILABLE] team automation orchestrator is not initialized";
constexpr std::string_view kDefaultMemberTitle = "项目组会话";
constexpr std::size_t kMaxAttachmentBytes = 52'428'800;

// The member of the team whose "id" is `member_id`.
json find_team_member(const json& team, const std::string& member_id) {
  if (member_id.empty()) throw Error("[INVALID_ARGUMENT] memberId is required");
  const auto members = team.find("members");
  if (members != team.end() && members->is_array())
    for (const auto& m : *members)
      if (m.is_object() && m.contains("id") && m["id"].is_string() && m["id"] == member_id) return m;
  throw Error("[NOT_FOUND] member '" + member_id + "' not found");
}

fs::path ensure_member_agent_workspace(const fs::path& data_dir, const std::string& agent_id) {
  if (!is_member_agent_id(agent_id)) throw Error("[NOT_FOUND] member has no bound agent");
  const fs::path dir = layout::agent_workspace_dir(data_dir, agent_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("[INVALID_WORKSPACE] cannot create agent workspace: " + os_error_text(ec));
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw Error("[INVALID_WORKSPACE] agent workspace is unavailable: " + os_error_text(ec));
  return canonical;
}

std::string member_title(const json& member) {
  const auto it = member.find("title");
  return it != member.end() && it->is_string() ? it->get<std::string>() : std::string(kDefaultMemberTitle);
}

bool is_lead(const json& member) {
  const auto it = member.find("isLead");
  return it != member.end() && it->is_boolean() && it->get<bool>();
}

std::string normalize_team_error(std::string_view message) { return normalize_lookup_error(message); }

// The parts of a team message that need no session: the member, its workspace, the attachments
// and the rendered team context.
struct Prepared {
  std::string team_id;
  std::string member_id;
  std::string agent_id;
  std::string title;
  std::string session_id;
  std::string message;
  std::vector<chat::FileDescriptor> attachments;
  std::string workspace_root;
  std::string group_context;
  std::optional<std::string> shared_asset_root;
};

std::string member_lines(const json& team) {
  std::string out;
  const auto members = team.find("members");
  if (members == team.end() || !members->is_array()) return out;
  for (const auto& m : *members) {
    if (!out.empty()) out += '\n';
    out += "- 成员槽位 `" + trimmed_string_field(m, "id") + "` / 智能体 `" + trimmed_string_field(m, "agentId") +
           "` / 角色「" + trimmed_string_field(m, "title") + "」/ 主理人 `" + (is_lead(m) ? "true" : "false") +
           "`：" + trimmed_string_field(m, "description");
  }
  return out;
}

std::string render_group_context(const json& team, const json& member, const std::string& knowledge_context) {
  const auto prompts_dir = model::resolve_prompts_dir();
  const std::string team_id = trimmed_string_field(team, "id");
  std::string procedure;
  if (is_lead(member)) {
    const model::PromptPair vars[] = {{"team_id", team_id}};
    procedure = model::render_prompt_template(prompts_dir, model::PromptKind::TeamLeadProcedure, vars).text;
  } else {
    procedure = model::load_prompt_override(prompts_dir, model::PromptKind::TeamMemberProcedure).text;
  }
  const std::string title = trimmed_string_field(team, "title");
  const std::string role_title = trimmed_string_field(member, "title");
  const std::string role_desc = trimmed_string_field(member, "description");
  const std::string members = member_lines(team);
  const model::PromptPair vars[] = {{"title", title},
                                    {"role_title", role_title},
                                    {"role_desc", role_desc},
                                    {"knowledge_context", knowledge_context},
                                    {"team_id", team_id},
                                    {"members", members},
                                    {"procedure", procedure}};
  return model::render_prompt_template(prompts_dir, model::PromptKind::TeamGroupContext, vars).text;
}

Prepared prepare_team_message(const std::shared_ptr<AppState>& state, const json& body) {
  Prepared p;
  p.message = trimmed_string_field(body, "message");
  if (body.contains("attachments")) {
    const json& list = body["attachments"];
    if (!list.is_array()) throw Error("[INVALID_ARGUMENT] attachments must be an array");
    std::shared_ptr<chat::AttachmentStore> store = state->attachments;
    if (!store) store = std::make_shared<chat::MissingAttachmentStore>();
    for (const auto& element : list) {
      const std::string id = trimmed_string_field(element, "attachmentId");
      if (id.empty()) throw Error("[INVALID_ARGUMENT] attachmentId is required");
      auto loaded = store->read_stored_attachment(id);
      const auto opt = [&](const char* key) -> std::optional<std::string> {
        const auto it = element.is_object() ? element.find(key) : element.end();
        if (!element.is_object() || it == element.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      p.attachments.push_back(chat::make_file_descriptor_default_mime(id, std::move(loaded), opt("name"), opt("mimeType")));
    }
  }
  if (trim(p.message).empty() && p.attachments.empty()) throw Error("[INVALID_ARGUMENT] message must not be empty");
  const fs::path data_dir = state->data_dir;
  const json team = load_space_team(data_dir, trimmed_string_field(body, "teamId")).summary;
  p.member_id = trimmed_string_field(body, "memberId");
  const json member = find_team_member(team, p.member_id);
  p.agent_id = trimmed_string_field(member, "agentId");
  if (!p.agent_id.starts_with("agt_")) throw Error("[NOT_FOUND] member '" + p.member_id + "' has no bound agent");
  p.workspace_root = ensure_member_agent_workspace(data_dir, p.agent_id).string();
  const std::string asset = trimmed_string_field(team, "assetFolder");
  // A relative text would name a folder of the daemon's working directory: none.
  if (asset.starts_with('/')) {
    if (auto folder = reachable_folder(asset, data_dir, InsideDataDir::refused)) p.shared_asset_root = folder->string();
  }
  p.team_id = trimmed_string_field(team, "id");
  p.title = member_title(member);
  team_knowledge::TeamKnowledgeStore knowledge(data_dir);
  const std::string role = trimmed_string_field(member, "title");
  const std::string knowledge_context = team_knowledge::build_team_knowledge_section(
      knowledge, p.team_id, role.empty() ? std::nullopt : std::optional<std::string>(role));
  p.group_context = render_group_context(team, member, knowledge_context);
  return p;
}

Prepared prepared_from_json(const json& j) {
  Prepared p;
  p.team_id = j["teamId"];
  p.member_id = j["memberId"];
  p.agent_id = j["agentId"];
  p.title = j["title"];
  p.message = j["message"];
  p.workspace_root = j["workspaceRoot"];
  p.group_context = j["groupContext"];
  if (j["sharedAssetRoot"].is_string()) p.shared_asset_root = j["sharedAssetRoot"].get<std::string>();
  return p;
}

json prepared_to_json(const Prepared& p) {
  return json{{"teamId", p.team_id},
              {"memberId", p.member_id},
              {"agentId", p.agent_id},
              {"title", p.title},
              {"message", p.message},
              {"workspaceRoot", p.workspace_root},
              {"groupContext", p.group_context},
              {"sharedAssetRoot", p.shared_asset_root ? json(*p.shared_asset_root) : json(nullptr)}};
}

// The metadata's "resourceWorkspaceRoot", when it is a non-empty text.
std::optional<std::string> metadata_workspace_root(const std::optional<std::string>& metadata_json) {
  if (!metadata_json) return std::nullopt;
  const json meta = vq::json::parse_value_or_discarded(*metadata_json);
  if (!meta.is_object()) return std::nullopt;
  const auto it = meta.find("resourceWorkspaceRoot");
  if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The workspace root recorded for the session's latest turn, when it lies in the data directory.
Task<std::string> resolve_steer_execution_root(std::shared_ptr<AppState> state, std::string session_id,
                                               std::string fallback) {
  auto sessions = state->sessions;
  std::optional<std::string> candidate;
  if (const auto turn_id = co_await sessions->latest_turn_id(session_id)) {
    if (auto turn = co_await sessions->get_turn(session_id, *turn_id)) candidate = metadata_workspace_root(turn->metadata_json);
    if (!candidate) {
      auto messages = co_await sessions->list_session_messages(session_id);
      for (auto it = messages.rbegin(); it != messages.rend() && !candidate; ++it)
        if (it->turn_id == *turn_id) candidate = metadata_workspace_root(it->metadata_json);
    }
  }
  if (candidate && *candidate != fallback && is_inside_data_root(fs::path(*candidate), state->data_dir))
    co_return *candidate;
  co_return fallback;
}

std::string normalize_steer_error(std::string_view message) {
  return message.starts_with('[') ? std::string(message) : "[INVALID_ARGUMENT] " + std::string(message);
}

chat::ExecutionContext execution_context(const Prepared& p, const std::string& root) {
  chat::ExecutionContext c;
  c.project_id = p.agent_id;
  c.session_id = p.session_id;
  c.space_id = std::string(kDefaultSpaceId);
  c.team_id = p.team_id.empty() ? std::nullopt : std::optional<std::string>(p.team_id);
  c.workspace_root = root;
  c.shared_asset_root = p.shared_asset_root;
  c.extra_system_prompt = p.group_context;
  return c;
}

Task<Response> steer_team_member_turn(std::shared_ptr<AppState> state, std::shared_ptr<chat::TurnRuntime> turns,
                                      Prepared p) {
  std::optional<std::string> failure;
  std::string root;
  try {
    root = co_await resolve_steer_execution_root(state, p.session_id, p.workspace_root);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = normalize_steer_error(e.what());
  }
  if (failure) co_return error_json_response(*failure);
  for (const auto& f : p.attachments)
    if (f.size_bytes > kMaxAttachmentBytes || f.bytes.size() > kMaxAttachmentBytes)
      co_return error_json_response("[INVALID_ARGUMENT] attachment exceeds 50MiB");
  const std::string text(trim(p.message));

  chat::SteerRequest steer;
  steer.session_id = p.session_id;
  if (!text.empty()) steer.text = text;
  steer.files = p.attachments;
  steer.source = "team";
  steer.tool_workspace = root;
  steer.context = execution_context(p, root);
  chat::SteerOutcome outcome;
  try {
    outcome = co_await turns->steer_active_turn(std::move(steer));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = normalize_steer_error(e.what());
  }
  if (failure) co_return error_json_response(*failure);

  using Status = chat::SteerOutcome::Status;
  if (outcome.status == Status::steered) {
    bool delivered = turns->has_pending_steer(p.session_id, outcome.steer_id);
    if (!delivered) {
      try {
        delivered = co_await state->sessions->has_user_message(p.session_id, text);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failure = e.what();
      }
      if (failure) co_return error_json_response(*failure);
    }
    if (!delivered) {
      log::warn(kLogTarget, "team|steer_message|Fail", {{"session_id", p.session_id}});
      co_return error_json_response("[INVALID_ARGUMENT] steer was accepted but the message is not in the session");
    }
    log::info(kLogTarget, "team|steer_message|Success", {{"session_id", p.session_id}});
    co_return json_response_with_status(202, json{{"status", "steer_accepted"},
                                                  {"outcome", "steered"},
                                                  {"steerId", outcome.steer_id},
                                                  {"turnId", outcome.turn_id},
                                                  {"sessionId", p.session_id}});
  }
  if (outcome.status == Status::degraded_new_turn) {
    log::info(kLogTarget, "team|steer_message|DegradedNewTurn", {{"session_id", p.session_id}, {"turn_id", outcome.turn_id}});
    co_return json_response_with_status(202, json{{"status", "accepted"},
                                                  {"outcome", "degraded_new_turn"},
                                                  {"steerId", outcome.steer_id},
                                                  {"turnId", outcome.turn_id},
                                                  {"sessionId", p.session_id}});
  }
  log::info(kLogTarget, "team|steer_message|DegradedQueued", {{"session_id", p.session_id}});
  json answer = chat::steer_outcome_json(outcome);
  co_return json_response_with_status(202, json{{"status", "queued"},
                                                {"outcome", "degraded_queued"},
                                                {"steerId", outcome.steer_id},
                                                {"sessionId", p.session_id},
                                                {"queueItem", answer.value("queueItem", json(nullptr))}});
}

// The member's main session in the team, created when missing; its failures as lookup failures.
Task<std::string> ensure_member_session(std::shared_ptr<AppState> state, std::string team_id, std::string agent_id,
                                        std::string member_id, std::string title) {
  auto orchestrator = state->team_orchestrator;
  if (!orchestrator) throw Error(std::string(kNoOrchestrator));
  std::optional<std::string> failure;
  std::string session_id;
  try {
    std::optional<std::string> member = std::move(member_id);
    std::optional<std::string> name = std::move(title);
    const auto session = co_await orchestrator->ensure_main_session(std::move(team_id), std::move(agent_id),
                                                                    std::move(member), std::move(name));
    session_id = session.session_id;
  } catch (const Error& e) {
    failure = normalize_team_error(e.what());
  }
  if (failure) throw Error(*failure);
  co_return session_id;
}

}  // namespace

Task<Response> conversation(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string member_id = trimmed_string_field(body, "memberId");
  log::info(kLogTarget, "team|rest_conversation|Start", {{"team_id", team_id}, {"member_id", member_id}});
  std::optional<Error> failure;
  std::string session_id;
  try {
    std::function<json()> resolve = [dir = state->data_dir, team_id, member_id] {
      const json team = load_space_team(dir, team_id).summary;
      const json member = find_team_member(team, member_id);
      const std::string agent_id = trimmed_string_field(member, "agentId");
      ensure_member_agent_workspace(dir, agent_id);
      return json{{"teamId", trimmed_string_field(team, "id")}, {"agentId", agent_id}, {"title", member_title(member)}};
    };
    const json found = co_await run_blocking_io("team.conversation", std::move(resolve));
    session_id = co_await ensure_member_session(state, found["teamId"], found["agentId"], member_id, found["title"]);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  log::info(kLogTarget, "team|rest_conversation|Success",
            {{"team_id", team_id}, {"member_id", member_id}, {"session_id", session_id}});
  co_return json_response_with_status(200, json{{"sessionId", session_id}});
}

Task<Response> message(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  std::string mode = "queue";
  if (const auto it = body.is_object() ? body.find("mode") : body.end(); body.is_object() && it != body.end() && it->is_string())
    mode = it->get<std::string>();
  if (mode != "queue" && mode != "steer") co_return error_json_response("[INVALID_ARGUMENT] mode must be queue or steer");
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string member_id = trimmed_string_field(body, "memberId");
  log::info(kLogTarget, "team|rest_message|Start", {{"mode", mode}, {"team_id", team_id}, {"member_id", member_id}});

  std::optional<Error> failure;
  Prepared p;
  try {
    std::vector<chat::FileDescriptor> files;
    std::function<json()> prepare = [state, body, &files] {
      Prepared prepared = prepare_team_message(state, body);
      files = std::move(prepared.attachments);
      return prepared_to_json(prepared);
    };
    p = prepared_from_json(co_await run_blocking_io("team.message_prepare", std::move(prepare)));
    p.attachments = std::move(files);
    p.session_id = co_await ensure_member_session(state, p.team_id, p.agent_id, p.member_id, p.title);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);

  auto turns = std::dynamic_pointer_cast<chat::TurnRuntime>(state->chat);
  if (!turns) co_return error_json_response("[UNAVAILABLE] chat runtime is not running");
  if (turns->session_has_active_turn(p.session_id)) co_return co_await steer_team_member_turn(state, turns, std::move(p));

  chat::StartTurnRequest start;
  start.session_id = p.session_id;
  start.content = p.message;
  start.files = p.attachments;
  start.space_id = std::string(kDefaultSpaceId);
  start.tool_workspace = p.workspace_root;
  start.team_context = p.group_context;
  start.shared_asset_dir = p.shared_asset_root;
  if (!p.team_id.empty()) start.team_id = p.team_id;
  std::string turn_id;
  std::string start_failure;
  try {
    turn_id = co_await turns->start_turn(std::move(start));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    start_failure = e.what();
  }
  if (start_failure.empty()) {
    log::info(kLogTarget, "team|queue_message|Success", {{"team_id", team_id}, {"member_id", member_id}, {"turn_id", turn_id}});
    co_return json_response_with_status(202, json{{"status", "accepted"}, {"turnId", turn_id}, {"sessionId", p.session_id}});
  }
  if (start_failure.find("session already has an active turn") != std::string::npos) {
    log::info(kLogTarget, "team|queue_message|SteerFallback", {{"team_id", team_id}, {"member_id", member_id}});
    co_return co_await steer_team_member_turn(state, turns, std::move(p));
  }
  log::warn(kLogTarget, "team|queue_message|Fail", {{"team_id", team_id}, {"member_id", member_id}, {"error", start_failure}});
  co_return error_json_response(start_failure);
}

Task<Response> agent_sessions(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  const auto read = [&](const char* key) {
    const auto it = query.find(key);
    return it == query.end() ? std::string() : std::string(trim(it->second));
  };
  const std::string team_id = read("teamId");
  const std::string agent_id = read("agentId");
  if (team_id.empty()) co_return error_json_response("[INVALID_ARGUMENT] teamId is required");
  auto orchestrator = state->team_orchestrator;
  if (!orchestrator) co_return error_json_response(kNoOrchestrator);
  std::optional<Error> failure;
  json sessions = json::array();
  try {
    std::optional<std::string> agent = agent_id.empty() ? std::nullopt : std::optional<std::string>(agent_id);
    const auto records = co_await orchestrator->list_team_sessions(team_id, std::move(agent));
    for (const auto& r : records) sessions.push_back(team::team_session_json(r));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  co_return json_response_with_status(200, json{{"sessions", std::move(sessions)}});
}

}  // namespace vq::http::team_handlers
