#include "biz/session_gc/data_dir_gc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "biz/session_gc/gc_fixture.hpp"
#include "common/log/capture.hpp"
#include "common/util/time.hpp"
#include "support/scratch_dir.hpp"

namespace vq::session_gc {
namespace {

namespace stdfs = std::filesystem;
using test::kDay;

std::set<std::string> ids_in(std::string_view text) {
  std::set<std::string> ids;
  collect_attachment_ids(text, ids);
  return ids;
}

TEST(CollectAttachmentIds, FindsIdsThatStartAWord) {
  EXPECT_EQ(ids_in("see att_abc and (att_x_1) and xatt_nope and _att_no 9att_no att_"),
            (std::set<std::string>{"att_abc", "att_x_1"}));
  EXPECT_EQ(ids_in("att_a"), (std::set<std::string>{"att_a"}));
  EXPECT_EQ(ids_in(R"({"ids":["att_1","att_2"]})"), (std::set<std::string>{"att_1", "att_2"}));
  const std::string longest = "att_" + std::string(76, 'z');
  EXPECT_EQ(ids_in(longest + " " + longest + "z"), (std::set<std::string>{longest}));
  EXPECT_EQ(ids_in("att_att_q"), (std::set<std::string>{"att_att_q"}));
}

void write(const stdfs::path& path, std::size_t bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
}

// Sets the modification time of `path` (not following links) to `unix_ms`.
void set_mtime(const stdfs::path& path, std::int64_t unix_ms) {
  struct timeval times[2];
  for (auto& t : times) {
    t.tv_sec = unix_ms / 1000;
    t.tv_usec = (unix_ms % 1000) * 1000;
  }
  ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

void write_task(const stdfs::path& data_dir, const std::string& folder, const nlohmann::json& record,
                std::size_t payload_bytes) {
  const auto dir = data_dir / "tasks" / folder;
  stdfs::create_directories(dir);
  std::ofstream(dir / "task.json") << record.dump();
  write(dir / "out" / "payload.bin", payload_bytes);
}

class RunSessionGcTest : public ::testing::Test {
 protected:
  test::GcDataDir dir;
  // Attachment tests measure ages against the real clock, as file times are real.
  const std::int64_t now = unix_ms();

  stdfs::path attachment(const std::string& name, std::size_t bytes, std::int64_t age) {
    const auto path = dir.path() / "attachments" / name;
    write(path, bytes);
    set_mtime(path, now - age);
    return path;
  }
};

TEST_F(RunSessionGcTest, EmptyDataDirectory) {
  const auto report = run_session_gc(dir.path(), now, false);
  EXPECT_TRUE(report.agents.empty());
  EXPECT_TRUE(report.linked_cleanup);
  EXPECT_EQ(report.started_at_unix_ms, now);
  EXPECT_GE(report.finished_at_unix_ms, now);
  std::vector<std::string> keys;
  const auto json = gc_report_json(report);
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dryRun", "linkedCleanup", "agents", "prunedTeamSessionRefs",
                                            "prunedConnectorEvents", "prunedScheduleRuns",
                                            "orphanAttachmentsRemoved", "orphanAttachmentBytesFreed",
                                            "expiredTasksRemoved", "expiredTaskBytesFreed", "totalBytesFreed",
                                            "startedAtUnixMs", "finishedAtUnixMs"}));
}

TEST_F(RunSessionGcTest, AgentsWithADatabaseOnly) {
  dir.add_session("ses-1", {.role = "main"}, "agt_b");
  dir.add_session("ses-2", {.role = "main"}, "agt_a");
  stdfs::create_directories(dir.path() / "agents" / "agt_nodb");
  write(dir.path() / "agents" / "stray.txt", 3);
  EXPECT_EQ(list_agents_with_session_db(dir.path()), (std::vector<std::string>{"agt_a", "agt_b"}));
  const auto report = run_session_gc(dir.path(), now, false);
  ASSERT_EQ(report.agents.size(), 2u);
  EXPECT_EQ(report.agents[0].agent_id, "agt_a");
  EXPECT_EQ(report.agents[1].agent_id, "agt_b");
}

TEST_F(RunSessionGcTest, OrphanedAttachmentsGoReferencedOrRecentStay) {
  dir.add_session("ses-1", {.role = "main"});
  dir.add_message("ses-1", "m1", "look at att_inmessage.", R"({"attachmentIds":["att_inmeta"]})", true);
  dir.add_queue_item("ses-1", "pending", R"(["att_inqueue"])");
  session::open_session_db_connection(dir.agent_db())
      ->execute("INSERT INTO session_drafts (session_id, turn_id, payload_json, updated_at_ms) "
                "VALUES ('ses-1', 't', '{\"x\":\"att_indraft\"}', 0)");
  dir.add_team("team_t");
  team_db::open_team_automation_db(layout::team_db_path(dir.path(), "team_t").string())
      ->execute("INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind, "
                "summary, created_at_ms) VALUES ('e1', 'con', 'team_t', 'inbound', 'm', 'user', 'got att_inteam', ?1)",
                now);

  const std::int64_t old = kDay + 1;
  for (const char* id : {"att_inmessage", "att_inmeta", "att_inqueue", "att_indraft", "att_inteam"})
    attachment(id, 10, 30 * kDay);
  attachment("att_recent", 10, kDay - 60'000);
  const auto orphan = attachment("att_orphan", 100, old + 1000);
  const auto orphan_meta = attachment(".att_orphan.json", 7, 0);  // goes with its data file, whatever its age
  const auto lone_meta = attachment(".att_lone.json", 5, old + 1000);
  const auto other = attachment("notes.txt", 9, 30 * kDay);

  const auto dry = run_session_gc(dir.path(), now, true);
  EXPECT_EQ(dry.orphan_attachments_removed, 1u);
  EXPECT_EQ(dry.orphan_attachment_bytes_freed, 112u);
  EXPECT_TRUE(stdfs::exists(orphan));
  EXPECT_TRUE(stdfs::exists(orphan_meta));

  const auto real = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(real.orphan_attachments_removed, dry.orphan_attachments_removed);
  EXPECT_EQ(real.orphan_attachment_bytes_freed, dry.orphan_attachment_bytes_freed);
  EXPECT_EQ(real.total_bytes_freed, real.agents.at(0).bytes_freed + 112u);
  EXPECT_FALSE(stdfs::exists(orphan));
  EXPECT_FALSE(stdfs::exists(orphan_meta));
  EXPECT_FALSE(stdfs::exists(lone_meta));
  EXPECT_TRUE(stdfs::exists(other));
  for (const char* id : {"att_inmessage", "att_inmeta", "att_inqueue", "att_indraft", "att_inteam", "att_recent"})
    EXPECT_TRUE(stdfs::exists(dir.path() / "attachments" / id)) << id;
}

TEST_F(RunSessionGcTest, AttachmentAgeBoundaryIsOneDay) {
  // The mtime is set at millisecond precision; one run judges both files against the same clock.
  const auto kept = attachment("att_kept", 1, kDay);
  const auto gone = attachment("att_gone", 1, kDay + 1);
  run_session_gc(dir.path(), now, false);
  EXPECT_TRUE(stdfs::exists(kept));
  EXPECT_FALSE(stdfs::exists(gone));
}

TEST_F(RunSessionGcTest, AFailedAgentEndsTheRunBeforeAnyFileIsRemoved) {
  const auto orphan = attachment("att_orphan", 10, 30 * kDay);
  write(dir.path() / "agents" / "agt_broken" / "session.db", 4096);  // not a database
  EXPECT_ANY_THROW(run_session_gc(dir.path(), now, false));
  EXPECT_TRUE(stdfs::exists(orphan));
}

TEST_F(RunSessionGcTest, AnIncompleteReferenceScanKeepsEveryAttachment) {
  dir.add_session("ses-1", {.role = "main"});
  const auto orphan = attachment("att_orphan", 10, 30 * kDay);
  // Drafts that cannot be read to the end: the scan of this database fails half-way.
  session::open_session_db_connection(dir.agent_db())
      ->exec("DROP TABLE session_drafts; CREATE VIEW session_drafts AS SELECT 's' AS session_id, 't' AS turn_id, "
             "'att_' || abs(-9223372036854775807 - 1) AS payload_json, 0 AS updated_at_ms;");
  log::ScopedCapture capture("warn");
  const auto report = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(report.orphan_attachments_removed, 0u);
  EXPECT_TRUE(stdfs::exists(orphan));
  const auto logged = capture.find("failed to scan attachment refs");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("agent_id"), "agt_a");
  EXPECT_NE(logged[0].field("error").find("failed to scan attachment refs in "), std::string::npos);
}

TEST_F(RunSessionGcTest, ExpiredTaskFoldersGo) {
  using nlohmann::json;
  const std::int64_t week = 7 * kDay;
  write_task(dir.path(), "t-done", {{"taskId", "t-done"}, {"status", "completed"}, {"finishedAtUnixMs", now - week - 1},
                                   {"updatedAtUnixMs", now}}, 100);
  write_task(dir.path(), "t-week", {{"taskId", "t-week"}, {"status", "completed"}, {"finishedAtUnixMs", now - week},
                                   {"updatedAtUnixMs", now - 30 * kDay}}, 100);
  write_task(dir.path(), "t-failed", {{"taskId", "t-failed"}, {"status", "failed"}, {"updatedAtUnixMs", now - 8 * kDay}},
             50);
  write_task(dir.path(), "t-running", {{"taskId", "t-running"}, {"status", "running"},
                                      {"updatedAtUnixMs", now - 90 * kDay}}, 100);
  write_task(dir.path(), "t-bad", {{"taskId", "../agents"}, {"status", "failed"}, {"updatedAtUnixMs", 0}}, 10);

  const auto dry = run_session_gc(dir.path(), now, true);
  EXPECT_EQ(dry.expired_tasks_removed, 2u);
  EXPECT_TRUE(stdfs::exists(dir.path() / "tasks" / "t-done"));

  const auto expected_bytes = stdfs::file_size(dir.path() / "tasks" / "t-done" / "task.json") +
                              stdfs::file_size(dir.path() / "tasks" / "t-failed" / "task.json") + 150;
  EXPECT_EQ(dry.expired_task_bytes_freed, expected_bytes);
  const auto real = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(real.expired_tasks_removed, 2u);
  EXPECT_EQ(real.expired_task_bytes_freed, expected_bytes);
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks" / "t-done"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks" / "t-failed"));
  for (const char* kept : {"t-week", "t-running", "t-bad"}) EXPECT_TRUE(stdfs::exists(dir.path() / "tasks" / kept));
}

TEST_F(RunSessionGcTest, ExpiredTaskGoesOnlyWithTheFolderItWasReadFrom) {
  using nlohmann::json;
  // A stray copy of an expired record under another name must not take the live task's folder.
  write_task(dir.path(), "t-live", {{"taskId", "t-live"}, {"status", "running"}, {"updatedAtUnixMs", now}}, 10);
  write_task(dir.path(), "t-copy", {{"taskId", "t-live"}, {"status", "completed"}, {"updatedAtUnixMs", 0}}, 10);
  write_task(dir.path(), "t-old", {{"taskId", "t-old"}, {"status", "completed"}, {"updatedAtUnixMs", 0}}, 10);
  const auto report = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(report.expired_tasks_removed, 1u);
  EXPECT_TRUE(stdfs::exists(dir.path() / "tasks" / "t-live" / "task.json"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "tasks" / "t-copy"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "tasks" / "t-old"));
}

TEST_F(RunSessionGcTest, TaskRemovalNeverLeavesTheDataDirectory) {
  vq::test::ScratchDir outside;
  write(outside.path() / "t-out" / "precious.bin", 10);
  std::ofstream(outside.path() / "t-out" / "task.json")
      << nlohmann::json{{"taskId", "t-out"}, {"status", "completed"}, {"updatedAtUnixMs", 0}}.dump();
  // A task folder that is a link out of the data directory: the link goes, its target stays.
  stdfs::create_directories(dir.path() / "tasks");
  stdfs::create_directory_symlink(outside.path() / "t-out", dir.path() / "tasks" / "t-out");
  auto report = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(report.expired_tasks_removed, 1u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir.path() / "tasks" / "t-out")));
  EXPECT_TRUE(stdfs::exists(outside.path() / "t-out" / "precious.bin"));

  // The tasks folder itself a link out of the data directory: nothing is removed there.
  stdfs::remove_all(dir.path() / "tasks");
  stdfs::create_directory_symlink(outside.path(), dir.path() / "tasks");
  log::ScopedCapture capture("warn");
  report = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(report.expired_tasks_removed, 0u);
  EXPECT_TRUE(stdfs::exists(outside.path() / "t-out" / "precious.bin"));
  EXPECT_EQ(capture.find("gc skipped a folder that leads outside the data directory").size(), 1u);
}

TEST_F(RunSessionGcTest, TeamHistoryOlderThanThirtyDays) {
  dir.add_team("team_t");
  auto conn = team_db::open_team_automation_db(layout::team_db_path(dir.path(), "team_t").string());
  const std::int64_t old = now - 31 * kDay, recent = now - kDay;
  int n = 0;
  for (std::int64_t at : {old, old, recent}) {
    conn->execute("INSERT INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind, "
                  "summary, created_at_ms) VALUES (?1, 'con', 'team_t', 'inbound', 'm', 'user', 's', ?2)",
                  "e" + std::to_string(++n), at);
  }
  for (const auto& [status, at] : std::vector<std::pair<std::string, std::int64_t>>{
           {"running", old - 100 * kDay}, {"succeeded", old}, {"failed", old}, {"skipped", recent}}) {
    conn->execute("INSERT INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status, "
                  "started_at_ms) VALUES (?1, 'sch', 'team_t', ?1, 'scheduled', ?2, ?3)",
                  "r" + std::to_string(++n), status, at);
  }
  const auto dry = run_session_gc(dir.path(), now, true);
  EXPECT_EQ(dry.pruned_connector_events, 2u);
  EXPECT_EQ(dry.pruned_schedule_runs, 2u);
  EXPECT_EQ(dir.team_count("team_t", "SELECT COUNT(*) FROM connector_events"), 3);

  const auto real = run_session_gc(dir.path(), now, false);
  EXPECT_EQ(real.pruned_connector_events, 2u);
  EXPECT_EQ(real.pruned_schedule_runs, 2u);
  EXPECT_EQ(dir.team_count("team_t", "SELECT COUNT(*) FROM connector_events"), 1);
  EXPECT_EQ(dir.team_count("team_t", "SELECT COUNT(*) FROM schedule_runs WHERE status = 'running'"), 1);
  EXPECT_EQ(dir.team_count("team_t", "SELECT COUNT(*) FROM schedule_runs"), 2);
}

TEST(DirSizeBytes, CountsFilesBelowWithoutFollowingLinks) {
  vq::test::ScratchDir root;
  write(root / "d" / "a", 10);
  write(root / "d" / "sub" / "b", 20);
  write(root / "big", 1000);
  stdfs::create_symlink(root / "big", root / "d" / "link");
  const auto link_size = stdfs::path(root / "big").string().size();
  EXPECT_EQ(dir_size_bytes(root / "d"), 30 + link_size);
  EXPECT_EQ(dir_size_bytes(root / "missing"), 0u);
}

}  // namespace
}  // namespace vq::session_gc
