#include "infra/sqlite/pool.hpp"

#include "common/util/memory_trim.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "common/util/os_error.hpp"

namespace vq::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kIdleEvictMs = 300000;
constexpr std::size_t kMaxPools = 64;
constexpr auto kStaleIdle = std::chrono::seconds(120);
constexpr int kBusyTimeoutMs = 5000;
constexpr std::uint64_t kMinHealthySize = 512;

constexpr std::string_view kReadWritePragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;";
constexpr std::string_view kReadOnlyPragmas = "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;";

std::shared_ptr<const PoolClock> system_clock() {
  static const auto clock = std::make_shared<const PoolClock>();
  return clock;
}

}  // namespace

std::string_view display_name(SqliteAccessMode mode) noexcept {
  return mode == SqliteAccessMode::ReadOnly ? "ReadOnly" : "ReadWrite";
}

std::int64_t PoolClock::unix_ms_now() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {
std::optional<std::string> resolve_db_path(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  if (!ec) return canonical.string();
  auto name = p.filename();
  auto parent = p.parent_path();
  if (name.empty() || parent.empty()) return std::nullopt;
  auto canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  return (canonical_parent / name).string();
}
}  // namespace

std::string normalize_db_path(const std::string& path) {
  // A turn opens a dozen connections, and resolving a path reads every directory of it as a
  // link (a system call each): an absolute path's resolved form is kept. The daemon's own
  // folders are not re-linked under it while it runs.
  constexpr std::size_t kKeptPaths = 1024;
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> resolved;
  const fs::path p(path);
  if (!p.is_absolute()) return resolve_db_path(p).value_or(path);
  {
    std::lock_guard lock(mu);
    if (auto it = resolved.find(path); it != resolved.end()) return it->second;
  }
  auto found = resolve_db_path(p);
  if (!found) return path;
  std::lock_guard lock(mu);
  if (resolved.size() >= kKeptPaths) resolved.clear();
  resolved.emplace(path, *found);
  return *found;
}

// ---------------------------------------------------------------- pool

class SqlitePool {
 public:
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point returned_at;
  };

  SqlitePool(std::string p, SqliteAccessMode m, std::shared_ptr<const PoolClock> c,
             std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : path(std::move(p)),
        mode(m),
        max_connections(m == SqliteAccessMode::ReadWrite ? 2 : 4),
        clock(std::move(c)),
        write_counter(std::move(counter)) {}

  const std::string path;
  const SqliteAccessMode mode;
  const std::size_t max_connections;
  const std::shared_ptr<const PoolClock> clock;
  const std::shared_ptr<std::atomic<std::uint64_t>> write_counter;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;
  std::size_t in_use = 0;
  bool closed = false;

  void give_back(std::unique_ptr<Connection> conn) noexcept {
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lock(mu);
      if (in_use > 0) --in_use;
      if (closed || idle.size() >= max_connections) {
        to_close = std::move(conn);
      } else {
        idle.push_back(Idle{std::move(conn), clock->monotonic_now()});
      }
      cv.notify_one();
    }
    to_close.reset();
  }

  void close() noexcept {
    std::deque<Idle> taken;
    {
      std::lock_guard lock(mu);
      closed = true;
      taken.swap(idle);
    }
    taken.clear();
    cv.notify_all();
  }
};

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    conn_ = std::move(other.conn_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Connection& PooledConnection::get() const {
  if (!conn_) throw vq::Error("pooled sqlite connection must exist while borrowed");
  return *conn_;
}

const std::string& PooledConnection::path() const { return pool_->path; }

// ---------------------------------------------------------------- registry

struct SqlitePoolRegistry::Impl {
  struct PoolEntry {
    std::optional<FileIdentity> identity;
    std::shared_ptr<SqlitePool> pool;
    std::int64_t last_used_unix_ms = 0;
  };
  using PoolKey = std::pair<std::string, SqliteAccessMode>;
  using NameKey = std::pair<std::string, std::string>;

  mutable std::mutex pools_mu;
  std::map<PoolKey, PoolEntry> pools;

  mutable std::mutex marks_mu;
  std::map<NameKey, FileIdentity, std::less<>> marks;

  std::mutex locks_mu;
  std::map<NameKey, std::shared_ptr<std::mutex>, std::less<>> init_locks;

  mutable std::mutex facts_mu;
  std::map<NameKey, std::pair<FileIdentity, bool>, std::less<>> facts;

  mutable std::mutex counters_mu;
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>, std::less<>> write_counters;

  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> evictions{0};

  std::shared_ptr<std::atomic<std::uint64_t>> counter_for(const std::string& path) {
    std::lock_guard lock(counters_mu);
    auto& slot = write_counters[path];
    if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    return slot;
  }

  template <class Map>
  static void erase_path(Map& map, const std::string& a, const std::string& b) {
    for (auto it = map.begin(); it != map.end();) {
      if (it->first.first == a || it->first.first == b)
        it = map.erase(it);
      else
        ++it;
    }
  }
};

SqlitePoolRegistry::SqlitePoolRegistry() : SqlitePoolRegistry(Options{}) {}

SqlitePoolRegistry::SqlitePoolRegistry(Options options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      checkout_timeout_(options.checkout_timeout),
      impl_(std::make_unique<Impl>()) {}

SqlitePoolRegistry::~SqlitePoolRegistry() {
  for (auto& [key, entry] : impl_->pools) entry.pool->close();
}

SqlitePoolRegistry& SqlitePoolRegistry::global() {
  // Never destroyed: stores may still give connections back while the process exits.
  static auto* registry = [] {
    auto* made = new SqlitePoolRegistry();
    add_memory_release([]() noexcept {
      try {
        SqlitePoolRegistry::global().release_idle_memory();
      } catch (const std::exception&) {
        // Out of memory for the list of pools: the trim goes on without it.
      }
    });
    return made;
  }();
  return *registry;
}

void SqlitePoolRegistry::release_idle_memory() {
  std::vector<std::shared_ptr<SqlitePool>> pools;
  {
    std::lock_guard lock(impl_->pools_mu);
    for (const auto& [key, entry] : impl_->pools) pools.push_back(entry.pool);
  }
  for (const auto& pool : pools) {
    std::lock_guard lock(pool->mu);
    for (const auto& idle : pool->idle) idle.conn->release_cached_pages();
  }
}

std::shared_ptr<SqlitePool> SqlitePoolRegistry::get_or_create_pool(const std::string& path, SqliteAccessMode mode,
                                                                   const std::optional<FileIdentity>& identity) {
  const std::int64_t now_ms = clock_->unix_ms_now();
  std::vector<std::shared_ptr<SqlitePool>> to_close;
  bool replaced = false;
  std::shared_ptr<SqlitePool> result;
  {
    std::lock_guard lock(impl_->pools_mu);
    auto key = Impl::PoolKey{path, mode};
    auto it = impl_->pools.find(key);
    if (it != impl_->pools.end()) {
      auto& entry = it->second;
      bool stays = !entry.identity.has_value() || (identity.has_value() && *identity == *entry.identity);
      if (stays) {
        if (!entry.identity && identity) entry.identity = identity;
        entry.last_used_unix_ms = now_ms;
        return entry.pool;
      }
      to_close.push_back(entry.pool);
      impl_->pools.erase(it);
      replaced = true;
    }
    if (impl_->pools.size() >= kMaxPools) {
      for (auto e = impl_->pools.begin(); e != impl_->pools.end();) {
        std::int64_t idle = now_ms >= e->second.last_used_unix_ms ? now_ms - e->second.last_used_unix_ms : 0;
        if (idle > kIdleEvictMs) {
          to_close.push_back(e->second.pool);
          e = impl_->pools.erase(e);
        } else {
          ++e;
        }
      }
      while (impl_->pools.size() >= kMaxPools) {
        auto oldest = impl_->pools.begin();
        for (auto e = impl_->pools.begin(); e != impl_->pools.end(); ++e)
          if (e->second.last_used_unix_ms < oldest->second.last_used_unix_ms) oldest = e;
        to_close.push_back(oldest->second.pool);
        impl_->pools.erase(oldest);
      }
    }
    result = std::make_shared<SqlitePool>(path, mode, clock_, impl_->counter_for(path));
    impl_->pools.emplace(key, Impl::PoolEntry{identity, result, now_ms});
  }
  impl_->evictions.fetch_add(to_close.size(), std::memory_order_relaxed);
  for (auto& pool : to_close) pool->close();
  if (replaced) {
    {
      std::lock_guard lock(impl_->marks_mu);
      Impl::erase_path(impl_->marks, path, path);
    }
    std::lock_guard lock(impl_->facts_mu);
    Impl::erase_path(impl_->facts, path, path);
  }
  return result;
}

PooledConnection SqlitePoolRegistry::checkout(const std::shared_ptr<SqlitePool>& pool, bool create) {
  const auto deadline = std::chrono::steady_clock::now() + checkout_timeout_;
  for (;;) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> reused;
    bool may_open = false;
    {
      std::unique_lock lock(pool->mu);
      const auto now = clock_->monotonic_now();
      while (!pool->idle.empty()) {
        if (now - pool->idle.front().returned_at >= kStaleIdle) {
          stale.push_back(std::move(pool->idle.front().conn));
          pool->idle.pop_front();
          continue;
        }
        reused = std::move(pool->idle.back().conn);
        pool->idle.pop_back();
        break;
      }
      if (reused) {
        ++pool->in_use;
      } else if (pool->in_use < pool->max_connections) {
        ++pool->in_use;
        may_open = true;
      } else {
        bool timed_out = pool->cv.wait_until(lock, deadline) == std::cv_status::timeout;
        if (timed_out && pool->idle.empty() && pool->in_use >= pool->max_connections) {
          throw vq::Error(
              fmt::format("[BUSY] sqlite pool timeout waiting for {} ({})", pool->path, display_name(pool->mode)));
        }
      }
    }
    stale.clear();
    if (reused) {
      impl_->hits.fetch_add(1, std::memory_order_relaxed);
      return PooledConnection(std::move(reused), pool);
    }
    if (!may_open) continue;

    impl_->misses.fetch_add(1, std::memory_order_relaxed);
    auto release_slot = [&] {
      std::lock_guard lock(pool->mu);
      if (pool->in_use > 0) --pool->in_use;
      pool->cv.notify_one();
    };
    auto conn = std::make_unique<Connection>();
    const bool read_only = pool->mode == SqliteAccessMode::ReadOnly;
    try {
      *conn = Connection::open(pool->path, OpenFlags{.read_only = read_only, .create = create, .uri = false});
    } catch (const SqliteError& e) {
      release_slot();
      throw vq::Error(fmt::format("failed to open sqlite db {}: {}", pool->path, e.what()));
    }
    try {
      conn->set_busy_timeout(kBusyTimeoutMs);
    } catch (const SqliteError& e) {
      conn.reset();
      release_slot();
      throw vq::Error(fmt::format("failed to set busy_timeout for {}: {}", pool->path, e.what()));
    }
    try {
      conn->exec(read_only ? kReadOnlyPragmas : kReadWritePragmas);
    } catch (const SqliteError& e) {
      conn.reset();
      release_slot();
      throw vq::Error(fmt::format("failed to configure {} sqlite db {}: {}", read_only ? "read-only" : "read-write",
                                  pool->path, e.what()));
    }
    conn->set_write_counter(pool->write_counter);
    return PooledConnection(std::move(conn), pool);
  }
}

PooledConnection SqlitePoolRegistry::acquire(const std::string& path, bool create) {
  if (create) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) throw vq::Error(fmt::format("failed to create directory {}: {}", parent.string(), os_error_text(ec)));
    }
  }
  const std::string norm = normalize_db_path(path);
  const auto st = stat_existing_file(norm);
  if (st && st->size >= 1 && st->size < kMinHealthySize) {
    invalidate(path);
    throw vq::Error(fmt::format("sqlite database is corrupted or truncated ({} bytes): {}", st->size, norm));
  }
  if (!st && !create) {
    invalidate(path);
    throw vq::Error(fmt::format("sqlite database does not exist: {}", norm));
  }
  std::optional<FileIdentity> identity;
  if (st) identity = st->identity;
  auto pool = get_or_create_pool(norm, SqliteAccessMode::ReadWrite, identity);
  auto conn = checkout(pool, create);
  if (!st) {
    if (auto now = stat_existing_file(norm)) {
      std::lock_guard lock(impl_->pools_mu);
      auto it = impl_->pools.find(Impl::PoolKey{norm, SqliteAccessMode::ReadWrite});
      if (it != impl_->pools.end() && it->second.pool == pool && !it->second.identity)
        it->second.identity = now->identity;
    }
  }
  return conn;
}

PooledConnection SqlitePoolRegistry::open_readonly(const std::string& path) {
  const std::string norm = normalize_db_path(path);
  const auto st = stat_existing_file(norm);
  if (!st) {
    invalidate(path);
    throw vq::Error(fmt::format("sqlite database does not exist: {}", norm));
  }
  if (st->size >= 1 && st->size < kMinHealthySize) {
    invalidate(path);
    throw vq::Error(fmt::format("sqlite database is corrupted or truncated ({} bytes): {}", st->size, norm));
  }
  auto pool = get_or_create_pool(norm, SqliteAccessMode::ReadOnly, st->identity);
  return checkout(pool, false);
}

std::optional<PooledConnection> SqlitePoolRegistry::reuse_idle(const std::string& path, std::string_view schema) {
  const std::string norm = normalize_db_path(path);
  const auto st = stat_existing_file(norm);
  if (!st || st->size < kMinHealthySize) return std::nullopt;
  if (schema_mark(norm, schema) != st->identity) return std::nullopt;
  std::shared_ptr<SqlitePool> pool;
  {
    std::lock_guard lock(impl_->pools_mu);
    auto it = impl_->pools.find(Impl::PoolKey{norm, SqliteAccessMode::ReadWrite});
    if (it == impl_->pools.end() || it->second.identity != st->identity) return std::nullopt;
    it->second.last_used_unix_ms = clock_->unix_ms_now();
    pool = it->second.pool;
  }
  std::unique_ptr<Connection> reused;
  {
    std::lock_guard lock(pool->mu);
    // The newest returned is at the back: when it is stale, all are, and checkout closes them.
    if (pool->idle.empty() || clock_->monotonic_now() - pool->idle.back().returned_at >= kStaleIdle)
      return std::nullopt;
    reused = std::move(pool->idle.back().conn);
    pool->idle.pop_back();
    ++pool->in_use;
  }
  impl_->hits.fetch_add(1, std::memory_order_relaxed);
  return PooledConnection(std::move(reused), pool);
}

void SqlitePoolRegistry::invalidate(const std::string& path) {
  const std::string norm = normalize_db_path(path);
  std::vector<std::shared_ptr<SqlitePool>> to_close;
  {
    std::lock_guard lock(impl_->pools_mu);
    for (const auto* form : {&path, &norm}) {
      for (auto mode : {SqliteAccessMode::ReadOnly, SqliteAccessMode::ReadWrite}) {
        auto it = impl_->pools.find(Impl::PoolKey{*form, mode});
        if (it == impl_->pools.end()) continue;
        to_close.push_back(it->second.pool);
        impl_->pools.erase(it);
      }
    }
  }
  impl_->evictions.fetch_add(to_close.size(), std::memory_order_relaxed);
  for (auto& pool : to_close) pool->close();
  {
    std::lock_guard lock(impl_->marks_mu);
    Impl::erase_path(impl_->marks, path, norm);
  }
  std::lock_guard lock(impl_->facts_mu);
  Impl::erase_path(impl_->facts, path, norm);
}

std::optional<FileIdentity> SqlitePoolRegistry::schema_mark(const std::string& normalized_path,
                                                            std::string_view schema) const {
  std::lock_guard lock(impl_->marks_mu);
  auto it = impl_->marks.find(Impl::NameKey{normalized_path, std::string(schema)});
  if (it == impl_->marks.end()) return std::nullopt;
  return it->second;
}

void SqlitePoolRegistry::set_schema_mark(const std::string& normalized_path, std::string_view schema,
                                         const FileIdentity& identity) {
  std::lock_guard lock(impl_->marks_mu);
  impl_->marks[Impl::NameKey{normalized_path, std::string(schema)}] = identity;
}

std::shared_ptr<std::mutex> SqlitePoolRegistry::init_lock(const std::string& normalized_path,
                                                          std::string_view schema) {
  std::lock_guard lock(impl_->locks_mu);
  auto& slot = impl_->init_locks[Impl::NameKey{normalized_path, std::string(schema)}];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void SqlitePoolRegistry::record_fact(const std::string& path, std::string_view fact) {
  const std::string norm = normalize_db_path(path);
  auto st = stat_existing_file(norm);
  if (!st) return;
  std::lock_guard lock(impl_->facts_mu);
  impl_->facts[Impl::NameKey{norm, std::string(fact)}] = {st->identity, true};
}

std::optional<bool> SqlitePoolRegistry::lookup_fact(const std::string& path, std::string_view fact) const {
  const std::string norm = normalize_db_path(path);
  auto st = stat_existing_file(norm);
  if (!st) return std::nullopt;
  std::lock_guard lock(impl_->facts_mu);
  auto it = impl_->facts.find(Impl::NameKey{norm, std::string(fact)});
  if (it == impl_->facts.end() || !(it->second.first == st->identity)) return std::nullopt;
  return it->second.second;
}

std::uint64_t SqlitePoolRegistry::write_generation(const std::string& normalized_path) const {
  std::lock_guard lock(impl_->counters_mu);
  auto it = impl_->write_counters.find(normalized_path);
  return it == impl_->write_counters.end() ? 0 : it->second->load(std::memory_order_acquire);
}

SqlitePoolStats SqlitePoolRegistry::stats() const {
  SqlitePoolStats out;
  {
    std::lock_guard lock(impl_->pools_mu);
    out.active_pools = impl_->pools.size();
  }
  out.hits = impl_->hits.load(std::memory_order_relaxed);
  out.misses = impl_->misses.load(std::memory_order_relaxed);
  out.evictions = impl_->evictions.load(std::memory_order_relaxed);
  return out;
}

// ---------------------------------------------------------------- free functions

PooledConnection acquire_sqlite_pool_connection(const std::string& path, bool create) {
  return SqlitePoolRegistry::global().acquire(path, create);
}

PooledConnection open_readonly_sqlite_pool_connection(const std::string& path) {
  return SqlitePoolRegistry::global().open_readonly(path);
}

std::optional<PooledConnection> reuse_idle_sqlite_pool_connection(const std::string& path, std::string_view schema) {
  return SqlitePoolRegistry::global().reuse_idle(path, schema);
}

void invalidate_sqlite_path(const std::string& path) { SqlitePoolRegistry::global().invalidate(path); }

void record_sqlite_fact(const std::string& path, std::string_view fact) {
  SqlitePoolRegistry::global().record_fact(path, fact);
}

std::optional<bool> lookup_sqlite_fact(const std::string& path, std::string_view fact) {
  return SqlitePoolRegistry::global().lookup_fact(path, fact);
}

SqlitePoolStats sqlite_pool_stats() { return SqlitePoolRegistry::global().stats(); }

void ensure_sqlite_schema(SqlitePoolRegistry& registry, const std::string& path, std::string_view schema,
                          const std::function<void(Connection&)>& setup) {
  const std::string norm = normalize_db_path(path);
  auto already = [&] {
    auto st = stat_existing_file(norm);
    if (!st || st->size < kMinHealthySize) return false;
    auto mark = registry.schema_mark(norm, schema);
    return mark && *mark == st->identity;
  };
  if (already()) return;
  auto lock_ptr = registry.init_lock(norm, schema);
  std::lock_guard lock(*lock_ptr);
  if (already()) return;
  {
    auto conn = registry.acquire(path, true);
    setup(*conn);
  }
  if (auto st = stat_existing_file(norm); st && st->size >= kMinHealthySize)
    registry.set_schema_mark(norm, schema, st->identity);
}

}  // namespace vq::sqlite
