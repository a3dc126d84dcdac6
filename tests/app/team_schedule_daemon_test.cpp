// Black box: a team schedule on the real daemon. A team (lead and member) with an hourly schedule
// whose slot began a moment ago is stored before start-up; the daemon's schedule loop runs the
// slot as an automation turn of the lead's main session (a command-backed driver answers), the run
// ends "succeeded" with the model's answer as summary, and a restart inside the same minute does
// not run the slot again.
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
#include "support/command_driver.hpp"
#include "support/daemon_process.hpp"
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
    test::write_command_driver_data_dir(data_dir_, "printf '%s' '{\"type\":\"content\",\"data\":\"report done\"}'");
    test::write_text(layout::team_json_path(data_dir_, "team_a"),
                     json{{"id", "team_a"},
                          {"title", "Newsroom"},
                          {"members", json::array({{{"memberId", "mbr_1"}, {"agentId", "agt_lead"}, {"isLead", true}},
                                                   {{"memberId", "mbr_2"}, {"agentId", "agt_writer"}}})}}
                         .dump());
    test::write_text(layout::agent_dir(data_dir_, "agt_lead") / "agent.json", json{{"name", "Editor"}}.dump());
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

  test::ScratchDir dir_;
  fs::path data_dir_;
};

TEST_F(TeamScheduleDaemon, AScheduleRunsTheLeadsAutomationTurnOnce) {
  auto daemon = start();
  const auto finished = wait_runs([](const auto& r) { return !r.empty() && r[0].status != team::RunStatus::Running; });
  ASSERT_EQ(finished.size(), 1u);
  const auto& run = finished[0];
  EXPECT_EQ(run.status, team::RunStatus::Succeeded) << run.error_message.value_or("");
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

}  // namespace
}  // namespace vq::app
