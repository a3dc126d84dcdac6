// Agent mail between member sessions: delivery as a turn or a steer, silent notices, and the
// one-shot reminder for an unanswered request.
#include "biz/team/team_fixture.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
using test::kLead;
using test::kMember;

class AgentMail : public test::TeamFixture {
 protected:
  void SetUp() override {
    make_default_team();
    orch_ = orchestrator();
  }
  MailRequest mail(const std::string& id, const std::string& to, std::optional<std::string> from,
                   MailKind kind = MailKind::Request) {
    MailRequest m;
    m.mail_id = id;
    m.to_agent_id = to;
    m.from_agent_id = std::move(from);
    m.content = "please check " + id;
    m.team_id = "team_a";
    m.kind = kind;
    return m;
  }
  std::vector<test::FakeTeamTurns::Started> started_in(const std::string& session_id) {
    std::vector<test::FakeTeamTurns::Started> out;
    for (auto& s : turns_->started())
      if (s.start.session_id == session_id) out.push_back(s);
    return out;
  }
  std::shared_ptr<TeamChannelOrchestrator> orch_;
};

TEST_F(AgentMail, ARequestStartsATurnInTheRecipientsMainSession) {
  const json result = run(orch_->send_mail(mail("m1", kMember, std::string(kLead))));
  EXPECT_EQ(result["delivery"], "started");
  EXPECT_EQ(result["wokeAgent"], true);
  EXPECT_EQ(result["kind"], "request");
  const std::string session = result["routerSessionId"];
  const auto started = started_in(session);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].turn_id.starts_with("mail_"));
  EXPECT_EQ(result["turnId"], started[0].turn_id);
  EXPECT_EQ(started[0].start.message,
            "[来自智能体 agt_lead 的请求邮件 #m1] please check m1\n（处理完毕后可调用 "
            "@velquine.core:agent.send_mail(toAgentId=\"agt_lead\", kind=\"reply\", replyToMailId=\"m1\", "
            "content=\"...\") 回信，或调用 @velquine.core:session.spawn_topic 派生子会话处理）");
  // The member's main session in the team, titled with its name, registered and reused.
  const auto sessions = run(orch_->list_team_sessions("team_a", std::string(kMember)));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, session);
  EXPECT_EQ(sessions[0].title, "Member");
  // The mail is stored in the recipient's session: it survives a restart of the daemon.
  const auto stored = run(sessions_->list_session_messages(session));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, started[0].start.message);

  run(turns_->finish(session, "completed", std::string("done")));
  const json again = run(orch_->send_mail(mail("m2", kMember, std::string(kLead), MailKind::Notice)));
  EXPECT_EQ(again["routerSessionId"], session);
}

TEST_F(AgentMail, ATurnStartedByAnotherAtTheSameMomentGetsTheMailAsASteer) {
  turns_->rival_next_start();
  const json result = run(orch_->send_mail(mail("m1", kMember, std::string(kLead))));
  EXPECT_EQ(result["delivery"], "steered");
  EXPECT_TRUE(result["turnId"].is_null());
  EXPECT_TRUE(turns_->started().empty());
  ASSERT_EQ(turns_->steered().size(), 1u);
  EXPECT_EQ(turns_->steered()[0].session_id, result["routerSessionId"]);
  EXPECT_TRUE(turns_->steered()[0].text.starts_with("[来自智能体 agt_lead 的请求邮件 #m1]"));
}

TEST_F(AgentMail, MailToOneselfIsRefused) {
  EXPECT_EQ(error_of(orch_->send_mail(mail("m1", kLead, std::string(kLead)))),
            "[INVALID_ARGUMENT] cannot send mail to self");
  EXPECT_TRUE(turns_->started().empty());
}

TEST_F(AgentMail, ABusyRecipientGetsTheMailAsASteerAndNoReminder) {
  const json first = run(orch_->send_mail(mail("m1", kMember, std::nullopt, MailKind::Notice)));
  const json second = run(orch_->send_mail(mail("m2", kMember, std::string(kLead))));
  EXPECT_EQ(second["delivery"], "steered");
  EXPECT_TRUE(second["turnId"].is_null());
  ASSERT_EQ(turns_->steered().size(), 1u);
  EXPECT_TRUE(turns_->steered()[0].text.starts_with("[来自智能体 agt_lead 的请求邮件 #m2]"));
  run(turns_->finish(first["routerSessionId"], "completed", std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(turns_->started().size(), 1u);
}

TEST_F(AgentMail, QueueModeWaitsBehindTheRunningTurnInsteadOfSteering) {
  MailRequest first = mail("m1", kMember, std::string(kLead));
  first.queue_when_busy = true;
  const json started = run(orch_->send_mail(first));  // an idle recipient: a turn as usual
  EXPECT_EQ(started["delivery"], "started");
  MailRequest second = mail("m2", kMember, std::string(kLead));
  second.queue_when_busy = true;
  const json queued = run(orch_->send_mail(second));
  EXPECT_EQ(queued["delivery"], "queued");
  EXPECT_EQ(queued["wokeAgent"], true);
  EXPECT_TRUE(queued["turnId"].is_null());
  EXPECT_EQ(queued["queueItemId"], "queue_1");
  EXPECT_TRUE(turns_->steered().empty());
  ASSERT_EQ(turns_->queued().size(), 1u);
  EXPECT_EQ(turns_->queued()[0].session_id, started["routerSessionId"]);
  EXPECT_TRUE(turns_->queued()[0].text.starts_with("[来自智能体 agt_lead 的请求邮件 #m2]"));
}

TEST_F(AgentMail, AnUnansweredRequestIsRemindedOnce) {
  const json sent = run(orch_->send_mail(mail("m1", kMember, std::string(kLead))));
  const std::string session = sent["routerSessionId"];
  run(turns_->finish(session, "completed", std::string("no answer")));
  ASSERT_TRUE(eventually([&] { return started_in(session).size() == 2; }));
  const auto reminder = started_in(session)[1];
  EXPECT_TRUE(reminder.turn_id.starts_with("remind_"));
  EXPECT_EQ(reminder.start.message,
            "[系统提醒] 你收到来自智能体 agt_lead 的请求邮件（#m1）尚未回信。请调用 "
            "@velquine.core:agent.send_mail(toAgentId=\"agt_lead\", kind=\"reply\", replyToMailId=\"m1\", "
            "content=\"...\") 回复对方；若无需回复请直接结束（本提醒仅触发一次）。");
  run(turns_->finish(session, "completed", std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(started_in(session).size(), 2u);
}

TEST_F(AgentMail, AnAnswerBeforeTheTurnEndsCancelsTheReminder) {
  struct Case {
    const char* what;
    std::function<MailRequest()> answer;
  };
  const Case cases[] = {
      {"reply naming the mail",
       [&] {
         auto m = mail("r1", kLead, std::nullopt, MailKind::Reply);
         m.reply_to_mail_id = "m1";
         return m;
       }},
      {"any mail back to the sender", [&] { return mail("r1", kLead, std::string(kMember), MailKind::Notice); }},
  };
  for (const auto& c : cases) {
    auto fresh = orchestrator();
    const json sent = run(fresh->send_mail(mail("m1", kMember, std::string(kLead))));
    const std::string session = sent["routerSessionId"];
    run(fresh->send_mail(c.answer()));
    const std::size_t before = started_in(session).size();
    run(turns_->finish(session, "completed", std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(started_in(session).size(), before) << c.what;
    // The lead's answer turn is still running: end it for the next case.
    const auto lead = run(fresh->list_team_sessions("team_a", std::string(kLead)));
    if (turns_->has_active_turn(lead.at(0).session_id)) run(turns_->finish(lead.at(0).session_id, "completed", std::nullopt));
  }
}

TEST_F(AgentMail, SilentNoticesFoldByKeyAndRideWithTheNextMail) {
  auto notice = [&](const std::string& key, const std::string& content) {
    auto m = mail("n-" + key, kMember, std::string(kLead), MailKind::Notice);
    m.silent = MailRequest::SilentNotice{key, "sum " + key};
    m.content = content;
    return run(orch_->send_mail(m));
  };
  const json r = notice("b", "old b");
  EXPECT_EQ(r["delivery"], "silent_inject");
  EXPECT_EQ(r["wokeAgent"], false);
  notice("b", "new b");
  notice("a", "only a");
  EXPECT_TRUE(turns_->started().empty());
  const json sent = run(orch_->send_mail(mail("m1", kMember, std::nullopt)));
  EXPECT_EQ(turns_->started().at(0).start.message,
            "[来自智能体 agt_lead 的静默通知 #a · sum a] only a\n"
            "[来自智能体 agt_lead 的静默通知 #b · sum b] new b\n\n"
            "[来自外部来源的请求邮件 #m1] please check m1");
  (void)sent;
}

TEST_F(AgentMail, WithoutATeamTheRecipientsFirstSessionOrANewOneReceives) {
  auto m = mail("m1", kMember, std::string(kLead), MailKind::Reply);
  m.team_id.reset();
  const json first = run(orch_->send_mail(m));
  const auto created = run(sessions_->get_session_row(first["routerSessionId"].get<std::string>()));
  EXPECT_EQ(created->title, "智能体协作会话");
  EXPECT_EQ(turns_->started().at(0).start.message, "[来自智能体 agt_lead 的回信 #m1] please check m1");
  run(turns_->finish(first["routerSessionId"], "completed", std::nullopt));
  const json second = run(orch_->send_mail(m));
  EXPECT_EQ(second["routerSessionId"], first["routerSessionId"]);
}

}  // namespace
}  // namespace vq::team
