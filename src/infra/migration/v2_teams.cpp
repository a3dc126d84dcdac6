// The team step of the layout migration: a team's legacy channels, channel message logs and
// session index become schedules, connectors, runs, events and team sessions in its team.db and
// in the member agents' session databases. Legacy files go only after their content is written.
#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/migration/legacy_team_records.hpp"
#include "infra/migration/helpers.hpp"
#include "infra/migration/v2_steps.hpp"
#include "infra/team_db/team_db.hpp"

namespace vq::migration::v2 {

namespace fs = std::filesystem;

namespace {

// A channel's message log is read whole to be moved into the team database; a larger one ends
// the team's migration (the team keeps its files) rather than the daemon's memory.
constexpr std::size_t kMessageLogReadBound = std::size_t{256} << 20;

std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(vq::trim(*v)) : std::string(); }

// Legacy times are unsigned; the columns are signed, so a later time is stored as the latest they hold.
std::int64_t stored_ms(std::optional<std::uint64_t> ms, std::int64_t absent) {
  if (!ms) return absent;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::numeric_limits<std::int64_t>::max()));
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

void remove_or_fail(const Path& p, bool recursive = false) {
  std::error_code ec;
  if (recursive) fs::remove_all(p, ec);
  else fs::remove(p, ec);
  if (ec) fail_at("failed to remove", p, os_error_text(ec));
}

template <class F>
void store(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to write team database: ") + e.what());
  }
}

std::optional<std::string> schedule_expression(const std::string& topic) {
  if (topic.starts_with("schedule:")) return topic;
  if (topic.starts_with("daily:") || topic.starts_with("interval:") || topic.starts_with("cron:"))
    return "schedule:" + topic;
  // Fields are separated by Unicode white space, as the text was trimmed.
  int fields = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < topic.size();) {
    const Utf8Step step = decode_utf8_at(topic, i);
    const bool blank = step.valid && is_white_space(step.scalar);
    if (!blank && !in_field) ++fields;
    in_field = !blank;
    i += step.length;
  }
  if (fields == 5 || fields == 6) return "schedule:cron:" + topic;
  return std::nullopt;
}

struct Channels {
  std::set<std::string> schedules;
  std::set<std::string> connectors;
  bool read = false;
  bool fully_handled = false;
};

Channels migrate_channels(sqlite::Connection& db, const Path& team_dir, const std::string& team_id) {
  Channels out;
  const Path file = team_dir / "channels.json";
  if (!is_file(file)) return out;
  std::vector<LegacyChannel> channels;
  try {
    const json::Node doc = vq::json::parse(read_text_file(file, kWholeReadBound));
    const json::Node* list = nullptr;
    if (doc.is_array()) list = &doc;
    else if (doc.is_object())
      for (const auto& m : doc.members())
        if (m.key == "channels" && m.value.is_array()) list = &m.value;
    if (!list) {
      log::warn(kLogTarget, "v2_teams|channels_not_array", {{"path", display(file)}});
      return out;
    }
    for (const auto& item : list->items()) channels.push_back(read_legacy_channel(item));
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "v2_teams|skip_invalid_channels", {{"path", display(file)}, {"error", e.what()}});
    return out;
  }
  out.read = true;
  out.fully_handled = true;
  const std::int64_t now = unix_ms();
  for (const auto& c : channels) {
    const std::string id = trimmed(c.id);
    const std::string kind = trimmed(c.kind);
    if (id.empty()) {
      out.fully_handled = false;
      continue;
    }
    if (kind == "builtin_owner" || id == "ch_owner") continue;
    const std::int64_t created = stored_ms(c.createdAtUnixMs, now);
    const std::int64_t updated = stored_ms(c.updatedAtUnixMs, created);
    std::string name = trimmed(c.name);
    if (name.empty()) name = id;
    const bool enabled = c.enabled.value_or(true);
    if (kind == "schedule") {
      auto expr = schedule_expression(trimmed(c.inboundTopic));
      if (!expr) {
        log::warn(kLogTarget, "v2_teams|schedule_expression_missing", {{"team_id", team_id}, {"channel_id", id}});
        out.fully_handled = false;
        continue;
      }
      store([&] {
        db.execute(
            "INSERT INTO team_schedules (id, team_id, name, schedule_expr, timezone, prompt_template, enabled,"
            " next_run_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, 'UTC', ?5, ?6, NULL, ?7, ?8)"
            " ON CONFLICT(id) DO UPDATE SET name = excluded.name, schedule_expr = excluded.schedule_expr,"
            " timezone = excluded.timezone, prompt_template = excluded.prompt_template, enabled = excluded.enabled,"
            " updated_at_ms = excluded.updated_at_ms WHERE team_schedules.team_id = excluded.team_id",
            id, team_id, name, *expr, c.filterKey.value_or(""), enabled, created, updated);
      });
      out.schedules.insert(id);
      continue;
    }
    const bool ingress = c.ingressEnabled.value_or(true);
    const std::string direction = c.direction.value_or("ingress");
    nlohmann::json caps = nlohmann::json::array();
    if (ingress) caps.push_back("ingress");
    if (direction == "duplex" || c.outboundTopic) caps.push_back("reply");
    if (kind == "external_plugin") caps.push_back("tools");
    if (caps.empty()) caps.push_back("ingress");
    nlohmann::ordered_json scope;
    scope["legacyChannelId"] = id;
    scope["legacyKind"] = kind;
    scope["direction"] = direction;
    if (auto v = trimmed(c.inboundTopic); !v.empty()) scope["inboundTopic"] = v;
    if (auto v = trimmed(c.outboundTopic); !v.empty()) scope["outboundTopic"] = v;
    if (auto v = trimmed(c.filterKey); !v.empty()) scope["filterKey"] = v;
    std::string plugin = trimmed(c.pluginId);
    if (plugin.empty()) plugin = "@velquine.core";
    store([&] {
      db.execute(
          "INSERT INTO team_connectors (id, team_id, plugin_id, identity_id, name, capabilities_json,"
          " scope_config_json, ingress_enabled, enabled, created_at_ms, updated_at_ms)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
          " ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id, identity_id = excluded.identity_id,"
          " name = excluded.name, capabilities_json = excluded.capabilities_json,"
          " scope_config_json = excluded.scope_config_json, ingress_enabled = excluded.ingress_enabled,"
          " enabled = excluded.enabled, updated_at_ms = excluded.updated_at_ms"
          " WHERE team_connectors.team_id = excluded.team_id",
          id, team_id, plugin, non_empty(trimmed(c.filterKey)), name, caps.dump(), scope.dump(), ingress, enabled,
          created, updated);
    });
    out.connectors.insert(id);
  }
  return out;
}

// True when every message file was handled without a warning.
bool migrate_channel_messages(sqlite::Connection& db, const Path& team_dir, const std::string& team_id,
                              const Channels& channels) {
  const Path dir = team_dir / "channel_messages";
  std::error_code ec;
  fs::directory_iterator probe(dir, ec);
  if (ec) fail_at("failed to read", dir, os_error_text(ec));
  bool clean = true;
  const std::int64_t now = unix_ms();
  for (const auto& e : list_dir_entries(dir)) {
    const Path p(e.name);
    if (p.extension() != ".jsonl") continue;
    if (left_as_link(e.path)) {  // the folder stays, with the link in it
      clean = false;
      continue;
    }
    const std::string channel = p.stem().string();
    if (!is_valid_utf8(channel) || channel == "ch_owner") continue;
    const bool schedule = channels.schedules.count(channel) > 0;
    if (!schedule && !channels.connectors.count(channel)) {
      log::warn(kLogTarget, "v2_teams|channel_messages_unknown_channel", {{"team_id", team_id}, {"channel_id", channel}});
      clean = false;
      continue;
    }
    // A log that cannot be read ends the team's migration; the team keeps its files.
    const std::string text = read_text_file(e.path, kMessageLogReadBound);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string_view text = vq::trim(line);
      if (text.empty()) continue;
      LegacyChannelMessage m;
      try {
        m = read_legacy_channel_message(vq::json::parse(text));
      } catch (const std::exception&) {
        log::warn(kLogTarget, "v2_teams|skip_invalid_channel_message", {{"path", display(e.path)}});
        clean = false;
        continue;
      }
      const std::string id = trimmed(m.id);
      if (id.empty()) continue;
      const std::int64_t at = stored_ms(m.createdAtUnixMs, now);
      if (schedule) {
        std::string dedupe = trimmed(m.dedupeKey);
        if (dedupe.empty()) dedupe = "legacy:" + id;
        const char* trigger = dedupe.starts_with("manual:") ? "manual" : "scheduled";
        store([&] {
          db.execute(
              "INSERT OR IGNORE INTO schedule_runs (id, schedule_id, team_id, dedupe_key, trigger_source, status,"
              " started_at_ms, finished_at_ms, duration_ms, summary, error_message, trace_session_id, trace_turn_id,"
              " trace_agent_id) VALUES (?1, ?2, ?3, ?4, ?5, 'succeeded', ?6, ?6, 0, ?7, NULL, ?8, ?9, ?10)",
              id, channel, team_id, dedupe, trigger, at, m.content, m.traceSessionId, m.traceTurnId, m.traceAgentId);
        });
      } else {
        const std::string dir_text = m.direction == "outbound" ? "outbound" : m.direction == "action" ? "action" : "inbound";
        const std::string event_type = "message." + dir_text;
        std::optional<std::string> meta;
        if (m.externalMeta) meta = m.externalMeta->dump();
        store([&] {
          db.execute(
              "INSERT OR IGNORE INTO connector_events (id, connector_id, team_id, direction, event_type, actor_kind,"
              " actor_name, actor_id, summary, payload_json, external_meta_json, dedupe_key, trace_session_id,"
              " trace_turn_id, trace_agent_id, created_at_ms)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12, ?13, ?14, ?15)",
              id, channel, team_id, dir_text, event_type, m.senderKind.value_or("external"), m.senderName, m.senderId,
              m.content.value_or(""), meta, non_empty(trimmed(m.dedupeKey)), m.traceSessionId, m.traceTurnId,
              m.traceAgentId, at);
        });
      }
    }
  }
  return clean;
}

// True when the session index was read (then it is taken away).
bool migrate_team_sessions(const Path& d, sqlite::Connection& db, const Path& team_dir, const std::string& team_id) {
  const Path file = team_dir / "team_sessions.json";
  if (!is_file(file)) return false;
  std::vector<LegacyTeamSession> sessions;
  bool blank = false;
  try {
    const std::string text = read_text_file(file, kWholeReadBound);
    blank = vq::trim(text).empty();
    if (!blank) {
      const json::Node doc = vq::json::parse(text);
      if (!doc.is_array()) throw Error("failed to parse " + display(file) + ": not an array");
      for (const auto& item : doc.items()) sessions.push_back(read_legacy_team_session(item));
    }
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "v2_teams|skip_invalid_team_sessions", {{"path", display(file)}, {"error", e.what()}});
    return false;
  }
  // A blank index holds no sessions; one that cannot be removed ends the team's migration.
  if (blank) {
    remove_or_fail(file);
    return false;
  }
  const std::int64_t now = unix_ms();
  for (const auto& s : sessions) {
    const std::string sid = trimmed(s.sessionId);
    if (sid.empty()) continue;
    const std::string agent = trimmed(s.agentId);
    if (!is_safe_component(agent)) continue;
    const Path db_path = d / "agents" / agent / "session.db";
    if (!is_file(db_path)) {
      log::warn(kLogTarget, "v2_teams|session_owner_missing",
                {{"team_id", team_id}, {"session_id", sid}, {"agent_id", agent}});
      continue;
    }
    sqlite::Connection conn = open_sqlite_or_fail(db_path, "failed to open");
    ensure_legacy_session_columns(conn);
    bool present = false;
    try {
      present = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", sid) != 0;
    } catch (const std::exception& e) {
      fail_at("failed to inspect", db_path, e.what());
    }
    if (!present) {
      log::warn(kLogTarget, "v2_teams|indexed_session_missing", {{"team_id", team_id}, {"session_id", sid}});
      continue;
    }
    const std::string role_text = trimmed(s.role);
    const std::string role = role_text == "topic" || role_text == "reflection" ? role_text : "main";
    const std::string origin = trimmed(s.originChannelId);
    try {
      conn.execute(
          "UPDATE sessions SET role = ?1, team_id = ?2, parent_session_id = ?3,\n"
          "reflection_date = ?4, session_status = ?5, origin_source_type = ?6,\norigin_source_id = ?7\nWHERE id = ?8",
          role, team_id, s.parentSessionId, s.reflectionDate, s.status,
          origin.empty() ? std::nullopt : std::optional<std::string>("channel"), s.originChannelId, sid);
    } catch (const std::exception& e) {
      throw Error("failed to backfill session " + sid + ": " + e.what());
    }
    const nlohmann::json scope = s.fileScope ? nlohmann::json(*s.fileScope) : nlohmann::json::array();
    store([&] {
      db.execute(
          "INSERT INTO team_sessions (session_id, team_id, agent_id, member_id, role, file_scope_json, created_at_ms)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(team_id, session_id) DO UPDATE SET"
          " agent_id = excluded.agent_id, member_id = excluded.member_id, role = excluded.role,"
          " file_scope_json = excluded.file_scope_json",
          sid, team_id, agent, s.memberId.value_or(""), role, scope.dump(), stored_ms(s.createdAtUnixMs, now));
    });
  }
  return true;
}

}  // namespace

bool migrate_team(const Path& d, const Path& team_dir, const std::string& team_id) {
  sqlite::Connection db;
  try {
    db = open_sqlite_read_write(team_dir / "team.db");
    team_db::prepare_team_automation_schema(db);
  } catch (const std::exception& e) {
    throw Error(std::string(e.what()));
  }
  const Channels channels = migrate_channels(db, team_dir, team_id);
  bool messages_clean = true;
  const bool have_messages = !left_as_link(team_dir / "channel_messages") && is_dir(team_dir / "channel_messages");
  if (have_messages) messages_clean = migrate_channel_messages(db, team_dir, team_id, channels);
  const bool sessions_read = migrate_team_sessions(d, db, team_dir, team_id);
  db.close();

  // Both present: team.json is the current form of the same document, so the old one goes.
  if (is_file(team_dir / "team.json") && is_file(team_dir / "project.json")) remove_or_fail(team_dir / "project.json");
  if (channels.read && channels.fully_handled) remove_or_fail(team_dir / "channels.json");
  if (have_messages && messages_clean) remove_or_fail(team_dir / "channel_messages", true);
  if (sessions_read) remove_or_fail(team_dir / "team_sessions.json");
  if (is_file(team_dir / "active_sessions.json")) remove_or_fail(team_dir / "active_sessions.json");
  if (is_file(team_dir / "proposals.json"))
    set_aside(d, team_dir / "proposals.json", Path("teams") / team_id / "proposals.json");
  return true;
}

}  // namespace vq::migration::v2
