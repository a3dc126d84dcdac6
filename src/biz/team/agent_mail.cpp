// Agent mail: delivery into a session of the recipient (a turn, a steer, or a silent notice kept
// for the next delivery) and the one-shot reminder for a request left unanswered.
#include <algorithm>

#include "biz/team/orchestrator.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "domain/fs/layout.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "velquined_biz::team_channel_orchestrator";

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// "...send_mail(toAgentId="<sender>", kind="reply", replyToMailId="<id>", content="...")"
std::string reply_call(std::string_view sender, std::string_view mail_id) {
  return "@velquine.core:agent.send_mail(toAgentId=" + quoted(sender) + ", kind=" + quoted("reply") +
         ", replyToMailId=" + quoted(mail_id) + ", content=" + quoted("...") + ")";
}

std::string delivered_text(const MailRequest& m) {
  const std::string sender = m.from_agent_id.value_or("");
  switch (m.kind) {
    case MailKind::Request:
      if (!m.from_agent_id) return "[来自外部来源的请求邮件 #" + m.mail_id + "] " + m.content;
      return "[来自智能体 " + sender + " 的请求邮件 #" + m.mail_id + "] " + m.content + "\n（处理完毕后可调用 " +
             reply_call(sender, m.mail_id) + " 回信，或调用 @velquine.core:session.spawn_topic 派生子会话处理）";
    case MailKind::Reply: return "[来自智能体 " + sender + " 的回信 #" + m.mail_id + "] " + m.content;
    case MailKind::Notice: break;
  }
  return "[来自智能体 " + sender + " 的通知 #" + m.mail_id + "] " + m.content;
}

std::string silent_text(const MailRequest& m) {
  return "[来自智能体 " + m.from_agent_id.value_or("system") + " 的静默通知 #" + m.silent->notice_key + " · " +
         m.silent->summary + "] " + m.content;
}

std::string reminder_text(std::string_view sender, std::string_view mail_id) {
  return "[系统提醒] 你收到来自智能体 " + std::string(sender) + " 的请求邮件（#" + std::string(mail_id) +
         "）尚未回信。请调用 " + reply_call(sender, mail_id) + " 回复对方；若无需回复请直接结束（本提醒仅触发一次）。";
}

std::string pair_key(std::string_view a, std::string_view b) {
  return "pair:" + std::string(a) + ":" + std::string(b);
}

bool team_exists(const std::filesystem::path& data_dir, const std::optional<std::string>& team_id) {
  return team_id && layout::team_dir_if_exists(data_dir, *team_id).has_value();
}

struct ReminderInput {
  std::string mail_id;
  std::optional<std::string> sender;
  std::string recipient;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> team_id;
};

// Steers `start.message` into the session's running turn, or starts a turn with it when none runs.
// Another starter (a reminder, a task result, the user) may take the session between the look and
// the start, or be storing its turn when the steer comes: the text then joins the turn that won
// instead of failing. Gives the new turn's id, or nothing when the text was steered.
rt::Task<std::optional<std::string>> steer_or_start(std::shared_ptr<TeamTurnPort> turns, TeamTurnStart start) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 50;
    try {
      if (turns->has_active_turn(start.session_id)) {
        co_await turns->steer(start.session_id, start.message);
        co_return std::nullopt;
      }
      TeamTurnStart copy = start;
      co_return co_await turns->start_turn(std::move(copy));
    } catch (const Error& e) {
      if (last || e.kind() != ErrorKind::conflict) throw;
    }
    co_await rt::sleep(std::chrono::milliseconds(10));
  }
}

rt::Task<void> remind_unanswered_mail_once(Orch orch, ReminderInput in) {
  co_await orch->wait_turn_end(in.session_id, in.turn_id);
  auto& impl = OrchestratorAccess::impl(*orch);
  {
    std::lock_guard lock(impl.answered_mutex);
    if (impl.answered.contains(in.mail_id) ||
        impl.answered.contains(pair_key(in.sender.value_or(""), in.recipient)))
      co_return;
  }
  {
    std::lock_guard lock(impl.reminded_mutex);
    if (!impl.reminded.insert(in.mail_id).second) co_return;
  }
  const auto& deps = OrchestratorAccess::deps(*orch);
  const std::string text = reminder_text(in.sender.value_or(""), in.mail_id);
  try {
    TeamTurnStart start;
    start.session_id = in.session_id;
    start.message = text;
    start.request_id = system_request_id("remind_");
    start.model = agent_model_preference(deps.data_dir, in.recipient);
    start.workspace_root = turn_workspace_root(*orch, in.team_id, in.recipient);
    start.team_id = in.team_id;
    co_await steer_or_start(deps.turns, std::move(start));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kTarget, "unanswered mail reminder failed", {{"mail_id", in.mail_id}, {"error", e.what()}});
  }
}

}  // namespace

rt::Task<json> TeamChannelOrchestrator::send_mail(MailRequest m) {
  if (m.from_agent_id && *m.from_agent_id == m.to_agent_id) throw Error("[INVALID_ARGUMENT] cannot send mail to self");
  {
    std::lock_guard lock(impl_->answered_mutex);
    if (m.reply_to_mail_id) impl_->answered.insert(*m.reply_to_mail_id);
    if (m.from_agent_id) impl_->answered.insert(pair_key(m.to_agent_id, *m.from_agent_id));
  }

  std::string router_session;
  if (team_exists(deps_.data_dir, m.team_id)) {
    auto main = co_await ensure_main_session(*m.team_id, m.to_agent_id, std::nullopt,
                                             agent_title(deps_.data_dir, m.to_agent_id));
    router_session = main.session_id;
  } else {
    router_session = co_await agent_collab_session(deps_.sessions, m.to_agent_id);
  }
  json result{{"mailId", m.mail_id},
              {"toAgentId", m.to_agent_id},
              {"routerSessionId", router_session},
              {"kind", std::string(to_string(m.kind))}};

  if (m.silent) {
    std::lock_guard lock(impl_->notices_mutex);
    impl_->notices[{m.to_agent_id, m.silent->notice_key}] = silent_text(m);
    result["delivery"] = "silent_inject";
    result["wokeAgent"] = false;
    co_return result;
  }

  std::string message = delivered_text(m);
  {
    std::lock_guard lock(impl_->notices_mutex);
    std::vector<std::string> pending;
    // The map is ordered by (recipient, key): the recipient's notices come in key byte order.
    auto it = impl_->notices.lower_bound({m.to_agent_id, std::string()});
    while (it != impl_->notices.end() && it->first.first == m.to_agent_id) {
      pending.push_back(std::move(it->second));
      it = impl_->notices.erase(it);
    }
    if (!pending.empty()) {
      std::string joined;
      for (const auto& p : pending) joined += (joined.empty() ? "" : "\n") + p;
      message = joined + "\n\n" + message;
    }
  }

  const std::string workspace = turn_workspace_root(*this, m.team_id, m.to_agent_id);
  if (m.queue_when_busy) {
    // The recipient finishes what it is doing first; its turn's end starts the mail's turn.
    auto queueing = deps_.turns->queue_behind_running_turn(router_session, message);
    if (auto item = co_await std::move(queueing)) {
      result["delivery"] = "queued";
      result["wokeAgent"] = true;
      result["turnId"] = nullptr;
      result["queueItemId"] = *item;
      co_return result;
    }
  }
  TeamTurnStart start;
  start.session_id = router_session;
  start.message = message;
  start.request_id = system_request_id("mail_");
  start.model = agent_model_preference(deps_.data_dir, m.to_agent_id);
  start.workspace_root = workspace;
  start.team_id = team_exists(deps_.data_dir, m.team_id) ? m.team_id : std::nullopt;
  const auto turn_id = co_await steer_or_start(deps_.turns, std::move(start));
  result["wokeAgent"] = true;
  if (!turn_id) {
    result["delivery"] = "steered";
    result["turnId"] = nullptr;
    co_return result;
  }
  result["delivery"] = "started";
  result["turnId"] = *turn_id;

  if (m.kind == MailKind::Request && m.from_agent_id) {
    rt::spawn(remind_unanswered_mail_once(
        shared_from_this(), ReminderInput{m.mail_id, m.from_agent_id, m.to_agent_id, router_session, *turn_id, m.team_id}));
  }
  co_return result;
}

}  // namespace vq::team
