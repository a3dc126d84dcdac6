// Black box: a team schedule on the real daemon. A team (lead and writer) with an hourly schedule
// whose slot began a moment ago is stored before start-up; the daemon's schedule loop runs the
// slot as an automation turn of the lead's main session (a scripted OpenAI-compatible service answers), the run
// ends "succeeded" with the model's answer as summary, and a restart inside the same minute does
// not run the slot again. A mail the scheduled turn sends through the agent tools reaches the
// writer's main session once, and the writer, who does not answer it, is reminded once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/util/time.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/team_db/automation_store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class TeamScheduleDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = dir_.path() / "data";
    test::write_openai_driver_data_dir(data_dir_, service_.base_url());
    test::write_text(layout::team_json_path(data_dir_, "team_a"),
                     json{{"id", "team_a"},
                          {"title", "Newsroom"},
                          {"members", json::array({{{"memberId", "mbr_1"}, {"agentId", "agt_lead"}, {"isLead", true}},
                                                   {{"memberId", "mbr_2"}, {"agentId", "agt_writer"}}})}}
                         .dump());
    test::write_text(layout::agent_dir(data_dir_, "agt_lead") / "agent.json", json{{"id", "agt_lead"}, {"name", "Editor"}}.dump());
    test::write_text(layout::agent_dir(data_dir_, "agt_writer") / "agent.json", json{{"id", "agt_writer"}, {"name", "Writer"}}.dump());
    // An hourly schedule whose current slot began two seconds ago.
    team::TeamSchedule s;
    s.id = "sch_hourly";
    s.team_id = "team_a";
    s.name = "hourly report";
    s.schedule_expr = "schedule:interval:60m";
    s.timezone = "UTC";
    s.prompt_template = "write the hourly report";
    s.enabled = true;
    s.created_at_ms = s.updated_at_ms = unix_ms() - 3'600'000 - 2'000;
    team_db::TeamAutomationStore(data_dir_).upsert_schedule(s);
  }

  std::unique_ptr<test::DaemonProcess> start() {
    auto daemon = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"HOME", dir_.path().string()}},
        dir_.path()});
    EXPECT_NE(test::wait_ready_port(*daemon), 0) << daemon->err();
    return daemon;
  }
  static void stop(test::DaemonProcess& daemon) {
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  }
  std::vector<team::ScheduleRun> runs() {
    return team_db::TeamAutomationStore(data_dir_).list_schedule_runs("team_a", "sch_hourly", 100);
  }
  // The runs once `done` holds for them (30 s at most).
  std::vector<team::ScheduleRun> wait_runs(const std::function<bool(const std::vector<team::ScheduleRun>&)>& done) {
    for (int i = 0; i < 300; ++i) {
      auto current = runs();
      if (done(current)) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the schedule runs never reached the expected state";
    return runs();
  }

  // The daemon's log files, for the failure message.
  std::string daemon_log() {
    std::string out;
    for (const auto& f : fs::recursive_directory_iterator(data_dir_ / "logs"))
      if (f.is_regular_file()) out += test::read_text(f.path());
    return out;
  }

  test::FakeOpenAiServer service_;
  test::ScratchDir dir_;
  fs::path data_dir_;
};

TEST_F(TeamScheduleDaemon, AScheduleRunsTheLeadsAutomationTurnOnce) {
  service_.push_answer(test::FakeChatAnswer::streamed_text({"report ", "done"}));
  auto daemon = start();
  const auto finished = wait_runs([](const auto& r) { return !r.empty() && r[0].status != team::RunStatus::Running; });
  ASSERT_EQ(finished.size(), 1u);
  const auto& run = finished[0];
  EXPECT_EQ(run.status, team::RunStatus::Succeeded) << run.error_message.value_or("") << daemon_log();
  EXPECT_EQ(run.summary, "report done");
  EXPECT_TRUE(run.dedupe_key.starts_with("scheduled:"));
  EXPECT_EQ(run.trace_agent_id, "agt_lead");
  ASSERT_TRUE(run.trace_session_id && run.trace_turn_id);

  // The turn ran in the lead's main session, titled with the lead's name.
  const session::SqliteSessionStore sessions(session::SessionDbLocation{data_dir_.string(), std::nullopt});
  const auto row = sessions.get_session_row(*run.trace_session_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Editor");
  const auto messages = sessions.list_session_messages(*run.trace_session_id);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "write the hourly report");
  const auto bindings = team_db::TeamAutomationStore(data_dir_).list_team_sessions("team_a", std::nullopt);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].role, "main");
  EXPECT_EQ(bindings[0].session_id, *run.trace_session_id);

  // A restart inside the slot's minute finds the slot already run.
  stop(*daemon);
  daemon = start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop(*daemon);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(TeamScheduleDaemon, TheScheduledTurnsMailReachesAnotherMemberOnce) {
  // The lead's scheduled turn mails the writer a request, then answers; every later model call
  // (the writer's turn, its one reminder) answers at once.
  const json mail{{"toAgentId", "agt_writer"}, {"kind", "request"}, {"content", "please proofread the report"}};
  service_.push_answer(
      test::FakeChatAnswer::calling({{"call_mail", test::wire_name("@velquine.core:agent.send_mail"), {mail.dump()}}}));
  for (int i = 0; i < 4; ++i) service_.push_answer(test::FakeChatAnswer::streamed_text({"done"}));
  auto daemon = start();
  const auto finished = wait_runs([](const auto& r) { return !r.empty() && r[0].status != team::RunStatus::Running; });
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].status, team::RunStatus::Succeeded) << daemon_log();

  // The writer's main session in the team holds the mail once; the one reminder then wakes it as
  // an event turn, which the model reads but the session does not keep as the user's words.
  const std::string reminder = "[系统提醒] 你收到来自智能体 agt_lead 的请求邮件";
  std::vector<session::StoredSessionMessage> messages;
  std::string writer_session;
  bool reminded = false;
  for (int i = 0; i < 300 && !reminded; ++i) {
    const auto bindings = team_db::TeamAutomationStore(data_dir_).list_team_sessions("team_a", std::string("agt_writer"));
    if (!bindings.empty()) writer_session = bindings[0].session_id;
    for (const auto& r : service_.requests()) reminded = reminded || r.body.find(reminder) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(writer_session.empty()) << daemon_log();
  EXPECT_TRUE(reminded) << daemon_log();
  const session::SqliteSessionStore sessions(session::SessionDbLocation{data_dir_.string(), std::nullopt});
  messages = sessions.list_session_messages(writer_session);
  std::vector<std::string> user_texts;
  for (const auto& m : messages)
    if (m.role == "user") user_texts.push_back(m.content);
  ASSERT_EQ(user_texts.size(), 1u) << daemon_log();
  EXPECT_TRUE(user_texts[0].starts_with("[来自智能体 agt_lead 的请求邮件 #mail_")) << user_texts[0];
  EXPECT_NE(user_texts[0].find("] please proofread the report\n"), std::string::npos) << user_texts[0];
  std::size_t reminders = 0;
  for (const auto& r : service_.requests()) reminders += r.body.find(reminder) != std::string::npos ? 1 : 0;
  EXPECT_EQ(reminders, 1u) << "one reminder, run once";
  stop(*daemon);
}

}  // namespace
}  // namespace vq::app
