// The tools that reach the team orchestrator and the automation store: sessions, topics and
// mail; connectors; schedules; and the port slots they wait on until start-up fills them.
#include "biz/tool/team/automation_tools.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "family_fixture.hpp"
#include "support/error_of.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
using test::call_context;

class FakeSpawner final : public team::TopicSpawner {
 public:
  std::vector<std::string> calls;
  std::optional<team::MailRequest> mail;
  rt::Task<json> spawn_topic(team::SpawnTopicRequest r) override {
    calls.push_back("spawn " + r.team_id + " " + r.agent_id + " parent=" + r.parent_session_id.value_or("-") +
                    (r.reply_to_agent_id ? " replyTo=" + *r.reply_to_agent_id : ""));
    co_return json{{"session", {{"sessionId", "ses_t"}, {"agentId", r.agent_id}}}, {"status", "running"},
                   {"waitingOnLease", false}};
  }
  rt::Task<json> session_list(team::SessionListRequest r) override {
    calls.push_back("list " + r.team_id.value_or("-") + " " + r.agent_id.value_or("-"));
    co_return json::object();
  }
  rt::Task<json> session_read(team::SessionReadRequest r) override {
    calls.push_back("read " + r.team_id.value_or("-") + " " + r.session_id + " " + std::to_string(r.limit));
    co_return json::object();
  }
  rt::Task<json> session_message_send(team::SessionMessageRequest r) override {
    calls.push_back("message " + r.team_id.value_or("-") + " " + r.session_id.value_or("-") + " " +
                    r.agent_id.value_or("-") + " " + r.content + " from " + r.sender_session_id.value_or("-"));
    co_return json::object();
  }
  rt::Task<json> send_mail(team::MailRequest m) override {
    calls.push_back("mail " + std::string(team::to_string(m.kind)) + " to " + m.to_agent_id +
                    (m.reply_to_mail_id ? " re=" + *m.reply_to_mail_id : "") + (m.queue_when_busy ? " queued" : ""));
    mail = m;
    co_return json{{"mailId", m.mail_id}};
  }
};

template <class Port>
PortSource<Port> fixed(std::shared_ptr<Port> port) {
  return [port] { return port; };
}

const auto kMember = call_context("agt_me", "agt_me", "team_a");
const auto kAssistant = call_context("__assistant__", "agt_asst", std::nullopt);
const auto kLoner = call_context("agt_me", "agt_me", std::nullopt);

TEST(SessionTools, TeamRuleAndArguments) {
  struct Case {
    std::string tool;
    json args;
    ToolCallContext context;
    std::string outcome, call;
  } cases[] = {
      {"@velquine.core:agent.session_list", json{{"teamId", "team_b"}}, kMember,
       "[PERMISSION_DENIED] cross-team session access is forbidden", ""},
      {"@velquine.core:agent.session_list", json{{"teamId", "team_a"}}, kMember, "ok", "list team_a -"},
      {"@velquine.core:agent.session_list", json::object(), kAssistant, "ok", "list - -"},
      {"@velquine.core:agent.session_list", json{{"teamId", "nope"}}, kAssistant,
       "[INVALID_ARGUMENT] teamId 'nope' is not a team scope id", ""},
      {"@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", "p"}}, kAssistant,
       "[INVALID_ARGUMENT] teamId is required", ""},
      {"@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", "p"}, {"fileScope", {"src", " "}}},
       kMember, "[INVALID_ARGUMENT] fileScope must contain only non-empty strings", ""},
      {"@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", "p"}, {"fileScope", "src"}}, kMember,
       "[INVALID_ARGUMENT] fileScope must be an array of strings", ""},
      {"@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", " "}}, kMember,
       "[INVALID_ARGUMENT] prompt is required", ""},
      {"@velquine.core:session.spawn_topic", json{{"topicTitle", "t"}, {"prompt", "p"}, {"fileScope", nullptr}}, kMember,
       "ok", "spawn team_a agt_me parent=ses_1"},
      {"@velquine.core:agent.session_read", json{{"sessionId", "s9"}, {"limit", 1000}}, kMember, "ok", "read team_a s9 200"},
      {"@velquine.core:agent.session_read", json{{"sessionId", "s9"}, {"limit", "5"}}, kMember, "ok", "read team_a s9 20"},
      {"@velquine.core:agent.session_read", json{{"sessionId", "s9"}, {"limit", 0}}, kMember, "ok", "read team_a s9 1"},
      {"@velquine.core:agent.session_message_send", json{{"message", "hi"}}, kMember,
       "[INVALID_ARGUMENT] sessionId or agentId is required", ""},
      {"@velquine.core:agent.session_message_send", json{{"message", "hi"}, {"agentId", "agt_x"}}, kMember, "ok",
       "message team_a - agt_x hi from ses_1"},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}}, kMember,
       "[INVALID_ARGUMENT] content is required (message is accepted as an alias)", ""},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}, {"kind", "Request"}}, kMember,
       "[INVALID_ARGUMENT] kind must be request, reply or notice, got 'Request'", ""},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}, {"mode", "Queue"}}, kMember,
       "[INVALID_ARGUMENT] mode must be steer or queue, got 'Queue'", ""},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}}, kMember, "ok", "mail request to agt_x"},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"message", "c"}, {"replyToMailId", "mail_1"}},
       kMember, "ok", "mail reply to agt_x re=mail_1"},
      {"@velquine.core:agent.send_mail",
       json{{"toAgentId", "agt_x"}, {"content", "c"}, {"replyToMailId", "mail_1"}, {"noticeKey", "k"}}, kMember, "ok",
       "mail notice to agt_x re=mail_1"},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}, {"mode", "queue"}}, kMember, "ok",
       "mail request to agt_x queued"},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}, {"mode", "steer"}}, kMember, "ok",
       "mail request to agt_x"},
      {"@velquine.core:session.spawn_topic",
       json{{"topicTitle", "t"}, {"prompt", "p"}, {"sourceMailId", "mail_1"}, {"replyToAgentId", " agt_lead "}}, kMember,
       "ok", "spawn team_a agt_me parent=ses_1 replyTo=agt_lead"},
      {"@velquine.core:agent.notice", json{{"toAgentId", "agt_x"}, {"content", "c"}}, kMember, "ok", "mail notice to agt_x"},
      {"@velquine.core:agent.other", json::object(), kMember, "[NOT_FOUND] unknown session tool: @velquine.core:agent.other", ""},
      // An agent outside any team reaches no team's sessions; its mail goes without a team.
      {"@velquine.core:agent.session_list", json::object(), kLoner,
       "[PERMISSION_DENIED] session access requires a trusted team or Assistant context", ""},
      {"@velquine.core:session.spawn_topic", json{{"teamId", "team_a"}, {"topicTitle", "t"}, {"prompt", "p"}}, kLoner,
       "[PERMISSION_DENIED] session access requires a trusted team or Assistant context", ""},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}, {"teamId", "team_a"}}, kLoner,
       "[PERMISSION_DENIED] session access requires a trusted team or Assistant context", ""},
      {"@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}}, kLoner, "ok", "mail request to agt_x"},
  };
  test::FamilyRunner runner;
  for (const auto& c : cases) {
    auto spawner = std::make_shared<FakeSpawner>();
    auto family = std::make_shared<SessionToolFamily>(fixed<team::TopicSpawner>(spawner));
    EXPECT_EQ(runner.outcome(family, c.tool, c.args, c.context), c.outcome) << c.tool << " " << c.args;
    EXPECT_EQ(spawner->calls.empty() ? "" : spawner->calls.front(), c.call) << c.tool << " " << c.args;
  }
}

TEST(SessionTools, MailCarriesTheSenderAndNoticeDefaults) {
  auto spawner = std::make_shared<FakeSpawner>();
  auto family = std::make_shared<SessionToolFamily>(fixed<team::TopicSpawner>(spawner));
  test::FamilyRunner runner;
  const ToolOutput out = runner.run(family, "@velquine.core:agent.notice",
                                    json{{"toAgentId", "agt_x"}, {"content", " c "}, {"message", "m"}}, kMember);
  ASSERT_TRUE(out.ok);
  ASSERT_TRUE(spawner->mail);
  EXPECT_EQ(spawner->mail->from_agent_id, "agt_me");
  EXPECT_EQ(spawner->mail->team_id, "team_a");
  EXPECT_EQ(spawner->mail->content, "c");
  ASSERT_TRUE(spawner->mail->silent);
  EXPECT_EQ(spawner->mail->silent->notice_key, "default");
  EXPECT_EQ(spawner->mail->silent->summary, "通知");
  EXPECT_TRUE(spawner->mail->mail_id.starts_with("mail_") && spawner->mail->mail_id.size() == 37);
  // Unbound, the trusted tools never reach the orchestrator.
  EXPECT_EQ(runner.outcome(family, "@velquine.core:agent.send_mail", json{{"toAgentId", "agt_x"}, {"content", "c"}}),
            "[UNAUTHENTICATED] tool '@velquine.core:agent.send_mail' requires a trusted session");
}

TEST(ToolPorts, EmptySlotsFailUntilFilled) {
  // The families' default ports are the start-up slots, empty in this process.
  auto family = std::make_shared<SessionToolFamily>();
  test::FamilyRunner runner;
  const json args{{"topicTitle", "t"}, {"prompt", "p"}};
  EXPECT_EQ(runner.outcome(family, "@velquine.core:session.spawn_topic", args, kMember),
            "[UNAVAILABLE] topic spawner is not initialized");
  auto schedules = std::make_shared<ScheduleToolFamily>(std::make_shared<team_db::TeamAutomationStore>("/nonexistent"));
  EXPECT_EQ(runner.outcome(schedules, "@velquine.core:schedule.trigger", json{{"scheduleId", "s"}}, kMember),
            "[UNAVAILABLE] schedule trigger port is not initialized");
}

using FakeRecords = test::FakeAutomationRecords;

class FakeTrigger final : public team::ScheduleTriggerPort {
 public:
  std::optional<std::string> refuse;
  rt::Task<team::TeamSchedule> prepare_schedule(team::TeamSchedule s, std::int64_t) override {
    if (refuse) throw Error(*refuse);
    s.next_run_at_ms = 42;
    co_return s;
  }
  rt::Task<team::ScheduleRun> trigger_schedule(std::string t, std::string id) override {
    team::ScheduleRun run;
    run.id = "run_1";
    run.team_id = t;
    run.schedule_id = id;
    co_return run;
  }
};

team::TeamConnector connector(std::string id, bool enabled, std::vector<team::ConnectorCapability> caps) {
  team::TeamConnector c;
  c.id = std::move(id);
  c.team_id = "team_a";
  c.plugin_id = "@org/chat";
  c.name = "chat";
  c.enabled = enabled;
  c.capabilities = std::move(caps);
  return c;
}

TEST(ConnectorTools, ScopeLookupsAndAttach) {
  using Cap = team::ConnectorCapability;
  auto records = std::make_shared<FakeRecords>();
  records->connectors = {connector("c_reply", true, {Cap::Tools, Cap::Reply}), connector("c_off", false, {Cap::Reply}),
                         connector("c_ingress", true, {Cap::Ingress})};
  ConnectorAgentCapabilities caps = [](const std::string&) {
    return std::pair{std::vector<std::string>{"@org.chat:send"}, std::vector<std::string>{"@org.chat:skill"}};
  };
  auto family = std::make_shared<ConnectorToolFamily>(
      ConnectorToolServices{records, team::require_connector_stream_port, caps});
  test::FamilyRunner runner;
  struct Case {
    std::string tool;
    json args;
    ToolCallContext context;
    std::string outcome;
  } cases[] = {
      {"@velquine.core:connector.list", json{{"teamId", "team_b"}}, kMember,
       "[PERMISSION_DENIED] cross-team automation access is forbidden"},
      {"@velquine.core:connector.read", json{{"connectorId", "c_reply"}}, kAssistant, "[INVALID_ARGUMENT] teamId is required"},
      {"@velquine.core:connector.read", json{{"connectorId", "  "}}, kMember, "[INVALID_ARGUMENT] connectorId is required"},
      {"@velquine.core:connector.read", json{{"connectorId", "c_none"}}, kMember, "[NOT_FOUND] connector 'c_none' does not exist"},
      {"@velquine.core:connector.attach_stream", json{{"connectorId", "c_off"}, {"target", "t"}}, kMember,
       "[FAILED_PRECONDITION] connector 'c_off' is disabled or lacks reply capability"},
      {"@velquine.core:connector.attach_stream", json{{"connectorId", "c_ingress"}, {"target", "t"}}, kMember,
       "[FAILED_PRECONDITION] connector 'c_ingress' is disabled or lacks reply capability"},
      {"@velquine.core:connector.attach_stream", json{{"connectorId", "c_reply"}}, kMember, "[INVALID_ARGUMENT] target is required"},
      {"@velquine.core:connector.attach_stream", json{{"connectorId", "c_reply"}, {"target", "t"}}, kMember,
       "[UNAVAILABLE] connector stream port is not initialized"},
      {"@velquine.core:connector.events", json{{"connectorId", "c_reply"}, {"limit", 500}}, kMember, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.outcome(family, c.tool, c.args, c.context), c.outcome) << c.args;
  EXPECT_EQ(records->calls.back(), "events team_a c_reply 200");

  const ToolOutput all = runner.run(family, "@velquine.core:connector.list", json::object(), kAssistant);
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value.at("teamId"), nullptr);
  EXPECT_EQ(all.value.at("total"), 3);
  EXPECT_EQ(records->calls.back(), "connectors *");
  const json summaries = all.value.at("connectors");
  EXPECT_EQ(summaries.at(0).at("agentTools"), json::array({"@org.chat:send", "@velquine.core:connector.attach_stream"}));
  EXPECT_EQ(summaries.at(0).at("agentSkills"), json::array({"@org.chat:skill"}));
  EXPECT_EQ(summaries.at(1).at("agentTools"), json::array());
  EXPECT_EQ(summaries.at(1).at("identityId"), nullptr);
}

TEST(ScheduleTools, UpsertKeepsWhatTheArgumentsLeaveOut) {
  auto records = std::make_shared<FakeRecords>();
  auto trigger = std::make_shared<FakeTrigger>();
  auto family = std::make_shared<ScheduleToolFamily>(records, fixed<team::ScheduleTriggerPort>(trigger));
  test::FamilyRunner runner;
  const json base{{"name", " daily "}, {"scheduleExpr", "0 9 * * *"}, {"promptTemplate", "go"}};

  const ToolOutput created = runner.run(family, "@velquine.core:schedule.upsert", base, kMember);
  ASSERT_TRUE(created.ok) << created.message.value_or("");
  const json s = created.value.at("schedule");
  EXPECT_TRUE(s.at("id").get<std::string>().starts_with("sched_"));
  EXPECT_EQ(s.at("timezone"), "UTC");
  EXPECT_EQ(s.at("enabled"), true);
  EXPECT_EQ(s.at("name"), "daily");
  EXPECT_EQ(s.at("nextRunAtMs"), 42);

  team::TeamSchedule old;
  old.id = "sched_old";
  old.team_id = "team_a";
  old.timezone = "Asia/Shanghai";
  old.enabled = false;
  old.created_at_ms = 7;
  records->schedules = {old};
  json again = base;
  again["id"] = " sched_old ";
  const ToolOutput updated = runner.run(family, "@velquine.core:schedule.upsert", again, kMember);
  ASSERT_TRUE(updated.ok);
  EXPECT_EQ(updated.value.at("schedule").at("timezone"), "Asia/Shanghai");
  EXPECT_EQ(updated.value.at("schedule").at("enabled"), false);
  EXPECT_EQ(updated.value.at("schedule").at("createdAtMs"), 7);

  struct Case {
    std::string tool;
    json args;
    ToolCallContext context;
    std::string outcome;
  } cases[] = {
      {"@velquine.core:schedule.upsert", json{{"id", " "}, {"name", "n"}, {"scheduleExpr", "e"}, {"promptTemplate", "p"}},
       kMember, "[INVALID_ARGUMENT] id must not be empty"},
      {"@velquine.core:schedule.upsert", json{{"name", "n"}, {"scheduleExpr", "e"}, {"other", 1}}, kMember,
       "[INVALID_ARGUMENT] "},
      {"@velquine.core:schedule.upsert", json{{"scheduleExpr", "e"}, {"promptTemplate", "p"}}, kMember,
       "[INVALID_ARGUMENT] name is required"},
      {"@velquine.core:schedule.upsert", base, kAssistant, "[INVALID_ARGUMENT] teamId is required"},
      {"@velquine.core:schedule.list", json::object(), kAssistant, "ok"},
      {"@velquine.core:schedule.remove", json{{"scheduleId", "s1"}}, kAssistant, "[INVALID_ARGUMENT] teamId is required"},
      {"@velquine.core:schedule.trigger", json{{"scheduleId", " "}}, kMember, "[INVALID_ARGUMENT] scheduleId is required"},
      {"@velquine.core:schedule.trigger", json{{"scheduleId", "s1"}}, kMember, "ok"},
      {"@velquine.core:schedule.runs", json{{"scheduleId", "s1"}, {"limit", 0}}, kMember, "ok"},
  };
  for (const auto& c : cases) {
    const std::string out = runner.outcome(family, c.tool, c.args, c.context);
    EXPECT_EQ(out.substr(0, c.outcome.size()), c.outcome) << c.args;
  }
  EXPECT_EQ(records->calls.back(), "runs team_a s1 1");
  const std::size_t stored = records->schedules.size();
  trigger->refuse = "[INVALID_ARGUMENT] invalid cron expression";
  EXPECT_EQ(runner.outcome(family, "@velquine.core:schedule.upsert", base, kMember), "[INVALID_ARGUMENT] invalid cron expression");
  EXPECT_EQ(records->schedules.size(), stored);
}

}  // namespace
}  // namespace vq::tool
