// Usage analytics above the store: tool names, prices, the records built from assistant
// messages, cache metrics, the dashboard's result cache and the queued recorder.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "biz/usage_analytics/cache_metrics.hpp"
#include "biz/usage_analytics/call_records.hpp"
#include "biz/usage_analytics/catalog.hpp"
#include "biz/usage_analytics/compaction_stats.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "biz/usage_analytics/snapshot.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "biz/usage_analytics/usage_recorder.hpp"
#include "common/log/capture.hpp"
#include "common/util/time.hpp"
#include "domain/session/model_request_usage_sink.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/team_db/team_session_index.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::analytics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(CanonicalAnalyticsToolName, Spellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"  read_task\t", "@velquine.core:goal.read"},
      {"", ""},
      {"   ", ""},
      {"write_task", "@velquine.core:goal.update"},
      {"@velquine.core:task.write", "@velquine.core:goal.update"},
      {"task.read", "@velquine.core:task.read"},
      {"@acme/tools:run", "@acme/tools:run"},
      {"@acme/pkg/run", "@acme.pkg:run"},
      {"@acme/run", "@acme.core:run"},
      {"@acme.x/run", "@acme.x:run"},
      {"@a/b/c/d", "@a.b.c:d"},
      {"@single", "@velquine.core:single"},
      {"web_lookup", "@velquine.core:web_lookup"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_analytics_tool_name(in), out) << in;
  EXPECT_NE(canonical_analytics_tool_name("Read_task"), "@velquine.core:goal.read");
}

TEST(ModelPrices, CandidatesAndLookupOrder) {
  EXPECT_EQ(model_id_candidates("Vendor/Gemini-3-Flash@2025"),
            (std::vector<std::string>{"vendor/gemini-3-flash@2025", "gemini-3-flash@2025", "gemini-3-flash",
                                      "gemini-3-flash-high", "vendor/gemini-3-flash"}));
  UsageAnalyticsCatalog catalog;
  const auto mini = model_price_lookup(catalog, "  OpenAI ", "openai/GPT-4o-mini");
  ASSERT_TRUE(mini);
  EXPECT_DOUBLE_EQ(mini->input * 1e6, 0.15);
  EXPECT_DOUBLE_EQ(mini->cache_read * 1e6, 0.075);
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "", "gpt-4o-2024-08-06")->input * 1e6, 2.5);       // prefix row
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "", "gpt-4o-mini-2024-07-18")->input * 1e6, 0.15);  // longer prefix first
  EXPECT_FALSE(model_price_lookup(catalog, "p", ""));
  EXPECT_FALSE(model_price_lookup(catalog, "p", "unknown-model"));
}

TEST(ModelPrices, DeclaredPricesComeFirst) {
  test::ScratchDir dir;
  fs::create_directories(dir / "plugin" / "datas" / "@velquine.core");
  std::ofstream(dir / "plugin" / "datas" / "@velquine.core" / "config.json") << R"({"providers":[
    {"id":"deepseek","modelObjects":[{"id":"deepseek-v3","pricing":{"prompt":3,"completion":15}}]},
    {"id":"other","modelObjects":[{"id":"deepseek-v3","pricing":{"prompt":"0.0000025"}},
                                  {"id":"only-completion","pricing":{"completion":8}}]},
    {"id":"texts","modelObjects":[{"id":"hex","pricing":{"prompt":"0x10","completion":" 0x1p4 "}},
                                  {"id":"signed","pricing":{"prompt":" +16 ","completion":"1.6e1"}}]}]})";
  const auto catalog = load_usage_analytics_catalog(dir.path());
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "DeepSeek", "deepseek-v3")->output * 1e6, 15);
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "other", "deepseek-v3")->input * 1e6, 2.5);
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "third", "deepseek-v3")->input * 1e6, 3);  // first declaration wins
  const auto only = model_price_lookup(catalog, "other", "only-completion").value();
  EXPECT_EQ(only, (ModelPrice{8e-6, 8e-6, 8e-6, 8e-6}));
  // A price text is a decimal number: hexadecimal forms price nothing.
  EXPECT_FALSE(model_price_lookup(catalog, "texts", "hex"));
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "texts", "signed")->input * 1e6, 16);
  EXPECT_DOUBLE_EQ(model_price_lookup(catalog, "texts", "signed")->output * 1e6, 16);
  EXPECT_EQ(catalog.default_text.provider, "cpa");
  EXPECT_EQ(catalog.default_text.model, "gemini-3.8-flash-high");
}

TEST(AnalyticsCatalog, SkillsAndTeamSessionBindings) {
  test::ScratchDir dir;
  const fs::path d = dir.path();
  test::write_text(d / "agents" / "agt_x" / "agent.json",
                   R"({"skills":["pdf-tools"," @acme/docx "],"skillRefs":[{"id":"pdf-tools"},{"name":"@a/b/c"}]})");
  test::write_text(d / "plugin" / "files" / "@acme.tools" / "manifest.json",
                   R"({"skills":[{"id":"@acme.tools:pdf-export"},{"id":"@acme.tools:chart","nameZh":"图表"}]})");
  fs::create_directories(d / "plugin" / "files" / "@acme.tools" / "skills" / "slides");
  test::write_text(d / "skills" / "notes" / "SKILL.md", "#");
  test::write_text(d / "skills" / "skills" / "SKILL.md", "#");
  fs::create_directories(d / "skills" / "no-file");
  // Any JSON value is an agent filed under its folder; a file that is no JSON is skipped.
  test::write_text(d / "agents" / "agt_list" / "agent.json", "[1]");
  test::write_text(d / "agents" / "agt_null" / "agent.json", "null");
  test::write_text(d / "agents" / "agt_bad" / "agent.json", "{");
  team_db::TeamSessionRow row;
  row.session_id = "ses_team";
  row.team_id = "team_a";
  row.agent_id = "agt_x";
  row.role = "main";
  fs::create_directories(d / "teams" / "team_a");
  team_db::SqliteTeamSessionIndex(d).upsert(row);

  // Without a store the team databases are not read.
  test::ScopedInstall store(install_analytics_store, nullptr);
  EXPECT_TRUE(load_usage_analytics_catalog(d).session_bindings.empty());
  store.replace(std::make_shared<AnalyticsStore>());
  const UsageAnalyticsCatalog c = load_usage_analytics_catalog(d);
  store.replace(nullptr);

  EXPECT_EQ(c.agents.at("agt_x").name, "agt_x");
  EXPECT_EQ(c.agents.at("agt_list").name, "agt_list");
  EXPECT_EQ(c.agents.at("agt_null").name, "agt_null");
  EXPECT_EQ(c.agents.count("agt_bad"), 0u);
  EXPECT_EQ(c.agents.at("agt_x").skills,
            (std::vector<std::string>{"@velquine.core:pdf-tools", "@acme.core:docx", "@a.b:c"}));
  EXPECT_EQ(c.session_bindings, (std::map<std::string, std::string>{{"ses_team", "agt_x"}}));
  const std::map<std::string, std::string> names = {
      {"@acme.tools:pdf-export", "pdf-export"}, {"@acme.tools:chart", "图表"},
      {"@acme.tools:slides", "slides"},         {"slides", "slides"},
      {"@velquine.core:notes", "notes"},        {"notes", "notes"},
      {"@velquine.core:pdf-tools", "pdf-tools"}, {"@acme.core:docx", "docx"},
      {"@a.b:c", "c"}};
  EXPECT_EQ(c.skill_names, names);

  // A team session's calls count for its bound agent.
  EXPECT_EQ(resolve_analytics_agent("ses_team", nullptr, nullptr, c), (std::pair<std::string, std::string>{"agt_x", "agt_x"}));

  // The cached catalogue is rebuilt when a team database's journal moves, not for other files.
  const auto first = analytics_catalog_cached(d);
  test::write_text(d / "unrelated.txt", "x");
  EXPECT_EQ(analytics_catalog_cached(d), first);
  const fs::path wal = d / "teams" / "team_a" / "team.db-wal";
  if (fs::exists(wal)) {
    fs::last_write_time(wal, fs::last_write_time(wal) + std::chrono::seconds(1));
  } else {
    test::write_text(wal, "");
  }
  EXPECT_NE(analytics_catalog_cached(d), first);
  drop_cached_analytics_catalogs();
}

AnalyticsToolCallRecord tool_call(std::string id, std::string tool, std::int64_t at, bool ok,
                                  std::optional<std::uint64_t> context = std::nullopt) {
  AnalyticsToolCallRecord r;
  r.id = std::move(id);
  r.tool_name = std::move(tool);
  r.timestamp_unix_ms = at;
  r.success = ok;
  r.context_tokens = context;
  return r;
}

TEST(ToolBreakdown, RowsSharesAndTheRecentSample) {
  std::vector<AnalyticsToolCallRecord> calls = {
      tool_call("d1", "shell", 1, true, 5),  tool_call("d2", "shell", 2, true, 5), tool_call("d3", "shell", 3, true, 5),
      tool_call("d4", "shell", 4, false, 5), tool_call("a1", "shell", 5, true, 5), tool_call("a2", "shell", 6, false, 5),
      tool_call("p1", "file.read", 7, true, 100), tool_call("p2", "file.read", 8, true, 200),
      tool_call("p3", "file.read", 9, true),  // one call without the figure: the tool's figure is unknown
      tool_call("w1", "web.fetch", 10, true, 90)};
  const json rows = compute_tool_breakdown(calls, {"a1", "a2"});
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["toolName"], "@velquine.core:web.fetch");  // 90 context tokens
  EXPECT_EQ(rows[1]["toolName"], "@velquine.core:shell.run");  // 30
  EXPECT_EQ(rows[1]["source"], "mixed");
  EXPECT_EQ(rows[1]["callCount"], 6);
  EXPECT_EQ(rows[1]["errorCount"], 2);
  EXPECT_EQ(rows[1]["asyncTaskCallCount"], 2);
  EXPECT_EQ(rows[1]["asyncTaskErrorCount"], 1);
  EXPECT_EQ(rows[1]["syncErrorCount"], 1);
  EXPECT_EQ(rows[0]["contextShareRate"], 0.75);  // of 90 + 30; the unknown figure adds nothing
  EXPECT_EQ(rows[1]["contextShareRate"], 0.25);
  EXPECT_TRUE(rows[1]["highContext"].get<bool>());
  EXPECT_TRUE(rows[2]["contextTokens"].is_null());
  EXPECT_TRUE(rows[2]["contextShareRate"].is_null());
  EXPECT_FALSE(rows[2]["highContext"].get<bool>());

  struct Case {
    const char* name;
    int a_calls, a_failed_oldest;
    bool old_b;
    std::size_t want;
  };
  for (const Case& c : {Case{"the newest, and the one call of a rare tool", 300, 0, true, 51},
                        Case{"the newest and sixty further failures", 300, 200, false, 110}}) {
    std::vector<AnalyticsToolCallRecord> sample;
    for (int i = 0; i < c.a_calls; ++i)
      sample.push_back(tool_call("a" + std::to_string(i), "shell", 1000 + i, i >= c.a_failed_oldest));
    if (c.old_b) sample.push_back(tool_call("b", "file.read", 1, true));
    const json recent = select_recent_tool_calls(sample, {});
    EXPECT_EQ(recent.size(), c.want) << c.name;
    EXPECT_EQ(recent[0]["id"], "a" + std::to_string(c.a_calls - 1)) << c.name;
    if (c.old_b) {
      EXPECT_EQ(recent.back()["id"], "b") << c.name;
    }
  }
}

// The store's totals of one tool under an older and the current spelling meet its one row.
TEST(ToolBreakdown, StoreTotalsAddUpUnderTheCanonicalName) {
  json rows = compute_tool_breakdown({tool_call("g1", "@velquine.core:goal.read", 1, true)}, {});
  ToolTotalRow old_spelling, current;
  old_spelling.tool_name = "read_task";
  old_spelling.successes = 30;
  current.tool_name = "@velquine.core:goal.read";
  current.successes = 20;
  merge_store_tool_totals(rows, {old_spelling, current});
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["toolName"], "@velquine.core:goal.read");
  EXPECT_EQ(rows[0]["callCount"], 50);
  EXPECT_EQ(rows[0]["successCount"], 50);
}

session::FinishedModelRequest request(std::string id, json meta, std::string status = "completed",
                                      std::int64_t start = 1000, std::int64_t end = 3000) {
  session::FinishedModelRequest r;
  r.turn_status = std::move(status);
  r.start_unix_ms = start;
  r.end_unix_ms = end;
  r.message.id = std::move(id);
  r.message.session_id = "ses-1";
  r.message.turn_id = "turn-1";
  r.message.role = "assistant";
  r.message.metadata_json = meta.dump();
  return r;
}

TEST(ModelRequestRecord, FiguresFromTheMetadata) {
  const UsageAnalyticsCatalog catalog;
  struct Case {
    json meta;
    std::string status;
    std::uint64_t input;
    std::string outcome;
    bool cache;
  };
  const Case cases[] = {
      {{{"promptTokens", 120}}, "completed", 120, "success", false},
      {{{"inputTokens", nullptr}, {"promptTokens", 120}}, "completed", 0, "success", false},
      {{{"stopped", true}}, "completed", 0, "cancelled", false},
      {json::object(), "failed", 0, "error", false},
      {{{"error", "x"}}, "stopped", 0, "error", false},
      {{{"cacheUsage", {{"reportedRequestCount", 0}, {"cacheReadTokens", 3}}}}, "completed", 0, "success", false},
      {{{"cacheUsage", {{"reportedRequestCount", 2}}}}, "completed", 0, "success", false},
      {{{"cacheUsage", {{"reportedRequestCount", "2"}, {"cacheReadTokens", 2.7}}}}, "completed", 0, "success", true},
  };
  for (const auto& c : cases) {
    const auto r = build_model_request_record(request("m1", c.meta, c.status), catalog);
    SCOPED_TRACE(c.meta.dump());
    EXPECT_EQ(r.input_tokens, c.input);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.cache.has_value(), c.cache);
    EXPECT_EQ(r.duration_ms, 2000);
    EXPECT_EQ(r.timestamp_unix_ms, 3000);
  }
  const auto cached = build_model_request_record(
      request("m2", {{"cacheUsage", {{"reportedRequestCount", 2}, {"cacheReadTokens", 5}, {"inputTokens", 0}}}}), catalog);
  EXPECT_FALSE(cached.cache->input_tokens);  // an input of 0 is no input figure
  EXPECT_EQ(build_model_request_record(request("m3", json::object(), "completed", 5000, 10), catalog).duration_ms, 0);

  // Agent and model fall back to the assistant and the default text target.
  const auto fallback = build_model_request_record(request("m4", json::object()), catalog);
  EXPECT_EQ(fallback.agent_id, "assistant");
  EXPECT_EQ(fallback.agent_name, "专属助理");
  EXPECT_EQ(fallback.provider_name, "cpa");
  EXPECT_EQ(fallback.category, "text");
  EXPECT_EQ(fallback.purpose, "chat");
}

// Calls rebuilt from stored sessions carry an estimated prompt composition; figures the answer
// reported replace it (tool and reference keep the larger of the two).
TEST(SessionCallRecords, PromptCompositionEstimateAndReportedFigures) {
  auto msg = [](std::string id, std::string role, std::string content, std::optional<std::string> turn,
                json meta = nullptr) {
    ScannedMessage m;
    m.id = std::move(id);
    m.session_id = "ses-1";
    m.turn_id = std::move(turn);
    m.role = std::move(role);
    m.content = std::move(content);
    if (!meta.is_null()) m.metadata_json = meta.dump();
    return m;
  };
  const std::string prompt(30, 'x');  // an estimate of 10
  const std::vector<ScannedMessage> earlier = {msg("u0", "user", std::string(45, 'q'), "turn-0"),        // 15
                                               msg("a0", "assistant", std::string(36, 'a'), "turn-0")};  // 12
  struct Case {
    const char* name;
    std::vector<ScannedMessage> extra;
    json meta;
    std::array<std::uint64_t, 5> want;  // system, history, tool, reference, current user
  };
  const Case cases[] = {
      {"no metadata", {}, nullptr, {480, 0, 0, 0, 10}},
      {"a system message adds to the base", {msg("s", "system", std::string(60, 's'), std::nullopt)}, nullptr,
       {500, 0, 0, 0, 10}},
      {"earlier turns are history", earlier, nullptr, {480, 27, 0, 0, 10}},
      {"an earlier request repeating the prompt is no history",
       {msg("u0", "user", prompt, "turn-0"), msg("a0", "assistant", std::string(36, 'a'), "turn-0")}, nullptr,
       {480, 12, 0, 0, 10}},
      {"reported figures replace system, history and current user",
       earlier,
       {{"systemTokens", 100}, {"historyTokens", 7}, {"currentUserTokens", 3}, {"toolTokens", 50}},
       {100, 7, 50, 0, 3}},
      {"larger estimated tool and reference figures win",
       {msg("t", "tool", std::string(90, 't'), "turn-1")},
       {{"toolTokens", 5}, {"referenceTokens", 10}, {"referencedResources", json::array({"r1"})}},
       {480, 0, 30, 80, 10}},
      {"one image", {}, {{"images", json::array({{{"name", "a.png"}}})}}, {480, 0, 0, 1600, 10}},
  };
  for (const Case& c : cases) {
    SessionDbSnapshot snap;
    snap.sessions = {{"ses-1", ""}};
    ScannedTurn turn;
    turn.id = "turn-1";
    turn.session_id = "ses-1";
    turn.status = "completed";
    snap.turns = {turn};
    snap.messages = c.extra;
    snap.messages.push_back(msg("u1", "user", prompt, "turn-1"));
    snap.messages.push_back(msg("ans", "assistant", "done", "turn-1", c.meta));
    const auto calls = collect_session_call_records({snap}, UsageAnalyticsCatalog{});
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const auto& r = calls[0];
    EXPECT_EQ((std::array<std::uint64_t, 5>{r.system_tokens, r.history_tokens, r.tool_tokens, r.reference_tokens,
                                            r.current_user_tokens}),
              c.want)
        << c.name;
  }
}

TEST(ToolCallRecords, DiagnosticsAndToolResults) {
  auto records = [](json meta) {
    MessageRecord m{"m1", "ses-1", "turn-1", "assistant", "", 0, std::move(meta)};
    return build_tool_call_records({m}, 50, "agt", "Agent", "ses-1");
  };
  // A later "running" entry does not undo a completed one but fills an empty evidence.
  auto r = records({{"toolDiagnostics", json::array({{{"toolCallId", "c1"}, {"toolName", "file_read"}, {"status", "completed"}},
                                                     {{"toolCallId", "c1"}, {"status", "running"}, {"path", "a.txt"}}})}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].success);
  EXPECT_EQ(r[0].tool_name, "@velquine.core:file.read");
  EXPECT_EQ(r[0].evidence, "\"a.txt\"");

  // No id: the message id and the position.
  r = records({{"toolDiagnostics", json::array({{{"status", "running"}}, {{"status", "running"}}, {{"success", false}, {"error", " bad "}}})}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, "m1-2");
  EXPECT_EQ(r[0].error, "bad");

  // Replay messages: unanswered calls are not returned; plain text is a failure, success true is a success.
  const json replay = json::array(
      {{{"role", "assistant"},
        {"toolCalls", json::array({{{"id", "a"}, {"name", "shell"}}, {{"id", "b"}, {"name", "x"}}, {{"id", "c"}, {"name", "y"}}})}},
       {{"role", "tool"}, {"toolCallId", "a"}, {"content", "command not found"}},
       {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "{\"success\":true}"}}});
  r = records({{"_modelReplayMessages", replay}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].success);
  EXPECT_EQ(r[0].error, "command not found");
  EXPECT_TRUE(r[1].success);

  // A diagnostic with an exec id and a big result estimates from its preview.
  r = records({{"toolDiagnostics", json::array({{{"toolCallId", "e"}, {"status", "success"}, {"execId", "x"},
                                                 {"resultTokens", 4000}, {"output", {{"preview", std::string(300, 'p')}}}}})}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result_tokens, 164u);
}

TEST(CacheMetrics, MembersFromTotals) {
  AnalyticsCallRecord c;
  c.id = "c";
  c.cache = AnalyticsCacheUsage{2, 1000, 800, std::nullopt};
  json o = json::object();
  add_cache_metrics(o, aggregate_cache_usage({&c}, {}));
  EXPECT_DOUBLE_EQ(o["cacheRate"].get<double>(), 0.8);
  EXPECT_EQ(o["uncachedInputTokens"], 200);
  EXPECT_EQ(o["runtimeRequestCount"], 0);
  EXPECT_TRUE(o["cacheCoverage"].is_null());
  EXPECT_TRUE(o["cacheCreationTokens"].is_null());
  add_cache_metrics(o, aggregate_cache_usage({&c}, {{"c", 4}}));
  EXPECT_DOUBLE_EQ(o["cacheCoverage"].get<double>(), 0.5);

  AnalyticsCallRecord unreported = c;
  unreported.cache->input_tokens.reset();
  add_cache_metrics(o, aggregate_cache_usage({&c, &unreported}, {}));
  EXPECT_TRUE(o["cacheRate"].is_null());
  EXPECT_TRUE(o["uncachedInputTokens"].is_null());

  AnalyticsCallRecord bare;
  bare.id = "bare";
  add_cache_metrics(o, aggregate_cache_usage({&bare}, {{"bare", 3}}));
  EXPECT_DOUBLE_EQ(o["cacheCoverage"].get<double>(), 0.0);
  add_cache_metrics(o, std::nullopt);
  EXPECT_EQ(o["cacheRateAnomaly"], false);
  EXPECT_EQ(o["cacheReportedRequestCount"], 0);
}

TEST(UsageResultCache, QueryTolerance) {
  const std::int64_t day = 86'400'000, t = 1'700'000'000'000;
  auto q = [](std::int64_t from, std::int64_t to) {
    provider::UsageQuery u;
    if (from) u.from_unix_ms = static_cast<std::uint64_t>(from);
    if (to) u.to_unix_ms = static_cast<std::uint64_t>(to);
    return u;
  };
  const auto cached = q(t - day, t);
  struct Case {
    provider::UsageQuery wanted;
    bool match;
  };
  provider::UsageQuery filtered = cached;
  filtered.model = "m";
  const Case cases[] = {
      {q(t - day - 4000, t + 30'000), true},
      {q(t - day - 6000, t), false},
      {q(t - day, t + 40'000), false},
      {q(t - day, t - 1), false},  // end before the cached end
      {q(t - day, 0), false},
      {filtered, false},
  };
  for (const auto& c : cases) EXPECT_EQ(query_matches_cached(cached, c.wanted), c.match);
  EXPECT_FALSE(query_matches_cached(q(t - 60'000, t), q(t - 59'000, t)));  // short windows match only exactly
  EXPECT_TRUE(query_matches_cached(q(t - 60'000, t), q(t - 60'000, t)));
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard_ = std::make_shared<UsageDashboard>(dir_.path());
    dashboard_->ensure_analytics_bootstrap();  // as at start-up: nothing stored yet
  }
  void TearDown() override {
    forget_analytics_path(dir_.path());
    sqlite::invalidate_sqlite_path(analytics_db_path(dir_.path()).string());
  }
  provider::UsageQuery window() const {
    provider::UsageQuery q;
    q.from_unix_ms = 1;
    q.to_unix_ms = static_cast<std::uint64_t>(unix_ms() + 3'600'000);
    return q;
  }
  // The process-wide store and compaction audit of these tests, put back when each ends.
  test::ScopedInstall<decltype(&install_analytics_store), std::shared_ptr<AnalyticsStore>> store_{
      install_analytics_store, std::make_shared<AnalyticsStore>()};
  test::ScopedInstall<decltype(&install_compaction_record_source), CompactionRecordSource> compactions_{
      install_compaction_record_source, [](std::size_t) { return std::vector<session::CompactionRecord>{}; }};
  test::ScratchDir dir_;
  std::shared_ptr<UsageDashboard> dashboard_;
};

TEST_F(RecorderTest, AFullQueueDropsWithoutBlockingAndCounts) {
  UsageRecorder::Options options;
  options.queue_capacity = 3;
  UsageRecorder recorder(dashboard_, options);
  const json meta = {{"providerName", "p"}, {"modelId", "m"}, {"promptTokens", 10}, {"completionTokens", 2}};
  {
    // The writer is held (as by a running bootstrap) with one batch in hand: the turns go on.
    std::lock_guard hold(dashboard_->write_mutex());
    recorder.model_request_finished(request("msg-first", meta, "completed", 0, unix_ms()));
    while (recorder.pending() != 0) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) recorder.model_request_finished(request("msg-" + std::to_string(i), meta, "completed", 0, unix_ms()));
    EXPECT_EQ(recorder.pending(), 3u);
    EXPECT_EQ(recorder.stats().dropped, 7u);
  }
  recorder.flush();
  const auto stats = recorder.stats();
  EXPECT_EQ(stats.recorded, 4u);
  EXPECT_EQ(stats.failed, 0u);
  const json overview = dashboard_->usage_overview(window());
  EXPECT_EQ(overview["requestCount"], stats.recorded);
  EXPECT_EQ(overview["inputTokens"], stats.recorded * 10);
}

TEST_F(RecorderTest, DashboardAnswersComeFromTheCacheUntilTheNextRecord) {
  UsageRecorder recorder(dashboard_);
  const json meta = {{"providerName", "openai"}, {"modelId", "gpt-4o"}, {"promptTokens", 1000}, {"completionTokens", 100},
                     {"toolDiagnostics", json::array({{{"toolCallId", "t"}, {"toolName", "shell"}, {"status", "fail"}}})}};
  recorder.model_request_finished(request("msg-1", meta, "completed", 0, unix_ms()));
  recorder.flush();

  const json first = dashboard_->usage_overview(window());
  EXPECT_EQ(first["requestCount"], 1);
  EXPECT_EQ(first["toolCallTotal"], 1);
  EXPECT_EQ(first["toolErrorCount"], 1);
  EXPECT_DOUBLE_EQ(first["estimatedCostUsd"].get<double>(), 1000 * 2.5e-6 + 100 * 10e-6);
  EXPECT_DOUBLE_EQ(first["priceCoverage"].get<double>(), 1.0);
  const auto misses = dashboard_->cache_stats().misses;
  dashboard_->usage_overview(window());
  EXPECT_EQ(dashboard_->cache_stats().misses, misses);  // a hit
  EXPECT_EQ(dashboard_->cache_stats().hits, 1u);

  recorder.model_request_finished(request("msg-2", meta, "failed", 0, unix_ms()));
  recorder.flush();
  const json second = dashboard_->usage_overview(window());
  EXPECT_EQ(second["requestCount"], 2);
  EXPECT_EQ(second["errorCount"], 1);

  const json breakdown = dashboard_->usage_breakdown(window());
  ASSERT_EQ(breakdown["byModel"].size(), 1u);
  EXPECT_EQ(breakdown["byModel"][0]["requestCount"], 2);
  EXPECT_EQ(breakdown["byTool"][0]["toolName"], "@velquine.core:shell.run");
  EXPECT_EQ(breakdown["availableProviders"], json::array({"openai"}));
  EXPECT_EQ(dashboard_->usage_time_series(window())["points"][0]["requestCount"], 2);
}

TEST_F(RecorderTest, AgentNamesFollowEditsOfTheAgentFile) {
  UsageRecorder recorder(dashboard_);
  const fs::path agent = dir_ / "agents" / "agt_1" / "agent.json";
  fs::create_directories(agent.parent_path());
  const json meta = {{"agentId", "agt_1"}, {"providerName", "p"}, {"modelId", "m"}};
  std::ofstream(agent) << R"({"name":"First"})";
  recorder.model_request_finished(request("msg-1", meta, "completed", 0, unix_ms()));
  recorder.flush();
  std::ofstream(agent) << R"({"name":"Second name"})";
  recorder.model_request_finished(request("msg-2", meta, "completed", 0, unix_ms()));
  recorder.flush();
  const json breakdown = dashboard_->usage_breakdown(window());
  std::set<std::string> names;
  for (const auto& c : breakdown["recentCalls"]) names.insert(c["agentName"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"First", "Second name"})) << breakdown["recentCalls"].dump();
}

// Snapshot builds keep the cache-usage map they read from the session databases; recorded
// requests bring it up to date instead of forcing a rescan, and a refused one drops it.
TEST_F(RecorderTest, TheHeldCacheUsageMapFollowsRecordedRequests) {
  UsageRecorder::Options options;
  options.checkpoint_delay = std::chrono::hours(1);  // the database files stay as recorded
  UsageRecorder recorder(dashboard_, options);
  auto meta = [](int runtime_requests) {
    return json{{"providerName", "p"},
                {"modelId", "m"},
                {"cacheUsage", {{"reportedRequestCount", 1}, {"cacheReadTokens", 50}, {"requestCount", runtime_requests}}}};
  };
  recorder.model_request_finished(request("msg-1", meta(2), "completed", 0, unix_ms()));
  recorder.flush();
  EXPECT_FALSE(dashboard_->held_coverage());  // no build has read the map yet
  dashboard_->snapshot(window());
  auto held = dashboard_->held_coverage();
  ASSERT_TRUE(held && held->map);
  EXPECT_TRUE(held->map->empty());  // no session database holds these messages
  const auto first = held->map;

  recorder.model_request_finished(request("msg-2", meta(3), "completed", 0, unix_ms()));
  recorder.model_request_finished(request("msg-3", meta(0), "completed", 0, unix_ms()));
  recorder.flush();
  held = dashboard_->held_coverage();
  ASSERT_TRUE(held && held->map);
  EXPECT_EQ(*held->map, (CacheUsageCounts{{"msg-2", 3}}));
  EXPECT_TRUE(first->empty());  // a reader keeps the map it took
  const auto snapshot = dashboard_->snapshot(window());
  EXPECT_EQ(snapshot.calls.size(), 3u);
  EXPECT_EQ(snapshot.source->coverage, held->map);  // served from the held map, not rescanned

  store_.replace(nullptr);
  recorder.model_request_finished(request("msg-4", meta(1), "completed", 0, unix_ms()));
  recorder.flush();
  EXPECT_FALSE(dashboard_->held_coverage());
}

// Rows are never dropped by age: a two-month-old call survives a recorded write, and totals
// rebuilt from the raw rows (a file without its rebuild marker) still count it.
TEST_F(RecorderTest, OldCallsSurviveWritesAndARebuildOfTheTotals) {
  const std::int64_t old_at = unix_ms() - 60LL * 24 * kHourMs;
  AnalyticsCallRecord old;
  old.id = "old-call";
  old.timestamp_unix_ms = old_at;
  old.provider_name = "p";
  old.model_id = "m";
  old.category = "text";
  old.agent_id = "agt_1";
  old.outcome = "success";
  AnalyticsStore store;
  store.record_analytics_call(dir_.path(), old);
  {
    UsageRecorder recorder(dashboard_);
    const json meta = {{"providerName", "p"}, {"modelId", "m"}};
    recorder.model_request_finished(request("msg-1", meta, "completed", 0, unix_ms()));
    recorder.flush();
    ASSERT_EQ(recorder.stats().recorded, 1u);
  }
  EXPECT_EQ(store.load_all_recent_activity(dir_.path())->calls.size(), 2u);

  sqlite::acquire_sqlite_pool_connection(analytics_db_path(dir_.path()).string(), false)
      ->exec("DELETE FROM analytics_meta WHERE key = 'bootstrapped_v6'");
  forget_analytics_path(dir_.path());
  sqlite::invalidate_sqlite_path(analytics_db_path(dir_.path()).string());
  store.upgrade_analytics_schema(dir_.path());
  ASSERT_TRUE(store.has_analytics_marker(dir_.path(), "bootstrapped_v6"));  // the totals were rebuilt
  AnalyticsQueryFilter all;
  all.from_ms = old_at - 3 * kHourMs;
  all.to_ms = unix_ms() + kHourMs;
  std::uint64_t requests = 0;
  const auto rows = store.usage_totals(dir_.path(), all);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) requests += row.request_count;
  EXPECT_EQ(requests, 2u);
}

// Without the analytics database the hourly series comes from the calls scanned from the
// session databases: hours rounded down (also before the epoch), outcomes counted, a negative
// duration counted as 0, the cache figures of the hour's calls.
TEST_F(RecorderTest, TheHourlySeriesFallsBackToTheScannedCalls) {
  store_.replace(nullptr);
  const std::int64_t h = 1'699'999'200'000;  // a whole hour
  {
    auto db = session::open_session_db_connection(session::agent_session_db_path(dir_.path().string(), "agt_1"));
    db->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('ses-1', 't', 0, 0)");
    int n = 0;
    auto turn = [&](const char* status, std::int64_t at, json meta) {
      const std::string turn_id = "turn-" + std::to_string(++n);
      meta["providerName"] = "p";
      meta["modelId"] = "m";
      db->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES (?1, 'ses-1', ?2, ?3)",
                  turn_id, std::string(status), at);
      db->execute("INSERT INTO messages (id, session_id, turn_id, role, content, created_at_unix_ms) "
                  "VALUES (?1, 'ses-1', ?2, 'user', 'question', ?3)",
                  "u-" + turn_id, turn_id, at - 1);
      db->execute("INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms) "
                  "VALUES (?1, 'ses-1', ?2, 'assistant', 'answer', ?3, ?4)",
                  "a-" + turn_id, turn_id, meta.dump(), at);
    };
    turn("completed", -1, {{"durationMs", 40}});
    turn("completed", h + 1000, {{"durationMs", 100}, {"promptTokens", 10}, {"completionTokens", 2}});
    turn("failed", h + 2000, {{"durationMs", -50}, {"promptTokens", 5}, {"completionTokens", 1}});
    turn("completed", h + 3'599'999,
         {{"durationMs", 200},
          {"promptTokens", 20},
          {"completionTokens", 3},
          {"cacheUsage", {{"reportedRequestCount", 1}, {"cacheReadTokens", 4}, {"inputTokens", 20}}}});
    turn("completed", h + 3'600'000, {{"durationMs", 10}, {"promptTokens", 1}, {"completionTokens", 1}});
  }
  sqlite::invalidate_sqlite_path(session::agent_session_db_path(dir_.path().string(), "agt_1"));
  provider::UsageQuery q;
  q.to_unix_ms = static_cast<std::uint64_t>(unix_ms());
  const json points = dashboard_->usage_time_series(q)["points"];
  ASSERT_EQ(points.size(), 3u) << points.dump();
  EXPECT_EQ(points[0]["hourUnixMs"], -3'600'000);
  EXPECT_EQ(points[0]["avgDurationMs"], 40);
  EXPECT_TRUE(points[0]["cacheReadTokens"].is_null());
  const json& hour = points[1];
  EXPECT_EQ(hour["hourUnixMs"], h);
  EXPECT_EQ(hour["requestCount"], 3);
  EXPECT_EQ(hour["successCount"], 2);
  EXPECT_EQ(hour["errorCount"], 1);
  EXPECT_EQ(hour["inputTokens"], 35);
  EXPECT_EQ(hour["tokenTotal"], 41);
  EXPECT_EQ(hour["avgDurationMs"], 100);
  EXPECT_EQ(hour["cacheReadTokens"], 4);
  EXPECT_EQ(hour["cacheReportedRequestCount"], 1);
  EXPECT_EQ(points[2]["hourUnixMs"], h + 3'600'000);
  EXPECT_EQ(points[2]["requestCount"], 1);
}

TEST_F(RecorderTest, TheWriterCheckpointsOnlyAfterWriting) {
  UsageRecorder::Options options;
  options.checkpoint_delay = std::chrono::hours(1);
  {
    UsageRecorder idle(dashboard_, options);
    idle.stop();
    EXPECT_EQ(idle.stats().checkpoints, 0u);
  }
  UsageRecorder recorder(dashboard_, options);
  recorder.model_request_finished(request("msg-1", {{"providerName", "p"}, {"modelId", "m"}}, "completed", 0, unix_ms()));
  recorder.flush();
  EXPECT_EQ(recorder.stats().checkpoints, 0u);  // not while requests may follow
  recorder.stop();
  EXPECT_EQ(recorder.stats().checkpoints, 1u);
  EXPECT_EQ(recorder.stats().recorded, 1u);
}

TEST_F(RecorderTest, WithoutAStoreNothingIsRecordedAndNothingFails) {
  store_.replace(nullptr);
  log::ScopedCapture capture("error");
  test::ScratchDir empty;
  UsageRecorder recorder(std::make_shared<UsageDashboard>(empty.path()));
  recorder.model_request_finished(request("msg-1", {{"providerName", "p"}}, "completed", 0, 1));
  recorder.model_request_finished(request("msg-2", {{"providerName", "probe-p"}}, "completed", 0, 1));
  recorder.flush();
  EXPECT_EQ(recorder.stats().failed, 1u);  // the probe is not even counted as a failure
  EXPECT_FALSE(fs::exists(analytics_db_path(empty.path())));
  // The missing store is said, not passed over.
  EXPECT_EQ(capture.find("usage not recorded: analytics store not configured").size(), 1u);
}

}  // namespace
}  // namespace vq::analytics
