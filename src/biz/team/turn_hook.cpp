// What the chat runtime tells the orchestrator about turns of member sessions: stored steers
// and turn reports. Neither changes a team session's status (automation turns and topic runs
// own it); both announce the session's newer activity, and a turn's end wakes its queue.
#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/log/log.hpp"
#include "common/util/time.hpp"
#include "domain/session/session_team.hpp"

namespace vq::team {
namespace {

constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";

// The team session the chat runtime's values name: the turn's team, else the team recorded in
// the session's metadata; none for a session outside every team.
rt::Task<std::optional<TeamSession>> member_session(TeamChannelOrchestrator& orch,
                                                    std::shared_ptr<session::SessionRepository> sessions,
                                                    std::string session_id, std::optional<std::string> team_id,
                                                    std::optional<std::string> agent_id) {
  if (!team_id) team_id = co_await session::read_session_team(sessions, session_id);
  if (!team_id) co_return std::nullopt;
  auto listing = orch.list_team_sessions(*team_id, std::move(agent_id));
  for (auto& s : co_await std::move(listing))
    if (s.session_id == session_id) co_return std::move(s);
  co_return std::nullopt;
}

}  // namespace

rt::Task<void> TeamChannelOrchestrator::mirror_steer(chat::MirroredSteer steer) {
  auto finding = member_session(*this, deps_.sessions, steer.session_id, steer.team_id, steer.agent_id);
  std::optional<TeamSession> member = co_await std::move(finding);
  if (!member) {
    log::debug(kTarget, "steer outside team sessions",
               {{"session_id", steer.session_id}, {"steer_id", steer.steer_id}});
    co_return;
  }
  member->updated_at_ms = steer.created_at_ms;
  member->has_messages = true;
  publish("team.session", team_session_event(*member));
  log::debug(kTarget, "steer mirrored into team session",
             {{"session_id", steer.session_id}, {"team_id", member->team_id}, {"steer_id", steer.steer_id}});
}

rt::Task<void> TeamChannelOrchestrator::take_team_report(chat::TeamTurnReport report) {
  {
    std::lock_guard lock(impl_->queues_mutex);
    if (auto it = impl_->queues.find(report.session_id); it != impl_->queues.end()) it->second.wake->notify_waiters();
  }
  auto finding = member_session(*this, deps_.sessions, report.session_id, report.team_id, report.agent_id);
  std::optional<TeamSession> member = co_await std::move(finding);
  log::debug(kTarget, "team turn report",
             {{"session_id", report.session_id},
              {"turn_id", report.turn_id},
              {"status", report.status},
              {"last_prompt_tokens", report.last_prompt_tokens},
              {"tools", report.tool_definitions ? report.tool_definitions->size() : 0},
              {"team_session", member.has_value()}});
  if (!member) co_return;
  member->updated_at_ms = unix_ms();
  publish("team.session", team_session_event(*member));
}

}  // namespace vq::team
