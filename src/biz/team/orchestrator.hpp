#pragma once
// The team channel orchestrator: the one long-lived service that turns team work into chat
// turns. Schedule runs and connector messages become automation turns of the lead's main
// session (one at a time per session, in order); topic sub-sessions run delegated work under
// file-scope leases; agents mail each other and message each other's sessions.
//
//   auto orch = std::make_shared<team::TeamChannelOrchestrator>(deps);
//   team::install_orchestrator_slots(orch);               // the three process-wide faces
//   orch->set_reply_relay(connector_streams);             // its connector side (connector_stream.hpp)
//   rt::spawn(team::run_schedule_loop(orch, shutdown));   // schedule_loop.hpp
//
// Its registries start empty at every start-up; only the stores survive a restart, and
// reconcile_at_start settles what a previous daemon left running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "biz/chat/team_orchestrator_hook.hpp"
#include "biz/team/orchestrator_ports.hpp"
#include "biz/team_knowledge/knowledge_section.hpp"
#include "biz/team/turn_port.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/session/session_repository.hpp"
#include "domain/team/automation.hpp"
#include "infra/team_db/automation_store.hpp"

namespace vq {
class EventBus;
}
namespace vq::extension {
struct ExtensionManifest;
}

namespace vq::team {

// One team session as the orchestrator sees it: the team.db binding joined with the session's
// stored metadata (where its status lives).
struct TeamSession {
  std::string session_id;
  std::string team_id;
  std::string agent_id;
  std::optional<std::string> member_id;
  std::string role;    // "main", "topic", "reflection"
  std::string title;
  std::string status;  // "idle", "running", "waiting_lease", "completed", "failed", "stopped"
  std::vector<std::string> file_scope;
  std::optional<std::string> origin_source_type;
  std::optional<std::string> origin_source_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> reflection_date;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool has_messages = false;
  bool operator==(const TeamSession&) const = default;
};
// The tool and HTTP form of a team session; absent values are null.
nlohmann::json team_session_json(const TeamSession& session);
// The "team.session" payload: the session register's form ("role", "fileScope",
// "originSourceType", "originSourceId", "parentSessionId", "reflectionDate", "hasMessages") with
// "sessionId", "teamId", "agentId", "memberId", "title", "status", "createdAtUnixMs" and
// "updatedAtUnixMs" beside it.
nlohmann::json team_session_event(const TeamSession& session);

using TeamMemberSummary = team_knowledge::TeamMemberSummary;

// A team as loaded from its team.json on each use.
struct ProjectGroup {
  std::string lead_agent_id;
  std::string main_session_title;
  std::string knowledge_text;
  std::vector<TeamMemberSummary> other_members;
  std::optional<std::string> lead_member_id;
  std::optional<std::filesystem::path> asset_folder;
};

// Where a connector turn's reply goes (the connector side fills it).
struct ConnectorReplyBinding {
  std::string connector_id;
  nlohmann::json reply_target;
  std::string reply_topic;
};

// A turn the system starts in a main session, waiting in that session's automation queue.
struct AutomationTurnRequest {
  std::string session_id;
  std::string team_id;
  std::string agent_id;  // the executing (lead) agent
  std::string message;
  std::vector<nlohmann::json> attachments;
  // Exactly one origin.
  std::optional<ConnectorEvent> connector_event;
  std::optional<ConnectorReplyBinding> reply;
  std::optional<ScheduleRun> schedule_run;
};

// How an automation request fared: started (its turn id), queued behind the session's running
// turn (neither id nor error), or failed to start (the message). `run` is the request's schedule
// run as it stands afterwards: traced to the started turn, still waiting, or finished "failed".
struct AutomationStart {
  std::optional<std::string> turn_id;
  std::optional<std::string> error;
  std::optional<ScheduleRun> run;
};

// How an observed turn ended: its stored status ("completed", "failed", "stopped",
// "interrupted"), or none when the observer gave up; with the turn's error text if any.
struct TurnOutcome {
  std::optional<std::string> status;
  std::optional<std::string> error;
};

// The frames of one inbound turn while it runs, to the chat it answers. Opened before the turn
// starts, so that none of the turn's events is missed.
class InboundReplyStream {
 public:
  virtual ~InboundReplyStream() = default;
  // Waits at most `step` (less when `woken` fires) for events of the turn and relays them: text
  // and reasoning batched per flush interval, tool starts and results at once. True when one of
  // them may have ended the turn, or events were missed: its stored status should be read now.
  virtual rt::Task<bool> relay(std::string turn_id, std::chrono::milliseconds step, std::shared_ptr<rt::Notify> woken) = 0;
};

// The connector side of the orchestrator (stream relay, final reply, attaching a connector chat to
// a session's turns), handed over with set_reply_relay; without one, automation turns send no
// replies and attaching fails with "[UNAVAILABLE] connector streams are not available in this daemon".
class ConnectorReplyRelay {
 public:
  virtual ~ConnectorReplyRelay() = default;
  // Binds a connector chat to a session's turn events (the "@velquine.core:connector.attach_stream" tool).
  virtual rt::Task<nlohmann::json> attach(AttachStreamRequest request) = 0;
  // The stream of a request with a reply binding, subscribed now; none without a binding.
  virtual std::shared_ptr<InboundReplyStream> open_reply_stream(const AutomationTurnRequest& request) = 0;
  // The final reply, after what `stream` still holds: the turn's answer when it completed, the
  // failure frame otherwise.
  virtual rt::Task<void> send_final_reply(AutomationTurnRequest request, std::string turn_id, TurnOutcome outcome,
                                          std::shared_ptr<InboundReplyStream> stream) = 0;
};

// The installed extension manifests (id and connector declarations are what is read).
using ManifestLister = std::function<std::vector<extension::ExtensionManifest>()>;

struct OrchestratorDeps {
  std::filesystem::path data_dir;
  std::shared_ptr<team_db::TeamAutomationRepository> store;
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<TeamTurnPort> turns;
  std::shared_ptr<EventPublisher> events;
  // What the connector side reads of the installed extensions; none: no manifests.
  ManifestLister manifests;
  // The team knowledge section of a project group; none: no knowledge text.
  std::function<std::string(const std::string& team_id)> knowledge_section;
  // The rendered prompt documents team/principal_channel.md and team/topic_worker.md (by team id).
  std::function<std::string()> principal_channel_prompt;
  std::function<std::string(const std::string& team_id)> topic_worker_prompt;
  // Timers; tests shorten them.
  std::chrono::milliseconds observer_interval{300};
  std::chrono::milliseconds turn_time_limit{3'600'000};
  std::chrono::milliseconds observer_settle_limit{30'000};
  std::chrono::milliseconds turn_end_poll{2'000};
};

class TeamChannelOrchestrator final : public TopicSpawner,
                                      public ConnectorStreamPort,
                                      public ScheduleTriggerPort,
                                      public chat::TeamOrchestratorHook,
                                      public std::enable_shared_from_this<TeamChannelOrchestrator> {
 public:
  explicit TeamChannelOrchestrator(OrchestratorDeps deps);

  // ---- faces ----
  rt::Task<nlohmann::json> spawn_topic(SpawnTopicRequest request) override;
  rt::Task<nlohmann::json> session_list(SessionListRequest request) override;
  rt::Task<nlohmann::json> session_read(SessionReadRequest request) override;
  rt::Task<nlohmann::json> session_message_send(SessionMessageRequest request) override;
  rt::Task<nlohmann::json> send_mail(MailRequest request) override;
  rt::Task<nlohmann::json> attach_turn_stream(AttachStreamRequest request) override;
  rt::Task<TeamSchedule> prepare_schedule(TeamSchedule schedule, std::int64_t now_ms) override;
  rt::Task<ScheduleRun> trigger_schedule(std::string team_id, std::string schedule_id) override;

  // ---- what the chat runtime tells of member sessions ----
  // A steer stored in a team session announces the session again ("team.session"): it has
  // new input. Steers of other sessions are only logged.
  rt::Task<void> mirror_steer(chat::MirroredSteer steer) override;
  // A turn's end wakes the waiters of the session's automation queue, so a queued automation
  // turn starts without waiting for its next poll, and announces a team session again.
  rt::Task<void> take_team_report(chat::TeamTurnReport report) override;

  // ---- project groups and team sessions ----
  // "[NOT_FOUND] project group '<id>' does not exist", "[FAILED_PRECONDITION] project group has
  // no lead member". Blocking (file reads).
  ProjectGroup load_project_group(const std::string& team_id) const;
  // The agent's main session in the team, created (and announced) when it has none.
  rt::Task<TeamSession> ensure_main_session(std::string team_id, std::string agent_id,
                                            std::optional<std::string> member_id, std::optional<std::string> title);
  // The team's sessions (reflection rows left out), optionally of one agent.
  rt::Task<std::vector<TeamSession>> list_team_sessions(std::string team_id, std::optional<std::string> agent_id);
  rt::Task<TeamSession> set_team_session_status(TeamSession session, std::string status);
  // Settles what a previous daemon left running: unfinished schedule runs are finished, running
  // team sessions whose last turn was interrupted become "stopped" (their number is returned).
  rt::Task<std::size_t> reconcile_at_start();

  // ---- automation turns ----
  // Starts the request's turn when its session is idle (no turn, no queued or observed
  // automation turn) and waits for that start; otherwise queues it, and the session's drain
  // starts it once the turns before it have ended. A start refused because the session has
  // become busy queues the request at the front.
  rt::Task<AutomationStart> start_automation_turn(AutomationTurnRequest request);
  // Finishes the run: failed with `error` when given, else succeeded with the summary (400
  // characters at most); writes it and publishes "schedule.run".
  rt::Task<ScheduleRun> finalize_schedule_run(ScheduleRun run, std::optional<std::string> error,
                                              std::optional<std::string> summary);
  // The trimmed text of the turn's last assistant message; none when empty.
  rt::Task<std::optional<std::string>> turn_reply_summary(std::string session_id, std::string turn_id);
  // The stored status of the turn (the session's latest turn when none is named); none when
  // there is no such turn.
  rt::Task<std::optional<std::string>> stored_turn_status(std::string session_id, std::optional<std::string> turn_id);
  // "completed" or "failed"; gives up with "failed" after the turn time limit.
  rt::Task<std::string> wait_turn_end(std::string session_id, std::string turn_id);
  // Starts a run of the schedule under the dedupe key and its turn (start_automation_turn); the
  // run as it stands then; none when the key was taken.
  rt::Task<std::optional<ScheduleRun>> start_schedule_run(TeamSchedule schedule, std::string dedupe_key,
                                                          TriggerSource trigger, std::int64_t now_ms);

  // ---- used by the team service's removal ----
  // Drops the team's automation queues (waking their waiters) and the inbound-observer counts of
  // those and the extra sessions; the sessions whose queues belonged to the team.
  std::vector<std::string> prune_team_entries(const std::string& team_id, const std::set<std::string>& extra_sessions);
  // The team session of the session id, when the team lists it.
  rt::Task<std::optional<TeamSession>> find_team_session(std::string team_id, std::string session_id);

  void set_reply_relay(std::shared_ptr<ConnectorReplyRelay> relay);
  const std::shared_ptr<team_db::TeamAutomationRepository>& store() const noexcept { return deps_.store; }
  const std::shared_ptr<TeamTurnPort>& turns() const noexcept { return deps_.turns; }
  const std::filesystem::path& data_dir() const noexcept { return deps_.data_dir; }
  const ManifestLister& manifests() const noexcept { return deps_.manifests; }
  void publish(std::string_view name, const nlohmann::json& payload) const;

 private:
  struct Impl;
  OrchestratorDeps deps_;
  std::shared_ptr<Impl> impl_;
  friend struct OrchestratorAccess;
};

// Fills the three process-wide slots with the orchestrator (topic spawner, connector stream,
// schedule trigger).
void install_orchestrator_slots(const std::shared_ptr<TeamChannelOrchestrator>& orchestrator);

}  // namespace vq::team
