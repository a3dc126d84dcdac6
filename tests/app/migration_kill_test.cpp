// The migrations killed with SIGKILL at random points: after every kill the legacy root is
// untouched and the target is either absent or complete, and a later run (once a lock file the
// kill left is removed) finishes with every record in place, exactly as an uninterrupted run
// leaves them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/migration_fixture.hpp"
#include "infra/migration/tree_copy.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {
namespace {

using namespace migration_fixture;

fs::path prepare_home(const fs::path& home) {
  const fs::path legacy = home / ".dremvorn";
  build_legacy_layout(legacy);
  fs::rename(legacy / "velquine.db", legacy / "dremvorn.db");
  return legacy;
}

json rows(sqlite::Connection& db, const std::string& sql) {
  json out = json::array();
  auto stmt = db.prepare(sql);
  while (stmt.step()) {
    json row = json::array();
    for (int i = 0; i < stmt.column_count(); ++i)
      row.push_back(stmt.is_null(i) ? json() : json(stmt.get<std::string>(i)));
    out.push_back(std::move(row));
  }
  return out;
}

// What the migrated directory holds, without anything random (memory keys, times of day).
json facts(const fs::path& d) {
  json out;
  for (const auto& agent : fs::directory_iterator(d / "agents")) {
    const std::string name = agent.path().filename().string();
    if (fs::exists(agent.path() / "session.db")) {
      auto db = sqlite::Connection::open((agent.path() / "session.db").string(), sqlite::OpenFlags{.read_only = true});
      out["agents"][name]["sessions"] = rows(db, "SELECT id, project_id, title, role, team_id FROM sessions ORDER BY id");
      out["agents"][name]["messages"] = rows(db, "SELECT id, session_id, content, metadata_json FROM messages ORDER BY id");
      out["agents"][name]["assistant"] = rows(db, "SELECT id, session_id FROM assistant_messages ORDER BY id");
      out["agents"][name]["drafts"] = rows(db, "SELECT session_id, turn_id FROM session_drafts ORDER BY session_id");
    }
    const json doc = read_json(agent.path() / "agent.json");
    if (doc.contains("memoryKey"))
      out["agents"][name]["memory"] = read_text(d / "memorys" / doc["memoryKey"].get<std::string>() / "notes.md");
    out["agents"][name]["tools"] = doc.value("tools", json());
  }
  auto team = sqlite::Connection::open((d / "teams/team_one/team.db").string(), sqlite::OpenFlags{.read_only = true});
  out["team"] = {rows(team, "SELECT id, schedule_expr FROM team_schedules ORDER BY id"),
                 rows(team, "SELECT id, capabilities_json FROM team_connectors ORDER BY id"),
                 rows(team, "SELECT id, trigger_source FROM schedule_runs ORDER BY id"),
                 rows(team, "SELECT id, event_type FROM connector_events ORDER BY id"),
                 rows(team, "SELECT session_id, role FROM team_sessions ORDER BY session_id")};
  for (const char* file : {"core/models.json", "plugin/plugin.json", "core/tools.json", "core/user.json",
                           "core/capability_proposals.json", "plugin/files/@mossfarl.vu/manifest.json"})
    out["files"][file] = read_json(d / file);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(d)) top.insert(e.path().filename().string());
  out["top"] = top;
  return out;
}

TEST(MigrationKill, KilledAtRandomPointsThenRerunLosesNothing) {
  // The reference: one uninterrupted run.
  ScratchDir reference_home;
  prepare_home(reference_home.path());
  const auto started = std::chrono::steady_clock::now();
  MigrateRun reference = run_migrate_only(reference_home.path(), reference_home / ".velquine");
  const auto full_run = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reference.status, 0) << reference.err;
  const json expected = facts(reference_home / ".velquine");

  std::mt19937 rng(20261213);  // fixed seed: the same kill points (as parts of a run) every run
  long span = std::chrono::duration_cast<std::chrono::microseconds>(full_run).count();
  std::uniform_real_distribution<double> part_of_run(0.0, 1.0);
  int killed = 0;
  // Each trial starts from the legacy data, is killed once or twice at random points and then
  // runs to its end.
  for (int trial = 0; trial < 8; ++trial) {
    ScratchDir home;
    const fs::path legacy = prepare_home(home.path());
    const fs::path target = home / ".velquine";
    const auto legacy_manifest = migration::snapshot_tree(legacy);
    for (int kill = 0; kill < 2; ++kill) {
      DaemonProcess p({.args = {"--data-dir", target.string(), "--migrate-data-only"},
                       .env = {{"HOME", home.path().string()}}, .cwd = {}});
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(part_of_run(rng) * span)));
      p.send_signal(SIGKILL);
      const int status = p.wait_exit();
      if (status == 128 + SIGKILL) {
        ++killed;
      } else {
        ASSERT_EQ(status, 0) << "trial " << trial << ": " << p.err();
        // Runs are quicker than the reference was (it ran on a busier machine): aim earlier.
        span = span * 3 / 4;
      }
      EXPECT_TRUE(migration::manifests_equal(migration::snapshot_tree(legacy), legacy_manifest)) << "trial " << trial;
      if (fs::exists(target)) {
        EXPECT_TRUE(fs::exists(target / ".velquine-data-migration-v1.json")) << "half-published target, trial " << trial;
      }
      // A copy killed while it held its lock leaves the lock file, which refuses every later
      // copy and changes nothing until the user removes it, with the copy's staging folder.
      // (Once the copy is published, later starts check its marker and never reach the lock.)
      const fs::path lock = home / "..velquine-migration.lock";
      if (fs::exists(lock) && !fs::exists(target)) {
        MigrateRun refused = run_migrate_only(home.path(), target);
        EXPECT_EQ(refused.status, 1) << "trial " << trial;
        EXPECT_NE(refused.err.find("migration lock exists or cannot be acquired; no data was changed"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(target)) << "trial " << trial;
        fs::remove(lock);
        for (const auto& e : fs::directory_iterator(home.path()))
          if (e.path().filename().string().starts_with(".velquine-migration-staging-")) fs::remove_all(e.path());
      }
    }
    MigrateRun last = run_migrate_only(home.path(), target);
    ASSERT_EQ(last.status, 0) << "trial " << trial << ": " << last.err;
    EXPECT_EQ(facts(target), expected) << "trial " << trial;
    for (const auto& e : fs::directory_iterator(home.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".velquine-migration-staging-")) << name;
    }
  }
  EXPECT_GT(killed, 4);
}

}  // namespace
}  // namespace vq::test
