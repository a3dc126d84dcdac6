#pragma once
// A thin RAII layer over the SQLite C API. Every store opens its databases through the
// connection pool (infra/sqlite/pool.hpp), which hands out these connections.
//
//   auto stmt = conn.prepare("SELECT id, title FROM sessions WHERE project_id = ?1");
//   stmt.bind(1, project);
//   while (stmt.step()) { auto id = stmt.get<std::string>(0); ... }
//
//   sqlite::Transaction tx(conn, sqlite::Begin::Immediate);
//   conn.execute("UPDATE ... WHERE id = ?1", id);
//   tx.commit();                       // dropped without commit: ROLLBACK
//
// Failures throw `SqliteError`, whose what() is SQLite's own message (for example
// "UNIQUE constraint failed: turns.id"); callers put their "failed to ..." text in front.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vq::sqlite {

class SqliteError : public vq::Error {
 public:
  SqliteError(int result_code, std::string message) : vq::Error(std::move(message)), code_(result_code) {}
  // SQLite's (extended) result code; SQLITE_MISMATCH for a column of the wrong type,
  // SQLITE_DONE for a single-row query that found no row.
  int result_code() const noexcept { return code_; }

 private:
  int code_;
};

// True for the error of `Connection::query_value` when the query returned no row.
bool is_no_row(const SqliteError& e) noexcept;

// How a connection is opened. Connections never use SQLite's own mutex: one thread at a time
// uses a connection (the pool guarantees it).
struct OpenFlags {
  bool read_only = false;
  bool create = false;  // ignored with read_only
  bool uri = false;     // accept "file:" URIs
};

// Which file a path named when it was looked at. Device and inode alone are not enough on
// Linux, which hands a freed inode number to the next new file at once; the birth time tells
// a recreated file from the old one.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStat {
  FileIdentity identity;
  std::uint64_t size = 0;
};

// None when the file cannot be stat'ed.
std::optional<FileStat> stat_existing_file(const std::string& path);

// Writes of this process to one watched table of one database file. `generation` moves on when
// a transaction first changes a row of the table, and again once that transaction has ended;
// `open` counts the transactions that changed it and have not ended yet. So a reader that noted
// the generation while none was open, and finds it unchanged later, knows that no connection of
// the process committed a change to the table in between.
struct TableWrites {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::int64_t> open{0};
};
// Read-write connections opened from now on report their changes to `table` of their main
// database, on counters every connection of the process to that file shares. Connections of
// other processes report nothing.
void watch_table_writes(std::string_view table);

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters are 1-based ("?1" is index 1). Supported values: integers, bool,
  // double, text (std::string, std::string_view, const char*), nullptr and std::optional of
  // those (none binds NULL).
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Binds text without copying it: the caller keeps `value` alive and unchanged until the
  // statement is reset with new bindings or released (releasing clears every binding).
  Statement& bind_borrowed(int index, std::string_view value);
  // Like bind_all, but texts (optional ones included) are bound borrowed.
  template <class... Args>
  Statement& bind_all_borrowed(const Args&... args) {
    int index = 0;
    (bind_borrowed_value(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs the statement to its end; returns the number of rows it changed.
  std::int64_t run();
  // Back to the start, bindings kept.
  Statement& reset();
  Statement& clear_bindings();

  int column_count() const;
  ColumnType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ColumnType::Null; }
  // Reads a column of the current row (0-based). A required value of the wrong storage
  // type (NULL included) throws SqliteError naming the column; std::optional<T> reads NULL
  // as none. std::string_view stays valid until the next step, reset or column read.
  template <class T>
  T get(int col) const;

  bool valid() const noexcept { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  template <class T>
  void bind_borrowed_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      bind(index, nullptr);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_borrowed(index, std::string_view(value));
    } else {
      bind(index, value);
    }
  }
  template <class T>
  void bind_borrowed_value(int index, const std::optional<T>& value) {
    if (!value)
      bind(index, nullptr);
    else
      bind_borrowed_value(index, *value);
  }
  [[noreturn]] void throw_mismatch(int col, const char* wanted) const;
  void check_bind(int rc) const;
  void release() noexcept;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and, with flags.create, creates) the database. Throws SqliteError.
  static Connection open(const std::string& path, OpenFlags flags);

  explicit operator bool() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }
  void close() noexcept;
  // Lets go of the database pages cached in memory (outside a transaction, all of them).
  void release_cached_pages() noexcept;

  // How long a statement waits for a lock another connection holds before it fails with
  // SQLITE_BUSY. It tries again every millisecond (SQLite's own wait backs off to 100 ms
  // between tries, so a write could wait that long for a lock freed a moment after it asked).
  void set_busy_timeout(int milliseconds);
  int busy_timeout() const noexcept;
  // Runs a batch of statements separated by ";".
  void exec(std::string_view sql);
  // A statement must not outlive its connection.
  Statement prepare(std::string_view sql);
  // Like prepare, but the compiled statement is kept with the connection and reused by the
  // next prepare_cached of the same text (execute and the query helpers use it).
  Statement prepare_cached(std::string_view sql);

  // One statement with its parameters bound in order; returns the number of changed rows.
  // The arguments outlive the statement here, so texts are bound without a copy (a long
  // message or draft would otherwise sit in memory twice while it is written).
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    stmt.bind_all_borrowed(args...);
    return stmt.run();
  }
  // Column 0 of the first row; throws SqliteError (is_no_row) when there is none.
  template <class T, class... Args>
  T query_value(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    stmt.bind_all(args...);
    if (!stmt.step()) throw_no_row();
    return stmt.template get<T>(0);
  }
  // Column 0 of the first row, or none when the query returned no row.
  template <class T, class... Args>
  std::optional<T> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    stmt.bind_all(args...);
    if (!stmt.step()) return std::nullopt;
    return stmt.template get<T>(0);
  }

  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  bool in_transaction() const noexcept;
  std::string error_message() const;

  // Every committed write through this connection advances the counter (after the commit),
  // so caches keyed on it never serve data older than a finished write.
  void set_write_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) { write_counter_ = std::move(counter); }

  // The file a read-write connection opened; none for other connections and for databases
  // that are not files.
  std::optional<FileIdentity> file_identity() const noexcept;
  // The counters of `table` in the connection's file, when the table was watched as it opened.
  std::shared_ptr<const TableWrites> watched_writes(std::string_view table) const noexcept;
  // Whether the open transaction changed a row of `table`, a table watched when the connection
  // was opened.
  bool changed_in_transaction(std::string_view table) const noexcept;

 private:
  friend class Statement;
  [[noreturn]] static void throw_no_row();
  [[noreturn]] void throw_last_error(int rc) const;
  void after_step(sqlite3_stmt* stmt) noexcept;
  void return_cached(sqlite3_stmt* stmt) noexcept;
  void finalize_cache() noexcept;
  struct WriteWatch;
  struct BusyWait;
  void watch_writes();
  void end_watched_writes() noexcept;

  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recently returned last
  bool pending_write_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> write_counter_;
  std::shared_ptr<WriteWatch> watch_;  // on the heap: SQLite's hook keeps its address
  std::shared_ptr<BusyWait> busy_;     // likewise, for the busy handler
};

enum class Begin { Deferred, Immediate };

// "BEGIN DEFERRED" / "BEGIN IMMEDIATE" on construction; "ROLLBACK" on destruction unless
// committed. A failed COMMIT rolls back before the error is thrown.
class Transaction {
 public:
  explicit Transaction(Connection& conn, Begin begin = Begin::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection* conn_;
  bool done_ = false;
};

// Column readers (explicit specialisations live in sqlite.cpp).
template <>
std::int64_t Statement::get<std::int64_t>(int col) const;
template <>
double Statement::get<double>(int col) const;
template <>
bool Statement::get<bool>(int col) const;
template <>
std::string Statement::get<std::string>(int col) const;
template <>
std::string_view Statement::get<std::string_view>(int col) const;
template <>
std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int col) const;
template <>
std::optional<double> Statement::get<std::optional<double>>(int col) const;
template <>
std::optional<bool> Statement::get<std::optional<bool>>(int col) const;
template <>
std::optional<std::string> Statement::get<std::optional<std::string>>(int col) const;
template <>
std::optional<std::string_view> Statement::get<std::optional<std::string_view>>(int col) const;

}  // namespace vq::sqlite
