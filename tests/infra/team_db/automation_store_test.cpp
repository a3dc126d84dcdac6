#include "infra/team_db/automation_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "infra/team_db/team_db.hpp"
#include "support/scratch_dir.hpp"

namespace vq::team_db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using team::ConnectorCapability;
using team::RunStatus;
using team::TriggerSource;

class AutomationStore : public ::testing::Test {
 protected:
  fs::path team(const std::string& id) {
    const fs::path dir = layout::teams_dir(dir_.path()) / id;
    fs::create_directories(dir);
    return dir;
  }
  team::TeamSchedule schedule(const std::string& team_id, const std::string& id, std::int64_t created = 100) {
    team::TeamSchedule s;
    s.id = id;
    s.team_id = team_id;
    s.name = "daily";
    s.schedule_expr = "schedule:daily:09:00";
    s.timezone = "UTC";
    s.prompt_template = "report";
    s.enabled = true;
    s.next_run_at_ms = 5000;
    s.created_at_ms = created;
    s.updated_at_ms = created;
    return s;
  }
  team::ScheduleRun run(const std::string& team_id, const std::string& id, const std::string& key,
                        std::int64_t started) {
    team::ScheduleRun r;
    r.id = id;
    r.schedule_id = "sch_1";
    r.team_id = team_id;
    r.dedupe_key = key;
    r.trigger_source = TriggerSource::Scheduled;
    r.started_at_ms = started;
    return r;
  }
  team::TeamConnector connector(const std::string& team_id, const std::string& id) {
    team::TeamConnector c;
    c.id = id;
    c.team_id = team_id;
    c.plugin_id = "plug";
    c.name = "chat";
    c.capabilities = {ConnectorCapability::Tools, ConnectorCapability::Reply};
    c.scope_config = json{{"chat", 1}};
    c.enabled = true;
    return c;
  }
  // A row of team_a left in team_b's database, as a copied team folder holds it.
  void plant_foreign_row(const std::string& table_sql) {
    auto conn = open_team_automation_db((layout::teams_dir(dir_.path()) / "team_b" / "team.db").string());
    conn->exec(table_sql);
  }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  test::ScratchDir dir_;
  TeamAutomationStore store_{dir_.path()};
};

TEST_F(AutomationStore, ReadsOfATeamWithoutDatabaseAreEmptyAndCreateNothing) {
  const fs::path dir = team("team_a");
  EXPECT_TRUE(store_.list_schedules("team_a").empty());
  EXPECT_FALSE(store_.get_schedule("team_a", "x"));
  EXPECT_TRUE(store_.list_running_schedule_runs("team_a").empty());
  EXPECT_TRUE(store_.list_connectors("team_a").empty());
  EXPECT_FALSE(store_.find_connector_event("team_a", "c", "k"));
  EXPECT_TRUE(store_.list_team_sessions("team_a", std::nullopt).empty());
  EXPECT_FALSE(fs::exists(dir / "team.db"));
}

// A database whose existence cannot be told (a link that leads to itself) fails the read with
// the system's message and its number.
TEST_F(AutomationStore, AnUninspectableDatabaseFailsWithTheSystemsMessage) {
  const fs::path db = team("team_a") / "team.db";
  fs::create_symlink(db, db);
  const std::string expected = "failed to inspect " + db.string() + ": Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(error_of([&] { store_.list_schedules("team_a"); }), expected);
  EXPECT_EQ(error_of([&] { store_.list_team_sessions("team_a", std::nullopt); }), expected);
}

TEST_F(AutomationStore, TeamIdsMustNameAnExistingFolderExactly) {
  team("team_a");
  for (const std::string id : {" team_a", "team_a ", "team_missing"}) {
    const std::string want = "[NOT_FOUND] project group '" + id + "' not found";
    EXPECT_EQ(error_of([&] { store_.list_schedules(id); }), want);
    EXPECT_EQ(error_of([&] { store_.upsert_schedule(schedule(id, "s")); }), want);
  }
}

TEST_F(AutomationStore, ScheduleUpsertKeepsOwnershipAndReportsTheNewestRun) {
  team("team_a");
  team("team_b");
  auto stored = store_.upsert_schedule(schedule("team_a", "sch_1"));
  EXPECT_EQ(stored, schedule("team_a", "sch_1"));
  // Another team cannot take over an id its database holds for a different team.
  plant_foreign_row(
      "INSERT INTO team_schedules VALUES ('sch_1', 'team_a', 'daily', 'x', 'UTC', 'p', 1, NULL, 1, 1)");
  auto hijack = schedule("team_b", "sch_1");
  hijack.name = "other";
  EXPECT_EQ(error_of([&] { store_.upsert_schedule(hijack); }), "failed to upsert team schedule: Query returned no rows");
  EXPECT_EQ(store_.get_schedule("team_a", "sch_1")->name, "daily");
  EXPECT_TRUE(store_.list_schedules("team_b").empty());

  // Runs at the same millisecond: the smallest id is the last run.
  ASSERT_TRUE(store_.insert_schedule_run(run("team_a", "srun_b", "k1", 700)));
  auto first = run("team_a", "srun_a", "k2", 700);
  first.status = RunStatus::Failed;
  ASSERT_TRUE(store_.insert_schedule_run(first));
  const auto got = store_.get_schedule("team_a", "sch_1");
  EXPECT_EQ(got->last_run_status, RunStatus::Failed);
  EXPECT_EQ(got->last_run_at_ms, 700);
  EXPECT_EQ(store_.list_schedules("team_a").size(), 1u);
}

TEST_F(AutomationStore, RunDedupeKeysAndLimits) {
  team("team_a");
  store_.upsert_schedule(schedule("team_a", "sch_1"));
  EXPECT_TRUE(store_.insert_schedule_run(run("team_a", "srun_1", "scheduled:60000", 1)));
  EXPECT_FALSE(store_.insert_schedule_run(run("team_a", "srun_2", "scheduled:60000", 2)));  // same slot
  EXPECT_FALSE(store_.insert_schedule_run(run("team_a", "srun_1", "scheduled:120000", 3)));  // same id
  EXPECT_TRUE(store_.insert_schedule_run(run("team_a", "srun_3", "manual:x", 4)));
  EXPECT_EQ(store_.list_schedule_runs("team_a", "sch_1", 0).size(), 0u);
  const auto all = store_.list_schedule_runs("team_a", "sch_1", std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "srun_3");  // newest first
  EXPECT_EQ(store_.list_running_schedule_runs("team_a").front().id, "srun_1");  // oldest first

  auto finished = all[1];
  finished.status = RunStatus::Succeeded;
  finished.finished_at_ms = 10;
  finished.summary = "done";
  store_.update_schedule_run(finished);
  EXPECT_EQ(store_.list_schedule_runs("team_a", "sch_1", 10)[1], finished);
  auto missing = finished;
  missing.id = "srun_none";
  EXPECT_EQ(error_of([&] { store_.update_schedule_run(missing); }), "[NOT_FOUND] schedule run 'srun_none' not found");

  EXPECT_TRUE(store_.delete_schedule("team_a", "sch_1"));  // its runs go with it
  EXPECT_TRUE(store_.list_schedule_runs("team_a", "sch_1", 10).empty());
}

TEST_F(AutomationStore, AdvanceNextRunOnlyAppliesToTheScheduleAsRead) {
  team("team_a");
  const auto as_read = store_.upsert_schedule(schedule("team_a", "sch_1"));
  struct Case {
    const char* what;
    std::function<void(team::TeamSchedule&)> edit;
  };
  const Case cases[] = {
      {"edited", [](team::TeamSchedule& s) { s.updated_at_ms += 1; }},
      {"disabled", [](team::TeamSchedule& s) { s.enabled = false; }},
      {"next run changed", [](team::TeamSchedule& s) { s.next_run_at_ms = 9999; }},
  };
  for (const auto& c : cases) {
    auto edited = as_read;
    c.edit(edited);
    store_.upsert_schedule(edited);
    EXPECT_FALSE(store_.advance_next_run(as_read, 123)) << c.what;
    EXPECT_EQ(store_.get_schedule("team_a", "sch_1")->next_run_at_ms, edited.next_run_at_ms) << c.what;
    store_.upsert_schedule(as_read);
  }
  EXPECT_TRUE(store_.advance_next_run(as_read, 123));
  EXPECT_EQ(store_.get_schedule("team_a", "sch_1")->next_run_at_ms, 123);
  const auto moved = *store_.get_schedule("team_a", "sch_1");
  EXPECT_TRUE(store_.advance_next_run(moved, std::nullopt));
  EXPECT_FALSE(store_.get_schedule("team_a", "sch_1")->next_run_at_ms);
}

TEST_F(AutomationStore, ConnectorsAndTheirEvents) {
  team("team_a");
  team("team_b");
  EXPECT_EQ(store_.upsert_connector(connector("team_a", "con_1")), connector("team_a", "con_1"));
  plant_foreign_row(
      "INSERT INTO team_connectors VALUES ('con_1', 'team_a', 'p', NULL, 'n', '[]', '{}', 0, 1, 1, 1)");
  EXPECT_EQ(error_of([&] { store_.upsert_connector(connector("team_b", "con_1")); }),
            "[CONFLICT] connector 'con_1' already exists");
  EXPECT_EQ(store_.get_connector("team_a", "con_1"), connector("team_a", "con_1"));
  EXPECT_EQ(store_.list_all_connectors().size(), 1u);  // team_b lists only its own

  team::ConnectorEvent e;
  e.id = "evt_1";
  e.connector_id = "con_1";
  e.team_id = "team_a";
  e.event_type = "message";
  e.actor_kind = "user";
  e.summary = "hi";
  e.payload = json{{"content", "hi"}};
  e.dedupe_key = "msg-1";
  EXPECT_TRUE(store_.insert_connector_event(e));
  auto again = e;
  again.id = "evt_2";
  EXPECT_FALSE(store_.insert_connector_event(again));  // same dedupe key
  again.dedupe_key.reset();
  EXPECT_TRUE(store_.insert_connector_event(again));  // no key never conflicts
  again.id = "evt_3";
  EXPECT_TRUE(store_.insert_connector_event(again));
  EXPECT_EQ(store_.find_connector_event("team_a", "con_1", "msg-1"), e);
  e.trace_turn_id = "turn_1";
  store_.update_connector_event(e);
  EXPECT_EQ(store_.find_connector_event("team_a", "con_1", "msg-1")->trace_turn_id, "turn_1");
  EXPECT_EQ(store_.list_connector_events("team_a", "con_1", 2).size(), 2u);

  EXPECT_TRUE(store_.delete_connector("team_a", "con_1"));
  EXPECT_TRUE(store_.list_connector_events("team_a", "con_1", 10).empty());
}

TEST_F(AutomationStore, TeamSessionsListMainThenTopicThenReflectionNewestFirst) {
  team("team_a");
  const std::tuple<const char*, const char*, std::int64_t> rows[] = {
      {"ses_r", "reflection", 9}, {"ses_t1", "topic", 1}, {"ses_t2", "topic", 5}, {"ses_m", "main", 2}};
  for (const auto& [id, role, at] : rows) {
    TeamSessionRecord r{id, "team_a", std::string(id) == "ses_t2" ? "agt_b" : "agt_a", std::nullopt, role, "[]", at};
    EXPECT_TRUE(store_.upsert_team_session(r));
  }
  std::vector<std::string> order;
  for (const auto& r : store_.list_team_sessions("team_a", std::nullopt)) order.push_back(r.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"ses_m", "ses_t2", "ses_t1", "ses_r"}));
  EXPECT_EQ(store_.list_team_sessions("team_a", "agt_b").size(), 1u);
}

TEST_F(AutomationStore, WritesOfADeletedTeamAreRefused) {
  team("team_a");
  mark_team_deleted(dir_.path(), "team_a");
  EXPECT_EQ(error_of([&] { store_.upsert_schedule(schedule("team_a", "s")); }),
            "[NOT_FOUND] project group 'team_a' has been deleted");
}

TEST_F(AutomationStore, ListAllSchedulesGoesByTeamFolderName) {
  team("team_b");
  team("team_a");
  store_.upsert_schedule(schedule("team_b", "s_b"));
  store_.upsert_schedule(schedule("team_a", "s_a2", 200));
  store_.upsert_schedule(schedule("team_a", "s_a1", 100));
  std::vector<std::string> ids;
  for (const auto& s : store_.list_all_schedules()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s_a1", "s_a2", "s_b"}));
}

// The due listing is the full listing filtered, call after call, while the database changes
// under it: through the store, by the clock alone, and by a file damaged behind its back.
// The kept listing answers what the full listing answers after every kind of change: writes
// through this store, through another store and through a connection of its own, a new team
// and a removed one.
TEST_F(AutomationStore, KeptConnectorListingFollowsEveryChange) {
  team("team_a");
  team("team_b");
  TeamAutomationStore other(dir_.path());
  auto with_topic = [&](std::string team_id, std::string id, std::string topic) {
    auto c = connector(team_id, id);
    c.scope_config = json{{"inboundTopic", topic}};
    return c;
  };
  auto topics = [](const std::vector<team::TeamConnector>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id + "=" + c.scope_config.value("inboundTopic", ""));
    return out;
  };
  using Topics = std::vector<std::string>;
  struct Step {
    std::function<void()> change;
    Topics kept;
  };
  const std::vector<Step> steps = {
      {[] {}, {}},
      {[&] { store_.upsert_connector(with_topic("team_a", "con_1", "a.inbound")); }, {"con_1=a.inbound"}},
      {[] {}, {"con_1=a.inbound"}},
      {[&] { other.upsert_connector(with_topic("team_a", "con_1", "b.inbound")); }, {"con_1=b.inbound"}},
      {[&] {
         auto conn = open_team_automation_db((layout::teams_dir(dir_.path()) / "team_a" / "team.db").string());
         conn->exec(R"(UPDATE team_connectors SET scope_config_json = '{"inboundTopic":"c.inbound"}')");
       },
       {"con_1=c.inbound"}},
      {[&] { store_.upsert_connector(with_topic("team_b", "con_2", "d.inbound")); },
       {"con_1=c.inbound", "con_2=d.inbound"}},
      {[&] { other.delete_connector("team_a", "con_1"); }, {"con_2=d.inbound"}},
      {[&] {
         team("team_c");
         store_.upsert_connector(with_topic("team_c", "con_3", "e.inbound"));
       },
       {"con_2=d.inbound", "con_3=e.inbound"}},
      {[&] {
         sqlite::invalidate_sqlite_path((layout::teams_dir(dir_.path()) / "team_b" / "team.db").string());
         fs::remove_all(layout::teams_dir(dir_.path()) / "team_b");
       },
       {"con_3=e.inbound"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    EXPECT_EQ(topics(store_.list_all_connectors_kept()), steps[i].kept) << "step " << i;
    EXPECT_EQ(topics(store_.list_all_connectors()), steps[i].kept) << "step " << i;
  }
}

TEST_F(AutomationStore, DueListingFollowsWritesTimeAndDamage) {
  team("team_b");
  team("team_a");
  auto with = [&](std::string team_id, std::string id, std::optional<std::int64_t> next, bool enabled,
                  std::int64_t created) {
    auto s = schedule(team_id, id, created);
    s.next_run_at_ms = next;
    s.enabled = enabled;
    return store_.upsert_schedule(s);
  };
  with("team_b", "s_b", 9000, true, 100);
  with("team_a", "s_late", 5000, true, 300);
  with("team_a", "s_none", std::nullopt, true, 200);
  with("team_a", "s_off", 1, false, 100);
  auto ids = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const auto& s : store_.list_due_schedules(now)) out.push_back(s.id);
    return out;
  };
  auto filtered = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const auto& s : store_.list_all_schedules())
      if (s.enabled && (!s.next_run_at_ms || *s.next_run_at_ms <= now)) out.push_back(s.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  struct Step {
    std::function<void()> change;
    std::int64_t now;
    Ids due;
  };
  const std::vector<Step> steps = {
      {[] {}, 4999, {"s_none"}},
      {[] {}, 4999, {"s_none"}},                    // unchanged files: the rows are not read again
      {[] {}, 5000, {"s_none", "s_late"}},          // the clock alone makes s_late due
      {[&] { with("team_a", "s_none", 7000, true, 200); }, 6000, {"s_late"}},
      {[] {}, 6000, {"s_late"}},
      {[&] { with("team_b", "s_b", 100, true, 100); }, 6000, {"s_late", "s_b"}},  // a skipped team made due
      {[] {}, 10'000, {"s_none", "s_late", "s_b"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    EXPECT_EQ(ids(steps[i].now), steps[i].due) << "step " << i;
    EXPECT_EQ(filtered(steps[i].now), steps[i].due) << "step " << i;
  }

  // Nothing due in team_b now; then its file is damaged: the listing fails as the full one does.
  with("team_b", "s_b", 1'000'000, true, 100);
  EXPECT_EQ(ids(6000), Ids{"s_late"});
  sqlite::invalidate_sqlite_path((layout::teams_dir(dir_.path()) / "team_b" / "team.db").string());
  fs::remove(layout::teams_dir(dir_.path()) / "team_b" / "team.db-wal");
  std::ofstream(layout::teams_dir(dir_.path()) / "team_b" / "team.db", std::ios::trunc) << std::string(4096, 'x');
  EXPECT_FALSE(error_of([&] { store_.list_due_schedules(6000); }).empty());
  EXPECT_FALSE(error_of([&] { store_.list_all_schedules(); }).empty());
}

TEST_F(AutomationStore, SessionGcOpeningNeverCreatesTheDatabase) {
  const fs::path db = team("team_a") / "team.db";
  for (bool read_only : {true, false}) {
    const std::string error = error_of([&] { open_team_db_for_session_gc(db.string(), read_only); });
    EXPECT_EQ(error.rfind("failed to open team database " + db.string(), 0), 0u) << error;
  }
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(AutomationStore, ActivityListingWithoutActivityMarksEveryRowInactive) {
  team("team_a");
  store_.upsert_team_session({"ses_2", "team_a", "agt_a", std::nullopt, "main", "[]", 1});
  store_.upsert_team_session({"ses_1", "team_a", "agt_a", std::nullopt, "topic", "[]", 2});
  const auto rows = list_team_session_activity(dir_.path(), "team_a", false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TeamSessionActivity{"ses_1", "agt_a", false, "topic"}));
  // No session database for the agent: the sessions are kept, inactive.
  EXPECT_EQ(list_team_session_activity(dir_.path(), "team_a", true).size(), 2u);
  EXPECT_EQ(error_of([&] { list_team_session_activity(dir_.path(), " team_a", false); }),
            "[INVALID_ARGUMENT] invalid teamId ' team_a'");
}

TEST_F(AutomationStore, AutomationCountsCountTheTeamsOwnRowsAndMissingTablesAsZero) {
  team("team_a");
  team("team_b");
  EXPECT_EQ(count_team_automation(dir_.path(), "team_a"), TeamAutomationCounts{});  // no database yet
  EXPECT_FALSE(fs::exists(layout::teams_dir(dir_.path()) / "team_a" / "team.db"));

  store_.upsert_connector(connector("team_a", "con_1"));
  store_.upsert_schedule(schedule("team_a", "sch_1"));
  store_.upsert_schedule(schedule("team_a", "sch_2"));
  store_.insert_schedule_run(run("team_a", "run_1", "k1", 10));
  team::ConnectorEvent e;
  e.connector_id = "con_1";
  e.team_id = "team_a";
  e.event_type = "message";
  e.actor_kind = "user";
  e.summary = "hi";
  for (const auto& [id, direction] : {std::pair{"evt_1", team::ConnectorEventDirection::Inbound},
                                      std::pair{"evt_2", team::ConnectorEventDirection::Outbound},
                                      std::pair{"evt_3", team::ConnectorEventDirection::Action}}) {
    e.id = id;
    e.direction = direction;
    ASSERT_TRUE(store_.insert_connector_event(e));
  }
  plant_foreign_row(
      "INSERT INTO team_connectors VALUES ('con_x', 'team_a', 'p', NULL, 'n', '[]', '{}', 0, 1, 1, 1)");
  EXPECT_EQ(count_team_automation(dir_.path(), "team_a"), (TeamAutomationCounts{1, 2, 2, 1}));  // no action event
  EXPECT_EQ(count_team_automation(dir_.path(), "team_b"), TeamAutomationCounts{});  // a foreign row only

  // A database from before schedule runs were kept.
  open_team_automation_db((layout::teams_dir(dir_.path()) / "team_a" / "team.db").string())
      ->exec("DROP TABLE schedule_runs");
  EXPECT_EQ(count_team_automation(dir_.path(), "team_a"), (TeamAutomationCounts{1, 2, 2, 0}));
  EXPECT_EQ(error_of([&] { count_team_automation(dir_.path(), "bad id"); }), "[INVALID_ARGUMENT] invalid teamId 'bad id'");
}

}  // namespace
}  // namespace vq::team_db
