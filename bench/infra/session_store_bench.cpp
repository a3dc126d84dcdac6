// Session store throughput: appending messages, reading the newest and an older history page of
// long sessions (cold caches), and checking a connection out of a warm pool.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "infra/sqlite/pool.hpp"
#include "infra/sqlite_session_repository/history_page.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vq::session;

struct BenchDir {
  fs::path path;
  BenchDir() {
    static int counter = 0;
    path = fs::temp_directory_path() / ("vq-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

StoredSessionMessage make_message(const std::string& session, int i) {
  StoredSessionMessage m;
  m.id = "msg-" + std::to_string(i);
  m.session_id = session;
  m.role = i % 2 ? "assistant" : "user";
  m.content = "message text number " + std::to_string(i) + " with a little body to it";
  m.metadata_json = R"({"modelId":"m","lastPromptTokens":1200})";
  m.created_at_unix_ms = 1'700'000'000'000 + i;
  return m;
}

void BM_AppendMessages(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    SqliteSessionStore store{SessionDbLocation{dir->path.string(), (dir->path / "session.db").string()}};
    store.create_turn({"turn-1", "ses-bench", "running", 1, std::nullopt, std::nullopt});
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) store.append_message(make_message("ses-bench", i));
    state.PauseTiming();
    vq::sqlite::invalidate_sqlite_path((dir->path / "session.db").string());
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AppendMessages)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One database per session length, filled once with plain SQL.
const std::string& filled_database(int messages) {
  static std::map<int, std::unique_ptr<BenchDir>> dirs;
  static std::map<int, std::string> paths;
  if (auto it = paths.find(messages); it != paths.end()) return it->second;
  auto dir = std::make_unique<BenchDir>();
  auto path = (dir->path / "session.db").string();
  {
    auto conn = open_session_db_connection(path);
    vq::sqlite::Transaction tx(*conn);
    conn->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('ses-long', 't', 1, 1)");
    conn->execute("INSERT INTO turns (id, session_id, status, created_at_unix_ms) VALUES ('turn-1', 'ses-long', 'done', 1)");
    auto insert = conn->prepare(
        "INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq) "
        "VALUES (?1, 'ses-long', 'turn-1', ?2, ?3, ?4, ?5, ?6)");
    for (int i = 1; i <= messages; ++i) {
      auto m = make_message("ses-long", i);
      insert.reset().bind_all(m.id, m.role, m.content, m.metadata_json, m.created_at_unix_ms, i).run();
    }
    // A second session in the same file, so the page must select by session.
    conn->execute("INSERT INTO sessions (id, title, created_at_unix_ms, updated_at_unix_ms) VALUES ('ses-other', 't', 1, 1)");
    tx.commit();
  }
  dirs.emplace(messages, std::move(dir));
  return paths.emplace(messages, path).first->second;
}

void BM_NewestHistoryPage(benchmark::State& state) {
  const auto& path = filled_database(static_cast<int>(state.range(0)));
  SqliteSessionStore store{SessionDbLocation{fs::path(path).parent_path().string(), path}};
  for (auto _ : state) {
    clear_history_caches();
    auto page = store.history_page(HistoryPageRequest{"ses-long", 200, std::nullopt});
    benchmark::DoNotOptimize(page);
    if (page.messages.size() != 200) state.SkipWithError("short page");
  }
}
BENCHMARK(BM_NewestHistoryPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CachedHistoryPage(benchmark::State& state) {
  const auto& path = filled_database(100000);
  SqliteSessionStore store{SessionDbLocation{fs::path(path).parent_path().string(), path}};
  store.history_page(HistoryPageRequest{"ses-long", 200, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(store.history_page(HistoryPageRequest{"ses-long", 200, std::nullopt}));
}
BENCHMARK(BM_CachedHistoryPage)->Unit(benchmark::kMicrosecond);

// Walking back: an older page by its cursor, with cold caches (what scrolling up reads).
void BM_OlderHistoryPage(benchmark::State& state) {
  const auto& path = filled_database(100000);
  SqliteSessionStore store{SessionDbLocation{fs::path(path).parent_path().string(), path}};
  const std::string middle = "50000:" + std::to_string(50000);  // rows were inserted in position order
  for (auto _ : state) {
    clear_history_caches();
    auto page = store.history_page(HistoryPageRequest{"ses-long", 200, middle});
    benchmark::DoNotOptimize(page);
    if (page.messages.size() != 200 || page.messages.back().seq != 49999) state.SkipWithError("wrong page");
  }
}
BENCHMARK(BM_OlderHistoryPage)->Unit(benchmark::kMicrosecond);

void BM_PoolCheckout(benchmark::State& state) {
  BenchDir dir;
  const auto path = (dir.path / "pool.db").string();
  vq::sqlite::SqlitePoolRegistry registry;
  registry.acquire(path, true)->exec("CREATE TABLE t (a);");
  for (auto _ : state) {
    auto conn = registry.acquire(path, false);
    benchmark::DoNotOptimize(conn.get());
  }
}
BENCHMARK(BM_PoolCheckout);

}  // namespace
