// Topic sub-sessions: the spawn that answers at once, the file-scope lease that keeps two topics
// of a team off overlapping files, and the background run that reports back to the main session.
#include <algorithm>

#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/team_checks.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";

bool blocks(const std::string& team, const std::vector<std::string>& scope, const std::string& other_team,
            const std::vector<std::string>& other_scope) {
  return team == other_team && file_scopes_overlap(scope, other_scope);
}

struct TopicRun {
  TeamSession session;
  std::string team_id;
  std::string agent_id;
  std::string text;
  std::string title;
  std::vector<std::string> scope;
  std::optional<std::string> origin_channel_id;
  std::optional<std::string> source_mail_id;
  std::optional<std::string> reply_to_agent_id;
};

// The topic's conclusion as the executing agent's reply mail to the agent that asked for it,
// answering the mail the topic came from (so the asker hears back without the lead relaying).
rt::Task<void> reply_to_requester(Orch orch, const TopicRun& run, std::string conclusion) {
  if (!run.reply_to_agent_id || trim(*run.reply_to_agent_id).empty() || *run.reply_to_agent_id == run.agent_id)
    co_return;
  MailRequest mail;
  mail.mail_id = system_request_id("mail_");
  mail.to_agent_id = *run.reply_to_agent_id;
  mail.content = std::move(conclusion);
  if (!trim(run.agent_id).empty()) mail.from_agent_id = run.agent_id;
  mail.team_id = run.team_id;
  mail.reply_to_mail_id = run.source_mail_id;
  mail.kind = MailKind::Reply;
  try {
    auto sending = orch->send_mail(std::move(mail));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "topic conclusion not mailed to the requesting agent",
              {{"session_id", run.session.session_id}, {"to_agent_id", *run.reply_to_agent_id}, {"error", e.what()}});
  }
}

rt::Task<void> run_topic_session(Orch orch, TopicRun run) {
  const auto& deps = OrchestratorAccess::deps(*orch);
  auto& impl = OrchestratorAccess::impl(*orch);
  FileScopeLease lease;
  if (!run.scope.empty()) {
    lease = co_await acquire_file_scope_lease(impl.leases, run.team_id, run.session.session_id, run.scope);
  }
  TeamSession session = run.session;
  try {
    session = co_await orch->set_team_session_status(session, "running");
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  TeamTurnStart start;
  start.session_id = session.session_id;
  start.message = run.text;
  start.model = agent_model_preference(deps.data_dir, run.agent_id);
  start.workspace_root = turn_workspace_root(*orch, run.team_id, run.agent_id);
  if (deps.topic_worker_prompt) start.extra_system_prompt = deps.topic_worker_prompt(run.team_id);
  start.team_id = run.team_id;
  std::string turn_id;
  try {
    turn_id = co_await deps.turns->start_turn(std::move(start));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "topic turn failed to start", {{"session_id", session.session_id}, {"error", e.what()}});
  }
  if (turn_id.empty()) {
    try {
      co_await orch->set_team_session_status(session, "failed");
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }
    co_return;
  }
  const std::string outcome = co_await orch->wait_turn_end(session.session_id, turn_id);
  try {
    session = co_await orch->set_team_session_status(session, outcome);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  auto summary = co_await settled_reply_summary(orch, session.session_id, turn_id);
  const std::string conclusion = summary.value_or("（未生成助手结论）");

  try {
    auto self = orch;
    const std::string team_id = run.team_id;
    auto loading = [self, team_id] { return self->load_project_group(team_id); };
    const ProjectGroup group = co_await rt::spawn_blocking(std::move(loading));
    const TeamSession main =
        co_await orch->ensure_main_session(run.team_id, group.lead_agent_id, group.lead_member_id, group.main_session_title);
    const std::string origin = run.origin_channel_id ? "Some(\"" + *run.origin_channel_id + "\")" : "None";
    const std::string notice = "[Topic SubSession 已完成] 子会话 " + session.session_id + "（执行人: " + run.agent_id +
                               ", 话题: " + run.title + ", 原始触发通道: " + origin + "）已完成。结论摘要：" +
                               conclusion +
                               "\n请基于全局态势决定是否调用 @velquine.core:connector.attach_stream"
                               "（或已挂载连接器的面向智能体工具）向目标连接器投递回复。";
    if (deps.turns->has_active_turn(main.session_id)) {
      co_await deps.turns->steer(main.session_id, notice);
    } else {
      TeamTurnStart report;
      report.session_id = main.session_id;
      report.message = notice;
      // The notice is a wake-up from the topic's session, not the user's words: it runs once as an
      // event turn and is not stored as a user message of the main session.
      report.request_id = system_request_id("collab_");
      report.workspace_root = group.asset_folder ? group.asset_folder->string()
                                                 : turn_workspace_root(*orch, std::nullopt, group.lead_agent_id);
      report.team_id = run.team_id;
      co_await deps.turns->start_turn(std::move(report));
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "topic completion notice not delivered",
              {{"session_id", session.session_id}, {"error", e.what()}});
  }
  auto replying = reply_to_requester(orch, run, conclusion);
  co_await std::move(replying);
}

}  // namespace

rt::Task<FileScopeLease> acquire_file_scope_lease(std::shared_ptr<LeaseState> state, std::string team_id,
                                                  std::string session_id, std::vector<std::string> scope) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state->mutex);
    ticket = state->next_ticket++;
    state->waiting.push_back({ticket, team_id, session_id, scope});
  }
  while (true) {
    std::shared_ptr<rt::Notify> wake;
    {
      std::lock_guard lock(state->mutex);
      auto pos = std::find_if(state->waiting.begin(), state->waiting.end(),
                              [&](const LeaseState::Waiting& w) { return w.ticket == ticket; });
      if (pos == state->waiting.end()) throw Error("[INTERNAL] file scope lease queue entry disappeared");
      bool blocked = std::any_of(state->active.begin(), state->active.end(), [&](const LeaseState::Active& a) {
        return blocks(team_id, scope, a.team_id, a.scope);
      });
      for (auto it = state->waiting.begin(); !blocked && it != pos; ++it) blocked = blocks(team_id, scope, it->team_id, it->scope);
      if (!blocked) {
        state->waiting.erase(pos);
        LeaseState::Active lease{team_id, session_id, scope};
        state->active.push_back(lease);
        co_return FileScopeLease(state, std::move(lease));
      }
      wake = state->wake;
    }
    // A release between the check and the wait is caught by the next short wait.
    co_await rt::timeout(std::chrono::milliseconds(250), wake->notified());
  }
}

void FileScopeLease::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  std::lock_guard lock(state->mutex);
  auto it = std::find_if(state->active.begin(), state->active.end(), [&](const LeaseState::Active& a) {
    return a.team_id == lease_.team_id && a.session_id == lease_.session_id && a.scope == lease_.scope;
  });
  if (it != state->active.end()) state->active.erase(it);
  state->wake->notify_waiters();
}

rt::Task<json> TeamChannelOrchestrator::spawn_topic(SpawnTopicRequest request) {
  auto self = shared_from_this();
  const std::string team_id = request.team_id;
  auto loading = [self, team_id] { return self->load_project_group(team_id); };
  const ProjectGroup group = co_await rt::spawn_blocking(std::move(loading));
  for (const auto& entry : request.file_scope) normalize_file_scope(entry);
  const std::string agent_id = trim(request.agent_id).empty() ? group.lead_agent_id : request.agent_id;
  const auto created = co_await deps_.sessions->create_session(request.title, agent_id);
  if (request.source_mail_id && !request.source_mail_id->empty()) {
    std::lock_guard lock(impl_->answered_mutex);
    impl_->answered.insert(*request.source_mail_id);
  }
  const bool waiting = !request.file_scope.empty();
  TeamSession s;
  s.session_id = created.id;
  s.team_id = request.team_id;
  s.agent_id = agent_id;
  s.role = "topic";
  s.title = request.title;
  s.status = waiting ? "waiting_lease" : "running";
  s.file_scope = request.file_scope;
  if (request.origin_channel_id) {
    s.origin_source_type = "connector";
    s.origin_source_id = request.origin_channel_id;
  }
  s.parent_session_id = request.parent_session_id;
  s.created_at_ms = s.updated_at_ms = unix_ms();
  s = co_await persist_new_team_session(*this, deps_.sessions, std::move(s));
  rt::spawn(run_topic_session(self, TopicRun{s, request.team_id, agent_id, request.text, request.title,
                                             request.file_scope, request.origin_channel_id, request.source_mail_id,
                                             request.reply_to_agent_id}));
  co_return json{{"session", team_session_json(s)}, {"status", s.status}, {"waitingOnLease", waiting}};
}

}  // namespace vq::team
