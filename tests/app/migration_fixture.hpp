#pragma once
// Small legacy data directories built in the test, and a runner for `velquined
// --migrate-data-only`, shared by the migration black-box tests.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/sqlite/sqlite.hpp"
#include "support/daemon_process.hpp"
#include "support/text_files.hpp"

namespace vq::test::migration_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

inline void write_json(const fs::path& p, const json& v) { write_text(p, v.dump()); }
inline json read_json(const fs::path& p) { return json::parse(read_text(p)); }

inline sqlite::Connection open_db(const fs::path& p) {
  fs::create_directories(p.parent_path());
  return sqlite::Connection::open(p.string(), sqlite::OpenFlags{.create = true});
}

// The session tables of the older layouts (no later columns).
inline void create_old_session_tables(sqlite::Connection& db) {
  db.exec(R"sql(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, project_id TEXT, title TEXT NOT NULL,
                           created_at_unix_ms INTEGER NOT NULL, updated_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE turns (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, status TEXT NOT NULL,
                        created_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, turn_id TEXT, role TEXT NOT NULL,
                           content TEXT NOT NULL, metadata_json TEXT, created_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE assistant_sessions (session_id TEXT PRIMARY KEY, title TEXT NOT NULL,
                                     created_at_unix_ms INTEGER NOT NULL, updated_at_unix_ms INTEGER NOT NULL);
    CREATE TABLE assistant_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                                     content TEXT, created_at_unix_ms INTEGER NOT NULL);
  )sql");
}

// A session with `messages` messages; the first carries a stored tool id of the old form.
inline void add_session(sqlite::Connection& db, const std::string& id, const std::string& owner, int messages) {
  db.execute("INSERT INTO sessions VALUES (?1, ?2, ?3, 1, 2)", id, owner, "title " + id);
  db.execute("INSERT INTO turns VALUES (?1, ?2, 'completed', 1)", "turn-" + id, id);
  for (int i = 0; i < messages; ++i) {
    const std::string meta = i == 0 ? R"({"toolDiagnostics":[{"toolName":"@velquine/core/file.read"}]})" : "{}";
    db.execute("INSERT INTO messages VALUES (?1, ?2, ?3, 'user', ?4, ?5, ?6)", id + "-m" + std::to_string(i), id,
               "turn-" + id, "text " + std::to_string(i), meta, i);
  }
}

inline void add_assistant_session(sqlite::Connection& db, const std::string& id, int messages) {
  db.execute("INSERT INTO assistant_sessions VALUES (?1, 'assistant', 1, 2)", id);
  for (int i = 0; i < messages; ++i)
    db.execute("INSERT INTO assistant_messages VALUES (?1, ?2, 'user', 'hi', ?3)", id + "-a" + std::to_string(i), id, i);
}

inline void legacy_session_db(const fs::path& p, const std::string& id, const std::string& owner, int messages) {
  auto db = open_db(p);
  create_old_session_tables(db);
  add_session(db, id, owner, messages);
}

// A data directory in the oldest layout, with one of everything the layout migration moves.
inline void build_legacy_layout(const fs::path& d) {
  {
    auto db = open_db(d / "velquine.db");
    create_old_session_tables(db);
    add_session(db, "ses_main1", "agt_alpha", 2);
    add_assistant_session(db, "ses_asst1", 1);
  }
  write_json(d / "agents/agt_alpha/agent.json",
             {{"id", "agt_alpha"}, {"name", "Alpha"}, {"systemPrompt", "use @velquine/core/file.read"}});
  write_json(d / "agents/agt_alpha/tools.json", json::array({"x"}));
  write_text(d / "agents/agt_alpha/skills.json", "{ broken");
  write_text(d / "agents/agt_alpha/memory/notes.md", "remember");
  write_json(d / "agents/agt_alpha/drafts/ses_main1.json",
             {{"sessionId", "ses_main1"}, {"turnId", "turn-x"}, {"updatedAtUnixMs", 42}});
  legacy_session_db(d / "agents/agt_alpha/sessions/ses_file1.sqlite", "ses_file1", "agt_alpha", 3);
  write_json(d / "agents/agt_helper/agent.json", {{"id", "agt_helper"}, {"name", "助理"}});
  legacy_session_db(d / "sessions/ses_orphan/session.sqlite", "ses_orphan", "__assistant__", 1);
  write_json(d / "sessions/ses_orphan/draft.json", {{"sessionId", "ses_orphan"}, {"turnId", "turn-o"}});
  legacy_session_db(d / "core/session.db", "ses_central1", "agt_alpha", 2);
  write_json(d / "settings.json", {{"categories", {{"chat", {{"defaultGroupId", "g"}}}}},
                                   {"extensionVersions", {{"a", {{"@x.y", "1.0.0"}, {"n", 3}}}, {"b", "text"}}},
                                   {"theme", "dark"}});
  write_json(d / "tool_limits.json", {{"shell", {{"timeoutMs", 1000}}}});
  write_json(d / "user_preferences.json", {{"fileBrowserRootPath", "/somewhere"}});
  write_json(d / "extensions/@qdl.vu/1.9.0/manifest.json", {{"version", "1.9.0"}});
  write_json(d / "extensions/@qdl.vu/1.10.0/manifest.json", {{"version", "1.10.0"}});
  write_json(d / "capability_proposals.json", json::array({{{"a", 1}}, {{"a", 1}}, {{"b", 2}}}));
  write_json(d / "core/capability_proposals.json", json::array({{{"b", 2}}}));
  write_json(d / "spaces.json", {{"space", 1}});
  write_text(d / "old.log", "line\n");
  const fs::path team = d / "teams/team_one";
  write_json(team / "team.json", {{"id", "team_one"}, {"members", {{{"id", "mbr_1"}, {"agentId", "agt_alpha"}}}}});
  write_json(team / "channels.json",
             json::array({{{"id", "ch_sched"}, {"kind", "schedule"}, {"inboundTopic", "0 9 * * *"}, {"filterKey", "go"}},
                          {{"id", "ch_conn"}, {"kind", "external_plugin"}, {"direction", "duplex"},
                           {"ingressEnabled", false}, {"pluginId", "@a.b"}},
                          {{"id", "ch_owner"}, {"kind", "builtin_owner"}}}));
  write_text(team / "channel_messages/ch_sched.jsonl",
             R"({"id":"r1","dedupeKey":"manual:1","content":"ran"})"
             "\n"
             R"({"id":"r2","createdAtUnixMs":5})"
             "\n");
  write_text(team / "channel_messages/ch_conn.jsonl", R"({"id":"e1","direction":"outbound","content":"sent"})"
                                                      "\n{\"content\":\"no id\"}\n");
  write_json(team / "team_sessions.json",
             json::array({{{"sessionId", "ses_main1"}, {"agentId", "agt_alpha"}, {"memberId", "mbr_1"}, {"role", "topic"},
                           {"originChannelId", "ch_conn"}, {"fileScope", {"a.txt"}}}}));
  write_json(team / "active_sessions.json", {{"mbr_1", "ses_file1"}});
}

struct MigrateRun {
  int status = -1;
  std::string out;
  std::string err;
  std::optional<json> summary;  // the JSON line, when printed
};

inline MigrateRun run_migrate_only(const fs::path& home, const fs::path& data_dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--data-dir", data_dir.string(), "--migrate-data-only"};
  args.insert(args.end(), extra.begin(), extra.end());
  DaemonProcess p({.args = args, .env = {{"HOME", home.string()}}, .cwd = {}});
  MigrateRun r;
  r.status = p.wait_exit();
  r.out = p.out();
  r.err = p.err();
  for (const auto& line : p.out_lines())
    if (line.starts_with("{\"performed\"")) r.summary = json::parse(line);
  return r;
}

inline std::int64_t count(sqlite::Connection& db, const std::string& sql) { return db.query_value<std::int64_t>(sql); }

}  // namespace vq::test::migration_fixture
