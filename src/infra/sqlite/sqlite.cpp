#include "infra/sqlite/sqlite.hpp"

#include <fcntl.h>
// The system library is built with it; its declarations need the same switch.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vq::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

bool is_no_row(const SqliteError& e) noexcept { return e.result_code() == SQLITE_DONE; }

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
  other.conn_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    other.conn_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (cached_ && conn_)
    conn_->return_cached(stmt_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) conn_->throw_last_error(rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.data() ? value.data() : "";
  check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view value) {
  const char* data = value.data() ? value.data() : "";
  check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    conn_->after_step(stmt_);
    return false;
  }
  // A failed statement may have ended a transaction (or been part of one that goes on).
  conn_->after_step(stmt_);
  conn_->throw_last_error(rc);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return conn_->changes();
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  return *this;
}

Statement& Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return *this;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

void Statement::throw_mismatch(int col, const char* /*wanted*/) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string text = "Invalid column type ";
  text += type_name(sqlite3_column_type(stmt_, col));
  text += " at index: ";
  text += std::to_string(col);
  text += ", name: ";
  text += name ? name : "";
  throw SqliteError(SQLITE_MISMATCH, std::move(text));
}

template <>
std::int64_t Statement::get<std::int64_t>(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) throw_mismatch(col, "Integer");
  return sqlite3_column_int64(stmt_, col);
}

template <>
double Statement::get<double>(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) throw_mismatch(col, "Real");
  return sqlite3_column_double(stmt_, col);
}

template <>
bool Statement::get<bool>(int col) const {
  return get<std::int64_t>(col) != 0;
}

template <>
std::string_view Statement::get<std::string_view>(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) throw_mismatch(col, "Text");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

template <>
std::string Statement::get<std::string>(int col) const {
  return std::string(get<std::string_view>(col));
}

template <>
std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int col) const {
  if (is_null(col)) return std::nullopt;
  return get<std::int64_t>(col);
}

template <>
std::optional<double> Statement::get<std::optional<double>>(int col) const {
  if (is_null(col)) return std::nullopt;
  return get<double>(col);
}

template <>
std::optional<bool> Statement::get<std::optional<bool>>(int col) const {
  if (is_null(col)) return std::nullopt;
  return get<bool>(col);
}

template <>
std::optional<std::string> Statement::get<std::optional<std::string>>(int col) const {
  if (is_null(col)) return std::nullopt;
  return get<std::string>(col);
}

template <>
std::optional<std::string_view> Statement::get<std::optional<std::string_view>>(int col) const {
  if (is_null(col)) return std::nullopt;
  return get<std::string_view>(col);
}

std::optional<FileStat> stat_existing_file(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileStat out;
  out.identity.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.identity.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    out.identity.birth_sec = sx.stx_btime.tv_sec;
    out.identity.birth_nsec = sx.stx_btime.tv_nsec;
  }
  out.size = sx.stx_size;
  return out;
}

// ---------------------------------------------------------------- watched table writes

namespace {

struct WatchRegistry {
  std::mutex mu;
  std::vector<std::string> tables;
  std::map<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>, std::weak_ptr<TableWrites>> counters;
};

WatchRegistry& watch_registry() {
  static auto* registry = new WatchRegistry();  // never destroyed: connections may close at exit
  return *registry;
}

// The counters of `table` in `file`, shared by every connection of the process to the file.
std::shared_ptr<TableWrites> table_writes(const FileIdentity& file, std::string_view table) {
  auto& r = watch_registry();
  std::lock_guard lock(r.mu);
  // Keyed without the birth time, which a file system may not keep; the map is pruned of
  // counters no connection or reader holds any more.
  auto key = std::pair{std::pair{file.device, file.inode}, std::string(table)};
  auto& slot = r.counters[key];
  auto counters = slot.lock();
  if (!counters) {
    counters = std::make_shared<TableWrites>();
    // Counts made again for a file (its last holder gone) start beyond every count before, so
    // a generation noted earlier is never met again.
    static std::uint64_t made = 0;
    counters->generation = ++made << 40;
    slot = counters;
    if (r.counters.size() > 256)
      std::erase_if(r.counters, [](const auto& entry) { return entry.second.expired(); });
  }
  return counters;
}

}  // namespace

void watch_table_writes(std::string_view table) {
  auto& r = watch_registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.tables.begin(), r.tables.end(), table) == r.tables.end()) r.tables.emplace_back(table);
}

struct Connection::WriteWatch {
  FileIdentity file;
  struct Table {
    std::string name;
    std::shared_ptr<TableWrites> writes;
    bool changed = false;  // by the open transaction
  };
  std::vector<Table> tables;
  bool any_changed = false;

  // Before every row change of the connection.
  static void on_change(void* self, sqlite3*, int, const char* db, const char* table, sqlite3_int64, sqlite3_int64) {
    auto* watch = static_cast<WriteWatch*>(self);
    if (std::strcmp(db, "main") != 0) return;
    for (auto& t : watch->tables) {
      if (t.changed || t.name != table) continue;
      t.changed = watch->any_changed = true;
      // Open first: a reader that sees the new generation also sees the transaction open.
      t.writes->open.fetch_add(1);
      t.writes->generation.fetch_add(1);
    }
  }
};

void Connection::end_watched_writes() noexcept {
  if (!watch_ || !watch_->any_changed) return;
  for (auto& t : watch_->tables) {
    if (!t.changed) continue;
    t.changed = false;
    t.writes->generation.fetch_add(1);
    t.writes->open.fetch_sub(1);
  }
  watch_->any_changed = false;
}

std::optional<FileIdentity> Connection::file_identity() const noexcept {
  if (!watch_) return std::nullopt;
  return watch_->file;
}

std::shared_ptr<const TableWrites> Connection::watched_writes(std::string_view table) const noexcept {
  if (!watch_) return nullptr;
  for (const auto& t : watch_->tables)
    if (t.name == table) return t.writes;
  return nullptr;
}

bool Connection::changed_in_transaction(std::string_view table) const noexcept {
  if (!watch_) return false;
  for (const auto& t : watch_->tables)
    if (t.name == table) return t.changed;
  return false;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      cache_(std::move(other.cache_)),
      pending_write_(other.pending_write_),
      write_counter_(std::move(other.write_counter_)),
      watch_(std::move(other.watch_)),
      busy_(std::move(other.busy_)) {
  other.db_ = nullptr;
  other.cache_.clear();
  other.pending_write_ = false;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    pending_write_ = other.pending_write_;
    write_counter_ = std::move(other.write_counter_);
    watch_ = std::move(other.watch_);
    busy_ = std::move(other.busy_);
    other.db_ = nullptr;
    other.pending_write_ = false;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::finalize_cache() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

void Connection::return_cached(sqlite3_stmt* stmt) noexcept {
  constexpr std::size_t kCacheSize = 32;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* sql = sqlite3_sql(stmt);
  for (const auto& entry : cache_) {
    if (entry.first == sql) {  // another copy is cached already
      sqlite3_finalize(stmt);
      return;
    }
  }
  if (cache_.size() >= kCacheSize) {
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
  cache_.emplace_back(sql ? sql : "", stmt);
}

Statement Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      cache_.erase(std::next(it).base());
      return Statement(this, stmt, true);
    }
  }
  Statement fresh = prepare(sql);
  fresh.cached_ = true;
  return fresh;
}

void Connection::release_cached_pages() noexcept {
  if (db_ != nullptr) ::sqlite3_db_release_memory(db_);
}

void Connection::close() noexcept {
  finalize_cache();
  if (db_) {
    sqlite3_close_v2(db_);  // rolls back an open transaction
    db_ = nullptr;
  }
  end_watched_writes();
  watch_.reset();
}

Connection Connection::open(const std::string& path, OpenFlags flags) {
  int mode = flags.read_only ? SQLITE_OPEN_READONLY
                             : (SQLITE_OPEN_READWRITE | (flags.create ? SQLITE_OPEN_CREATE : 0));
  mode |= SQLITE_OPEN_NOMUTEX;
  if (flags.uri) mode |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, mode, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    if (db) sqlite3_close_v2(db);
    throw SqliteError(code, std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn;
  conn.db_ = db;
  if (!flags.read_only) conn.watch_writes();
  return conn;
}

void Connection::throw_no_row() { throw SqliteError(SQLITE_DONE, "Query returned no rows"); }

void Connection::throw_last_error(int rc) const {
  int code = sqlite3_extended_errcode(db_);
  throw SqliteError(code ? code : rc, sqlite3_errmsg(db_));
}

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : std::string(); }

void Connection::watch_writes() {
  std::vector<std::string> tables;
  {
    auto& r = watch_registry();
    std::lock_guard lock(r.mu);
    tables = r.tables;
  }
  if (tables.empty()) return;
  const char* file = sqlite3_db_filename(db_, "main");
  if (!file || !*file) return;  // in memory or temporary
  const auto st = stat_existing_file(file);
  if (!st) return;
  auto watch = std::make_shared<WriteWatch>();
  watch->file = st->identity;
  for (auto& name : tables) watch->tables.push_back({name, table_writes(st->identity, name)});
  watch_ = std::move(watch);
  sqlite3_preupdate_hook(db_, &WriteWatch::on_change, watch_.get());
}

void Connection::after_step(sqlite3_stmt* stmt) noexcept {
  if (!sqlite3_stmt_readonly(stmt)) pending_write_ = true;
  // Count the write only once it is committed, so a reader that sees the old counter value
  // can never have read data older than the counted write.
  if (pending_write_ && sqlite3_get_autocommit(db_)) {
    pending_write_ = false;
    if (write_counter_) write_counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  if (watch_ && watch_->any_changed && sqlite3_get_autocommit(db_)) end_watched_writes();
}

struct Connection::BusyWait {
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point since;

  // SQLite's busy handler: `tries` is 0 on the first call of each wait.
  static int retry(void* self, int tries) noexcept {
    auto* wait = static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) wait->since = now;
    if (now - wait->since >= wait->limit) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
};

void Connection::set_busy_timeout(int milliseconds) {
  if (milliseconds <= 0) {
    int rc = sqlite3_busy_handler(db_, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_last_error(rc);
    busy_.reset();
    return;
  }
  auto wait = std::make_shared<BusyWait>();
  wait->limit = std::chrono::milliseconds(milliseconds);
  int rc = sqlite3_busy_handler(db_, &BusyWait::retry, wait.get());
  if (rc != SQLITE_OK) throw_last_error(rc);
  busy_ = std::move(wait);
}

int Connection::busy_timeout() const noexcept { return busy_ ? static_cast<int>(busy_->limit.count()) : 0; }

void Connection::exec(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) throw_last_error(rc);
    if (raw == nullptr) break;  // only white space or comments left
    Statement stmt(this, raw, false);
    stmt.run();
    tail = next;
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) throw_last_error(rc);
  if (raw == nullptr) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
  return Statement(this, raw, false);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const noexcept { return db_ && !sqlite3_get_autocommit(db_); }

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& conn, Begin begin) : conn_(&conn) {
  conn.prepare_cached(begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").run();
}

Transaction::~Transaction() {
  if (!done_ && conn_->in_transaction()) {
    try {
      conn_->prepare_cached("ROLLBACK").run();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  done_ = true;
  try {
    conn_->prepare_cached("COMMIT").run();
  } catch (...) {
    if (conn_->in_transaction()) {
      try {
        conn_->exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace vq::sqlite
