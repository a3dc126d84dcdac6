// The analytics database: file, schema and its upgrades, markers and the writes.
#include "infra/analytics_store/analytics_store.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include <sqlite3.h>

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "infra/analytics_store/analytics_store_internal.hpp"
#include "infra/sqlite/pool.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;

constexpr std::string_view kSchemaLabel = "analytics";
constexpr std::string_view kRollupMarker = "bootstrapped_v6";
constexpr std::string_view kSummaryMarker = "tools_summary_v1";

constexpr std::string_view kSchemaPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
)sql";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS usage_rollup_1m (
  bucket_1m_ms INTEGER NOT NULL,
  provider_name TEXT NOT NULL, model_id TEXT NOT NULL, category TEXT NOT NULL,
  agent_id TEXT NOT NULL, agent_name TEXT NOT NULL, outcome TEXT NOT NULL,
  purpose TEXT NOT NULL DEFAULT 'chat',
  request_count INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0, thinking_tokens INTEGER NOT NULL DEFAULT 0,
  duration_ms_sum INTEGER NOT NULL DEFAULT 0, tool_call_count INTEGER NOT NULL DEFAULT 0,
  system_tokens INTEGER NOT NULL DEFAULT 0, history_tokens INTEGER NOT NULL DEFAULT 0,
  tool_tokens INTEGER NOT NULL DEFAULT 0, reference_tokens INTEGER NOT NULL DEFAULT 0,
  current_user_tokens INTEGER NOT NULL DEFAULT 0, cache_reported_requests INTEGER NOT NULL DEFAULT 0,
  cache_input_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (bucket_1m_ms, provider_name, model_id, category, agent_id, outcome, purpose)
);
CREATE INDEX IF NOT EXISTS idx_usage_rollup_1m_bucket ON usage_rollup_1m (bucket_1m_ms);
CREATE TABLE IF NOT EXISTS tool_rollup_1m (
  bucket_1m_ms INTEGER NOT NULL, tool_name TEXT NOT NULL, agent_id TEXT NOT NULL, agent_name TEXT NOT NULL,
  success INTEGER NOT NULL, call_count INTEGER NOT NULL DEFAULT 0, duration_ms_sum INTEGER NOT NULL DEFAULT 0,
  last_error TEXT, last_evidence TEXT, last_timestamp_ms INTEGER NOT NULL,
  PRIMARY KEY (bucket_1m_ms, tool_name, agent_id, success)
);
CREATE INDEX IF NOT EXISTS idx_tool_rollup_1m_bucket ON tool_rollup_1m (bucket_1m_ms);
CREATE VIEW IF NOT EXISTS usage_rollup_5m AS
  SELECT bucket_1m_ms - (bucket_1m_ms % 300000) AS bucket_5m_ms, provider_name, model_id, category, agent_id,
         agent_name, outcome, purpose, SUM(request_count) AS request_count, SUM(input_tokens) AS input_tokens,
         SUM(output_tokens) AS output_tokens, SUM(thinking_tokens) AS thinking_tokens,
         SUM(duration_ms_sum) AS duration_ms_sum, SUM(tool_call_count) AS tool_call_count,
         SUM(system_tokens) AS system_tokens, SUM(history_tokens) AS history_tokens,
         SUM(tool_tokens) AS tool_tokens, SUM(reference_tokens) AS reference_tokens,
         SUM(current_user_tokens) AS current_user_tokens, SUM(cache_reported_requests) AS cache_reported_requests,
         SUM(cache_input_tokens) AS cache_input_tokens, SUM(cache_read_tokens) AS cache_read_tokens,
         SUM(cache_creation_tokens) AS cache_creation_tokens
  FROM usage_rollup_1m GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
CREATE VIEW IF NOT EXISTS tool_rollup_5m AS
  SELECT bucket_1m_ms - (bucket_1m_ms % 300000) AS bucket_5m_ms, tool_name, agent_id, agent_name, success,
         SUM(call_count) AS call_count, SUM(duration_ms_sum) AS duration_ms_sum, MAX(last_error) AS last_error,
         MAX(last_evidence) AS last_evidence, MAX(last_timestamp_ms) AS last_timestamp_ms
  FROM tool_rollup_1m GROUP BY 1, 2, 3, 4, 5;
CREATE TABLE IF NOT EXISTS recent_calls (
  id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL,
  provider_name TEXT NOT NULL, model_id TEXT NOT NULL, category TEXT NOT NULL, agent_id TEXT NOT NULL,
  agent_name TEXT NOT NULL, session_id TEXT NOT NULL, outcome TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
  thinking_tokens INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER NOT NULL DEFAULT 0,
  tool_call_count INTEGER NOT NULL DEFAULT 0, purpose TEXT NOT NULL DEFAULT 'chat',
  system_tokens INTEGER NOT NULL DEFAULT 0, history_tokens INTEGER NOT NULL DEFAULT 0,
  tool_tokens INTEGER NOT NULL DEFAULT 0, reference_tokens INTEGER NOT NULL DEFAULT 0,
  current_user_tokens INTEGER NOT NULL DEFAULT 0,
  cache_reported_requests INTEGER, cache_input_tokens INTEGER, cache_read_tokens INTEGER,
  cache_creation_tokens INTEGER,
  tools_json TEXT NOT NULL DEFAULT '[]', tools_summary_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_recent_calls_ts ON recent_calls (timestamp_unix_ms DESC);
CREATE TABLE IF NOT EXISTS task_tool_records (
  id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL, payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_tools_ts ON task_tool_records (timestamp_unix_ms);
)sql";

constexpr std::string_view kRollupRebuild = R"sql(
DELETE FROM recent_calls WHERE provider_name LIKE 'probe-%' OR provider_name LIKE 'media-ui-%'
  OR provider_name LIKE 'mock-%' OR model_id LIKE 'probe-%' OR model_id LIKE 'media-ui-%' OR model_id LIKE 'mock-%';
DELETE FROM usage_rollup_1m;
INSERT INTO usage_rollup_1m (bucket_1m_ms,provider_name,model_id,category,agent_id,agent_name,outcome,purpose,
  request_count,input_tokens,output_tokens,thinking_tokens,duration_ms_sum,tool_call_count,system_tokens,
  history_tokens,tool_tokens,reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,
  cache_read_tokens,cache_creation_tokens)
SELECT timestamp_unix_ms - (timestamp_unix_ms % 60000), provider_name, model_id, category, agent_id,
  MAX(agent_name), outcome, purpose, COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(thinking_tokens),
  SUM(duration_ms), SUM(tool_call_count), SUM(system_tokens), SUM(history_tokens), SUM(tool_tokens),
  SUM(reference_tokens), SUM(current_user_tokens),
  SUM(CASE WHEN COALESCE(cache_reported_requests,0) > 0 THEN 1 ELSE 0 END),
  COALESCE(SUM(cache_input_tokens),0), COALESCE(SUM(cache_read_tokens),0), COALESCE(SUM(cache_creation_tokens),0)
FROM recent_calls GROUP BY 1,2,3,4,5,7,8;
DELETE FROM tool_rollup_1m;
INSERT INTO tool_rollup_1m (bucket_1m_ms,tool_name,agent_id,agent_name,success,call_count,duration_ms_sum,
  last_error,last_evidence,last_timestamp_ms)
SELECT rc.timestamp_unix_ms - (rc.timestamp_unix_ms % 60000), json_extract(entry.value,'$.tool_name'),
  COALESCE(json_extract(entry.value,'$.agent_id'),''), COALESCE(MAX(json_extract(entry.value,'$.agent_name')),''),
  COALESCE(CAST(json_extract(entry.value,'$.success') AS INTEGER),0), COUNT(*),
  COALESCE(SUM(CAST(json_extract(entry.value,'$.duration_ms') AS INTEGER)),0),
  MAX(NULLIF(json_extract(entry.value,'$.error'),'')), MAX(NULLIF(json_extract(entry.value,'$.evidence'),'')),
  COALESCE(MAX(CAST(json_extract(entry.value,'$.timestamp_unix_ms') AS INTEGER)), rc.timestamp_unix_ms)
FROM recent_calls rc
JOIN json_each(CASE WHEN json_valid(rc.tools_json) THEN rc.tools_json ELSE '[]' END) entry
GROUP BY 1,2,3,5;
)sql";

constexpr std::string_view kInsertNewCall =
    "INSERT INTO recent_calls (id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,"
    "session_id,outcome,input_tokens,output_tokens,thinking_tokens,duration_ms,tool_call_count,purpose,system_tokens,"
    "history_tokens,tool_tokens,reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,"
    "cache_read_tokens,cache_creation_tokens,tools_json,tools_summary_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
    "?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26) ON CONFLICT(id) DO NOTHING";

// A group of new calls; a repeated id fails the whole statement.
constexpr std::string_view kInsertCallRow =
    "INSERT INTO recent_calls (id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,"
    "session_id,outcome,input_tokens,output_tokens,thinking_tokens,duration_ms,tool_call_count,purpose,system_tokens,"
    "history_tokens,tool_tokens,reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,"
    "cache_read_tokens,cache_creation_tokens,tools_json,tools_summary_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
    "?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26)";

constexpr std::string_view kInsertCall =
    "INSERT OR REPLACE INTO recent_calls (id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,"
    "session_id,outcome,input_tokens,output_tokens,thinking_tokens,duration_ms,tool_call_count,purpose,system_tokens,"
    "history_tokens,tool_tokens,reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,"
    "cache_read_tokens,cache_creation_tokens,tools_json,tools_summary_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
    "?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26)";

// The totals are upserted with counts, so the calls of a batch are summed in memory first and
// each minute and tool minute is written once per batch.
constexpr std::string_view kUpsertUsageMinute =
    "INSERT INTO usage_rollup_1m (bucket_1m_ms,provider_name,model_id,category,agent_id,agent_name,outcome,purpose,"
    "request_count,input_tokens,output_tokens,thinking_tokens,duration_ms_sum,tool_call_count,system_tokens,"
    "history_tokens,tool_tokens,reference_tokens,current_user_tokens,cache_reported_requests,cache_input_tokens,"
    "cache_read_tokens,cache_creation_tokens) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
    "?19,?20,?21,?22,?23) ON CONFLICT(bucket_1m_ms,provider_name,model_id,category,agent_id,outcome,purpose) DO "
    "UPDATE SET agent_name=excluded.agent_name,request_count=usage_rollup_1m.request_count+excluded.request_count,"
    "input_tokens=usage_rollup_1m.input_tokens+excluded.input_tokens,"
    "output_tokens=usage_rollup_1m.output_tokens+excluded.output_tokens,"
    "thinking_tokens=usage_rollup_1m.thinking_tokens+excluded.thinking_tokens,"
    "duration_ms_sum=usage_rollup_1m.duration_ms_sum+excluded.duration_ms_sum,"
    "tool_call_count=usage_rollup_1m.tool_call_count+excluded.tool_call_count,"
    "system_tokens=usage_rollup_1m.system_tokens+excluded.system_tokens,"
    "history_tokens=usage_rollup_1m.history_tokens+excluded.history_tokens,"
    "tool_tokens=usage_rollup_1m.tool_tokens+excluded.tool_tokens,"
    "reference_tokens=usage_rollup_1m.reference_tokens+excluded.reference_tokens,"
    "current_user_tokens=usage_rollup_1m.current_user_tokens+excluded.current_user_tokens,"
    "cache_reported_requests=usage_rollup_1m.cache_reported_requests+excluded.cache_reported_requests,"
    "cache_input_tokens=usage_rollup_1m.cache_input_tokens+excluded.cache_input_tokens,"
    "cache_read_tokens=usage_rollup_1m.cache_read_tokens+excluded.cache_read_tokens,"
    "cache_creation_tokens=usage_rollup_1m.cache_creation_tokens+excluded.cache_creation_tokens";

// The latest non-empty error and evidence win; an empty one never clears a stored one.
constexpr std::string_view kUpsertToolMinute =
    "INSERT INTO tool_rollup_1m (bucket_1m_ms,tool_name,agent_id,agent_name,success,call_count,duration_ms_sum,"
    "last_error,last_evidence,last_timestamp_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(bucket_1m_ms,"
    "tool_name,agent_id,success) DO UPDATE SET agent_name=excluded.agent_name,"
    "call_count=tool_rollup_1m.call_count+excluded.call_count,"
    "duration_ms_sum=tool_rollup_1m.duration_ms_sum+excluded.duration_ms_sum,last_error=CASE WHEN excluded.last_error "
    "IS NOT NULL AND excluded.last_error != '' THEN excluded.last_error ELSE tool_rollup_1m.last_error END,"
    "last_evidence=CASE WHEN excluded.last_evidence IS NOT NULL AND excluded.last_evidence != '' THEN "
    "excluded.last_evidence ELSE tool_rollup_1m.last_evidence END,last_timestamp_ms=MAX(tool_rollup_1m."
    "last_timestamp_ms,excluded.last_timestamp_ms)";

constexpr std::string_view kInsertTaskTool =
    "INSERT OR REPLACE INTO task_tool_records (id,timestamp_unix_ms,payload_json) VALUES (?1,?2,?3)";

constexpr std::string_view kHasMarker = "SELECT 1 FROM analytics_meta WHERE key=?1";
constexpr std::string_view kSetMarker = "INSERT OR REPLACE INTO analytics_meta (key,value) VALUES (?1,'1')";

[[noreturn]] void fail(std::string_view prefix, const std::exception& e) {
  throw Error(std::string(prefix) + e.what());
}

// Runs `body`, prefixing any failure with `prefix`.
template <class F>
auto with_prefix(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const Error& e) {
    fail(prefix, e);
  }
}

std::int64_t as_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Process-wide facts about analytics files, each set behind its own mutex.
struct ProcessFacts {
  std::mutex completed_mutex;
  std::set<std::string> completed;
  std::mutex marker_mutex;
  std::set<std::pair<std::string, std::string>> markers;
};
ProcessFacts& facts() {
  static ProcessFacts* f = new ProcessFacts();
  return *f;
}

void remember_marker(const std::string& path, const std::string& key, bool replace) {
  auto& f = facts();
  std::lock_guard lock(f.marker_mutex);
  if (replace) {
    for (auto it = f.markers.begin(); it != f.markers.end();) {
      if (it->first == path && it->second != key && it->second.starts_with("bootstrapped")) {
        it = f.markers.erase(it);
      } else {
        ++it;
      }
    }
  }
  f.markers.emplace(path, key);
}

bool marker_cached(const std::string& path, const std::string& key) {
  auto& f = facts();
  std::lock_guard lock(f.marker_mutex);
  return f.markers.contains({path, key});
}

void forget_path(const std::string& path) {
  auto& f = facts();
  {
    std::lock_guard lock(f.completed_mutex);
    f.completed.erase(path);
  }
  {
    std::lock_guard lock(f.marker_mutex);
    for (auto it = f.markers.begin(); it != f.markers.end();) it = it->first == path ? f.markers.erase(it) : std::next(it);
  }
  detail::note_analytics_write(path);
}

bool has_row(Connection& c, std::string_view sql, std::string_view key) {
  return c.query_optional<std::int64_t>(sql, key).has_value();
}

bool schema_current(const std::string& path) {
  auto st = sqlite::stat_existing_file(path);
  if (!st || st->size < 512) return false;
  auto mark = sqlite::SqlitePoolRegistry::global().schema_mark(path, kSchemaLabel);
  return mark && *mark == st->identity;
}

void rebuild_rollups(Connection& c) {
  with_prefix("failed to start rollup migration: ", [&] { c.exec("BEGIN TRANSACTION;"); });
  try {
    with_prefix("failed to recompute rollups: ", [&] { c.exec(kRollupRebuild); });
    with_prefix("failed to prune stale bootstrap markers: ", [&] {
      c.exec("DELETE FROM analytics_meta WHERE key LIKE 'bootstrapped_v%' AND CAST(substr(key,15) AS INTEGER) < "
             "(SELECT MAX(CAST(substr(key,15) AS INTEGER)) FROM analytics_meta WHERE key LIKE 'bootstrapped_v%')");
    });
    with_prefix("failed to mark rollup migration: ", [&] { c.execute(kSetMarker, kRollupMarker); });
  } catch (...) {
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  with_prefix("failed to commit rollup migration: ", [&] { c.exec("COMMIT"); });
}

std::string summary_of(const std::string& tools_json) {
  const std::string_view t = trim(tools_json);
  if (t.empty() || t == "[]") return "[]";
  try {
    return compact_tool_call_records_json(parse_tool_call_records(tools_json));
  } catch (const std::exception&) {
    return tools_json;
  }
}

void backfill_summaries(Connection& c) {
  bool has_column = false;
  sqlite::Statement info = with_prefix("failed to inspect recent_calls columns: ",
                                       [&] { return c.prepare("PRAGMA table_info(recent_calls)"); });
  with_prefix("failed to query recent_calls columns: ", [&] {
    while (info.step())
      if (info.get<std::string_view>(1) == "tools_summary_json") has_column = true;
  });
  if (!has_column)
    with_prefix("failed to add tools_summary_json column: ",
                [&] { c.exec("ALTER TABLE recent_calls ADD COLUMN tools_summary_json TEXT"); });
  if (has_row(c, "SELECT 1 FROM analytics_meta WHERE key = ?1", kSummaryMarker)) return;

  with_prefix("failed to begin tools_summary migration: ", [&] { c.exec("BEGIN IMMEDIATE TRANSACTION;"); });
  try {
    std::vector<std::pair<std::string, std::string>> pending;
    sqlite::Statement scan = with_prefix("failed to scan recent_calls for tools_summary: ", [&] {
      return c.prepare("SELECT id, tools_json FROM recent_calls WHERE tools_summary_json IS NULL");
    });
    with_prefix("failed to read tools_json for migration: ", [&] {
      while (scan.step()) pending.emplace_back(scan.get<std::string>(0), scan.get<std::string>(1));
    });
    sqlite::Statement update = with_prefix("failed to prepare tools_summary update: ", [&] {
      return c.prepare("UPDATE recent_calls SET tools_summary_json = ?1 WHERE id = ?2");
    });
    for (const auto& [id, tools] : pending) {
      with_prefix("failed to update tools_summary_json: ", [&] {
        update.reset().clear_bindings();
        update.bind_all(summary_of(tools), id);
        update.run();
      });
    }
    with_prefix("failed to record tools_summary migration marker: ",
                [&] { c.execute(kSetMarker, kSummaryMarker); });
  } catch (...) {
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  with_prefix("failed to commit tools_summary migration: ", [&] { c.exec("COMMIT"); });
}

// Files written by earlier versions of this daemon hold the totals in other layouts: the minute
// totals keyed without a rowid, or without the cache columns, and an hour totals table with its
// markers. Such a file is found by its layout; its two minute totals tables are made again once,
// in one transaction, holding the same rows, and the hour table and the markers go. The views
// over the totals are dropped first (a rename would rewrite them to the old table) and the old
// tables' indexes before the rename (their names belong to the new tables); the schema makes all
// of them again.
constexpr std::string_view kOlderTotalsLayout = R"sql(
SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND (name = 'usage_rollup_1h' OR
    (name IN ('usage_rollup_1m', 'tool_rollup_1m') AND instr(upper(sql), 'WITHOUT ROWID') > 0)))
  OR NOT EXISTS (SELECT 1 FROM pragma_table_info('usage_rollup_1m') WHERE name = 'cache_creation_tokens')
  OR EXISTS (SELECT 1 FROM analytics_meta
             WHERE key IN ('hourly_rollup_v1', 'totals_layout_v2', 'totals_without_rowid_v1'))
)sql";

bool older_totals_layout(Connection& c) { return c.query_value<std::int64_t>(kOlderTotalsLayout) != 0; }

void relayout_totals(Connection& c) {
  constexpr std::array<std::string_view, 2> kTotals = {"usage_rollup_1m", "tool_rollup_1m"};
  with_prefix("failed to rebuild analytics totals: ", [&] {
    sqlite::Transaction tx(c, sqlite::Begin::Immediate);
    c.exec("DROP VIEW IF EXISTS usage_rollup_5m; DROP VIEW IF EXISTS tool_rollup_5m; DROP TABLE IF EXISTS "
           "usage_rollup_1h;");
    for (std::string_view table : kTotals) {
      std::vector<std::string> indexes;
      {
        auto named = c.prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL");
        named.bind_all(table);
        while (named.step()) indexes.push_back(named.get<std::string>(0));
      }
      for (const auto& index : indexes) c.exec("DROP INDEX \"" + index + "\"");
      c.exec("ALTER TABLE " + std::string(table) + " RENAME TO " + std::string(table) + "_previous");
    }
    c.exec(kSchema);
    for (std::string_view table : kTotals) {
      const std::string name(table), previous = name + "_previous";
      // The columns both layouts have; any other new column takes its default.
      const auto columns = c.query_value<std::string>(
          "SELECT group_concat('\"' || n.name || '\"', ',') FROM pragma_table_info(?1) n "
          "JOIN pragma_table_info(?2) o ON o.name = n.name",
          name, previous);
      c.exec("INSERT INTO " + name + " (" + columns + ") SELECT " + columns + " FROM " + previous + "; DROP TABLE " +
             previous + ";");
    }
    c.exec("DELETE FROM analytics_meta WHERE key IN ('hourly_rollup_v1', 'totals_layout_v2', 'totals_without_rowid_v1')");
    tx.commit();
  });
}

void run_schema_work(const std::string& path) {
  {
    auto conn = sqlite::acquire_sqlite_pool_connection(path, true);
    Connection& c = *conn;
    bool current = false;
    try {
      current = c.query_value<std::int64_t>("SELECT COUNT(DISTINCT key) FROM analytics_meta WHERE key IN (?1, ?2)",
                                            kRollupMarker, kSummaryMarker) == 2 &&
                !older_totals_layout(c);
    } catch (const Error&) {
      current = false;  // a new file has no tables yet
    }
    if (!current) {
      with_prefix("failed to init analytics db schema: ", [&] {
        c.exec(kSchemaPragmas);
        c.exec(kSchema);
      });
      if (with_prefix("failed to inspect analytics totals: ", [&] { return older_totals_layout(c); }))
        relayout_totals(c);
      if (!has_row(c, kHasMarker, kRollupMarker)) rebuild_rollups(c);
      backfill_summaries(c);
    }
  }
  {
    auto& f = facts();
    std::lock_guard lock(f.completed_mutex);
    f.completed.insert(path);
  }
  if (auto st = sqlite::stat_existing_file(path); st && st->size >= 512)
    sqlite::SqlitePoolRegistry::global().set_schema_mark(path, kSchemaLabel, st->identity);
}

// Text parameters are bound without a copy: the record outlives the statement's step, and
// every parameter is bound again before the next one.
void bind_text(sqlite::Statement& s, int index, std::string_view v) {
  const int rc = sqlite3_bind_text64(s.handle(), index, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw Error(sqlite3_errstr(rc));
}
void bind_int(sqlite::Statement& s, int index, std::int64_t v) {
  const int rc = sqlite3_bind_int64(s.handle(), index, v);
  if (rc != SQLITE_OK) throw Error(sqlite3_errstr(rc));
}
void bind_int(sqlite::Statement& s, int index, std::optional<std::uint64_t> v) {
  if (!v) {
    s.bind(index, nullptr);
    return;
  }
  bind_int(s, index, as_i64(*v));
}

// The two stored forms of a call's tool list, made once per call.
struct ToolTexts {
  std::string json;
  std::string summary;
};

ToolTexts tool_texts(const AnalyticsCallRecord& r) {
  ToolTexts t;
  try {
    t.json = serialize_tool_call_records(r.tools);
  } catch (const std::exception&) {
    t.json = "[]";
  }
  // Only long evidence is compacted: without any, the summary is the list itself.
  const bool long_evidence = std::any_of(r.tools.begin(), r.tools.end(),
                                         [](const AnalyticsToolCallRecord& x) { return x.evidence.size() > 256; });
  t.summary = long_evidence ? compact_tool_call_records_json(r.tools) : t.json;
  return t;
}

// Binds one call to the 26 parameters from `base` on.
void bind_call(sqlite::Statement& s, int base, const AnalyticsCallRecord& r, const ToolTexts& tools) {
  const int o = base - 1;
  bind_text(s, o + 1, r.id);
  bind_int(s, o + 2, r.timestamp_unix_ms);
  int i = o + 3;
  for (const std::string* text : {&r.provider_name, &r.model_id, &r.category, &r.agent_id, &r.agent_name,
                                  &r.session_id, &r.outcome})
    bind_text(s, i++, *text);
  bind_int(s, o + 10, as_i64(r.input_tokens));
  bind_int(s, o + 11, as_i64(r.output_tokens));
  bind_int(s, o + 12, as_i64(r.thinking_tokens));
  bind_int(s, o + 13, r.duration_ms);
  bind_int(s, o + 14, as_i64(r.tool_call_count));
  bind_text(s, o + 15, r.purpose);
  i = o + 16;
  for (std::uint64_t v : {r.system_tokens, r.history_tokens, r.tool_tokens, r.reference_tokens, r.current_user_tokens})
    bind_int(s, i++, as_i64(v));
  if (r.cache) {
    bind_int(s, o + 21, as_i64(r.cache->reported_requests));
    bind_int(s, o + 22, r.cache->input_tokens);
    bind_int(s, o + 23, as_i64(r.cache->read_tokens));
    bind_int(s, o + 24, r.cache->creation_tokens);
  } else {
    for (int k = 21; k <= 24; ++k) s.bind(o + k, nullptr);
  }
  bind_text(s, o + 25, tools.json);
  bind_text(s, o + 26, tools.summary);
}

// Rows go in groups of this many per statement: one statement start, cursor opening and
// index seek per group instead of per row.
constexpr std::size_t kRowsPerStatement = 32;

// The statement `single` (one "VALUES (...)" row of `params` parameters) with `rows` rows.
std::string multi_row_sql(std::string_view single, int params, std::size_t rows) {
  const std::size_t open = single.find("VALUES (");
  const std::size_t close = single.find(')', open);
  std::string sql(single.substr(0, open + 7));
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (int k = 0; k < params; ++k) {
      if (k != 0) sql += ',';
      sql += '?';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  sql += single.substr(close + 1);
  return sql;
}

// Runs `single` for every row, `kRowsPerStatement` rows per statement while enough remain.
// bind(statement, first parameter index, row).
template <class Row, class Bind>
void run_rows(Connection& c, std::string_view single, int params, const std::vector<const Row*>& rows, Bind&& bind) {
  std::size_t at = 0;
  if (rows.size() >= kRowsPerStatement) {
    auto s = c.prepare_cached(multi_row_sql(single, params, kRowsPerStatement));
    for (; at + kRowsPerStatement <= rows.size(); at += kRowsPerStatement) {
      s.reset();
      for (std::size_t k = 0; k < kRowsPerStatement; ++k) bind(s, static_cast<int>(k) * params + 1, *rows[at + k]);
      s.run();
    }
  }
  if (at == rows.size()) return;
  auto s = c.prepare_cached(single);
  for (; at < rows.size(); ++at) {
    s.reset();
    bind(s, 1, *rows[at]);
    s.run();
  }
}

// Key of a totals row as one byte string: the bucket big-endian with its sign flipped (so byte
// order is time order and the upserts walk the table's key in order), then each text with its
// length in front.
class KeyBuilder {
 public:
  KeyBuilder& start(std::int64_t bucket) {
    key_.clear();
    auto u = static_cast<std::uint64_t>(bucket) ^ (std::uint64_t{1} << 63);
    for (int shift = 56; shift >= 0; shift -= 8) key_.push_back(static_cast<char>((u >> shift) & 0xff));
    return *this;
  }
  KeyBuilder& add(std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) key_.push_back(static_cast<char>((n >> shift) & 0xff));
    key_.append(text);
    return *this;
  }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using KeyedSums = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Finds the row of `key`, making it with `make` when it is new (the only allocation).
template <class V, class Make>
V& row_of(KeyedSums<V>& rows, const std::string& key, Make&& make) {
  if (auto it = rows.find(std::string_view(key)); it != rows.end()) return it->second;
  return rows.emplace(key, make()).first->second;
}

template <class V>
std::vector<const V*> in_key_order(const KeyedSums<V>& rows) {
  std::vector<const std::pair<const std::string, V>*> entries;
  entries.reserve(rows.size());
  for (const auto& e : rows) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<const V*> out;
  out.reserve(entries.size());
  for (auto* e : entries) out.push_back(&e->second);
  return out;
}

struct UsageSums {
  std::int64_t bucket = 0;
  std::string provider, model, category, agent, outcome, purpose, agent_name;
  std::array<std::int64_t, 15> counters{};  // request_count .. cache_creation_tokens, in column order
};
struct ToolSums {
  std::int64_t bucket = 0;
  std::string tool, agent, agent_name;
  bool success = false;
  std::int64_t calls = 0, duration = 0;
  std::string last_error, last_evidence;
  std::int64_t last_timestamp = INT64_MIN;
};

// The totals of the new calls of one write, summed in memory and written once per distinct
// row; later calls overwrite the agent name, a later non-empty error or evidence replaces an
// earlier one.
class RollupBatch {
 public:
  void add(const AnalyticsCallRecord& r) {
    const auto& cache = r.cache;
    const std::array<std::int64_t, 15> counters = {
        1, as_i64(r.input_tokens), as_i64(r.output_tokens), as_i64(r.thinking_tokens), r.duration_ms,
        as_i64(r.tool_call_count), as_i64(r.system_tokens), as_i64(r.history_tokens), as_i64(r.tool_tokens),
        as_i64(r.reference_tokens), as_i64(r.current_user_tokens),
        std::int64_t{cache && cache->reported_requests > 0 ? 1 : 0}, as_i64(cache ? cache->input_tokens.value_or(0) : 0),
        as_i64(cache ? cache->read_tokens : 0), as_i64(cache ? cache->creation_tokens.value_or(0) : 0)};
    const std::int64_t minute = minute_bucket(r.timestamp_unix_ms);
    add_usage(minutes_, minute, r, counters);
    // A tool call counts in the minute of the model call that carried it.
    for (const auto& t : r.tools) {
      key_.start(minute).add(t.tool_name).add(t.agent_id).add(t.success ? "1" : "0");
      ToolSums& s = row_of(tools_, key_.key(), [&] {
        ToolSums n;
        n.bucket = minute;
        n.tool = t.tool_name;
        n.agent = t.agent_id;
        n.success = t.success;
        return n;
      });
      if (s.agent_name != t.agent_name) s.agent_name = t.agent_name;
      ++s.calls;
      s.duration += t.duration_ms;
      if (!t.error.empty()) s.last_error = t.error;
      if (!t.evidence.empty()) s.last_evidence = t.evidence;
      s.last_timestamp = std::max(s.last_timestamp, t.timestamp_unix_ms);
    }
  }

  void flush(Connection& c) {
    upsert_usage(c, kUpsertUsageMinute, "failed to upsert usage_rollup_1m: ", minutes_);
    if (!tools_.empty()) {
      with_prefix("failed to upsert tool_rollup_1m: ", [&] {
        run_rows(c, kUpsertToolMinute, 10, in_key_order(tools_), [](sqlite::Statement& s, int o, const ToolSums& t) {
          bind_int(s, o, t.bucket);
          bind_text(s, o + 1, t.tool);
          bind_text(s, o + 2, t.agent);
          bind_text(s, o + 3, t.agent_name);
          bind_int(s, o + 4, std::int64_t{t.success ? 1 : 0});
          bind_int(s, o + 5, t.calls);
          bind_int(s, o + 6, t.duration);
          for (auto [index, text] : {std::pair<int, const std::string*>{o + 7, &t.last_error}, {o + 8, &t.last_evidence}}) {
            if (text->empty()) {
              s.bind(index, nullptr);
            } else {
              bind_text(s, index, *text);
            }
          }
          bind_int(s, o + 9, t.last_timestamp);
        });
      });
    }
    minutes_.clear();
    tools_.clear();
  }

 private:
  void add_usage(KeyedSums<UsageSums>& rows, std::int64_t bucket, const AnalyticsCallRecord& r,
                 const std::array<std::int64_t, 15>& counters) {
    key_.start(bucket).add(r.provider_name).add(r.model_id).add(r.category).add(r.agent_id).add(r.outcome).add(
        r.purpose);
    UsageSums& u = row_of(rows, key_.key(), [&] {
      UsageSums n;
      n.bucket = bucket;
      n.provider = r.provider_name;
      n.model = r.model_id;
      n.category = r.category;
      n.agent = r.agent_id;
      n.outcome = r.outcome;
      n.purpose = r.purpose;
      return n;
    });
    if (u.agent_name != r.agent_name) u.agent_name = r.agent_name;
    for (std::size_t i = 0; i < counters.size(); ++i) u.counters[i] += counters[i];
  }

  static void upsert_usage(Connection& c, std::string_view sql, std::string_view error,
                           const KeyedSums<UsageSums>& rows) {
    if (rows.empty()) return;
    with_prefix(error, [&] {
      run_rows(c, sql, 23, in_key_order(rows), [](sqlite::Statement& s, int o, const UsageSums& u) {
        bind_int(s, o, u.bucket);
        int i = o + 1;
        for (const std::string* text : {&u.provider, &u.model, &u.category, &u.agent, &u.agent_name, &u.outcome,
                                        &u.purpose})
          bind_text(s, i++, *text);
        for (std::size_t k = 0; k < u.counters.size(); ++k) bind_int(s, o + 8 + static_cast<int>(k), u.counters[k]);
      });
    });
  }

  KeyBuilder key_;
  KeyedSums<UsageSums> minutes_;
  KeyedSums<ToolSums> tools_;
};

// Writes call rows on one connection with statements prepared once; a call whose id is new
// joins the batch's totals (a repeated id replaces its row but is counted once).
class CallRowWriter {
 public:
  explicit CallRowWriter(Connection& c) : c_(c) {}

  // One statement per call, so a failing call leaves nothing of itself.
  void write(const AnalyticsCallRecord& r, RollupBatch& batch) {
    const ToolTexts tools = tool_texts(r);
    // The common case, a new id, costs one statement; a known id is replaced.
    const bool inserted = with_prefix("failed to insert recent_calls: ", [&] {
      if (!insert_new_.valid()) insert_new_ = c_.prepare_cached(kInsertNewCall);
      insert_new_.reset();
      bind_call(insert_new_, 1, r, tools);
      return insert_new_.run() != 0;
    });
    if (inserted) {
      batch.add(r);
      return;
    }
    replace(r, tools);
  }

  // Groups of new calls in one statement each. A group holding a known or repeated id fails as a
  // whole (the id's key refuses it, and the statement leaves nothing), as does one where any call
  // is refused; such a group is then written call by call. Returns how many calls failed.
  std::size_t write_all(const std::vector<const AnalyticsCallRecord*>& calls, RollupBatch& batch,
                        std::string* first_error) {
    std::size_t failed = 0;
    auto one = [&](const AnalyticsCallRecord& r) {
      try {
        write(r, batch);
      } catch (const std::exception& e) {
        if (failed++ == 0 && first_error) *first_error = e.what();
      }
    };
    std::size_t at = 0;
    std::vector<ToolTexts> tools(kRowsPerStatement);
    for (; at + kRowsPerStatement <= calls.size(); at += kRowsPerStatement) {
      const auto group = std::span(calls).subspan(at, kRowsPerStatement);
      bool inserted = false;
      try {
        if (!insert_group_.valid())
          insert_group_ = c_.prepare_cached(multi_row_sql(kInsertCallRow, 26, kRowsPerStatement));
        insert_group_.reset();
        for (std::size_t k = 0; k < group.size(); ++k) {
          tools[k] = tool_texts(*group[k]);
          bind_call(insert_group_, static_cast<int>(k) * 26 + 1, *group[k], tools[k]);
        }
        insert_group_.run();
        inserted = true;
      } catch (const std::exception&) {
        inserted = false;
      }
      for (const auto* r : group) {
        if (inserted) {
          batch.add(*r);
        } else {
          one(*r);
        }
      }
    }
    for (; at < calls.size(); ++at) one(*calls[at]);
    return failed;
  }

 private:
  void replace(const AnalyticsCallRecord& r, const ToolTexts& tools) {
    with_prefix("failed to insert recent_calls: ", [&] {
      if (!replace_.valid()) replace_ = c_.prepare_cached(kInsertCall);
      replace_.reset();
      bind_call(replace_, 1, r, tools);
      replace_.run();
    });
  }

  Connection& c_;
  sqlite::Statement insert_new_, insert_group_, replace_;
};

// One call inside a savepoint on a connection the caller holds.
void write_analytics_call(Connection& c, const AnalyticsCallRecord& r) {
  if (is_synthetic_analytics_call(r.provider_name, r.model_id)) return;
  with_prefix("failed to start analytics write: ", [&] { c.execute("SAVEPOINT analytics_write"); });
  try {
    RollupBatch batch;
    {
      CallRowWriter rows(c);
      rows.write(r, batch);
    }
    batch.flush(c);
    with_prefix("failed to commit analytics write: ", [&] { c.execute("RELEASE analytics_write"); });
  } catch (...) {
    try {
      c.execute("ROLLBACK TO analytics_write");
      c.execute("RELEASE analytics_write");
    } catch (...) {
    }
    throw;
  }
}

// Many calls in the caller's transaction: rows one by one (a failing row leaves nothing of
// itself: one statement), totals summed and written once. Returns how many rows failed;
// a failing totals write throws, and the caller's transaction then keeps nothing.
std::size_t write_analytics_calls(Connection& c, const std::vector<AnalyticsCallRecord>& records,
                                  std::string* first_error) {
  std::vector<const AnalyticsCallRecord*> calls;
  calls.reserve(records.size());
  for (const auto& r : records)
    if (!is_synthetic_analytics_call(r.provider_name, r.model_id)) calls.push_back(&r);
  RollupBatch batch;
  std::size_t failed = 0;
  {
    CallRowWriter rows(c);
    failed = rows.write_all(calls, batch, first_error);
  }
  batch.flush(c);
  return failed;
}

std::shared_mutex& handle_mutex() {
  static std::shared_mutex* m = new std::shared_mutex();
  return *m;
}
std::shared_ptr<AnalyticsStore>& handle_slot() {
  static auto* slot = new std::shared_ptr<AnalyticsStore>();
  return *slot;
}

}  // namespace

namespace detail {

std::string normalized_db_path(const fs::path& data_dir) {
  return sqlite::normalize_db_path(analytics_db_path(data_dir).string());
}

sqlite::PooledConnection open_analytics_connection(const fs::path& data_dir) {
  const std::string path = normalized_db_path(data_dir);
  if (!schema_current(path)) {
    auto lock = sqlite::SqlitePoolRegistry::global().init_lock(path, kSchemaLabel);
    std::lock_guard guard(*lock);
    if (!schema_current(path)) run_schema_work(path);
  }
  auto conn = sqlite::acquire_sqlite_pool_connection(path, true);
  // Checkpoints wait for the disk; the usage recorder runs them while it is idle, so a write
  // only checkpoints itself once the log has grown this far (64 MiB of 4 KiB pages). A log
  // that grew is cut back to 4 MiB once it starts over.
  // A 16 MiB page cache holds the hot end of the call table and its indexes across batches.
  conn->exec("PRAGMA wal_autocheckpoint = 16384; PRAGMA journal_size_limit = 4194304; PRAGMA cache_size = -16384");
  return conn;
}

std::optional<sqlite::PooledConnection> open_analytics_readonly(const fs::path& data_dir) {
  const std::string path = normalized_db_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return sqlite::open_readonly_sqlite_pool_connection(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

std::int64_t minute_bucket(std::int64_t ms) {
  std::int64_t q = ms / kMinuteMs;
  if (ms % kMinuteMs < 0) --q;
  return q * kMinuteMs;
}

std::int64_t hour_bucket(std::int64_t ms) {
  std::int64_t q = ms / kHourMs;
  if (ms % kHourMs < 0) --q;
  return q * kHourMs;
}

fs::path analytics_db_path(const fs::path& data_dir) { return data_dir / "cache" / "analytics.db"; }

std::shared_ptr<AnalyticsStore> analytics_store_handle() {
  std::shared_lock lock(handle_mutex());
  return handle_slot();
}

std::shared_ptr<AnalyticsStore> install_analytics_store(std::shared_ptr<AnalyticsStore> store) {
  std::unique_lock lock(handle_mutex());
  std::swap(handle_slot(), store);
  return store;
}

void forget_analytics_path(const fs::path& data_dir) { forget_path(detail::normalized_db_path(data_dir)); }

void AnalyticsStore::upgrade_analytics_schema(const fs::path& data_dir) {
  auto conn = detail::open_analytics_connection(data_dir);
}

bool AnalyticsStore::has_analytics_marker(const fs::path& data_dir, const std::string& key) {
  const std::string path = detail::normalized_db_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    forget_path(path);
    return false;
  }
  if (marker_cached(path, key)) return true;
  auto conn = detail::open_analytics_readonly(data_dir);
  if (!conn) return false;
  try {
    if (!has_row(**conn, kHasMarker, key)) return false;
  } catch (const std::exception&) {
    return false;
  }
  remember_marker(path, key, false);
  return true;
}

void AnalyticsStore::record_analytics_call(const fs::path& data_dir, const AnalyticsCallRecord& record) {
  auto conn = detail::open_analytics_connection(data_dir);
  write_analytics_call(*conn, record);
  detail::note_analytics_write(conn.path());
}

std::size_t AnalyticsStore::record_analytics_calls(const fs::path& data_dir,
                                                   const std::vector<AnalyticsCallRecord>& records,
                                                   std::string* first_error) {
  if (records.empty()) return 0;
  auto conn = detail::open_analytics_connection(data_dir);
  std::size_t failed = 0;
  {
    sqlite::Transaction tx(*conn, sqlite::Begin::Immediate);
    failed = write_analytics_calls(*conn, records, first_error);
    tx.commit();
  }
  detail::note_analytics_write(conn.path());
  return failed;
}

void AnalyticsStore::bootstrap_analytics(const fs::path& data_dir, const std::string& marker_key,
                                         const std::vector<AnalyticsCallRecord>& first,
                                         const std::vector<AnalyticsCallRecord>& further,
                                         const std::vector<AnalyticsToolCallRecord>& task_tools) {
  auto conn = detail::open_analytics_connection(data_dir);
  Connection& c = *conn;
  const std::string path = conn.path();
  if (has_row(c, kHasMarker, marker_key)) {
    remember_marker(path, marker_key, false);
    return;
  }
  with_prefix("failed to reset analytics db: ", [&] {
    c.exec("BEGIN TRANSACTION; DELETE FROM usage_rollup_1m; DELETE FROM tool_rollup_1m; DELETE FROM recent_calls; "
           "DELETE FROM task_tool_records; DELETE FROM analytics_meta WHERE key LIKE 'bootstrapped%';");
  });
  try {
    for (const auto* list : {&first, &further}) {
      std::string error;
      if (write_analytics_calls(c, *list, &error) != 0) throw Error(error);
    }
    for (const auto& t : task_tools) {
      with_prefix("failed to insert task tool: ", [&] {
        c.execute(kInsertTaskTool, t.id, t.timestamp_unix_ms, serialize_tool_call_record(t));
      });
    }
    with_prefix("failed to drop stale bootstrap markers: ", [&] {
      c.execute("DELETE FROM analytics_meta WHERE key LIKE 'bootstrapped%' AND key <> ?1", marker_key);
    });
    with_prefix("failed to mark analytics bootstrap: ", [&] { c.execute(kSetMarker, marker_key); });
    with_prefix("failed to commit analytics bootstrap: ", [&] { c.exec("COMMIT"); });
  } catch (...) {
    try {
      if (c.in_transaction()) c.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  remember_marker(path, marker_key, true);
  detail::note_analytics_write(path);
}

void AnalyticsStore::upsert_task_tool_records(const fs::path& data_dir,
                                              const std::vector<AnalyticsToolCallRecord>& records) {
  if (records.empty()) return;
  auto conn = detail::open_analytics_connection(data_dir);
  Connection& c = *conn;
  std::map<std::string, std::string> stored;
  with_prefix("failed to read task tools: ", [&] {
    auto s = c.prepare("SELECT id,payload_json FROM task_tool_records");
    while (s.step()) stored.emplace(s.get<std::string>(0), s.get<std::string>(1));
  });
  bool wrote = false;
  try {
    for (const auto& r : records) {
      if (is_synthetic_analytics_call(r.tool_name, r.id)) continue;
      std::string payload = serialize_tool_call_record(r);
      if (auto it = stored.find(r.id); it != stored.end() && it->second == payload) continue;
      with_prefix("failed to upsert task tool: ",
                  [&] { c.execute(kInsertTaskTool, r.id, r.timestamp_unix_ms, payload); });
      wrote = true;
    }
  } catch (...) {
    if (wrote) detail::note_analytics_write(conn.path());
    throw;
  }
  if (wrote) detail::note_analytics_write(conn.path());
}

void AnalyticsStore::checkpoint_analytics(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(analytics_db_path(data_dir), ec)) return;
  auto conn = detail::open_analytics_connection(data_dir);
  with_prefix("failed to checkpoint analytics db: ", [&] { conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); });
}

}  // namespace vq::analytics
