#pragma once
// An orchestrator over the real session store and team.db files in a scratch data directory,
// with the chat runtime replaced by FakeTeamTurns.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "biz/team/orchestrator.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "infra/team_db/automation_store.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_team_turns.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {

inline constexpr const char* kLead = "agt_lead";
inline constexpr const char* kMember = "agt_member";

class TeamFixture : public ::testing::Test {
 protected:
  void TearDown() override { rt_->shutdown(); }

  // Over FakeTeamTurns unless another turn port is given.
  std::shared_ptr<team::TeamChannelOrchestrator> orchestrator(std::shared_ptr<team::TeamTurnPort> turns = nullptr) {
    team::OrchestratorDeps deps;
    deps.data_dir = dir_.path();
    deps.store = store_;
    deps.sessions = sessions_;
    deps.turns = turns ? std::move(turns) : turns_;
    deps.events = events_;
    deps.principal_channel_prompt = [] { return std::string("principal"); };
    deps.topic_worker_prompt = [](const std::string& team) { return "topic worker of " + team; };
    deps.observer_interval = std::chrono::milliseconds(20);
    deps.turn_end_poll = std::chrono::milliseconds(50);
    deps.observer_settle_limit = std::chrono::milliseconds(500);
    return std::make_shared<team::TeamChannelOrchestrator>(std::move(deps));
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A team folder with team.json holding `members`.
  void make_team(const std::string& team_id, const nlohmann::json& members) {
    write(layout::team_json_path(dir_.path(), team_id),
          nlohmann::json{{"id", team_id}, {"title", "T"}, {"members", members}}.dump());
  }
  // The usual team: the lead (named "Lead") and one member.
  void make_default_team(const std::string& team_id = "team_a") {
    make_team(team_id, nlohmann::json::array({{{"memberId", "mbr_lead"}, {"agentId", kLead}, {"isLead", true}},
                                              {{"memberId", "mbr_2"}, {"agentId", kMember}, {"title", "Writer"}}}));
    make_agent(kLead, {{"name", "Lead"}});
    make_agent(kMember, {{"name", "Member"}});
  }
  void make_agent(const std::string& agent_id, const nlohmann::json& profile) {
    write(layout::agent_dir(dir_.path(), agent_id) / "agent.json", profile.dump());
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  template <class T>
  std::string error_of(rt::Task<T> task) {
    try {
      rt_->block_on(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static std::string sync_error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Polls `done` for 10 s at most.
  template <class P>
  bool eventually(P done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<session::SqliteSessionRepository> sessions_ =
      std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
  std::shared_ptr<team_db::TeamAutomationStore> store_ = std::make_shared<team_db::TeamAutomationStore>(dir_.path());
  std::shared_ptr<FakeTeamTurns> turns_ = std::make_shared<FakeTeamTurns>(sessions_);
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

}  // namespace vq::test
