// The orchestrator itself: its registries, team sessions and their status, project groups, main
// sessions, and the reconciliation that runs once at start-up.
#include "biz/team/orchestrator.hpp"
#include "common/json/read.hpp"

#include <algorithm>

#include "biz/chat/team_session_records.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "biz/team/schedule_expression.hpp"
#include "common/error.hpp"
#include "common/fs/reach.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/fs/layout.hpp"
#include "infra/agent_store/file_io.hpp"

namespace vq::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";
constexpr std::string_view kMainTitle = "主理人 Main Session";
constexpr std::string_view kRestarted = "daemon restarted before the run completed";

// The text of a team.json or agent.json; "failed to read <path>: <error>".
std::string read_text(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text) throw Error("failed to read " + path.string() + ": " + os_error_text(ec));
  return std::move(*text);
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::optional<std::string> trimmed_text(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) {
      std::string v(trim(it->get_ref<const std::string&>()));
      if (!v.empty()) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A member's agent id: the first of agentId, agent_id holding a string, trimmed, with "agt_".
std::optional<std::string> member_agent_id(const json& member) {
  if (!member.is_object()) return std::nullopt;
  for (const char* key : {"agentId", "agent_id"}) {
    auto it = member.find(key);
    if (it == member.end() || !it->is_string()) continue;
    std::string v(trim(it->get_ref<const std::string&>()));
    if (!v.empty() && v.starts_with("agt_")) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> parse_scope(const std::string& text) {
  std::vector<std::string> out;
  const json scope = vq::json::parse_value_or_discarded(text);
  if (!scope.is_array()) return out;
  for (const auto& v : scope)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The orchestrator's store as the register of team sessions that the chat runtime's team
// session records read and write.
class StoreSessionIndex final : public team_db::TeamSessionIndex {
 public:
  explicit StoreSessionIndex(std::shared_ptr<team_db::TeamAutomationRepository> store) : store_(std::move(store)) {}
  std::vector<team_db::TeamSessionRow> list(const team_db::TeamSessionQuery& query) override {
    return store_->list_team_sessions(query.team_id, query.agent_id);
  }
  void upsert(const team_db::TeamSessionRow& row) override { store_->upsert_team_session(row); }
  bool has_row(const team_db::TeamSessionQuery& query) override { return !list(query).empty(); }

 private:
  std::shared_ptr<team_db::TeamAutomationRepository> store_;
};

std::shared_ptr<team_db::TeamSessionIndex> session_index(const std::shared_ptr<team_db::TeamAutomationRepository>& store) {
  return std::make_shared<StoreSessionIndex>(store);
}

}  // namespace

json team_session_json(const TeamSession& s) {
  return json{{"sessionId", s.session_id},
              {"teamId", s.team_id},
              {"agentId", s.agent_id},
              {"memberId", opt(s.member_id)},
              {"role", s.role},
              {"title", s.title},
              {"status", s.status},
              {"fileScope", s.file_scope},
              {"originSourceType", opt(s.origin_source_type)},
              {"originSourceId", opt(s.origin_source_id)},
              {"parentSessionId", opt(s.parent_session_id)},
              {"reflectionDate", opt(s.reflection_date)},
              {"createdAtUnixMs", s.created_at_ms},
              {"updatedAtUnixMs", s.updated_at_ms},
              {"hasMessages", s.has_messages}};
}

TeamChannelOrchestrator::TeamChannelOrchestrator(OrchestratorDeps deps)
    : deps_(std::move(deps)), impl_(std::make_shared<Impl>()) {}

void TeamChannelOrchestrator::publish(std::string_view name, const json& payload) const {
  if (deps_.events) deps_.events->publish(new_daemon_event(name, payload));
}

void TeamChannelOrchestrator::set_reply_relay(std::shared_ptr<ConnectorReplyRelay> relay) {
  std::lock_guard lock(impl_->relay_mutex);
  impl_->relay = std::move(relay);
}

rt::Task<TeamSchedule> TeamChannelOrchestrator::prepare_schedule(TeamSchedule schedule, std::int64_t now_ms) {
  co_return team::prepare_schedule(std::move(schedule), now_ms);
}

// ---- team sessions ----

rt::Task<std::vector<TeamSession>> TeamChannelOrchestrator::list_team_sessions(std::string team_id,
                                                                              std::optional<std::string> agent_id) {
  auto listing = chat::list_team_session_records(session_index(deps_.store), deps_.sessions,
                                                 team_db::TeamSessionQuery{std::move(team_id), std::move(agent_id)});
  auto records = co_await std::move(listing);
  std::vector<TeamSession> out;
  out.reserve(records.size());
  for (auto& r : records) {
    TeamSession s;
    s.session_id = r.row.session_id;
    s.team_id = r.row.team_id;
    s.agent_id = r.row.agent_id;
    s.member_id = r.row.member_id;
    s.role = r.row.role;
    s.title = r.session.title;
    s.status = r.metadata.session_status.value_or("idle");
    s.file_scope = parse_scope(r.row.file_scope_json);
    s.origin_source_type = r.metadata.origin_source_type;
    s.origin_source_id = r.metadata.origin_source_id;
    s.parent_session_id = r.metadata.parent_session_id;
    s.reflection_date = r.metadata.reflection_date;
    s.created_at_ms = r.row.created_at_ms;
    s.updated_at_ms = r.session.updated_at_unix_ms;
    s.has_messages = r.has_messages;
    out.push_back(std::move(s));
  }
  co_return out;
}

rt::Task<std::optional<TeamSession>> TeamChannelOrchestrator::find_team_session(std::string team_id,
                                                                               std::string session_id) {
  auto sessions = co_await list_team_sessions(team_id, std::nullopt);
  for (auto& s : sessions)
    if (s.session_id == session_id) co_return std::move(s);
  co_return std::nullopt;
}

rt::Task<TeamSession> TeamChannelOrchestrator::set_team_session_status(TeamSession session, std::string status) {
  session.status = status;
  session.updated_at_ms = unix_ms();
  auto stored = co_await deps_.sessions->get_session_metadata(session.session_id);
  session::SessionMetadata metadata = stored ? std::move(*stored) : session::SessionMetadata();
  metadata.session_status = status;
  co_await deps_.sessions->update_session_metadata(session.session_id, metadata);
  publish("team.session", team_session_event(session));
  if (status != "running") {
    std::lock_guard lock(impl_->queues_mutex);
    if (auto it = impl_->queues.find(session.session_id); it != impl_->queues.end()) it->second.wake->notify_waiters();
  }
  co_return session;
}

// Stores the binding and the metadata of a new team session and announces it.
rt::Task<TeamSession> persist_new_team_session(TeamChannelOrchestrator& orch,
                                               std::shared_ptr<session::SessionRepository> sessions,
                                               TeamSession s) {
  auto registering =
      chat::register_team_session(std::move(sessions), session_index(orch.store()), team_session_record(s));
  co_await std::move(registering);
  orch.publish("team.session", team_session_event(s));
  co_return s;
}

chat::TeamSessionRecord team_session_record(const TeamSession& s) {
  chat::TeamSessionRecord record;
  record.row.session_id = s.session_id;
  record.row.team_id = s.team_id;
  record.row.agent_id = s.agent_id;
  record.row.member_id = s.member_id;
  record.row.role = s.role;
  record.row.file_scope_json = json(s.file_scope).dump();
  record.row.created_at_ms = s.created_at_ms;
  record.metadata.role = session::parse_session_role(s.role).value_or(session::SessionRole::Main);
  record.metadata.team_id = s.team_id;
  record.metadata.session_status = s.status;
  record.metadata.origin_source_type = s.origin_source_type;
  record.metadata.origin_source_id = s.origin_source_id;
  record.metadata.parent_session_id = s.parent_session_id;
  return record;
}

json team_session_event(const TeamSession& s) {
  chat::TeamSessionRecord record = team_session_record(s);
  record.metadata.reflection_date = s.reflection_date;
  record.has_messages = s.has_messages;
  // The desktop application also reads which session this is, its title and when it changed.
  record.session.title = s.title;
  record.session.updated_at_unix_ms = s.updated_at_ms;
  return chat::team_session_event_payload(record);
}

rt::Task<TeamSession> TeamChannelOrchestrator::ensure_main_session(std::string team_id, std::string agent_id,
                                                                  std::optional<std::string> member_id,
                                                                  std::optional<std::string> title) {
  auto locking = impl_->main_session_lock.lock();
  rt::MutexGuard guard = co_await std::move(locking);
  auto team_sessions = co_await list_team_sessions(team_id, std::nullopt);
  auto store = deps_.store;
  auto listing = [store, team_id, agent_id] { return store->list_team_sessions(team_id, agent_id); };
  const auto bindings = co_await rt::spawn_blocking(std::move(listing));
  for (const auto& binding : bindings) {
    if (binding.role != "main") continue;
    auto row = co_await deps_.sessions->get_session_row(binding.session_id);
    if (!row) continue;
    for (auto& s : team_sessions)
      if (s.session_id == binding.session_id) co_return s;
    TeamSession s;
    s.session_id = binding.session_id;
    s.team_id = binding.team_id;
    s.agent_id = binding.agent_id;
    s.member_id = binding.member_id;
    s.role = "main";
    s.title = row->title.empty() ? std::string(kMainTitle) : row->title;
    const auto metadata = co_await deps_.sessions->get_session_metadata(binding.session_id);
    s.status = metadata && metadata->session_status ? *metadata->session_status : "idle";
    s.file_scope = parse_scope(binding.file_scope_json);
    s.created_at_ms = binding.created_at_ms;
    s.updated_at_ms = row->updated_at_unix_ms;
    co_return s;
  }
  const std::string session_title = title && !title->empty() ? *title : std::string(kMainTitle);
  auto created = co_await deps_.sessions->create_session(session_title, agent_id);
  TeamSession s;
  s.session_id = created.id;
  s.team_id = team_id;
  s.agent_id = agent_id;
  s.member_id = member_id;
  s.role = "main";
  s.title = session_title;
  s.status = "idle";
  s.created_at_ms = s.updated_at_ms = unix_ms();
  co_return co_await persist_new_team_session(*this, deps_.sessions, std::move(s));
}

// ---- project groups ----

// What team.json and the member profiles give a project group, with the marks those files had
// when they were read.
struct GroupFiles {
  ProjectGroup group;  // without asset folder and knowledge text
  std::optional<std::string> asset_setting;
  std::vector<std::pair<fs::path, std::optional<agent_store::FileMark>>> marks;
};

namespace {

GroupFiles read_group_files(const fs::path& data_dir, const fs::path& config) {
  GroupFiles out;
  out.marks.emplace_back(config, agent_store::file_mark(config));
  const json team = vq::json::parse_value(read_text(config));
  out.asset_setting = trimmed_text(team, {"assetFolder", "asset_folder"});
  // A profile's name becomes a title: its file is marked before it is read.
  const auto agent_bits = [&](const std::string& agent_id) {
    const fs::path profile = layout::agent_dir(data_dir, agent_id) / "agent.json";
    out.marks.emplace_back(profile, agent_store::file_mark(profile));
    return read_agent_bits(data_dir, agent_id);
  };

  ProjectGroup& group = out.group;
  const json members = team.contains("members") && team["members"].is_array() ? team["members"] : json::array();
  const json* lead = nullptr;
  for (const auto& m : members) {
    if (m.is_object() && m.value("isLead", json()) == json(true) && member_agent_id(m)) {
      lead = &m;
      break;
    }
  }
  if (!lead) {
    for (const auto& m : members) {
      if (member_agent_id(m)) {
        lead = &m;
        break;
      }
    }
  }
  if (!lead) throw Error("[FAILED_PRECONDITION] project group has no lead member");
  group.lead_agent_id = *member_agent_id(*lead);
  group.lead_member_id = trimmed_text(*lead, {"memberId", "member_id", "id"});
  const auto lead_bits = agent_bits(group.lead_agent_id);
  if (lead_bits && lead_bits->name && !trim(*lead_bits->name).empty()) {
    group.main_session_title = *lead_bits->name;
  } else if (auto title = trimmed_text(*lead, {"title"})) {
    group.main_session_title = *title;
  } else {
    group.main_session_title = std::string(kMainTitle);
  }
  for (const auto& m : members) {
    const auto agent = member_agent_id(m);
    if (!agent || &m == lead || *agent == group.lead_agent_id) continue;
    TeamMemberSummary summary;
    summary.agent_id = *agent;
    const auto bits = agent_bits(*agent);
    if (bits && bits->name && !trim(*bits->name).empty()) {
      summary.display_name = *bits->name;
    } else {
      summary.display_name = trimmed_text(m, {"title"}).value_or("");
    }
    summary.title = trimmed_text(m, {"title"});
    summary.description = trimmed_text(m, {"description"});
    group.other_members.push_back(std::move(summary));
  }
  return out;
}

bool marks_hold(const GroupFiles& files) {
  for (const auto& [path, mark] : files.marks)
    if (agent_store::file_mark(path) != mark) return false;
  return true;
}

}  // namespace

ProjectGroup TeamChannelOrchestrator::load_project_group(const std::string& team_id) const {
  const auto dir = layout::team_dir_if_exists(deps_.data_dir, team_id);
  if (!dir) throw Error("[NOT_FOUND] project group '" + team_id + "' does not exist");
  const fs::path config = *dir / "team.json";
  std::error_code ec;
  if (!fs::exists(config, ec)) throw Error("[NOT_FOUND] project config '" + config.string() + "' does not exist");

  // The files are read again only when one of them changed since; a group without a lead is
  // never kept, so its error is found afresh each time.
  std::shared_ptr<const GroupFiles> files;
  {
    std::lock_guard lock(impl_->groups_mutex);
    if (auto it = impl_->groups.find(config.string()); it != impl_->groups.end()) files = it->second;
  }
  if (!files || !marks_hold(*files)) {
    files = std::make_shared<const GroupFiles>(read_group_files(deps_.data_dir, config));
    std::lock_guard lock(impl_->groups_mutex);
    impl_->groups[config.string()] = files;
  }

  ProjectGroup group = files->group;
  // The folder itself may come and go: it is looked at on every load.
  // It becomes the workspace of the team's turns, so it must be a folder a call may reach.
  if (const auto& folder = files->asset_setting) {
    const fs::path path = folder->starts_with('/') ? fs::path(*folder) : *dir / *folder;
    group.asset_folder = reachable_folder(path, deps_.data_dir, InsideDataDir::refused);
  }
  if (deps_.knowledge_section) group.knowledge_text = deps_.knowledge_section(std::string(trim(team_id)));
  return group;
}

std::optional<AgentBits> read_agent_bits(const fs::path& data_dir, const std::string& agent_id) {
  try {
    const json profile = vq::json::parse_value(read_text(layout::agent_dir(data_dir, agent_id) / "agent.json"));
    AgentBits bits;
    if (auto it = profile.find("name"); it != profile.end() && it->is_string()) bits.name = it->get<std::string>();
    if (auto it = profile.find("model"); it != profile.end() && it->is_string()) bits.model = it->get<std::string>();
    return bits;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> agent_model_preference(const fs::path& data_dir, const std::string& agent_id) {
  const auto bits = read_agent_bits(data_dir, agent_id);
  if (!bits || !bits->model) return std::nullopt;
  std::string model(trim(*bits->model));
  if (model.empty() || to_lower(model) == "inherit") return std::nullopt;
  return model;
}

std::string agent_title(const fs::path& data_dir, const std::string& agent_id) {
  const auto bits = read_agent_bits(data_dir, agent_id);
  if (bits && bits->name && !trim(*bits->name).empty()) return *bits->name;
  return agent_id;
}

std::string turn_workspace_root(const TeamChannelOrchestrator& orch, const std::optional<std::string>& team_id,
                                const std::string& agent_id) {
  if (team_id) {
    try {
      if (auto folder = orch.load_project_group(*team_id).asset_folder) return folder->string();
    } catch (const std::exception&) {
    }
  }
  const fs::path workspace = layout::agent_workspace_dir(orch.data_dir(), agent_id);
  std::error_code ec;
  fs::create_directories(workspace, ec);  // a turn refuses a workspace that does not exist
  return workspace.string();
}

rt::Task<std::string> agent_collab_session(std::shared_ptr<session::SessionRepository> sessions, std::string agent_id) {
  try {
    auto listed = co_await sessions->list_sessions(agent_id);
    if (!listed.empty()) co_return listed.front().id;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  auto created = co_await sessions->create_session("智能体协作会话", agent_id);
  co_return created.id;
}

std::string system_request_id(std::string_view prefix) { return std::string(prefix) + uuid_v4_simple(); }

// ---- removal support ----

std::vector<std::string> TeamChannelOrchestrator::prune_team_entries(const std::string& team_id,
                                                                     const std::set<std::string>& extra_sessions) {
  std::vector<std::string> collected;
  {
    std::lock_guard lock(impl_->queues_mutex);
    for (auto it = impl_->queues.begin(); it != impl_->queues.end();) {
      if (it->second.team_id != team_id) {
        ++it;
        continue;
      }
      it->second.wake->notify_waiters();
      collected.push_back(it->first);
      it = impl_->queues.erase(it);
    }
  }
  std::set<std::string> all(extra_sessions.begin(), extra_sessions.end());
  all.insert(collected.begin(), collected.end());
  if (all.empty()) return collected;
  std::lock_guard lock(impl_->observers_mutex);
  for (const auto& id : all) impl_->observers.erase(id);
  return collected;
}

// ---- start-up reconciliation ----

rt::Task<std::size_t> TeamChannelOrchestrator::reconcile_at_start() {
  auto store = deps_.store;
  std::vector<std::string> team_ids;
  for (const auto& dir : layout::list_team_ids(deps_.data_dir)) team_ids.push_back(dir.filename().string());

  for (const auto& team_id : team_ids) {
    std::vector<ScheduleRun> runs;
    try {
      auto listing = [store, team_id] { return store->list_running_schedule_runs(team_id); };
      runs = co_await rt::spawn_blocking(std::move(listing));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "failed to read unfinished schedule runs", {{"team_id", team_id}, {"error", e.what()}});
      continue;
    }
    for (auto& run : runs) {
      if (!run.trace_session_id || !run.trace_turn_id) {
        co_await finalize_schedule_run(std::move(run), std::string(kRestarted), std::nullopt);
        continue;
      }
      std::optional<session::TurnRecord> turn;
      try {
        turn = co_await deps_.sessions->get_turn(*run.trace_session_id, *run.trace_turn_id);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "could not reconcile schedule run", {{"run_id", run.id}, {"error", e.what()}});
        continue;
      }
      if (turn && turn->status == "completed") {
        auto summary = co_await turn_reply_summary(*run.trace_session_id, *run.trace_turn_id);
        co_await finalize_schedule_run(std::move(run), std::nullopt, std::move(summary));
      } else {
        co_await finalize_schedule_run(std::move(run), std::string(kRestarted), std::nullopt);
      }
    }
  }

  std::size_t stopped = 0;
  for (const auto& team_id : team_ids) {
    std::vector<TeamSession> sessions;
    try {
      sessions = co_await list_team_sessions(team_id, std::nullopt);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      continue;
    }
    for (auto& s : sessions) {
      if (s.status != "running") continue;
      try {
        const auto latest = co_await deps_.sessions->latest_turn_id(s.session_id);
        if (!latest) continue;
        const auto turn = co_await deps_.sessions->get_turn(s.session_id, *latest);
        if (!turn || turn->status != "interrupted") continue;
        co_await set_team_session_status(s, "stopped");
        ++stopped;
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
    }
  }
  co_return stopped;
}

void install_orchestrator_slots(const std::shared_ptr<TeamChannelOrchestrator>& orchestrator) {
  set_topic_spawner(orchestrator);
  set_connector_stream_port(orchestrator);
  set_schedule_trigger_port(orchestrator);
}

}  // namespace vq::team
