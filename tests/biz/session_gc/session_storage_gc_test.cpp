#include "biz/session_gc/session_storage_gc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biz/session_gc/gc_fixture.hpp"
#include "common/log/capture.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::session_gc {
namespace {

using session::GcSessionStats;
using test::kDay;
using test::kNow;

enum class Fate { keep, archive, purge };

struct StatsSpec {
  std::string role = "topic";
  std::optional<std::string> team = std::nullopt;
  bool archived = false;
  std::int64_t age = 0;
  std::uint64_t messages = 1;
  std::uint64_t queued = 0;
  std::optional<std::string> status = std::nullopt;
  std::string id = "ses-x";
};

GcSessionStats stats(const StatsSpec& s) {
  GcSessionStats out;
  out.id = s.id;
  out.role = s.role;
  out.team_id = s.team;
  out.archived = s.archived;
  out.updated_at_unix_ms = kNow - s.age;
  out.turns = s.messages;
  out.messages = s.messages;
  out.busy.queued_items = s.queued;
  out.busy.session_status = s.status;
  return out;
}

GcSessionStats reflection_done_at(std::int64_t at) {
  auto r = stats({.role = "reflection", .id = "ses-refl"});
  r.reflection_completed_at_unix_ms = at;
  return r;
}

Fate fate_of(const SessionGcPlan& plan, const std::string& id) {
  if (std::find(plan.purge.begin(), plan.purge.end(), id) != plan.purge.end()) return Fate::purge;
  if (std::find(plan.archive.begin(), plan.archive.end(), id) != plan.archive.end()) return Fate::archive;
  return Fate::keep;
}

const TeamSessionIndex kIndex{{"team_live"}, {"ses-registered"}};

TEST(PlanSessionGc, RulesDecideEachSession) {
  struct Case {
    const char* name;
    StatsSpec session;
    std::int64_t reflection_at;  // completion of the latest reflection
    Fate fate;
    std::uint64_t protected_main = 0;
    std::uint64_t protected_unreflected = 0;
  };
  const std::int64_t reflected = kNow;             // after every update
  const std::int64_t long_ago = kNow - 100 * kDay;  // before every update
  const std::vector<Case> cases{
      {"main without team", {.role = "main", .age = 400 * kDay}, reflected, Fate::keep, 1},
      {"main of a live team", {.role = "main", .team = "team_live", .age = 400 * kDay}, reflected, Fate::keep, 1},
      {"main of a gone team", {.role = "main", .team = "team_gone", .age = 15 * kDay}, reflected, Fate::purge},
      {"registered main of a live team",
       {.team = "team_live", .archived = true, .age = 400 * kDay, .id = "ses-registered"}, reflected, Fate::keep, 1},
      {"busy by queue", {.archived = true, .age = 400 * kDay, .messages = 0, .queued = 1}, reflected, Fate::keep},
      {"busy by status", {.archived = true, .age = 400 * kDay, .status = "waiting_lease"}, reflected, Fate::keep},
      {"empty, one day", {.age = kDay, .messages = 0}, reflected, Fate::keep},
      {"empty, one day and 1 ms", {.age = kDay + 1, .messages = 0}, reflected, Fate::purge},
      {"empty reflection", {.role = "reflection", .age = kDay + 1, .messages = 0}, reflected, Fate::purge},
      {"empty unreflected topic", {.age = kDay + 1, .messages = 0}, long_ago, Fate::purge, 0, 1},
      {"reflection with messages", {.role = "reflection", .age = 400 * kDay}, reflected, Fate::keep},
      {"live topic, one day", {.team = "team_live", .age = kDay}, reflected, Fate::keep},
      {"live topic, older", {.team = "team_live", .age = kDay + 1}, reflected, Fate::archive},
      {"unteamed topic, older", {.age = kDay + 1}, reflected, Fate::archive},
      {"archived live topic, seven days", {.archived = true, .age = 7 * kDay}, reflected, Fate::keep},
      {"archived live topic, older", {.archived = true, .age = 7 * kDay + 1}, reflected, Fate::purge},
      {"archived live topic, changed since reflection", {.archived = true, .age = 8 * kDay}, long_ago, Fate::keep, 0,
       1},
      {"gone team, seven days", {.team = "team_gone", .age = 7 * kDay}, reflected, Fate::keep},
      {"gone team, older", {.team = "team_gone", .age = 7 * kDay + 1}, reflected, Fate::archive},
      {"gone team, archived, older", {.team = "team_gone", .archived = true, .age = 8 * kDay}, reflected, Fate::keep},
      {"gone team, fourteen days and 1 ms", {.team = "team_gone", .age = 14 * kDay + 1}, reflected, Fate::purge},
      {"gone team, unreflected", {.team = "team_gone", .age = 20 * kDay}, long_ago, Fate::archive, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_session_gc({reflection_done_at(c.reflection_at), stats(c.session)}, kIndex, kNow);
    EXPECT_EQ(fate_of(plan, c.session.id), c.fate);
    EXPECT_EQ(plan.protected_main, c.protected_main);
    EXPECT_EQ(plan.protected_unreflected, c.protected_unreflected);
  }
}

std::vector<GcSessionStats> topics(int count, bool archived, std::int64_t newest_age) {
  std::vector<GcSessionStats> out;
  // Listed newest first, so the limits must sort to find the least recently updated.
  for (int i = 0; i < count; ++i) {
    out.push_back(stats({.team = "team_live", .archived = archived, .age = newest_age + i,
                         .id = "ses-" + std::to_string(i)}));
  }
  return out;
}

std::vector<std::string> ids_from(int first, int last_exclusive) {
  std::vector<std::string> out;
  for (int i = last_exclusive - 1; i >= first; --i) out.push_back("ses-" + std::to_string(i));
  return out;
}

TEST(PlanSessionGc, CountLimitPurgesTheLeastRecentlyUpdatedReflectedTopics) {
  auto sessions = topics(60, false, 0);
  // An old empty reflection: purged by its own rule, it still marks every topic reflected.
  auto reflection = stats({.role = "reflection", .age = 2 * kDay, .messages = 0, .id = "ses-refl"});
  reflection.reflection_completed_at_unix_ms = kNow;
  sessions.push_back(reflection);
  const auto plan = plan_session_gc(sessions, kIndex, kNow);
  auto expected = ids_from(50, 60);
  expected.insert(expected.begin(), "ses-refl");
  EXPECT_EQ(plan.purge, expected);
  EXPECT_TRUE(plan.archive.empty());
}

TEST(PlanSessionGc, ArchivedLimitKeepsThirty) {
  auto sessions = topics(35, true, 0);
  sessions.push_back(reflection_done_at(kNow));
  EXPECT_EQ(plan_session_gc(sessions, kIndex, kNow).purge, ids_from(30, 35));
}

TEST(PlanSessionGc, TotalCapTakesUnreflectedTopicsButNeverMainOrBusy) {
  auto sessions = topics(130, false, 0);  // no reflection: all unreflected
  for (int i = 0; i < 3; ++i) sessions.push_back(stats({.role = "main", .age = 900 * kDay, .id = "main-" + std::to_string(i)}));
  sessions.push_back(stats({.age = 900 * kDay, .status = "running", .id = "busy"}));
  const auto plan = plan_session_gc(sessions, kIndex, kNow);
  EXPECT_EQ(plan.purge, ids_from(100, 130));
  EXPECT_EQ(plan.protected_unreflected, 130u);
  EXPECT_EQ(plan.protected_main, 3u);
}

TEST(PlanSessionGc, ChosenForPurgeIsNotArchived) {
  auto sessions = topics(101, false, 2 * kDay);  // all older than a day: archive candidates
  sessions.push_back(reflection_done_at(kNow));
  const auto plan = plan_session_gc(sessions, kIndex, kNow);
  // 102 candidates: the count limit takes 52 reflected topics; the reflection stays.
  EXPECT_EQ(plan.purge.size(), 52u);
  EXPECT_EQ(plan.archive.size(), 49u);
  for (const auto& id : plan.purge) EXPECT_EQ(fate_of(plan, id), Fate::purge);
  EXPECT_EQ(std::find(plan.archive.begin(), plan.archive.end(), "ses-100"), plan.archive.end());
}

class GcSessionStorageTest : public ::testing::Test {
 protected:
  test::GcDataDir dir;
  AgentGcReport run(bool dry_run) {
    return gc_session_storage(dir.path(), "agt_a", load_team_session_index(dir.path()), kNow, dry_run);
  }
};

TEST_F(GcSessionStorageTest, MissingDatabaseGivesAnEmptyReport) {
  const auto report = run(false);
  EXPECT_EQ(report.session_db, dir.agent_db());
  AgentGcReport expected;
  expected.agent_id = "agt_a";
  expected.session_db = dir.agent_db();
  EXPECT_EQ(report, expected);
  std::vector<std::string> keys;
  const auto json = agent_gc_report_json(report);
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "sessionDb", "slimmedMessages", "slimmedBytes",
                                            "archivedSessions", "deletedSessions", "deletedSessionIds",
                                            "protectedMainSessions", "protectedUnreflectedSessions",
                                            "prunedTeamSessionRefs", "vacuumed", "bytesBefore", "bytesAfter",
                                            "bytesFreed"}));
}

TEST_F(GcSessionStorageTest, DryRunReportsWhatTheRealRunDoes) {
  dir.add_team("team_live");
  dir.add_session("ses-main", {.role = "main", .updated_at = kNow - 400 * kDay});
  dir.add_session("ses-team-main", {.role = "main", .team_id = "team_live", .updated_at = kNow - 400 * kDay});
  dir.add_session("ses-arch", {.team_id = "team_live", .updated_at = kNow - 2 * kDay});
  dir.add_session("ses-old", {.team_id = "team_live", .archived = true, .updated_at = kNow - 8 * kDay});
  dir.add_session("ses-busy", {.archived = true, .updated_at = kNow - 30 * kDay, .turn_status = "running"});
  dir.add_session("ses-empty", {.updated_at = kNow - 2 * kDay, .messages = 0});
  dir.add_session("ses-gone", {.team_id = "team_gone", .updated_at = kNow - 15 * kDay});
  dir.add_session("ses-refl", {.role = "reflection", .updated_at = kNow, .reflection_completed_at = kNow});
  dir.add_queue_item("ses-gone", "consumed", "[]");
  dir.register_team_session("team_live", "ses-old", "topic");
  dir.register_team_session("team_live", "ses-team-main", "main");

  const auto dry = run(true);
  EXPECT_EQ(dry.archived_sessions, 1u);
  EXPECT_EQ(dry.deleted_sessions, 3u);
  EXPECT_EQ(dry.deleted_session_ids, (std::vector<std::string>{"ses-old", "ses-empty", "ses-gone"}));
  EXPECT_EQ(dry.protected_main_sessions, 2u);
  EXPECT_EQ(dry.pruned_team_session_refs, 1u);
  EXPECT_FALSE(dry.vacuumed);
  for (const char* id : {"ses-old", "ses-empty", "ses-gone"}) EXPECT_TRUE(dir.has_session(id)) << id;
  EXPECT_FALSE(dir.is_archived("ses-arch"));
  EXPECT_EQ(dir.team_count("team_live", "SELECT COUNT(*) FROM team_sessions"), 2);

  const auto real = run(false);
  EXPECT_EQ(real.archived_sessions, dry.archived_sessions);
  EXPECT_EQ(real.deleted_sessions, dry.deleted_sessions);
  EXPECT_EQ(real.deleted_session_ids, dry.deleted_session_ids);
  EXPECT_EQ(real.pruned_team_session_refs, dry.pruned_team_session_refs);
  for (const char* id : {"ses-old", "ses-empty", "ses-gone"}) EXPECT_FALSE(dir.has_session(id)) << id;
  for (const char* id : {"ses-main", "ses-team-main", "ses-busy", "ses-refl"}) EXPECT_TRUE(dir.has_session(id)) << id;
  EXPECT_TRUE(dir.is_archived("ses-arch"));
  EXPECT_EQ(dir.team_count("team_live", "SELECT COUNT(*) FROM team_sessions WHERE session_id = 'ses-old'"), 0);
  EXPECT_EQ(dir.team_count("team_live", "SELECT COUNT(*) FROM team_sessions"), 1);
  auto conn = session::open_session_db_connection(dir.agent_db());
  for (const char* table : {"messages", "turns", "session_queue"}) {
    EXPECT_EQ(conn->query_value<std::int64_t>(
                  fmt::format("SELECT COUNT(*) FROM {} WHERE session_id IN ('ses-old', 'ses-gone')", table)),
              0)
        << table;
  }
}

TEST_F(GcSessionStorageTest, RetiredMetadataAboveTheThresholdIsSlimmed) {
  dir.add_session("ses-a", {.messages = 0});
  const auto object_of = [](std::size_t length) {
    std::string meta = R"({"kind":"tool","pad":")";
    meta += std::string(length - meta.size() - 2, 'x');
    return meta + "\"}";
  };
  dir.add_message("ses-a", "m-4096", "c", object_of(4096), false);
  dir.add_message("ses-a", "m-4097", "c", object_of(4097), false);
  dir.add_message("ses-a", "m-active", "c", object_of(5000), true);
  dir.add_message("ses-a", "m-text", "c", std::string(5000, 'y'), false);

  const auto dry = run(true);
  EXPECT_EQ(dry.slimmed_messages, 2u);
  auto conn = session::open_session_db_connection(dir.agent_db());
  auto meta_of = [&](const char* id) {
    return conn->query_value<std::string>("SELECT metadata_json FROM messages WHERE id = ?1", id);
  };
  EXPECT_EQ(meta_of("m-4097"), object_of(4097));

  const auto real = run(false);
  EXPECT_EQ(real.slimmed_messages, 2u);
  EXPECT_EQ(real.slimmed_bytes, dry.slimmed_bytes);
  const std::string stamp = std::to_string(kNow);
  EXPECT_EQ(meta_of("m-4097"), R"({"kind":"tool","originalBytes":4097,"pruned":true,"prunedAtUnixMs":)" + stamp + "}");
  EXPECT_EQ(meta_of("m-text"), R"({"originalBytes":5000,"pruned":true,"prunedAtUnixMs":)" + stamp + "}");
  EXPECT_EQ(meta_of("m-4096"), object_of(4096));
  EXPECT_EQ(meta_of("m-active"), object_of(5000));
  EXPECT_EQ(real.slimmed_bytes, (4097 + 5000) - (meta_of("m-4097").size() + meta_of("m-text").size()));
}

TEST_F(GcSessionStorageTest, VacuumsOnlyAFragmentedFileAndNeverInADryRun) {
  dir.add_session("ses-keep", {.role = "main"});
  dir.add_session("ses-big", {.role = "main"});
  {
    auto conn = session::open_session_db_connection(dir.agent_db());
    for (int i = 0; i < 300; ++i) {
      conn->execute("INSERT INTO session_compactions (id, session_id, trigger_kind, strategy_used, before_tokens, "
                    "after_tokens, evicted_count, pinned_count, shaken_count, duration_ms, summary_preview, "
                    "created_at_unix_ms) VALUES (?1, 'ses-big', 'auto', 's', 0, 0, 0, 0, 0, 0, ?2, 0)",
                    "cmp-" + std::to_string(i), std::string(8000, 'z'));
    }
    conn->execute("DELETE FROM session_compactions");
  }
  EXPECT_FALSE(run(true).vacuumed);

  log::ScopedCapture capture("info");
  const auto report = run(false);
  EXPECT_TRUE(report.vacuumed);
  EXPECT_LT(report.bytes_after, report.bytes_before);
  EXPECT_EQ(report.bytes_freed, report.bytes_before - report.bytes_after);
  const auto logged = capture.find("session storage vacuumed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("agent_id"), "agt_a");
  EXPECT_TRUE(dir.has_session("ses-keep"));

  EXPECT_FALSE(run(false).vacuumed);  // nothing free any more
}

}  // namespace
}  // namespace vq::session_gc
