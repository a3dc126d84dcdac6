// The analytics database: per-minute totals written once per call, bootstrap all-or-nothing,
// schema upgrades of older files, and range reads exact at the edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"
#include "support/scratch_dir.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kT0 = 1'700'000'040'000;  // a whole minute (and not a whole hour)

AnalyticsCallRecord call(std::string id, std::int64_t at, std::uint64_t input = 10) {
  AnalyticsCallRecord r;
  r.id = std::move(id);
  r.timestamp_unix_ms = at;
  r.provider_name = "prov";
  r.model_id = "model-a";
  r.category = "text";
  r.agent_id = "agt_1";
  r.agent_name = "Agent One";
  r.session_id = "ses-1";
  r.outcome = "success";
  r.input_tokens = input;
  r.output_tokens = 5;
  r.duration_ms = 100;
  return r;
}

AnalyticsToolCallRecord tool(std::string id, std::string name, bool success, std::string error, std::int64_t at) {
  AnalyticsToolCallRecord t;
  t.id = std::move(id);
  t.tool_name = std::move(name);
  t.agent_id = "agt_1";
  t.agent_name = "Agent One";
  t.session_id = "ses-1";
  t.success = success;
  t.error = std::move(error);
  t.timestamp_unix_ms = at;
  t.duration_ms = 7;
  t.counted = true;
  return t;
}

class AnalyticsStoreTest : public ::testing::Test {
 protected:
  ~AnalyticsStoreTest() override {
    forget_analytics_path(dir_.path());
    sqlite::invalidate_sqlite_path(analytics_db_path(dir_.path()).string());
  }
  const fs::path& data() const { return dir_.path(); }
  sqlite::PooledConnection db() { return sqlite::acquire_sqlite_pool_connection(analytics_db_path(data()).string(), false); }
  std::int64_t scalar(const std::string& sql) { return db()->query_value<std::int64_t>(sql); }
  // The totals' layout: the minute totals are row tables and there are no others; the named
  // indexes are those of the calls, the task records and the two minute totals; the markers are
  // the rebuild's and the summaries' (beside a bootstrap's).
  void expect_totals_layout() {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('usage_rollup_1m',"
                     "'tool_rollup_1m') AND instr(upper(sql),'WITHOUT ROWID')=0"),
              2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 5);
    EXPECT_EQ(db()->query_value<std::string>("SELECT group_concat(key, ' ') FROM (SELECT key FROM analytics_meta "
                                             "WHERE key NOT LIKE 'bootstrapped_v4' ORDER BY key)"),
              "bootstrapped_v6 tools_summary_v1");
    EXPECT_EQ(db()->query_value<std::string>("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                                             "WHERE type='index' AND sql IS NOT NULL ORDER BY name)"),
              "idx_recent_calls_ts idx_task_tools_ts idx_tool_rollup_1m_bucket idx_usage_rollup_1m_bucket");
    EXPECT_EQ(db()->query_value<std::string>(
                  "SELECT tbl_name FROM sqlite_master WHERE name='idx_usage_rollup_1m_bucket'"),
              "usage_rollup_1m");
    EXPECT_EQ(db()->query_value<std::string>(
                  "SELECT tbl_name FROM sqlite_master WHERE name='idx_tool_rollup_1m_bucket'"),
              "tool_rollup_1m");
  }
  // Sum of a request counter over the minute totals.
  std::int64_t minute_sum(const std::string& column) {
    return scalar("SELECT COALESCE(SUM(" + column + "),0) FROM usage_rollup_1m");
  }
  std::uint64_t total_requests(std::int64_t from, std::int64_t to) {
    AnalyticsQueryFilter f;
    f.from_ms = from;
    f.to_ms = to;
    std::uint64_t n = 0;
    const auto rows = store_.usage_totals(data(), f).value();
    for (const auto& r : rows) n += r.request_count;
    return n;
  }

  test::ScratchDir dir_;
  AnalyticsStore store_;
};

TEST_F(AnalyticsStoreTest, FirstWriteCreatesTheFileWithItsSchemaAndMarkers) {
  EXPECT_FALSE(store_.has_analytics_marker(data(), "bootstrapped_v6"));
  EXPECT_FALSE(fs::exists(analytics_db_path(data())));  // a read never creates it
  store_.record_analytics_call(data(), call("c1", kT0));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('analytics_meta',"
                   "'usage_rollup_1m','tool_rollup_1m','recent_calls','task_tool_records')"),
            5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='view'"), 2);
  expect_totals_layout();
  EXPECT_TRUE(store_.has_analytics_marker(data(), "bootstrapped_v6"));
  EXPECT_TRUE(store_.has_analytics_marker(data(), "tools_summary_v1"));
}

TEST_F(AnalyticsStoreTest, CallsAreCountedOnceInTheMinuteTotals) {
  AnalyticsCallRecord reported = call("cache-2", kT0 + 1);
  reported.cache = AnalyticsCacheUsage{2, 40, 30, std::nullopt};
  AnalyticsCallRecord zero_report = call("cache-0", kT0 + 2);
  zero_report.cache = AnalyticsCacheUsage{0, std::nullopt, 4, 1};
  AnalyticsCallRecord probe = call("probe", kT0 + 3);
  probe.provider_name = "probe-x";
  AnalyticsCallRecord mock = call("mock", kT0 + 4);
  mock.model_id = "mock-model";

  for (const auto& r : {call("same", kT0), call("same", kT0 + 5, 99), reported, zero_report, probe, mock})
    store_.record_analytics_call(data(), r);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls"), 3);
  EXPECT_EQ(scalar("SELECT input_tokens FROM recent_calls WHERE id='same'"), 99);  // the row is replaced
  EXPECT_EQ(minute_sum("request_count"), 3);
  EXPECT_EQ(minute_sum("input_tokens"), 10 + 10 + 10);  // the repeat adds nothing
  EXPECT_EQ(minute_sum("cache_reported_requests"), 1);   // calls with a report, not requests
  EXPECT_EQ(minute_sum("cache_read_tokens"), 34);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls WHERE id='same' AND cache_reported_requests IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT cache_reported_requests FROM recent_calls WHERE id='cache-0'"), 0);

  // Read back, a report keeps what it left out.
  AnalyticsQueryFilter all;
  all.from_ms = 0;
  all.to_ms = kT0 + 60'000;
  const auto listed = store_.list_recent_calls_only(data(), all, 10).value();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& c : listed) {
    if (c.id == "cache-2") {
      ASSERT_TRUE(c.cache);
      EXPECT_EQ(c.cache->creation_tokens, std::nullopt);
      EXPECT_EQ(c.cache->input_tokens, std::optional<std::uint64_t>(40));
    } else if (c.id == "cache-0") {
      ASSERT_TRUE(c.cache);
      EXPECT_EQ(c.cache->creation_tokens, std::optional<std::uint64_t>(1));
      EXPECT_EQ(c.cache->input_tokens, std::nullopt);
    }
  }
}

// Each statistics statement stands alone: a row the cache statement cannot read ends that step,
// and the zero-token count of the next step is still taken.
TEST_F(AnalyticsStoreTest, AFailingCacheStatementKeepsTheZeroTokenCount) {
  AnalyticsCallRecord reported = call("cached", kT0 + 1);
  reported.cache = AnalyticsCacheUsage{1, 40, 30, 2};
  AnalyticsCallRecord empty = call("empty", kT0 + 2, 0);
  empty.output_tokens = 0;
  ASSERT_EQ(store_.record_analytics_calls(data(), {reported, empty, call("plain", kT0 + 3)}), 0u);
  db()->exec("UPDATE recent_calls SET cache_input_tokens = 'unreadable' WHERE id = 'cached'");
  AnalyticsQueryFilter f;
  f.from_ms = kT0;
  f.to_ms = kT0 + 59'999;
  const auto rows = store_.usage_totals(data(), f).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_count, 3u);
  EXPECT_FALSE(rows[0].cache);  // the cache statement stopped at the row it could not read
  EXPECT_EQ(rows[0].requests_with_tokens, 2u);
}

// Every call row stores its tool summary: "[]" without tools, the list itself without long
// evidence, the compacted list with it.
TEST_F(AnalyticsStoreTest, EveryCallRowStoresItsToolSummary) {
  AnalyticsCallRecord brief = call("brief", kT0 + 1);
  brief.tools = {tool("t1", "@velquine.core:file.read", true, "", kT0 + 1)};
  AnalyticsCallRecord verbose = call("verbose", kT0 + 2);
  verbose.tools = {tool("t2", "@velquine.core:file.read", true, "", kT0 + 2)};
  verbose.tools[0].evidence = std::string(1000, 'x');
  store_.record_analytics_call(data(), call("bare", kT0));
  store_.record_analytics_calls(data(), {brief, verbose});
  auto summary = [&](const std::string& id) {
    return db()->query_value<std::string>("SELECT tools_summary_json FROM recent_calls WHERE id=?1", id);
  };
  EXPECT_EQ(summary("bare"), "[]");
  EXPECT_EQ(summary("brief"), db()->query_value<std::string>("SELECT tools_json FROM recent_calls WHERE id='brief'"));
  EXPECT_EQ(parse_tool_call_records(summary("verbose")).at(0).evidence, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls WHERE tools_summary_json IS NULL"), 0);
}

// An agent renamed within an hour: a range takes the largest name of its minutes whatever it
// covers, and the agents to filter by list each (id, name) pair.
TEST_F(AnalyticsStoreTest, AnAgentRenamedWithinAnHourKeepsBothNames) {
  const std::int64_t h = (kT0 / kHourMs + 1) * kHourMs;
  AnalyticsCallRecord zed = call("zed", h + 5 * kMinuteMs);
  AnalyticsCallRecord al = call("al", h + 10 * kMinuteMs);
  zed.agent_id = al.agent_id = "agt_r";
  zed.agent_name = "Zed";
  al.agent_name = "Al";
  ASSERT_EQ(store_.record_analytics_calls(data(), {zed, al}), 0u);
  for (auto [from, to] : {std::pair{h, h + kHourMs - 1}, std::pair{h + kMinuteMs, h + 30 * kMinuteMs},
                          std::pair<std::int64_t, std::int64_t>{0, 0}}) {
    AnalyticsQueryFilter f;
    f.from_ms = from;
    f.to_ms = to;
    const auto rows = store_.usage_totals(data(), f).value();
    ASSERT_EQ(rows.size(), 1u) << from;
    EXPECT_EQ(rows[0].agent_name, "Zed") << from;
    EXPECT_EQ(rows[0].request_count, 2u) << from;
  }
  const auto dims = store_.usage_dimensions(data()).value();
  EXPECT_EQ(dims.agents,
            (std::vector<std::pair<std::string, std::string>>{{"agt_r", "Al"}, {"agt_r", "Zed"}}));
}

TEST_F(AnalyticsStoreTest, ToolMinutesAddUpAndKeepTheLastNonEmptyError) {
  AnalyticsCallRecord r = call("c1", kT0);
  r.tools = {tool("t1", "@velquine.core:file.read", false, "boom", kT0 + 10),
             tool("t2", "@velquine.core:file.read", false, "", kT0 + 20)};
  r.tool_call_count = 2;
  store_.record_analytics_call(data(), r);
  auto s = db()->prepare("SELECT call_count, duration_ms_sum, last_error, last_timestamp_ms FROM tool_rollup_1m");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.get<std::int64_t>(0), 2);
  EXPECT_EQ(s.get<std::int64_t>(1), 14);
  EXPECT_EQ(s.get<std::string>(2), "boom");
  EXPECT_EQ(s.get<std::int64_t>(3), kT0 + 20);
  EXPECT_FALSE(s.step());

  const auto totals = store_.tool_totals(data(), 0, 0, std::nullopt).value();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].failures, 2u);
  EXPECT_EQ(totals[0].last_error, "boom");
}

TEST_F(AnalyticsStoreTest, BatchKeepsGoodCallsWhenOneFails) {
  store_.record_analytics_call(data(), call("seed", kT0));
  db()->exec("CREATE TRIGGER refuse BEFORE INSERT ON recent_calls WHEN NEW.id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::string error;
  const std::size_t failed =
      store_.record_analytics_calls(data(), {call("a", kT0 + 1), call("bad", kT0 + 2), call("b", kT0 + 3)}, &error);
  EXPECT_EQ(failed, 1u);
  EXPECT_NE(error.find("failed to insert recent_calls: "), std::string::npos) << error;
  EXPECT_EQ(minute_sum("request_count"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls"), 3);
}

// Large batches go in groups of rows per statement: a refused call, a repeated id inside a group
// and an id stored before are handled exactly as call by call, whatever group they fall in.
TEST_F(AnalyticsStoreTest, LargeBatchesCountEachNewCallOnce) {
  store_.record_analytics_call(data(), call("seed", kT0, 1));
  db()->exec("CREATE TRIGGER refuse BEFORE INSERT ON recent_calls WHEN NEW.id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<AnalyticsCallRecord> calls;
  for (int i = 0; i < 75; ++i) calls.push_back(call("c" + std::to_string(i), kT0 + i * 1000, 10));
  calls[5] = call("bad", kT0 + 5000);          // first group
  calls[20] = call("seed", kT0 + 20'000, 3);   // first group: known before the batch
  calls[40] = call("c33", kT0 + 40'000, 500);  // second group: repeats an id of the same group
  calls[70] = call("seed", kT0 + 70'000, 7);   // the remainder: known before the batch
  calls[71].tools = {tool("t1", "@velquine.core:file.read", true, "", kT0 + 71'000)};
  calls[71].tool_call_count = 1;
  std::string error;
  EXPECT_EQ(store_.record_analytics_calls(data(), calls, &error), 1u);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  // 75 calls: the refused one and the three repeats add no request.
  EXPECT_EQ(minute_sum("request_count"), 1 + 71);
  EXPECT_EQ(minute_sum("input_tokens"), 1 + 71 * 10);  // totals keep each id's first version
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls"), 1 + 71);
  EXPECT_EQ(scalar("SELECT input_tokens FROM recent_calls WHERE id='c33'"), 500);  // rows keep the last
  EXPECT_EQ(scalar("SELECT input_tokens FROM recent_calls WHERE id='seed'"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls WHERE id='bad'"), 0);
  EXPECT_EQ(scalar("SELECT SUM(call_count) FROM tool_rollup_1m"), 1);
}

// A bootstrap interrupted half-way (the process dies, a write fails) leaves the file as it
// was; the next start bootstraps again and live calls recorded meanwhile are counted once.
TEST_F(AnalyticsStoreTest, BootstrapInterruptedThenRepeatedCountsEveryCallOnce) {
  const std::vector<AnalyticsCallRecord> sessions = {call("m1", kT0), call("m2", kT0 + 1'000), call("m3", kT0 + 61'000)};
  store_.record_analytics_call(data(), call("m2", kT0 + 1'000));  // recorded live before any bootstrap
  db()->exec("CREATE TRIGGER crash BEFORE INSERT ON recent_calls WHEN NEW.id = 'm3' "
             "BEGIN SELECT RAISE(ABORT, 'killed'); END;");
  EXPECT_THROW(store_.bootstrap_analytics(data(), "bootstrapped_v4", sessions, {}, {}), Error);
  EXPECT_EQ(minute_sum("request_count"), 1);
  EXPECT_FALSE(store_.has_analytics_marker(data(), "bootstrapped_v4"));

  // Restart: fresh process state, the cause gone, the scan gives the same calls again.
  db()->exec("DROP TRIGGER crash");
  forget_analytics_path(data());
  sqlite::invalidate_sqlite_path(analytics_db_path(data()).string());
  AnalyticsStore restarted;
  restarted.record_analytics_call(data(), call("m4", kT0 + 62'000));  // live again, before the bootstrap
  std::vector<AnalyticsCallRecord> rescanned = sessions;
  rescanned.push_back(call("m4", kT0 + 62'000));
  restarted.bootstrap_analytics(data(), "bootstrapped_v4", rescanned, {}, {});
  restarted.record_analytics_call(data(), call("m4", kT0 + 62'000));  // a late duplicate
  restarted.bootstrap_analytics(data(), "bootstrapped_v4", rescanned, {}, {});  // marker set: no-op

  EXPECT_EQ(minute_sum("request_count"), 4);
  EXPECT_EQ(minute_sum("input_tokens"), 40);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_rollup_1m"), 2);
  EXPECT_TRUE(restarted.has_analytics_marker(data(), "bootstrapped_v4"));
  EXPECT_EQ(total_requests(0, 0), 4u);
}

TEST_F(AnalyticsStoreTest, OlderFilesAreUpgradedInPlace) {
  // A file of an older version: calls without totals, markers or the summary column.
  fs::create_directories(data() / "cache");
  {
    auto c = sqlite::Connection::open(analytics_db_path(data()).string(), {false, true, false});
    c.exec(R"(CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO analytics_meta VALUES ('bootstrapped_v2','1'), ('bootstrapped_v4','1');
      CREATE TABLE recent_calls (id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL, provider_name TEXT NOT NULL,
        model_id TEXT NOT NULL, category TEXT NOT NULL, agent_id TEXT NOT NULL, agent_name TEXT NOT NULL,
        session_id TEXT NOT NULL, outcome TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0,
        output_tokens INTEGER NOT NULL DEFAULT 0, thinking_tokens INTEGER NOT NULL DEFAULT 0,
        duration_ms INTEGER NOT NULL DEFAULT 0, tool_call_count INTEGER NOT NULL DEFAULT 0,
        purpose TEXT NOT NULL DEFAULT 'chat', system_tokens INTEGER NOT NULL DEFAULT 0,
        history_tokens INTEGER NOT NULL DEFAULT 0, tool_tokens INTEGER NOT NULL DEFAULT 0,
        reference_tokens INTEGER NOT NULL DEFAULT 0, current_user_tokens INTEGER NOT NULL DEFAULT 0,
        cache_reported_requests INTEGER, cache_input_tokens INTEGER, cache_read_tokens INTEGER,
        cache_creation_tokens INTEGER, tools_json TEXT NOT NULL DEFAULT '[]');
      INSERT INTO recent_calls (id,timestamp_unix_ms,provider_name,model_id,category,agent_id,agent_name,session_id,
        outcome,input_tokens,cache_reported_requests,tools_json) VALUES
        ('a',1700000040000,'p','m','text','g','G','s','success',5,3,
         '[{"id":"t","timestamp_unix_ms":1,"tool_name":"x","agent_id":"g","agent_name":"G","session_id":"s","success":true,"duration_ms":4,"error":"","evidence":"","counted":true,"diagnostic_terminal":false}]'),
        ('b',1700000041000,'p','m','text','g','G','s','success',7,NULL,'not json'),
        ('c',1700000042000,'probe-p','m','text','g','G','s','success',9,NULL,'[]');)");
  }
  store_.upgrade_analytics_schema(data());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recent_calls"), 2);  // the probe call is gone
  EXPECT_EQ(minute_sum("request_count"), 2);
  EXPECT_EQ(minute_sum("input_tokens"), 12);
  EXPECT_EQ(minute_sum("cache_reported_requests"), 1);
  EXPECT_EQ(scalar("SELECT call_count FROM tool_rollup_1m"), 1);
  EXPECT_EQ(db()->query_value<std::string>("SELECT tools_summary_json FROM recent_calls WHERE id='b'"), "not json");
  // The highest bootstrap marker survives beside the rebuild marker; a lower one is pruned.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM analytics_meta WHERE key IN ('bootstrapped_v4','bootstrapped_v6',"
                   "'tools_summary_v1')"),
            3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM analytics_meta WHERE key='bootstrapped_v2'"), 0);
  expect_totals_layout();
}

// Files of earlier versions hold their totals in another layout, always beside an hour totals
// table: row tables with bucket indexes (usage totals without the cache columns, or with them
// and two more markers), or keyed tables without bucket indexes. Each gets today's layout
// holding the same minute rows, without the hour table and its markers; the views over them work
// and new calls add to old rows.
TEST_F(AnalyticsStoreTest, OlderTotalsLayoutIsRebuiltKeepingItsRows) {
  struct Case {
    const char* name;
    bool keyed;  // else row tables with bucket indexes
    bool cache_columns;
    const char* markers;
  };
  for (const Case layout : {Case{"row tables", false, false, "('hourly_rollup_v1','1')"},
                            Case{"keyed tables", true, true, "('hourly_rollup_v1','1'), ('totals_without_rowid_v1','1')"},
                            Case{"row tables and hour totals", false, true,
                                 "('hourly_rollup_v1','1'), ('totals_layout_v2','1')"}}) {
    SCOPED_TRACE(layout.name);
    fs::create_directories(data() / "cache");
    {
      const std::string table_end = layout.keyed ? ") WITHOUT ROWID;" : ");";
      auto c = sqlite::Connection::open(analytics_db_path(data()).string(), {false, true, false});
      std::string sql = R"(CREATE TABLE analytics_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        INSERT INTO analytics_meta VALUES ('bootstrapped_v6','1'), ('tools_summary_v1','1');
        CREATE TABLE recent_calls (id TEXT PRIMARY KEY, timestamp_unix_ms INTEGER NOT NULL, provider_name TEXT NOT NULL,
          model_id TEXT NOT NULL, category TEXT NOT NULL, agent_id TEXT NOT NULL, agent_name TEXT NOT NULL,
          session_id TEXT NOT NULL, outcome TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0,
          output_tokens INTEGER NOT NULL DEFAULT 0, thinking_tokens INTEGER NOT NULL DEFAULT 0,
          duration_ms INTEGER NOT NULL DEFAULT 0, tool_call_count INTEGER NOT NULL DEFAULT 0,
          purpose TEXT NOT NULL DEFAULT 'chat', system_tokens INTEGER NOT NULL DEFAULT 0,
          history_tokens INTEGER NOT NULL DEFAULT 0, tool_tokens INTEGER NOT NULL DEFAULT 0,
          reference_tokens INTEGER NOT NULL DEFAULT 0, current_user_tokens INTEGER NOT NULL DEFAULT 0,
          cache_reported_requests INTEGER, cache_input_tokens INTEGER, cache_read_tokens INTEGER,
          cache_creation_tokens INTEGER, tools_json TEXT NOT NULL DEFAULT '[]', tools_summary_json TEXT);
        CREATE INDEX idx_recent_calls_ts ON recent_calls (timestamp_unix_ms DESC);
        CREATE TABLE tool_rollup_1m (bucket_1m_ms INTEGER NOT NULL, tool_name TEXT NOT NULL, agent_id TEXT NOT NULL,
          agent_name TEXT NOT NULL, success INTEGER NOT NULL, call_count INTEGER NOT NULL DEFAULT 0,
          duration_ms_sum INTEGER NOT NULL DEFAULT 0, last_error TEXT, last_evidence TEXT,
          last_timestamp_ms INTEGER NOT NULL, PRIMARY KEY (bucket_1m_ms, tool_name, agent_id, success))" +
                        table_end + R"(
        INSERT INTO tool_rollup_1m VALUES (1700000040000,'x','agt_1','A',1,4,40,NULL,'ev',1700000041000);
        CREATE VIEW tool_rollup_5m AS SELECT bucket_1m_ms, tool_name FROM tool_rollup_1m;)";
      sql += "INSERT INTO analytics_meta VALUES " + std::string(layout.markers) + ";";
      if (!layout.keyed) sql += "CREATE INDEX idx_tool_rollup_1m_bucket ON tool_rollup_1m (bucket_1m_ms);";
      // Both usage tables alike; without the cache columns they start at 0.
      const std::string cache_columns =
          layout.cache_columns ? "cache_reported_requests INTEGER NOT NULL DEFAULT 0, cache_input_tokens INTEGER NOT NULL "
                         "DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT "
                         "NULL DEFAULT 0, "
                       : "";
      for (const std::string unit : {"1m", "1h"}) {
        sql += "CREATE TABLE usage_rollup_" + unit + " (bucket_" + unit +
               "_ms INTEGER NOT NULL, provider_name TEXT NOT NULL, model_id TEXT NOT NULL, category TEXT NOT NULL, "
               "agent_id TEXT NOT NULL, agent_name TEXT NOT NULL, outcome TEXT NOT NULL, purpose TEXT NOT NULL DEFAULT "
               "'chat', request_count INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
               "output_tokens INTEGER NOT NULL DEFAULT 0, thinking_tokens INTEGER NOT NULL DEFAULT 0, duration_ms_sum "
               "INTEGER NOT NULL DEFAULT 0, tool_call_count INTEGER NOT NULL DEFAULT 0, system_tokens INTEGER NOT NULL "
               "DEFAULT 0, history_tokens INTEGER NOT NULL DEFAULT 0, tool_tokens INTEGER NOT NULL DEFAULT 0, "
               "reference_tokens INTEGER NOT NULL DEFAULT 0, current_user_tokens INTEGER NOT NULL DEFAULT 0, " +
               cache_columns + "PRIMARY KEY (bucket_" + unit +
               "_ms, provider_name, model_id, category, agent_id, outcome, purpose)" + table_end;
        if (!layout.keyed)
          sql += "CREATE INDEX idx_usage_rollup_" + unit + "_bucket ON usage_rollup_" + unit + " (bucket_" + unit +
                 "_ms);";
        sql += "INSERT INTO usage_rollup_" + unit + " (bucket_" + unit +
               "_ms,provider_name,model_id,category,agent_id,agent_name,outcome,request_count,input_tokens) VALUES (" +
               (unit == "1m" ? "1700000040000" : "1699999200000") + ",'prov','model-a','text','agt_1','Agent One'," +
               "'success',3,30);";
      }
      sql += "CREATE VIEW usage_rollup_5m AS SELECT bucket_1m_ms FROM usage_rollup_1m;";
      c.exec(sql);
    }
    store_.upgrade_analytics_schema(data());
    expect_totals_layout();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%previous'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM analytics_meta WHERE key='totals_without_rowid_v1'"), 0);
    EXPECT_EQ(scalar("SELECT SUM(request_count) FROM usage_rollup_5m"), 3);  // the views are today's again
    EXPECT_EQ(scalar("SELECT SUM(call_count) FROM tool_rollup_5m"), 4);

    AnalyticsCallRecord next = call("new", kT0 + 5);
    next.tools = {tool("t", "x", true, "", kT0 + 6)};
    store_.record_analytics_call(data(), next);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_rollup_1m"), 1);  // the call joined the old minute
    EXPECT_EQ(minute_sum("request_count"), 4);
    EXPECT_EQ(minute_sum("input_tokens"), 40);
    EXPECT_EQ(minute_sum("cache_read_tokens"), 0);
    EXPECT_EQ(scalar("SELECT call_count FROM tool_rollup_1m"), 5);
    EXPECT_EQ(db()->query_value<std::string>("SELECT last_evidence FROM tool_rollup_1m"), "ev");

    // The next case starts from a file of its own.
    forget_analytics_path(data());
    sqlite::invalidate_sqlite_path(analytics_db_path(data()).string());
    fs::remove_all(data() / "cache");
  }
}

TEST(AnalyticsTimeSplit, WholeMinutesAndRawEdges) {
  struct Case {
    std::int64_t from, to;
    bool raw;
    std::optional<std::int64_t> first, last;
    bool head, tail;
  };
  const std::int64_t m = kMinuteMs, b = kT0;  // b is 10:00:00 in these cases
  const Case cases[] = {
      {b + 30'000, b + 5 * m + 10'000, false, b + m, b + 4 * m, true, true},  // 10:00:30 - 10:05:10
      {b + 30'000, b + 6 * m - 1, false, b + m, b + 5 * m, true, false},      // ends at 10:05:59.999
      {b, b + 2 * m - 1, false, b, b + m, false, false},                      // whole minutes only
      {b + 10'000, b + 50'000, true, std::nullopt, std::nullopt, false, false},  // within one minute
      {0, 0, false, std::nullopt, std::nullopt, false, false},                // unbounded
      {b + 1, 0, false, b + m, std::nullopt, true, false},                    // no end
  };
  for (const auto& c : cases) {
    const TimeSplit s = split_time_range(c.from, c.to);
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(s.whole_from_raw, c.raw);
    EXPECT_EQ(s.first_bucket, c.first);
    EXPECT_EQ(s.last_bucket, c.last);
    EXPECT_EQ(s.head.has_value(), c.head);
    EXPECT_EQ(s.tail.has_value(), c.tail);
  }
}

// Ranges answered from minute totals plus raw edges equal a count of the raw calls.
TEST_F(AnalyticsStoreTest, RangeTotalsAreExactToTheMillisecond) {
  std::mt19937 rng(7);
  std::vector<AnalyticsCallRecord> calls;
  for (int i = 0; i < 300; ++i) calls.push_back(call("c" + std::to_string(i), kT0 + static_cast<std::int64_t>(rng() % 18'000'000)));
  ASSERT_EQ(store_.record_analytics_calls(data(), calls), 0u);
  const std::int64_t h = (kT0 / kHourMs + 1) * kHourMs;  // the first whole hour
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
      {h, h + kHourMs - 1}, {h - 1, h + 2 * kHourMs}, {h + kMinuteMs, h + 3 * kHourMs - 1}, {0, h + kHourMs + 5}, {h + 7, 0}};
  for (int i = 0; i < 40; ++i) {
    std::int64_t from = kT0 + static_cast<std::int64_t>(rng() % 18'000'000);
    std::int64_t to = kT0 + static_cast<std::int64_t>(rng() % 18'000'000);
    ranges.emplace_back(std::min(from, to), std::max(from, to));
  }
  for (auto [from, to] : ranges) {
    std::uint64_t expected = 0;
    for (const auto& c : calls)
      expected += (from <= 0 || c.timestamp_unix_ms >= from) && (to <= 0 || c.timestamp_unix_ms <= to);
    EXPECT_EQ(total_requests(from, to), expected) << from << ".." << to;
  }
  AnalyticsQueryFilter f;
  f.from_ms = kT0;
  f.to_ms = kT0 + 18'000'000;
  f.agent_id = "  ";  // blanks do not filter
  std::uint64_t hourly = 0;
  const auto points = store_.hourly_usage_series(data(), f).value();
  for (const auto& p : points) hourly += p.request_count;
  EXPECT_EQ(hourly, 300u);
}

TEST_F(AnalyticsStoreTest, RecentActivityComesFromMemoryUntilTheNextWrite) {
  store_.record_analytics_calls(data(), {call("a", kT0), call("b", kT0 + 1)});
  AnalyticsQueryFilter only_b;
  only_b.from_ms = kT0 + 1;
  EXPECT_EQ(store_.cached_recent_activity(data(), {}, 10, 10)->calls.size(), 2u);
  const auto b = store_.cached_recent_activity(data(), only_b, 10, 10).value();
  ASSERT_EQ(b.calls.size(), 1u);
  EXPECT_EQ(b.calls[0].id, "b");
  EXPECT_EQ(store_.cached_recent_activity(data(), {}, 0, 0)->calls.size(), 1u);  // a limit of 0 gives one
  store_.record_analytics_call(data(), call("c", kT0 + 2));
  EXPECT_EQ(store_.cached_recent_activity(data(), {}, 10, 10)->calls.front().id, "c");
}

TEST_F(AnalyticsStoreTest, TaskToolRecordsAreWrittenOnlyWhenChanged) {
  const auto t = tool("task-1", "@velquine.core:shell.run", true, "", kT0);
  store_.upsert_task_tool_records(data(), {t, tool("task-2", "mock-tool", true, "", kT0)});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_tool_records"), 1);
  const auto activity = store_.load_all_recent_activity(data()).value();
  ASSERT_EQ(activity.task_tools.size(), 1u);
  EXPECT_EQ(activity.task_tools[0], t);
}

// The runtime request counts of the agents' session databases: a count given as text may carry
// one "+"; a text that is no unsigned number, or 0, counts nothing.
TEST_F(AnalyticsStoreTest, CacheUsageRequestCountsReadFromTheSessionDatabases) {
  const fs::path db_path = data() / "agents" / "agt_1" / "session.db";
  fs::create_directories(db_path.parent_path());
  {
    auto conn = sqlite::acquire_sqlite_pool_connection(db_path.string(), true);
    conn->exec("CREATE TABLE messages (id TEXT PRIMARY KEY, role TEXT, metadata_json TEXT)");
    const std::pair<const char*, const char*> rows[] = {
        {"m-int", R"({"cacheUsage":{"requestCount":3}})"},      {"m-text", R"({"cacheUsage":{"requestCount":" 3 "}})"},
        {"m-plus", R"({"cacheUsage":{"requestCount":"+4"}})"},  {"m-float", R"({"cacheUsage":{"requestCount":2.7}})"},
        {"m-zero", R"({"cacheUsage":{"requestCount":"0"}})"},   {"m-neg", R"({"cacheUsage":{"requestCount":-1}})"},
        {"m-twice", R"({"cacheUsage":{"requestCount":"++4"}})"},
        {"m-huge", R"({"cacheUsage":{"requestCount":"18446744073709551616"}})"},
    };
    for (const auto& [id, meta] : rows)
      conn->execute("INSERT INTO messages (id, role, metadata_json) VALUES (?1, 'assistant', ?2)", std::string(id),
                    std::string(meta));
  }
  sqlite::invalidate_sqlite_path(db_path.string());
  const CacheUsageCounts counts = store_.scan_cache_usage_counts(data());
  const CacheUsageCounts want = {{"m-int", 3}, {"m-text", 3}, {"m-plus", 4}, {"m-float", 2}};
  EXPECT_EQ(counts, want);
}

}  // namespace
}  // namespace vq::analytics
