// `velquined --migrate-data-only` against legacy data directories built here: what it reports,
// and where every record ends up.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "app/migration_fixture.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

namespace vq::test {
namespace {

using namespace migration_fixture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

sqlite::Connection open_existing(const fs::path& p) {
  EXPECT_TRUE(fs::exists(p)) << p;
  return sqlite::Connection::open(p.string(), sqlite::OpenFlags{});
}

TEST(MigrationDaemon, LegacyLayoutArrivesInTheCurrentLayoutAndTheSecondRunDoesNothing) {
  ScratchDir home;
  const fs::path d = home / "data";
  build_legacy_layout(d);
  // A queue of the old single queue file: its waiting item reaches the session's queue.
  write_text(d / "chat_queues.json", R"({"ses_main1":{"sessionId":"ses_main1","projectId":"","mode":"one_by_one",
    "items":[{"queueItemId":"q_legacy000001","content":"still waiting","status":"pending","position":0,
    "createdAtUnixMs":5,"revision":0,"degradedFromSteer":false,"attachmentIds":[],"fileReferences":[]},
    {"queueItemId":"q_legacy000002","content":"done long ago","status":"consumed","position":1,
    "createdAtUnixMs":6,"revision":1,"degradedFromSteer":false,"attachmentIds":[],"fileReferences":[]}]}})");

  MigrateRun first = run_migrate_only(home.path(), d);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.summary) << first.out;
  EXPECT_EQ(*first.summary, json::parse(R"({"performed":false,"source_root":null,"report_path":null,"target_root":")" +
                                        d.string() + "\"}"));
  EXPECT_THAT(first.err, HasSubstr("velquine data layout migrated: 7 session(s), 1 memory(ies), 1 extension(s)\n"));

  // Sessions: each in the database of the agent that owns it, with its messages and repaired ids.
  {
    auto alpha = open_existing(d / "agents/agt_alpha/session.db");
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM sessions WHERE id IN ('ses_main1','ses_file1','ses_central1')"), 3);
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM messages WHERE session_id = 'ses_main1'"), 2);
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM messages WHERE session_id = 'ses_file1'"), 3);
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM messages WHERE session_id = 'ses_central1'"), 2);
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM messages WHERE metadata_json LIKE '%@velquine/%'"), 0);
    // The bulk replacement turns "@velquine/core/x" into "@velquine.core/x", which the row pass no longer matches.
    EXPECT_EQ(count(alpha, "SELECT count(*) FROM messages WHERE metadata_json LIKE '%@velquine.core/file.read%'"), 3);
    // The team's session index backfilled the session row.
    auto row = alpha.prepare("SELECT role, team_id, origin_source_type, origin_source_id FROM sessions WHERE id = 'ses_main1'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.get<std::string>(0), "topic");
    EXPECT_EQ(row.get<std::string>(1), "team_one");
    EXPECT_EQ(row.get<std::string>(2), "channel");
    EXPECT_EQ(row.get<std::string>(3), "ch_conn");
    // The draft file became a row.
    EXPECT_EQ(alpha.query_value<std::string>("SELECT turn_id FROM session_drafts WHERE session_id = 'ses_main1'"), "turn-x");
    EXPECT_EQ(alpha.query_value<std::int64_t>("SELECT updated_at_ms FROM session_drafts WHERE session_id = 'ses_main1'"), 42);
  }
  {
    // The built-in assistant's sessions went to the agent named 助理.
    auto helper = open_existing(d / "agents/agt_helper/session.db");
    EXPECT_EQ(count(helper, "SELECT count(*) FROM sessions WHERE id = 'ses_orphan'"), 1);
    EXPECT_EQ(count(helper, "SELECT count(*) FROM assistant_messages WHERE session_id = 'ses_asst1'"), 1);
    EXPECT_EQ(count(helper, "SELECT count(*) FROM session_drafts WHERE session_id = 'ses_orphan'"), 1);
  }

  // Agent documents: tools folded in, the broken skills file kept, memory moved under its key.
  const json alpha_doc = read_json(d / "agents/agt_alpha/agent.json");
  EXPECT_EQ(alpha_doc["tools"], json::array({"x"}));
  EXPECT_FALSE(alpha_doc.contains("skills"));
  EXPECT_EQ(alpha_doc["systemPrompt"], "use @velquine.core:file.read");
  EXPECT_FALSE(fs::exists(d / "agents/agt_alpha/tools.json"));
  EXPECT_TRUE(fs::exists(d / "agents/agt_alpha/skills.json"));
  ASSERT_TRUE(alpha_doc["memoryKey"].is_string());
  EXPECT_THAT(alpha_doc["memoryKey"].get<std::string>(), MatchesRegex("mem_[0-9a-f]{32}"));
  EXPECT_EQ(read_text(d / "memorys" / alpha_doc["memoryKey"].get<std::string>() / "notes.md"), "remember");

  // Settings and extensions.
  EXPECT_EQ(read_json(d / "core/models.json"), json::parse(R"({"categories":{"chat":{"defaultGroupId":"g"}}})"));
  EXPECT_EQ(read_json(d / "plugin/plugin.json"), json::parse(R"({"packages":{"@x.y":"1.0.0"}})"));
  EXPECT_EQ(read_json(d / "core/tools.json"), json::parse(R"({"shell":{"timeoutMs":1000}})"));
  EXPECT_EQ(read_json(d / "core/user.json"), json::parse(R"({"fileBrowserRootPath":"/somewhere"})"));
  EXPECT_EQ(read_json(d / "plugin/files/@mossfarl.vu/manifest.json")["version"], "1.9.0");
  EXPECT_EQ(read_json(d / "core/capability_proposals.json"), json::parse(R"([{"b":2},{"a":1}])"));
  EXPECT_EQ(read_text(d / "logs/old.log"), "line\n");
  EXPECT_TRUE(fs::exists(d / "core/chat_queues.json"));
  EXPECT_EQ(read_json(d / "browser/relay-extension/manifest.json")["name"], "velquine Browser Relay");

  // Team automation.
  {
    auto team = open_existing(d / "teams/team_one/team.db");
    EXPECT_EQ(team.query_value<std::string>("SELECT schedule_expr FROM team_schedules WHERE id = 'ch_sched'"),
              "schedule:cron:0 9 * * *");
    EXPECT_EQ(team.query_value<std::string>("SELECT capabilities_json FROM team_connectors WHERE id = 'ch_conn'"),
              R"(["reply","tools"])");
    EXPECT_EQ(count(team, "SELECT count(*) FROM team_connectors WHERE id = 'ch_owner'"), 0);
    EXPECT_EQ(team.query_value<std::string>("SELECT trigger_source FROM schedule_runs WHERE id = 'r1'"), "manual");
    EXPECT_EQ(team.query_value<std::string>("SELECT trigger_source FROM schedule_runs WHERE id = 'r2'"), "scheduled");
    EXPECT_EQ(team.query_value<std::string>("SELECT event_type FROM connector_events WHERE id = 'e1'"), "message.outbound");
    EXPECT_EQ(team.query_value<std::string>("SELECT file_scope_json FROM team_sessions WHERE session_id = 'ses_main1'"),
              R"(["a.txt"])");
  }
  for (const char* gone : {"channels.json", "channel_messages", "team_sessions.json", "active_sessions.json"})
    EXPECT_FALSE(fs::exists(d / "teams/team_one" / gone)) << gone;

  // Nothing legacy is left at the top; what no current file holds is kept aside, not deleted.
  for (const char* gone : {"velquine.db", "settings.json", "tool_limits.json", "user_preferences.json", "extensions",
                           "capability_proposals.json", "spaces.json", "sessions", "old.log", "core/session.db"})
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  for (const char* kept : {"legacy/velquine.db", "legacy/settings.json", "legacy/spaces.json",
                           "legacy/extensions/@qdl.vu/1.10.0/manifest.json"})
    EXPECT_TRUE(fs::exists(d / kept)) << kept;

  MigrateRun second = run_migrate_only(home.path(), d);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("layout migrated")));
  EXPECT_EQ(second.summary, first.summary);

  // The daemon itself serves the migrated sessions.
  DaemonProcess daemon({.args = {"--data-dir", d.string()}, .env = {{"HOME", home.path().string()}}, .cwd = {}});
  const std::uint16_t port = wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const HttpAnswer listed = http_call(port, {"POST", "/api/rpc/session/manage/list",
                                             {{"content-type", "application/json"}}, R"({"projectId":"agt_alpha"})"});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::set<std::string> ids;
  for (const auto& s : json::parse(listed.body)) ids.insert(s.value("id", s.value("sessionId", "")));
  EXPECT_EQ(ids, (std::set<std::string>{"ses_central1", "ses_file1", "ses_main1"}));
  const HttpAnswer queue =
      http_call(port, {"POST", "/velquine.v1.ChatService/GetQueueState", {{"content-type", "application/json"}},
                       R"({"sessionId":"ses_main1","projectId":"agt_alpha"})"});
  ASSERT_EQ(queue.status, 200u) << queue.body;
  const json items = json::parse(queue.body).at("items");
  ASSERT_EQ(items.size(), 1u) << queue.body;
  EXPECT_EQ(items[0].at("queueItemId"), "q_legacy000001");
  EXPECT_EQ(items[0].at("content"), "still waiting");
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(MigrationDaemon, StartUpUpgradesTheAnalyticsCacheOrWarnsAndGoesOn) {
  struct Case {
    const char* name;
    bool older_schema;  // else bytes that are no database
  };
  for (const Case c : {Case{"older schema", true}, Case{"not a database", false}}) {
    ScratchDir home;
    const fs::path d = home / "data";
    const fs::path db = d / "cache/analytics.db";
    fs::create_directories(db.parent_path());
    if (c.older_schema) {
      auto conn = sqlite::Connection::open(db.string(), sqlite::OpenFlags{false, true, false});
      conn.exec(R"(CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        CREATE TABLE recent_calls (id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL,
          provider_name TEXT NOT NULL, model_id TEXT NOT NULL, category TEXT NOT NULL, agent_id TEXT NOT NULL,
          agent_name TEXT NOT NULL, session_id TEXT NOT NULL, outcome TEXT NOT NULL,
          input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
          thinking_tokens INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER NOT NULL DEFAULT 0,
          tool_call_count INTEGER NOT NULL DEFAULT 0, purpose TEXT NOT NULL DEFAULT 'chat',
          system_tokens INTEGER NOT NULL DEFAULT 0, history_tokens INTEGER NOT NULL DEFAULT 0,
          tool_tokens INTEGER NOT NULL DEFAULT 0, reference_tokens INTEGER NOT NULL DEFAULT 0,
          current_user_tokens INTEGER NOT NULL DEFAULT 0, cache_reported_requests INTEGER,
          cache_input_tokens INTEGER, cache_read_tokens INTEGER, cache_creation_tokens INTEGER,
          tools_json TEXT NOT NULL DEFAULT '[]');
        INSERT INTO recent_calls (id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,session_id,
          outcome,input_tokens) VALUES ('a',1700000040000,'p','m','text','g','G','s','success',5);)");
    } else {
      write_text(db, std::string(4096, 'x'));
    }
    MigrateRun run = run_migrate_only(home.path(), d);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(read_json(d / "browser/relay-extension/manifest.json")["version"], "0.1.3") << c.name;
    if (c.older_schema) {
      auto conn = open_existing(db);
      EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_table_info('recent_calls') WHERE name = 'tools_summary_json'"),
                1);
      EXPECT_EQ(count(conn, "SELECT sum(request_count) FROM usage_rollup_1m"), 1);
    } else {
      std::string logs;
      for (const auto& f : fs::directory_iterator(d / "logs")) logs += read_text(f.path());
      EXPECT_THAT(logs, HasSubstr("analytics cache schema upgrade failed")) << c.name;
    }
  }
}

// A legacy file the layout migration must carry over and cannot read stops start-up with its
// error and stays where it is; once repaired, the next start migrates it.
TEST(MigrationDaemon, BrokenLegacyFilesStopTheMigrationUntilRepaired) {
  struct Case {
    std::string file;      // relative to the data directory
    std::string repaired;  // its readable form (empty: a legacy database)
    std::string error;     // what start-up stops with, after "layout migration failed: "
  };
  const Case cases[] = {
      {"agents/agt_b/agent.json", R"({"name":"B"})", "failed to parse {path}: key must be a string at line 1 column 3"},
      {"velquine.db", "", "failed to inspect table sessions: file is not a database"},
      {"capability_proposals.json", R"([{"title":"p"}])", "failed to parse {path}: key must be a string at line 1 column 3"},
      {"settings.json", R"({"categories":{"text":{}}})", "failed to parse {path}: key must be a string at line 1 column 3"},
      {"tool_limits.json", R"({"limits":{}})", "failed to parse {path}: key must be a string at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir home;
    const fs::path d = home / "data";
    // Beside a corrupt profile its tools wait for it; the agent's memories, moved after every
    // file named here, wait in any case. A legacy file no step carries over stays at the top
    // until the migration ends, so the next start runs it again.
    write_json(d / "space_settings.json", json::object());
    write_json(d / "agents/agt_b/tools.json", json::array({"shell"}));
    write_json(d / "agents/agt_b/memory/semantic.json", json::array());
    if (c.file != "agents/agt_b/agent.json") write_json(d / "agents/agt_b/agent.json", {{"name", "B"}});
    const std::string broken = "{ not json, but long enough to be opened as a database";
    write_text(d / c.file, broken);

    MigrateRun run = run_migrate_only(home.path(), d);
    EXPECT_EQ(run.status, 1);
    std::string error = c.error;
    if (const auto at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, (d / c.file).string());
    EXPECT_THAT(run.err, HasSubstr("Error: layout migration failed: " + error)) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("layout migrated")));
    EXPECT_EQ(read_text(d / c.file), broken);
    EXPECT_EQ(fs::exists(d / "agents/agt_b/tools.json"), c.file == "agents/agt_b/agent.json" || c.file == "velquine.db");
    EXPECT_TRUE(fs::exists(d / "agents/agt_b/memory/semantic.json"));

    fs::remove(d / c.file);
    if (c.repaired.empty()) {
      auto db = open_db(d / c.file);
      create_old_session_tables(db);
      add_session(db, "ses_legacy1", "agt_b", 1);
    } else {
      write_text(d / c.file, c.repaired);
    }
    MigrateRun again = run_migrate_only(home.path(), d);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("layout migrated")) << again.err;
    EXPECT_EQ(read_json(d / "agents/agt_b/agent.json")["tools"], json::array({"shell"}));
    EXPECT_FALSE(fs::exists(d / "agents/agt_b/tools.json"));
    EXPECT_FALSE(fs::exists(d / "agents/agt_b/memory"));
    if (!c.file.starts_with("agents/")) {
      EXPECT_FALSE(fs::exists(d / c.file));  // carried over, taken away
    }
  }
}

// An unreadable session database is kept and skipped; a team whose message log cannot be read
// keeps its old files and is tried again at the next start; the migration itself goes through.
TEST(MigrationDaemon, UnreadableSessionsAndMessageLogsAreReportedAndKept) {
  ScratchDir home;
  const fs::path d = home / "data";
  const fs::path team = d / "teams/team_0123456789abcdef0123456789abcdef";
  write_json(d / "agents/agt_a/agent.json", {{"name", "A"}});
  write_text(d / "sessions/ses_bad/session.sqlite", "this is not a database, just bytes of some length");
  write_json(team / "team.json", {{"id", team.filename().string()}, {"title", "T"}, {"members", json::array()}});
  write_json(team / "channels.json", json::array({{{"id", "ch_a"}, {"kind", "external_plugin"}}}));
  fs::create_directories(team / "channel_messages/ch_a.jsonl");  // a folder where the log belongs

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    MigrateRun run = run_migrate_only(home.path(), d);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("layout migrated"));
    EXPECT_EQ(read_text(d / "sessions/ses_bad/session.sqlite"), "this is not a database, just bytes of some length");
    EXPECT_TRUE(fs::exists(team / "channels.json"));
    EXPECT_TRUE(fs::is_directory(team / "channel_messages/ch_a.jsonl"));
  }
  std::string log;
  for (const auto& e : fs::directory_iterator(d / "logs")) log += read_text(e.path());
  EXPECT_THAT(log, HasSubstr("v2_agents|legacy_session_unreadable"));
  EXPECT_THAT(log, HasSubstr("v2_teams|team_migration_skipped"));
  EXPECT_THAT(log, HasSubstr("failed to read " + (team / "channel_messages/ch_a.jsonl").string()));
}

// Legacy team times are unsigned milliseconds. A negative one cannot be read: its file is
// reported and kept, and nothing of it is written. One past the signed range is stored as the
// latest time the columns hold, its file goes, and the next start finds nothing to migrate.
TEST(MigrationDaemon, LegacyTeamTimesAreReadUnsignedAndStoredWithinTheColumns) {
  struct Row {
    const char* file;     // the legacy file whose record carries the time
    const char* warning;  // logged when the record cannot be read
    const char* stored;   // the time column written for it
  } files[] = {
      {"channels.json", "v2_teams|skip_invalid_channels",
       "SELECT created_at_ms || ',' || updated_at_ms FROM team_connectors WHERE id = 'ch_c'"},
      {"channel_messages", "v2_teams|skip_invalid_channel_message",
       "SELECT CAST(created_at_ms AS TEXT) FROM connector_events WHERE id = 'e1'"},
      {"team_sessions.json", "v2_teams|skip_invalid_team_sessions",
       "SELECT CAST(created_at_ms AS TEXT) FROM team_sessions WHERE session_id = 'ses_t'"},
  };
  const std::string latest = "9223372036854775807";
  for (const auto& row : files) {
    for (const json& time : {json(-5), json(std::uint64_t{1} << 63)}) {
      const bool readable = time.is_number_unsigned();
      SCOPED_TRACE(std::string(row.file) + " with " + time.dump());
      ScratchDir home;
      const fs::path d = home / "data";
      const fs::path team = d / "teams/team_t";
      auto time_of = [&](const char* file) { return std::string(row.file) == file ? time : json(7); };
      write_json(d / "agents/agt_a/agent.json", {{"name", "A"}});
      legacy_session_db(d / "agents/agt_a/sessions/ses_t.sqlite", "ses_t", "agt_a", 1);
      write_json(team / "team.json", {{"id", "team_t"}, {"members", json::array()}});
      write_json(team / "channels.json", json::array({{{"id", "ch_c"},
                                                        {"kind", "external_plugin"},
                                                        {"createdAtUnixMs", time_of("channels.json")},
                                                        {"updatedAtUnixMs", time_of("channels.json")}}}));
      write_text(team / "channel_messages/ch_c.jsonl",
                 json{{"id", "e1"}, {"content", "hi"}, {"createdAtUnixMs", time_of("channel_messages")}}.dump() + "\n");
      write_json(team / "team_sessions.json", json::array({{{"sessionId", "ses_t"},
                                                            {"agentId", "agt_a"},
                                                            {"createdAtUnixMs", time_of("team_sessions.json")}}}));

      MigrateRun run = run_migrate_only(home.path(), d);
      ASSERT_EQ(run.status, 0) << run.err;
      std::string log;
      for (const auto& e : fs::directory_iterator(d / "logs")) log += read_text(e.path());
      EXPECT_EQ(log.find(row.warning) != std::string::npos, !readable) << log;
      EXPECT_EQ(fs::exists(team / row.file), !readable);
      auto db = open_existing(team / "team.db");
      const std::string stored = db.query_optional<std::string>(row.stored).value_or("none");
      const std::string migrated = std::string(row.file) == "channels.json" ? latest + "," + latest : latest;
      EXPECT_EQ(stored, readable ? migrated : "none");

      MigrateRun again = run_migrate_only(home.path(), d);
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err.find("layout migrated") != std::string::npos, !readable) << again.err;
      EXPECT_EQ(fs::exists(team / row.file), !readable);
    }
  }
}

TEST(MigrationDaemon, AFailingLayoutMigrationStopsStartUpWithItsMessage) {
  ScratchDir home;
  const fs::path d = home / "data";
  // A package folder whose counterpart in the current layout is a file cannot be merged.
  write_json(d / "exts/@a.b/manifest.json", {{"v", 1}});
  write_text(d / "plugin/files/@a.b", "a file where a folder belongs");
  MigrateRun run = run_migrate_only(home.path(), d);
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.summary);
  EXPECT_THAT(run.err, HasSubstr("Error: layout migration failed: cannot merge "));
  EXPECT_THAT(run.err, HasSubstr("target is not a directory"));
  EXPECT_TRUE(fs::exists(d / "exts/@a.b/manifest.json"));
}

// Memory keys, schedule texts, a team's superseded project document and retired files.
TEST(MigrationDaemon, LayoutMigrationKeysSchedulesAndRetiredFiles) {
  ScratchDir home;
  const fs::path d = home / "data";
  const std::string resumed = "mem_0123456789abcdef0123456789abcdef";  // written by a run that died before the move
  write_json(d / "agents/agt_a/agent.json", {{"name", "A"}, {"memoryKey", "notes"}});
  write_text(d / "agents/agt_a/memory/a.md", "a");
  write_json(d / "agents/agt_b/agent.json", {{"name", "B"}, {"memoryKey", resumed}});
  write_text(d / "agents/agt_b/memory/b.md", "b");
  const fs::path team = d / "teams/team_a";
  const std::string ideographic = "0\u30009\u3000*\u3000*\u3000*";  // five fields split by U+3000
  write_json(team / "team.json", {{"id", "team_a"}, {"members", json::array()}});
  write_json(team / "project.json", {{"id", "team_a"}, {"title", "older form"}});
  write_json(team / "channels.json", json::array({{{"id", "ch_s"}, {"kind", "schedule"}, {"inboundTopic", ideographic}}}));
  for (const char* folder : {"bin/gloamer-old", "runtime/velquined.bak-1", "core/.perf_history.1.tmp"})
    fs::create_directories(d / folder);
  for (const char* file : {"bin/gloamer-x", "runtime/velquined.bak-2", "core/.perf_history.2.tmp"}) write_text(d / file, "x");

  MigrateRun run = run_migrate_only(home.path(), d);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("velquine data layout migrated: 0 session(s), 2 memory(ies), 0 extension(s)"));

  // An earlier key of another form is replaced by a new one; a generated key still unused is kept.
  const std::string a_key = read_json(d / "agents/agt_a/agent.json")["memoryKey"];
  EXPECT_THAT(a_key, MatchesRegex("mem_[0-9a-f]{32}"));
  EXPECT_NE(a_key, resumed);
  EXPECT_EQ(read_text(d / "memorys" / a_key / "a.md"), "a");
  EXPECT_FALSE(fs::exists(d / "memorys/notes"));
  EXPECT_EQ(read_json(d / "agents/agt_b/agent.json")["memoryKey"], resumed);
  EXPECT_EQ(read_text(d / "memorys" / resumed / "b.md"), "b");

  {
    auto db = open_existing(team / "team.db");
    EXPECT_EQ(db.query_value<std::string>("SELECT coalesce(group_concat(id || '=' || schedule_expr), '') FROM team_schedules"),
              "ch_s=schedule:cron:" + ideographic);
  }
  for (const char* gone : {"channels.json", "project.json"}) EXPECT_FALSE(fs::exists(team / gone)) << gone;
  EXPECT_FALSE(fs::exists(d / "legacy/teams/team_a/project.json"));
  EXPECT_EQ(read_json(team / "team.json")["id"], "team_a");

  // Only files are removed: the folders stay.
  for (const char* folder : {"bin/gloamer-old", "runtime/velquined.bak-1", "core/.perf_history.1.tmp"})
    EXPECT_TRUE(fs::is_directory(d / folder)) << folder;
  for (const char* file : {"bin/gloamer-x", "runtime/velquined.bak-2", "core/.perf_history.2.tmp"})
    EXPECT_FALSE(fs::exists(d / file)) << file;
}

// A legacy data root under HOME: copied, verified, stamped and published; the legacy root stays.
struct LegacyRoot {
  fs::path home, legacy, target;
};

LegacyRoot build_legacy_root(const fs::path& home) {
  LegacyRoot r{home, home / ".dremvorn", home / ".velquine"};
  {
    auto db = open_db(r.legacy / "dremvorn.db");
    create_old_session_tables(db);
    add_session(db, "ses_root1", "agt_alpha", 2);
  }
  write_json(r.legacy / "agents/agt_alpha/agent.json", {{"name", "Alpha"}});
  write_json(r.legacy / "settings.json", {{"projectRoot", (r.legacy / "projects/p1").string()}, {"other", "/elsewhere"}});
  fs::create_directories(r.legacy / "electron-profile/Partitions/vorn-desktop");
  fs::create_symlink(r.legacy / "agents", r.legacy / "agents-link");
  fs::create_symlink("/usr", r.legacy / "outside-link");
  // A link deep in the tree is rewritten as well as one at the top.
  fs::create_directories(r.legacy / "agents/agt_alpha/refs/deeper");
  fs::create_symlink(r.legacy / "agents/agt_alpha/agent.json", r.legacy / "agents/agt_alpha/refs/deeper/agent-link");
  return r;
}

TEST(MigrationDaemon, LegacyDataRootIsCopiedOnceAndCheckedAtLaterStarts) {
  ScratchDir scratch;
  const LegacyRoot r = build_legacy_root(scratch.path());
  const std::string legacy_before = read_text(r.legacy / "settings.json");

  MigrateRun first = run_migrate_only(r.home, r.target);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.summary);
  EXPECT_EQ((*first.summary)["performed"], true);
  EXPECT_EQ((*first.summary)["source_root"], r.legacy.string());
  EXPECT_EQ((*first.summary)["report_path"], (r.target / ".velquine-data-migration-v1.json").string());

  const json marker = read_json(r.target / ".velquine-data-migration-v1.json");
  EXPECT_EQ(marker["schema_version"], 1);
  EXPECT_EQ(marker["database_renamed"], true);
  EXPECT_EQ(marker["changed_json_files"], json::array({"settings.json"}));
  EXPECT_TRUE(marker["session_content_sha256"].is_string());
  EXPECT_TRUE(fs::exists(r.target / "velquine.db"));
  EXPECT_FALSE(fs::exists(r.target / "dremvorn.db"));
  EXPECT_TRUE(fs::is_directory(r.target / "electron-profile/Partitions/velquine-desktop"));
  EXPECT_EQ(fs::read_symlink(r.target / "agents-link"), r.target / "agents");
  EXPECT_EQ(fs::read_symlink(r.target / "outside-link"), "/usr");
  EXPECT_EQ(fs::read_symlink(r.target / "agents/agt_alpha/refs/deeper/agent-link"), r.target / "agents/agt_alpha/agent.json");
  // The layout migration then kept the old settings file aside.
  EXPECT_EQ(read_json(r.target / "legacy/settings.json").value("projectRoot", ""), (r.target / "projects/p1").string());
  // The layout migration moved the copied sessions on; the records the copy is checked by stay.
  {
    auto db = open_existing(r.target / "agents/agt_alpha/session.db");
    EXPECT_EQ(count(db, "SELECT count(*) FROM messages WHERE session_id = 'ses_root1'"), 2);
  }
  // The legacy root is exactly as it was; no lock or staging folder is left beside the target.
  EXPECT_EQ(read_text(r.legacy / "settings.json"), legacy_before);
  EXPECT_TRUE(fs::exists(r.legacy / "dremvorn.db"));
  for (const auto& e : fs::directory_iterator(r.home)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with("-migration.lock") || name.starts_with(".velquine-migration-staging-")) << name;
  }

  MigrateRun second = run_migrate_only(r.home, r.target);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ((*second.summary)["performed"], false);
  EXPECT_EQ((*second.summary)["source_root"], r.legacy.string());
  EXPECT_THAT(second.err, Not(HasSubstr("layout migrated")));

  // A legacy root that changed since the copy no longer matches its marker: start-up refuses.
  write_text(r.legacy / "late.txt", "written after the migration");
  MigrateRun third = run_migrate_only(r.home, r.target);
  EXPECT_EQ(third.status, 1);
  EXPECT_THAT(third.err, HasSubstr("Error: legacy data migration failed: VELQUINE_DATA_MIGRATION: "
                                   "completion marker source manifest no longer matches"));
}

// Session ids of the old database that are no safe path component (".." anywhere, "/", "\\",
// NUL) stay in it with a warning and name no folder. With the data copied from the old
// application's folder that database is kept, and the next start finds nothing left to do.
TEST(MigrationDaemon, UnusableLegacySessionIdsAreSkippedAndTheMigrationRunsOnce) {
  ScratchDir scratch;
  const LegacyRoot r = build_legacy_root(scratch.path());
  {
    auto db = open_db(r.legacy / "dremvorn.db");
    for (const std::string& id : {std::string("a..b"), std::string("../escape"), std::string("x\\y"),
                                  std::string("n\0ul", 4), std::string(".")})
      add_session(db, id, "agt_alpha", 1);
  }
  MigrateRun first = run_migrate_only(r.home, r.target);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("layout migrated"));
  const auto warnings = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(r.target / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string log = read_text(it->path());
      for (auto at = log.find("v2_agents|session_id_unusable"); at != std::string::npos;
           at = log.find("v2_agents|session_id_unusable", at + 1))
        ++n;
    }
    return n;
  };
  EXPECT_EQ(warnings(), 5u);
  {
    auto db = open_existing(r.target / "agents/agt_alpha/session.db");
    EXPECT_EQ(count(db, "SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sessions WHERE id = 'ses_root1'"), 1);
  }
  for (const char* absent : {"sessions", "escape", "n"}) EXPECT_FALSE(fs::exists(r.target / absent)) << absent;
  EXPECT_TRUE(fs::exists(r.target / "velquine.db"));

  MigrateRun second = run_migrate_only(r.home, r.target);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("layout migrated")));
  EXPECT_EQ(warnings(), 5u);
}

// Entries beside a copy's target: its lock file and its staging folders.
std::vector<std::string> entries_beside(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("-migration.lock") || name.starts_with(".velquine-migration-staging-") ||
        name.starts_with(".velquine-profile-staging-"))
      names.push_back(name);
  }
  return names;
}

// A lock file beside the target, whether a running migration holds it or a crashed run left it,
// refuses the copy and stays; once removed, the copy runs and leaves no lock behind.
TEST(MigrationDaemon, AnExistingMigrationLockRefusesUntilRemoved) {
  struct Case {
    const char* name;
    bool profile;  // else the data root
    bool held;     // an flock on it as well
  };
  for (const Case c : {Case{"data root, left by a crashed run", false, false},
                       Case{"data root, held by a running copy", false, true},
                       Case{"profile, left by a crashed run", true, false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const LegacyRoot r = build_legacy_root(scratch.path());
    const fs::path from = scratch / "old-profile";
    const fs::path to = scratch / "app/new-profile";
    write_text(from / "Preferences", "{}");
    const fs::path target = c.profile ? to : r.target;
    const fs::path lock = c.profile ? scratch / "app/.new-profile-profile-migration.lock" : r.home / "..velquine-migration.lock";
    const std::vector<std::string> opts =
        c.profile ? std::vector<std::string>{"--migrate-profile-from", from.string(), "--migrate-profile-to", to.string()}
                  : std::vector<std::string>{};
    const fs::path data_dir = c.profile ? scratch / "data" : r.target;
    write_text(lock, "4242\n");
    const int fd = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }

    MigrateRun refused = run_migrate_only(r.home, data_dir, opts);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(c.profile ? "Error: legacy profile migration failed: VELQUINE_DATA_MIGRATION: "
                                                   "profile migration lock exists"
                                                 : "Error: legacy data migration failed: VELQUINE_DATA_MIGRATION: "
                                                   "migration lock exists or cannot be acquired; no data was changed"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_text(lock), "4242\n");
    EXPECT_EQ(entries_beside(target), std::vector<std::string>{lock.filename().string()});
    ::close(fd);

    fs::remove(lock);
    MigrateRun done = run_migrate_only(r.home, data_dir, opts);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries_beside(target), std::vector<std::string>{});
  }
}

// What the data-root copy does with a collection of project folders that is a symlink, and with
// file names holding a backslash.
TEST(MigrationDaemon, LegacyRootCollectionLinksAndBackslashNames) {
  struct Case {
    const char* name;
    std::string projects_link;  // where .dremvorn/projects points ("" : no such entry)
    std::string error;          // empty: the copy is published
  };
  const Case cases[] = {
      {"a dangling collection link is no collection", "/nonexistent-projects-folder", ""},
      {"a collection link to a file is no collection", "settings.json", ""},
      {"a collection link to a folder is refused", "agents", "managed project collection is a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const LegacyRoot r = build_legacy_root(scratch.path());
    fs::create_symlink(c.projects_link, r.legacy / "projects");
    // On Linux a backslash is a plain name character: "a\b" and "a/b" are two different files.
    write_text(r.legacy / "a\\b", "the file named a\\b");
    write_text(r.legacy / "a/b", "the file b in folder a");

    MigrateRun run = run_migrate_only(r.home, r.target);
    if (c.error.empty()) {
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_text(r.target / "a\\b"), "the file named a\\b");
      EXPECT_EQ(read_text(r.target / "a/b"), "the file b in folder a");
      EXPECT_EQ(fs::read_symlink(r.target / "legacy/projects"), c.projects_link);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr("Error: legacy data migration failed: VELQUINE_DATA_MIGRATION: " + c.error));
      EXPECT_FALSE(fs::exists(r.target));
      EXPECT_EQ(entries_beside(r.target), std::vector<std::string>{});
    }
    EXPECT_EQ(fs::read_symlink(r.legacy / "projects"), c.projects_link);
  }
}

TEST(MigrationDaemon, ProfileIsCopiedOnRequestWithItsPartitionRenamed) {
  ScratchDir scratch;
  const fs::path from = scratch / "old-profile";
  const fs::path to = scratch / "app/new-profile";
  write_text(from / "Partitions/vorn-desktop/Cookies", "c");
  write_text(from / "Preferences", "{}");
  const std::vector<std::string> opts{"--migrate-profile-from", from.string(), "--migrate-profile-to", to.string()};

  MigrateRun first = run_migrate_only(scratch.path(), scratch / "data", opts);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_text(to / "Partitions/velquine-desktop/Cookies"), "c");
  EXPECT_FALSE(fs::exists(to / "Partitions/vorn-desktop"));
  const json marker = read_json(to / ".velquine-profile-migration-v1.json");
  EXPECT_EQ(marker["source_root"], from.string());
  EXPECT_EQ(marker["target_root"], to.string());
  EXPECT_EQ(marker["copied_entries"], 4);  // 2 folders, 2 files
  EXPECT_TRUE(fs::exists(from / "Partitions/vorn-desktop/Cookies"));

  MigrateRun again = run_migrate_only(scratch.path(), scratch / "data", opts);
  EXPECT_EQ(again.status, 0) << again.err;

  // The old profile in use again after the copy: later starts with the same options still succeed.
  write_text(from / "Preferences", "{\"changed\":true}");
  const fs::path bare = scratch / "app/bare-profile";
  fs::create_directories(bare);
  const fs::path unreadable = scratch / "app/other-profile";
  write_text(unreadable / ".velquine-profile-migration-v1.json", "not a report");
  const fs::path file_target = scratch / "app/file-profile";
  write_text(file_target, "not a folder");

  struct Case {
    std::vector<std::string> opts;
    std::string error;  // empty: succeeds without copying
  };
  const Case cases[] = {
      {opts, ""},
      {{"--migrate-profile-from", from.string()}, ""},
      {{"--migrate-profile-from", from.string(), "--migrate-profile-to", (from / "inner").string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: profile roots must not contain one another"},
      {{"--migrate-profile-from", (from / "Partitions").string(), "--migrate-profile-to", to.string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: profile completion marker is not bound to the "
       "source and target"},
      // A missing marker is a failed read; one that is no report, a conflict.
      {{"--migrate-profile-from", from.string(), "--migrate-profile-to", bare.string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: filesystem operation failed (NotFound)"},
      {{"--migrate-profile-from", from.string(), "--migrate-profile-to", unreadable.string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: profile target conflicts without a completion "
       "marker"},
      // A target that is a file is no profile folder.
      {{"--migrate-profile-from", from.string(), "--migrate-profile-to", file_target.string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: source must be a physical directory"},
      // A mistyped source below a regular file is no absent profile.
      {{"--migrate-profile-from", (from / "Preferences/prof").string(), "--migrate-profile-to", to.string()},
       "legacy profile migration failed: VELQUINE_DATA_MIGRATION: path inspection failed (NotADirectory)"},
  };
  for (const auto& c : cases) {
    MigrateRun run = run_migrate_only(scratch.path(), scratch / "data", c.opts);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr("Error: " + c.error));
    }
  }
  EXPECT_FALSE(fs::exists(from / "inner"));
  EXPECT_EQ(read_text(to / "Preferences"), "{}");
  EXPECT_EQ(read_json(to / ".velquine-profile-migration-v1.json"), marker);
  EXPECT_TRUE(fs::is_empty(bare));
  EXPECT_EQ(read_text(file_target), "not a folder");
  EXPECT_EQ(entries_beside(to), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::test
