// Usage analytics: recording calls in batches, and dashboard aggregation over a database of
// one million minute rows, cold (computed) and cached (result cache hit).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "biz/usage_analytics/dashboard.hpp"
#include "common/util/time.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/sqlite/pool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vq::analytics;

fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("vq-analytics-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

AnalyticsCallRecord sample_call(std::int64_t i, std::int64_t at) {
  AnalyticsCallRecord r;
  r.id = "msg-" + std::to_string(i);
  r.timestamp_unix_ms = at;
  r.provider_name = "provider-" + std::to_string(i % 3);
  r.model_id = "model-" + std::to_string(i % 5);
  r.category = "text";
  r.agent_id = "agt_" + std::to_string(i % 7);
  r.agent_name = "Agent";
  r.session_id = "ses-" + std::to_string(i % 100);
  r.outcome = i % 10 == 0 ? "error" : "success";
  r.input_tokens = 1000;
  r.output_tokens = 200;
  r.duration_ms = 1500;
  AnalyticsToolCallRecord t;
  t.id = "call-" + std::to_string(i);
  t.timestamp_unix_ms = at;
  t.tool_name = "@velquine.core:file.read";
  t.agent_id = r.agent_id;
  t.success = true;
  t.duration_ms = 12;
  t.evidence = "{\"path\":\"src/main.cpp\"}";
  t.counted = true;
  r.tools = {t};
  r.tool_call_count = 1;
  return r;
}

// 100,000 calls, written as the recorder writes them: batches of the first argument's size, one
// transaction each; with the second argument 1 the write-ahead log is then checkpointed into
// the file (the recorder does that once it is idle), so the figure holds the whole disk cost.
void BM_Record100kCalls(benchmark::State& state) {
  constexpr std::int64_t kCalls = 100'000;
  const auto kBatch = static_cast<std::size_t>(state.range(0));
  const std::int64_t t0 = vq::unix_ms() - kCalls * 1000;
  std::vector<std::vector<AnalyticsCallRecord>> batches;
  for (std::int64_t i = 0; i < kCalls; i += static_cast<std::int64_t>(kBatch)) {
    std::vector<AnalyticsCallRecord> b;
    for (std::int64_t j = i; j < std::min<std::int64_t>(i + static_cast<std::int64_t>(kBatch), kCalls); ++j) b.push_back(sample_call(j, t0 + j * 1000));
    batches.push_back(std::move(b));
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("record-" + std::to_string(round++));
    AnalyticsStore store;
    store.upgrade_analytics_schema(dir);
    state.ResumeTiming();
    for (const auto& b : batches) store.record_analytics_calls(dir, b);
    if (state.range(1) != 0) store.checkpoint_analytics(dir);
    state.PauseTiming();
    forget_analytics_path(dir);
    vq::sqlite::invalidate_sqlite_path(analytics_db_path(dir).string());
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_Record100kCalls)->Args({512, 0})->Args({4096, 0})->Args({4096, 1})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One million minute rows: ~2 years of minutes over a few models and agents.
struct MillionMinutes {
  fs::path dir = scratch("minutes");
  std::int64_t first = 0, last = 0;
  MillionMinutes() {
    install_analytics_store(std::make_shared<AnalyticsStore>());
    AnalyticsStore store;
    store.bootstrap_analytics(dir, std::string(kDashboardBootstrapKey), {}, {}, {});
    last = vq::unix_ms() / kMinuteMs * kMinuteMs;
    first = last - 999'999 * kMinuteMs;
    auto c = vq::sqlite::acquire_sqlite_pool_connection(analytics_db_path(dir).string(), false);
    c->exec("BEGIN");
    c->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
        "INSERT INTO usage_rollup_1m (bucket_1m_ms,provider_name,model_id,category,agent_id,agent_name,outcome,purpose,"
        "request_count,input_tokens,output_tokens,thinking_tokens,duration_ms_sum,tool_call_count,system_tokens,"
        "history_tokens,tool_tokens,reference_tokens,current_user_tokens) "
        "SELECT ?1 + i * 60000, 'provider-' || (i % 3), 'model-' || (i % 5), 'text', 'agt_' || (i % 7), 'Agent', "
        "CASE WHEN i % 10 = 0 THEN 'error' ELSE 'success' END, 'chat', 1, 1000, 200, 0, 1500, 1, 100, 500, 200, 0, "
        "200 FROM n",
        first);
    c->exec("COMMIT");
  }
  ~MillionMinutes() {
    install_analytics_store(nullptr);
    forget_analytics_path(dir);
    vq::sqlite::invalidate_sqlite_path(analytics_db_path(dir).string());
    fs::remove_all(dir);
  }
  vq::provider::UsageQuery query() const {
    vq::provider::UsageQuery q;
    q.from_unix_ms = static_cast<std::uint64_t>(first);
    q.to_unix_ms = static_cast<std::uint64_t>(last + kMinuteMs - 1);
    return q;
  }
};

MillionMinutes& million() {
  static MillionMinutes m;
  return m;
}

void BM_OverviewCold(benchmark::State& state) {
  auto& m = million();
  UsageDashboard dashboard(m.dir);
  for (auto _ : state) {
    dashboard.invalidate();
    benchmark::DoNotOptimize(dashboard.usage_overview(m.query()));
  }
}
BENCHMARK(BM_OverviewCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OverviewCached(benchmark::State& state) {
  auto& m = million();
  UsageDashboard dashboard(m.dir);
  dashboard.usage_overview(m.query());
  for (auto _ : state) benchmark::DoNotOptimize(dashboard.usage_overview(m.query()));
}
BENCHMARK(BM_OverviewCached)->Unit(benchmark::kMicrosecond);

void BM_UsageTotalsMillionRows(benchmark::State& state) {
  auto& m = million();
  AnalyticsStore store;
  AnalyticsQueryFilter f;
  f.from_ms = m.first;
  f.to_ms = m.last + kMinuteMs - 1;
  for (auto _ : state) benchmark::DoNotOptimize(store.usage_totals(m.dir, f));
}
BENCHMARK(BM_UsageTotalsMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// A busy user's last 45 days as the recorder writes them (a call every 30 seconds over a few
// models and agents), read over the dashboard's usual 30-day window ending now.
struct BusyMonths {
  fs::path dir = scratch("busy");
  std::int64_t now = vq::unix_ms();
  BusyMonths() {
    install_analytics_store(std::make_shared<AnalyticsStore>());
    AnalyticsStore store;
    store.bootstrap_analytics(dir, std::string(kDashboardBootstrapKey), {}, {}, {});
    constexpr std::int64_t kCalls = 45 * 24 * 120;
    const std::int64_t t0 = now - kCalls * 30'000;
    std::vector<AnalyticsCallRecord> batch;
    for (std::int64_t i = 0; i < kCalls; ++i) {
      batch.push_back(sample_call(i, t0 + i * 30'000));
      if (batch.size() == 4096 || i + 1 == kCalls) {
        store.record_analytics_calls(dir, batch);
        batch.clear();
      }
    }
    store.checkpoint_analytics(dir);
  }
  ~BusyMonths() {
    install_analytics_store(nullptr);
    forget_analytics_path(dir);
    vq::sqlite::invalidate_sqlite_path(analytics_db_path(dir).string());
    fs::remove_all(dir);
  }
  AnalyticsQueryFilter filter() const {
    AnalyticsQueryFilter f;
    f.from_ms = now - 30 * 24 * kHourMs;
    f.to_ms = now;
    return f;
  }
};

BusyMonths& busy() {
  static BusyMonths b;
  return b;
}

void BM_UsageTotals30DaysBusy(benchmark::State& state) {
  auto& b = busy();
  AnalyticsStore store;
  for (auto _ : state) benchmark::DoNotOptimize(store.usage_totals(b.dir, b.filter()));
}
BENCHMARK(BM_UsageTotals30DaysBusy)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HourlySeries30DaysBusy(benchmark::State& state) {
  auto& b = busy();
  AnalyticsStore store;
  for (auto _ : state) benchmark::DoNotOptimize(store.hourly_usage_series(b.dir, b.filter()));
}
BENCHMARK(BM_HourlySeries30DaysBusy)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Overview30DaysBusyCold(benchmark::State& state) {
  auto& b = busy();
  UsageDashboard dashboard(b.dir);
  vq::provider::UsageQuery q;
  q.from_unix_ms = static_cast<std::uint64_t>(b.filter().from_ms);
  q.to_unix_ms = static_cast<std::uint64_t>(b.filter().to_ms);
  for (auto _ : state) {
    dashboard.invalidate();
    benchmark::DoNotOptimize(dashboard.usage_overview(q));
  }
}
BENCHMARK(BM_Overview30DaysBusyCold)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
