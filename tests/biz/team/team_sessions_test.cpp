// Project groups, topic sub-sessions with their file-scope leases, session listing and
// collaboration messages, status reconciliation and the removal of a project group.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "biz/chat/team_session_records.hpp"
#include "biz/team/orchestrator_impl.hpp"
#include "biz/team/team_fixture.hpp"
#include "biz/team/team_service.hpp"
#include "domain/fs/tombstone.hpp"

namespace vq::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::kLead;
using test::kMember;

class TeamSessions : public test::TeamFixture {};

TEST_F(TeamSessions, ProjectGroupLeadTitleAndAssetFolder) {
  struct Case {
    const char* what;
    json members;
    json lead_profile;
    std::string lead;
    std::string title;
  };
  const Case cases[] = {
      {"first member with an agent id leads",
       json::array({{{"agentId", "x"}}, {{"agent_id", " agt_b "}, {"title", "Boss"}}, {{"agentId", "agt_c"}}}),
       json::object(), "agt_b", "Boss"},
      {"isLead without agt_ is passed over",
       json::array({{{"agentId", "bad"}, {"isLead", true}}, {{"agentId", "agt_c"}}, {{"agentId", "agt_b"}, {"isLead", true}}}),
       {{"name", "  "}}, "agt_b", "主理人 Main Session"},
      {"the lead's profile name titles the main session", json::array({{{"agentId", "agt_b"}, {"title", "Boss"}}}),
       {{"name", "Bea"}}, "agt_b", "Bea"},
  };
  auto orch = orchestrator();
  for (const auto& c : cases) {
    make_team("team_a", c.members);
    make_agent("agt_b", c.lead_profile);
    const auto group = orch->load_project_group("team_a");
    EXPECT_EQ(group.lead_agent_id, c.lead) << c.what;
    EXPECT_EQ(group.main_session_title, c.title) << c.what;
  }
  make_team("team_a", json::array());
  EXPECT_EQ(sync_error_of([&] { orch->load_project_group("team_a"); }),
            "[FAILED_PRECONDITION] project group has no lead member");
  EXPECT_EQ(sync_error_of([&] { orch->load_project_group("team_zz"); }),
            "[NOT_FOUND] project group 'team_zz' does not exist");

  // Asset folders: a folder inside the team folder (so inside the data directory) does not count,
  // nor one that holds the data directory (it would become the workspace of the team's turns).
  const fs::path team_dir = layout::teams_dir(dir_.path()) / "team_a";
  fs::create_directories(team_dir / "assets");
  const test::ScratchDir outside;
  const std::pair<std::string, bool> folders[] = {
      {"assets", false},
      {outside.path().string(), true},
      {dir_.path().string(), false},
      {dir_.path().parent_path().string(), false},
      {"/", false},
      {(outside.path() / "missing").string(), false}};
  for (const auto& [folder, counts] : folders) {
    write(team_dir / "team.json",
          json{{"members", json::array({{{"agentId", kLead}}})}, {"assetFolder", folder}}.dump());
    EXPECT_EQ(orch->load_project_group("team_a").asset_folder.has_value(), counts) << folder;
  }
  // Loads between edits see every edit: the folder appearing, a member joining, a renamed lead.
  fs::create_directories(outside.path() / "missing");
  EXPECT_TRUE(orch->load_project_group("team_a").asset_folder.has_value());
  make_team("team_a", json::array({{{"agentId", kLead}}, {{"agentId", kMember}, {"title", "Writer"}}}));
  make_agent(kLead, {{"name", "Lea"}});
  auto group = orch->load_project_group("team_a");
  EXPECT_EQ(group.main_session_title, "Lea");
  ASSERT_EQ(group.other_members.size(), 1u);
  EXPECT_EQ(group.other_members[0].display_name, "Writer");
  make_agent(kMember, {{"name", "Mo"}});
  EXPECT_EQ(orch->load_project_group("team_a").other_members[0].display_name, "Mo");
}

TEST_F(TeamSessions, LeasesAdmitConflictingTopicsInTicketOrder) {
  auto state = std::make_shared<LeaseState>();
  auto first = run(acquire_file_scope_lease(state, "team_a", "s1", {"src"}));
  // The second conflicts with the first; the third only with the second, yet waits behind it.
  auto second = rt::spawn(acquire_file_scope_lease(state, "team_a", "s2", {"src/app", "docs"}));
  const auto waiting = [&] {
    std::lock_guard lock(state->mutex);
    return state->waiting.size();
  };
  ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
  auto third = rt::spawn(acquire_file_scope_lease(state, "team_a", "s3", {"docs"}));
  auto other_team = run(acquire_file_scope_lease(state, "team_b", "s4", {"src"}));  // teams never block each other
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->waiting.size(), 2u);
    EXPECT_EQ(state->active.size(), 2u);
  }
  first.release();
  auto second_lease = run(second.join());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->waiting.size(), 1u);  // the third still waits for the second
  }
  second_lease.release();
  auto third_lease = run(third.join());
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->waiting.empty());
}

TEST_F(TeamSessions, TopicsRunAndReportToTheMainSession) {
  make_default_team();
  auto orch = orchestrator();
  SpawnTopicRequest request;
  request.team_id = "team_a";
  request.title = "Research";
  request.text = "find the facts";
  request.origin_channel_id = "con_1";
  const json answer = run(orch->spawn_topic(request));
  EXPECT_EQ(answer["status"], "running");
  EXPECT_EQ(answer["waitingOnLease"], false);
  EXPECT_EQ(answer["session"]["agentId"], kLead);  // blank agent: the lead
  EXPECT_EQ(answer["session"]["role"], "topic");
  const std::string topic = answer["session"]["sessionId"];
  ASSERT_TRUE(eventually([&] { return turns_->has_active_turn(topic); }));
  EXPECT_EQ(turns_->started().at(0).start.extra_system_prompt, "topic worker of team_a");
  run(turns_->finish(topic, "completed", std::string("facts found")));

  ASSERT_TRUE(eventually([&] { return turns_->started().size() == 2; }));
  const auto notice = turns_->started()[1];
  EXPECT_EQ(notice.start.message,
            "[Topic SubSession 已完成] 子会话 " + topic +
                "（执行人: agt_lead, 话题: Research, 原始触发通道: Some(\"con_1\")）已完成。结论摘要：facts found\n"
                "请基于全局态势决定是否调用 @velquine.core:connector.attach_stream（或已挂载连接器的面向智能体工具）"
                "向目标连接器投递回复。");
  const auto sessions = run(orch->list_team_sessions("team_a", std::nullopt));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].role, "main");
  EXPECT_EQ(notice.start.session_id, sessions[0].session_id);
  EXPECT_EQ(sessions[1].status, "completed");
  EXPECT_EQ(sessions[1].origin_source_id, "con_1");

  request.file_scope = {"src"};
  EXPECT_EQ(run(orch->spawn_topic(request))["status"], "waiting_lease");
  make_team("team_b", json::array());
  request.team_id = "team_b";
  EXPECT_EQ(error_of(orch->spawn_topic(request)), "[FAILED_PRECONDITION] project group has no lead member");
}

TEST_F(TeamSessions, ATopicWithAReplyTargetMailsItsConclusionToThatAgent) {
  make_default_team();
  auto orch = orchestrator();
  SpawnTopicRequest request;
  request.team_id = "team_a";
  request.agent_id = test::kMember;
  request.title = "Research";
  request.text = "find the facts";
  request.source_mail_id = "mail_src";
  request.reply_to_agent_id = test::kLead;
  const std::string topic = run(orch->spawn_topic(request))["session"]["sessionId"];
  ASSERT_TRUE(eventually([&] { return turns_->has_active_turn(topic); }));
  run(turns_->finish(topic, "completed", std::string("facts found")));
  // The lead's main session hears twice: the completion notice, then the member's reply mail
  // (steered into the notice's turn).
  ASSERT_TRUE(eventually([&] { return turns_->steered().size() == 1; }));
  const auto reply = turns_->steered()[0];
  EXPECT_EQ(reply.session_id, turns_->started().at(1).start.session_id);
  EXPECT_TRUE(reply.text.starts_with("[来自智能体 agt_member 的回信 #mail_")) << reply.text;
  EXPECT_TRUE(reply.text.ends_with("] facts found")) << reply.text;
}

TEST_F(TeamSessions, CollaborationMessagesFindOrStartTheTargetsTurn) {
  make_default_team();
  auto orch = orchestrator();
  SessionMessageRequest m;
  m.content = "hello";
  m.team_id = "team_a";
  m.agent_id = kMember;
  m.sender_session_id = "ses_sender";
  const json first = run(orch->session_message_send(m));
  EXPECT_EQ(first["delivery"], "started");
  EXPECT_TRUE(first["turnId"].get<std::string>().starts_with("collab_"));
  EXPECT_EQ(turns_->started().at(0).start.message, "[智能体协作消息 from ses_sender] hello");
  const json second = run(orch->session_message_send(m));  // the same main session, now busy
  EXPECT_EQ(second["sessionId"], first["sessionId"]);
  EXPECT_EQ(second["delivery"], "steered");
  EXPECT_FALSE(second.contains("turnId"));

  m.sender_session_id = first["sessionId"];
  EXPECT_EQ(error_of(orch->session_message_send(m)),
            "[INVALID_ARGUMENT] cannot send session collaboration message to self");
  m.agent_id.reset();
  m.sender_session_id = "  ";
  EXPECT_EQ(error_of(orch->session_message_send(m)), "[INVALID_ARGUMENT] sessionId or agentId is required");
  m.session_id = first["sessionId"];
  run(turns_->finish(first["sessionId"], "completed", std::nullopt));
  run(orch->session_message_send(m));
  EXPECT_EQ(turns_->started().back().start.message, "hello");  // a blank sender adds no prefix

  const json listed = run(orch->session_list({std::string("team_a"), std::nullopt}));
  EXPECT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(error_of(orch->session_list({std::string("team_gone"), std::nullopt})),
            "[INVALID_ARGUMENT] teamId or agentId is required");
  const json by_agent = run(orch->session_list({std::string("team_gone"), std::string(kMember)}));
  EXPECT_TRUE(by_agent["teamId"].is_null());
  EXPECT_EQ(by_agent["sessions"].size(), 1u);

  const json read = run(orch->session_read({first["sessionId"], std::string("team_a"), 10}));
  EXPECT_EQ(read["active"], true);
  EXPECT_EQ(read["status"], "in_progress");
  EXPECT_EQ(read["messages"].size(), 2u);
}

TEST_F(TeamSessions, RestartStopsRunningSessionsWhoseTurnWasInterrupted) {
  make_default_team();
  auto orch = orchestrator();
  auto running = run(orch->ensure_main_session("team_a", kLead, std::nullopt, std::nullopt));
  auto idle = run(orch->ensure_main_session("team_a", kMember, std::nullopt, std::nullopt));
  for (auto* s : {&running, &idle}) {
    run(sessions_->create_turn(session::TurnRecord{"turn_" + s->agent_id, s->session_id, "interrupted", 1, 2, {}}));
  }
  run(orch->set_team_session_status(running, "running"));
  EXPECT_EQ(run(orchestrator()->reconcile_at_start()), 1u);
  for (const auto& s : run(orch->list_team_sessions("team_a", std::nullopt)))
    EXPECT_EQ(s.status, s.session_id == running.session_id ? "stopped" : "idle");
}

TEST_F(TeamSessions, RemovalDeletesTheFolderAndRefusesLaterWrites) {
  make_default_team();
  auto orch = orchestrator();
  auto main = run(orch->ensure_main_session("team_a", kLead, std::nullopt, std::nullopt));
  TeamTurnStart busy;
  busy.session_id = main.session_id;
  busy.message = "busy";
  run(turns_->start_turn(std::move(busy)));
  auto service = new_team_service(
      {nullptr, std::make_shared<const TeamDeletionRuntime>(TeamDeletionRuntime{dir_.path(), turns_, orch}),
       std::chrono::milliseconds(3000)});
  const json result = run(service->remove_project_group("team_a"));
  EXPECT_EQ(result, (json{{"deleted", true}, {"teamId", "team_a"}}));
  EXPECT_FALSE(fs::exists(layout::teams_dir(dir_.path()) / "team_a"));
  EXPECT_FALSE(turns_->has_active_turn(main.session_id));
  EXPECT_EQ(turns_->stopped(), (std::set<std::string>{main.session_id})) << "the listed session's turn is cancelled";
  EXPECT_TRUE(is_team_deleted(dir_.path(), "team_a"));

  // Refused ids and folders change nothing.
  make_default_team("team_b");
  const test::ScratchDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), layout::teams_dir(dir_.path()) / "team_link");
  std::filesystem::create_directories(layout::teams_dir(dir_.path()) / "team_nojson");
  const std::pair<const char*, const char*> refused[] = {
      {"team_x/../team_b", "[NOT_FOUND] project group 'team_x/../team_b' not found"},
      {"team_link", "[INVALID_ARGUMENT] project group directory must be a real directory"},
      {"team_nojson", "[NOT_FOUND] project group 'team_nojson' has no team.json"},
  };
  for (const auto& [id, want] : refused) EXPECT_EQ(error_of(service->remove_project_group(id)), want);
  EXPECT_TRUE(fs::exists(layout::teams_dir(dir_.path()) / "team_b" / "team.json"));
}

// A removal refused because the tombstone file is corrupt drops nothing: the team's queued
// automation work and inbound observers stay, and so do its folder and the file.
TEST_F(TeamSessions, ARemovalRefusedForACorruptTombstoneFileDropsNothing) {
  make_default_team();
  auto orch = orchestrator();
  auto main = run(orch->ensure_main_session("team_a", kLead, std::nullopt, std::nullopt));
  auto& registries = OrchestratorAccess::impl(*orch);
  {
    AutomationQueueEntry entry;
    entry.team_id = "team_a";
    entry.pending.push_back(AutomationTurnRequest{main.session_id, "team_a", std::string(kLead), "queued", {}, {}, {}, {}});
    registries.queues.emplace(main.session_id, std::move(entry));
    registries.observers[main.session_id] = 1;
  }
  const fs::path tombstones = dir_.path() / "core" / "team_tombstones.json";
  fs::create_directories(tombstones.parent_path());
  std::ofstream(tombstones) << "{corrupt";
  auto service = new_team_service(
      {nullptr, std::make_shared<const TeamDeletionRuntime>(TeamDeletionRuntime{dir_.path(), turns_, orch}),
       std::chrono::milliseconds(3000)});

  EXPECT_TRUE(error_of(service->remove_project_group("team_a"))
                  .starts_with("[INTERNAL] team tombstones file is corrupt; refusing to overwrite it: "));
  ASSERT_EQ(registries.queues.count(main.session_id), 1u);
  EXPECT_EQ(registries.queues.at(main.session_id).pending.size(), 1u);
  EXPECT_EQ(registries.observers.count(main.session_id), 1u);
  EXPECT_TRUE(fs::exists(layout::teams_dir(dir_.path()) / "team_a" / "team.json"));
  std::stringstream kept;
  kept << std::ifstream(tombstones).rdbuf();
  EXPECT_EQ(kept.str(), "{corrupt");
  EXPECT_FALSE(is_team_deleted(dir_.path(), "team_a"));
}

// A turn of the team that no team session lists is not stopped: the removal waits for its end,
// and after the settle limit removes the folder all the same, leaving the turn to run.
TEST_F(TeamSessions, RemovalWaitsForTheTeamsOtherTurnsWithoutStoppingThem) {
  for (const auto& [team_id, finishes] : {std::pair{"team_a", true}, std::pair{"team_b", false}}) {
    SCOPED_TRACE(team_id);
    make_default_team(team_id);
    const auto other = run(sessions_->create_session("other", std::string(kMember)));
    TeamTurnStart start;
    start.session_id = other.id;
    start.message = "working";
    start.team_id = team_id;
    run(turns_->start_turn(std::move(start)));
    auto service = new_team_service(
        {nullptr, std::make_shared<const TeamDeletionRuntime>(TeamDeletionRuntime{dir_.path(), turns_, orchestrator()}),
         std::chrono::milliseconds(finishes ? 5000 : 100)});
    std::atomic<bool> ended{false};
    std::thread finisher;
    if (finishes) {
      finisher = std::thread([&, session_id = other.id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ended = true;
        run(turns_->finish(session_id, "completed", std::nullopt));
      });
    }
    run(service->remove_project_group(team_id));
    EXPECT_EQ(ended.load(), finishes) << "the folder goes only once the turn has ended, or the time is up";
    EXPECT_FALSE(fs::exists(layout::teams_dir(dir_.path()) / team_id));
    EXPECT_FALSE(turns_->stopped().contains(other.id));
    EXPECT_EQ(turns_->has_active_turn(other.id), !finishes);
    if (finisher.joinable()) finisher.join();
  }
}

// "team.session" carries the session register's form of the session, and beside it what the
// desktop application reads: which session and team, its title and status, when it changed.
TEST_F(TeamSessions, TeamSessionEventsCarryTheRegistersFormAndTheSessionsIdentity) {
  make_default_team();
  auto orch = orchestrator();
  const TeamSession main = run(orch->ensure_main_session("team_a", kLead, std::nullopt, std::nullopt));
  const TeamSession running = run(orch->set_team_session_status(main, "running"));
  const auto records = run(chat::list_team_session_records(std::make_shared<team_db::SqliteTeamSessionIndex>(dir_.path()),
                                                           sessions_, {"team_a", std::nullopt}));
  ASSERT_EQ(records.size(), 1u);
  const json register_form = chat::serialize_session_metadata(records[0]);

  std::vector<json> announced;
  for (const auto& e : events_->events()) {
    if (e.event == "team.session") announced.push_back(json::parse(e.payloadJson));
  }
  ASSERT_EQ(announced.size(), 2u);  // created, then running
  const std::pair<const TeamSession*, std::string> cases[] = {{&main, "idle"}, {&running, "running"}};
  for (std::size_t i = 0; i < announced.size(); ++i) {
    const json& payload = announced[i];
    for (const auto& [key, value] : register_form.items()) {
      if (key != "hasMessages") {
        EXPECT_EQ(payload.at(key), value) << key;
      }
    }
    EXPECT_EQ(payload.at("hasMessages"), false);
    EXPECT_EQ(payload.at("sessionId"), main.session_id);
    EXPECT_EQ(payload.at("teamId"), "team_a");
    EXPECT_EQ(payload.at("agentId"), kLead);
    EXPECT_TRUE(payload.at("memberId").is_null());  // none was given
    EXPECT_EQ(payload.at("title"), main.title);
    EXPECT_EQ(payload.at("status"), cases[i].second);
    EXPECT_EQ(payload.at("createdAtUnixMs"), main.created_at_ms);
    EXPECT_EQ(payload.at("updatedAtUnixMs"), cases[i].first->updated_at_ms);
    EXPECT_EQ(payload.size(), register_form.size() + 8);
  }
}

// The deletion runtime is bound once: a second binding is refused and leaves the first in place,
// also after its owner let the first go.
TEST_F(TeamSessions, TheDeletionRuntimeSlotTakesOneBinding) {
  TeamDeletionSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<const TeamDeletionRuntime>(TeamDeletionRuntime{dir_.path(), turns_, nullptr});
  auto second = std::make_shared<const TeamDeletionRuntime>(TeamDeletionRuntime{"/elsewhere", nullptr, nullptr});
  slot.bind(first);
  EXPECT_EQ(slot.get(), first);
  auto refused = [&] {
    try {
      slot.bind(second);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("bound");
  };
  EXPECT_EQ(refused(), "[FAILED_PRECONDITION] team deletion runtime already bound");
  EXPECT_EQ(slot.get(), first);
  first.reset();
  EXPECT_EQ(slot.get(), nullptr);  // the slot does not keep the daemon's services alive
  EXPECT_EQ(refused(), "[FAILED_PRECONDITION] team deletion runtime already bound");
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
}  // namespace vq::team
