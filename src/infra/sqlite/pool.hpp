#pragma once
// The process-wide registry of SQLite connection pools: the one way every store of the daemon
// opens its databases.
//
//   auto conn = sqlite::acquire_sqlite_pool_connection(path, /*create=*/true);   // read-write
//   conn->execute("INSERT INTO t (a) VALUES (?1)", a);
//   auto ro = sqlite::open_readonly_sqlite_pool_connection(path);               // read-only
//
// One pool per (normalised path, access mode): 2 read-write or 4 read-only connections, a
// 5 s wait for a free one ("[BUSY] ..."), idle connections closed after 120 s (their page
// caches emptied at every trim of freed memory before that), at most 64 pools. A database file
// that was replaced (deleted and recreated) gets fresh pools and its schema set-up runs again. All calls block; run them on the blocking pool.
//
// Schema set-up once per file:
//   sqlite::ensure_sqlite_schema(path, "team_schema", [](sqlite::Connection& c) { c.exec(kDdl); });
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "infra/sqlite/sqlite.hpp"

namespace vq::sqlite {

enum class SqliteAccessMode { ReadOnly = 0, ReadWrite = 1 };
// "ReadOnly" / "ReadWrite".
std::string_view display_name(SqliteAccessMode mode) noexcept;

// Canonical absolute path of an existing file; else canonical parent joined with the file
// name; else the path unchanged. Never fails.
std::string normalize_db_path(const std::string& path);

// Time sources of the registry (replaceable in tests).
class PoolClock {
 public:
  virtual ~PoolClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const { return std::chrono::steady_clock::now(); }
  // Unix milliseconds, 0 before the epoch.
  virtual std::int64_t unix_ms_now() const;
};

class SqlitePool;

// A borrowed connection; dropping it gives the connection back to its pool.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return get(); }
  Connection* operator->() const { return &get(); }
  Connection& get() const;
  // The pool's normalised database path.
  const std::string& path() const;

 private:
  friend class SqlitePoolRegistry;
  PooledConnection(std::unique_ptr<Connection> conn, std::shared_ptr<SqlitePool> pool)
      : conn_(std::move(conn)), pool_(std::move(pool)) {}
  void give_back() noexcept;

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<SqlitePool> pool_;
};

struct SqlitePoolStats {
  std::size_t active_pools = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
};

class SqlitePoolRegistry {
 public:
  struct Options {
    std::chrono::milliseconds checkout_timeout{5000};
    std::shared_ptr<const PoolClock> clock;  // null: the system clocks
  };

  SqlitePoolRegistry();
  explicit SqlitePoolRegistry(Options options);
  SqlitePoolRegistry(const SqlitePoolRegistry&) = delete;
  SqlitePoolRegistry& operator=(const SqlitePoolRegistry&) = delete;
  ~SqlitePoolRegistry();

  // The process-wide registry, created on first use and never destroyed.
  static SqlitePoolRegistry& global();

  // A read-write connection; with `create` the file (and its parent directory) may be made.
  PooledConnection acquire(const std::string& path, bool create);
  // A read-only connection to an existing database file.
  PooledConnection open_readonly(const std::string& path);
  // A read-write connection taken at once, or nothing: only an open, idle one of a healthy file
  // whose `schema` was set up, so that nothing is opened, set up or waited for (the file is
  // stat'ed, no more). For reads short enough to run where they are asked for.
  std::optional<PooledConnection> reuse_idle(const std::string& path, std::string_view schema);
  // Forgets pools, schema marks and facts of the path (given and normalised forms).
  void invalidate(const std::string& path);

  // Schema marks: the identity of the file a schema was last applied to.
  std::optional<FileIdentity> schema_mark(const std::string& normalized_path, std::string_view schema) const;
  void set_schema_mark(const std::string& normalized_path, std::string_view schema, const FileIdentity& identity);
  // The lock that serialises set-up of one schema on one file; lives as long as the registry.
  std::shared_ptr<std::mutex> init_lock(const std::string& normalized_path, std::string_view schema);

  void record_fact(const std::string& path, std::string_view fact);
  std::optional<bool> lookup_fact(const std::string& path, std::string_view fact) const;

  // Committed writes through pooled connections of the database, since the process started.
  std::uint64_t write_generation(const std::string& normalized_path) const;

  SqlitePoolStats stats() const;
  const PoolClock& clock() const { return *clock_; }

  // Idle connections let go of the database pages they cache (read again from the file when
  // next needed). The global registry's runs with every trim of freed memory.
  void release_idle_memory();

 private:
  struct Impl;
  friend class PooledConnection;
  std::shared_ptr<SqlitePool> get_or_create_pool(const std::string& path, SqliteAccessMode mode,
                                                 const std::optional<FileIdentity>& identity);
  PooledConnection checkout(const std::shared_ptr<SqlitePool>& pool, bool create);

  std::shared_ptr<const PoolClock> clock_;
  std::chrono::milliseconds checkout_timeout_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry's operations.
PooledConnection acquire_sqlite_pool_connection(const std::string& path, bool create);
PooledConnection open_readonly_sqlite_pool_connection(const std::string& path);
std::optional<PooledConnection> reuse_idle_sqlite_pool_connection(const std::string& path, std::string_view schema);
void invalidate_sqlite_path(const std::string& path);
void record_sqlite_fact(const std::string& path, std::string_view fact);
std::optional<bool> lookup_sqlite_fact(const std::string& path, std::string_view fact);
SqlitePoolStats sqlite_pool_stats();

// Runs `setup` on a read-write connection (creating the file when missing) unless it already
// ran for this very file in this process. Set-ups of one (file, schema) are serialised; a
// failure leaves the file unmarked so the next call tries again. A file still under 512 bytes
// afterwards is not marked either.
void ensure_sqlite_schema(SqlitePoolRegistry& registry, const std::string& path, std::string_view schema,
                          const std::function<void(Connection&)>& setup);
inline void ensure_sqlite_schema(const std::string& path, std::string_view schema,
                                 const std::function<void(Connection&)>& setup) {
  ensure_sqlite_schema(SqlitePoolRegistry::global(), path, schema, setup);
}

}  // namespace vq::sqlite
