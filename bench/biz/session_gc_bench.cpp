// Cost of one agent's storage clean-up (dry run: the statistics query, the rules and the
// metadata scan) as its session count grows, and of the attachment id search.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <string>

#include "biz/session_gc/data_dir_gc.hpp"
#include "biz/session_gc/session_storage_gc.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite/sqlite.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr std::int64_t kNow = 2'000'000'000'000;

// agents/agt_a/session.db with `sessions` sessions of five turns and five messages each.
stdfs::path make_data_dir(int sessions) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("vq-gc-bench-" + std::to_string(sessions));
  stdfs::remove_all(dir);
  const std::string db = vq::layout::agent_session_db_path(dir, "agt_a").string();
  auto conn = vq::session::open_session_db_connection(db);
  vq::sqlite::Transaction tx(*conn);
  for (int s = 0; s < sessions; ++s) {
    const std::string id = "ses-" + std::to_string(s);
    conn->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms, role) "
                  "VALUES (?1, 't', 0, ?2, 'topic')",
                  id, kNow - s * 1000);
    for (int t = 0; t < 5; ++t) {
      const std::string turn = id + "-t" + std::to_string(t);
      conn->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES (?1, ?2, 'completed', 0)",
                    turn, id);
      conn->execute("INSERT INTO messages (id, session_id, turn_id, role, content, created_at_unix_ms, is_active) "
                    "VALUES (?1, ?2, ?3, 'user', 'hello att_x1 there', 0, ?4)",
                    turn + "-m", id, turn, t % 2);
    }
  }
  tx.commit();
  return dir;
}

void BM_GcSessionStorageDryRun(benchmark::State& state) {
  const auto dir = make_data_dir(static_cast<int>(state.range(0)));
  const vq::session_gc::TeamSessionIndex index;
  for (auto _ : state) {
    auto report = vq::session_gc::gc_session_storage(dir, "agt_a", index, kNow, /*dry_run=*/true);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stdfs::remove_all(dir);
}
BENCHMARK(BM_GcSessionStorageDryRun)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_CollectAttachmentIds(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += R"({"attachmentIds":["att_abc123","att_def456"],"text":"nothing here at all"})";
  for (auto _ : state) {
    std::set<std::string> ids;
    vq::session_gc::collect_attachment_ids(text, ids);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CollectAttachmentIds);

}  // namespace
